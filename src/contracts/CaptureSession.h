#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QString>
#include <QUrl>
#include <QUuid>

namespace ql {

// What the capture service hands out when a capture starts. Has no coded form.
struct CaptureSession
{
    QUuid id;
    QDateTime startedAt;
    QUrl micAudioURL;
    QUrl systemAudioURL;
    QString title;

    friend bool operator==(const CaptureSession&, const CaptureSession&) = default;
};

inline size_t qHash(const CaptureSession& s, size_t seed = 0)
{
    return qHashMulti(seed, s.id, s.startedAt, s.micAudioURL, s.systemAudioURL, s.title);
}

} // namespace ql
