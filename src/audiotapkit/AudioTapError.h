#pragma once

#include "contracts/QuorumError.h"

#include <QString>

#include <cstdint>

namespace ql {

// The error of the low-level capture classes (system-output tap, microphone capture, file
// writer). Its textual form is describe(). The capture service maps it to AudioCaptureError.
//
// On this platform the status payloads carry PulseAudio error codes (pa_context_errno); the
// PulseAudio message itself is logged where the failure happens.
class AudioTapError final : public QuorumError
{
public:
    enum class Kind
    {
        osStatus,
        tapCreationFailed,
        aggregateDeviceCreationFailed,
        ioProcCreationFailed,
        deviceStartFailed,
        engineStartFailed,
        tapUIDUnavailable,
        streamFormatUnavailable,
        fileCreationFailed,
        alreadyRunning,
        notRunning,
    };

    static AudioTapError osStatus(QString text, int32_t status)
    {
        return {Kind::osStatus, std::move(text), status};
    }
    static AudioTapError tapCreationFailed(int32_t status)
    {
        return {Kind::tapCreationFailed, {}, status};
    }
    static AudioTapError aggregateDeviceCreationFailed(int32_t status)
    {
        return {Kind::aggregateDeviceCreationFailed, {}, status};
    }
    static AudioTapError ioProcCreationFailed(int32_t status)
    {
        return {Kind::ioProcCreationFailed, {}, status};
    }
    static AudioTapError deviceStartFailed(int32_t status)
    {
        return {Kind::deviceStartFailed, {}, status};
    }
    static AudioTapError engineStartFailed(QString text)
    {
        return {Kind::engineStartFailed, std::move(text)};
    }
    static AudioTapError tapUIDUnavailable(int32_t status)
    {
        return {Kind::tapUIDUnavailable, {}, status};
    }
    static AudioTapError streamFormatUnavailable(int32_t status)
    {
        return {Kind::streamFormatUnavailable, {}, status};
    }
    static AudioTapError fileCreationFailed(QString text)
    {
        return {Kind::fileCreationFailed, std::move(text)};
    }
    static AudioTapError alreadyRunning() { return {Kind::alreadyRunning}; }
    static AudioTapError notRunning() { return {Kind::notRunning}; }

    Kind kind() const { return m_kind; }
    // The text payload (osStatus, engineStartFailed, fileCreationFailed); empty otherwise.
    const QString& text() const { return m_text; }
    // The status payload (osStatus and the status cases); 0 otherwise.
    int32_t status() const { return m_status; }

    QString describe() const override;

    // The four bytes of `status`, most significant first, between single quotes when every
    // byte is printable ASCII (32...126); otherwise "raw=" and the status in signed decimal.
    static QString fourCC(int32_t status);

    friend bool operator==(const AudioTapError& a, const AudioTapError& b)
    {
        return a.m_kind == b.m_kind && a.m_text == b.m_text && a.m_status == b.m_status;
    }

private:
    AudioTapError(Kind kind, QString text = {}, int32_t status = 0)
        : m_kind(kind), m_text(std::move(text)), m_status(status)
    {}

    Kind m_kind;
    QString m_text;
    int32_t m_status = 0;
};

} // namespace ql
