#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

namespace ql {

// One utterance recognised in one source. Immutable value; equality and hashing over all fields.
struct TranscriptSegment
{
    enum class Source
    {
        mic,
        system
    };
    static constexpr std::array<Source, 2> allSources{Source::mic, Source::system};

    QUuid id;
    QUuid recordingID;
    Source source = Source::mic;
    double startSec = 0;
    double endSec = 0;
    QString text;
    bool isFinal = false;
    // Set on a mic segment that only repeats the other party's words picked up from the
    // speakers: kept with the transcript, but left out of what is shown, copied or summarised.
    bool isEcho = false;

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// "mic" or "system".
QString rawValue(TranscriptSegment::Source source);
// Accepts exactly "mic" or "system" (case-sensitive).
std::optional<TranscriptSegment::Source> sourceFromRawValue(const QString& text);

// The segments not marked as echoes, in their order: what the transcript shows, the copied text
// and the minutes are made of.
QList<TranscriptSegment> withoutMarkedEchoes(const QList<TranscriptSegment>& segments);
// How many of the segments are marked as echoes.
qsizetype markedEchoCount(const QList<TranscriptSegment>& segments);

inline size_t qHash(TranscriptSegment::Source s, size_t seed = 0)
{
    return ::qHash(static_cast<int>(s), seed);
}

inline size_t qHash(const TranscriptSegment& s, size_t seed = 0)
{
    return qHashMulti(seed, s.id, s.recordingID, s.source, s.startSec, s.endSec, s.text, s.isFinal,
                      s.isEcho);
}

} // namespace ql
