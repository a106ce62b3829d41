/*
 * Describes a capture failure as a kind plus whatever detail that kind carries: a message, a
 * numeric status or a directory URL. The constructor is private, so a new error comes from one of
 * the named factories, which fill only the fields their kind uses and leave the others at empty or
 * 0. Callers look at kind() first and then read the matching accessor. Equality and hashing let
 * CaptureState compare and hash the error it holds.
 */
#pragma once

#include "QuorumError.h"

#include <QUrl>

#include <cstdint>

namespace ql {

class AudioCaptureError final : public QuorumError
{
public:
    enum class Kind
    {
        microphonePermissionDenied,
        systemAudioPermissionDenied,
        engineStartFailed,
        processTapCreateFailed,
        aggregateDeviceCreateFailed,
        alreadyRecording,
        notRecording,
        fileWriteFailed,
        outputDirectoryUnavailable,
    };

    static AudioCaptureError microphonePermissionDenied()
    {
        return {Kind::microphonePermissionDenied};
    }
    static AudioCaptureError systemAudioPermissionDenied()
    {
        return {Kind::systemAudioPermissionDenied};
    }
    static AudioCaptureError engineStartFailed(QString message)
    {
        return {Kind::engineStartFailed, std::move(message)};
    }
    // The empty braces stand in for the message so that status lands in the third constructor
    // argument; message() and url() stay empty.
    static AudioCaptureError processTapCreateFailed(int32_t status)
    {
        return {Kind::processTapCreateFailed, {}, status};
    }
    static AudioCaptureError aggregateDeviceCreateFailed(int32_t status)
    {
        return {Kind::aggregateDeviceCreateFailed, {}, status};
    }
    static AudioCaptureError alreadyRecording() { return {Kind::alreadyRecording}; }
    static AudioCaptureError notRecording() { return {Kind::notRecording}; }
    static AudioCaptureError fileWriteFailed(QString message)
    {
        return {Kind::fileWriteFailed, std::move(message)};
    }
    static AudioCaptureError outputDirectoryUnavailable(QUrl directory)
    {
        return {Kind::outputDirectoryUnavailable, {}, 0, std::move(directory)};
    }

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    // Also 0 for kinds that carry no status, so read it only after checking kind().
    int32_t status() const { return m_status; }
    const QUrl& url() const { return m_url; }

    QString describe() const override;

    friend bool operator==(const AudioCaptureError& a, const AudioCaptureError& b)
    {
        return a.m_kind == b.m_kind && a.m_message == b.m_message && a.m_status == b.m_status &&
               a.m_url == b.m_url;
    }

private:
    // Not explicit, because the factories return braced lists that convert through it.
    AudioCaptureError(Kind kind, QString message = {}, int32_t status = 0, QUrl url = {})
        : m_kind(kind), m_message(std::move(message)), m_status(status), m_url(std::move(url))
    {}

    Kind m_kind;
    QString m_message;
    int32_t m_status = 0;
    QUrl m_url;
};

size_t qHash(const AudioCaptureError& e, size_t seed = 0);

} // namespace ql
