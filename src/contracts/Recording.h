#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QString>
#include <QUrl>
#include <QUuid>

namespace ql {

// One captured meeting. Immutable value; equality and hashing over every field in order.
struct Recording
{
    QUuid id;
    QString title;
    QDateTime startedAt;
    QDateTime endedAt;
    QUrl micAudioURL;
    QUrl systemAudioURL;
    QDateTime createdAt;

    // Seconds from startedAt to endedAt; negative when endedAt lies before startedAt.
    double duration() const { return double(startedAt.msecsTo(endedAt)) / 1000.0; }

    friend bool operator==(const Recording&, const Recording&) = default;
};

inline size_t qHash(const Recording& r, size_t seed = 0)
{
    return qHashMulti(seed, r.id, r.title, r.startedAt, r.endedAt, r.micAudioURL, r.systemAudioURL,
                      r.createdAt);
}

} // namespace ql
