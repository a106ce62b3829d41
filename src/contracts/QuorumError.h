#pragma once

#include "EngineFault.h"

#include <QString>

#include <exception>

namespace ql {

// Base of every error the program throws. describe() is the textual form shown to the user
// after a fixed message prefix.
class QuorumError : public std::exception
{
public:
    virtual QString describe() const = 0;
    // UTF-8 of describe(); valid until the next what() on the same thread.
    const char* what() const noexcept override;
};

// An error of a library or of the operating system (FFmpeg, SQLite, HTTP, PulseAudio, files).
// Its textual form is the library's own message; a failed request to a local engine also says
// how the engine failed it.
class PlatformError : public QuorumError
{
public:
    explicit PlatformError(QString message, EngineFault fault = EngineFault::none)
        : m_message(std::move(message)), m_fault(fault)
    {}
    const QString& message() const { return m_message; }
    EngineFault engineFault() const { return m_fault; }
    QString describe() const override { return m_message; }
    friend bool operator==(const PlatformError& a, const PlatformError& b)
    {
        return a.m_message == b.m_message && a.m_fault == b.m_fault;
    }

private:
    QString m_message;
    EngineFault m_fault;
};

// Reading a coded (JSON) form failed: a required key is missing or a value has the wrong type.
class DecodingError : public PlatformError
{
public:
    using PlatformError::PlatformError;
};

// The debugging form of a text: double-quoted, with \\ \" \' \0 \n \r \t escapes and
// \u{XX} for every other ASCII control character and DEL; everything else unchanged.
QString debugQuoted(const QString& text);

// The textual form of any thrown error: describe() for the program's own errors, what() for
// other standard exceptions, a fixed text otherwise.
QString describeError(const std::exception_ptr& error);

} // namespace ql
