#pragma once

#include <QHashFunctions>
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

    friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// "mic" or "system".
QString rawValue(TranscriptSegment::Source source);
// Accepts exactly "mic" or "system" (case-sensitive).
std::optional<TranscriptSegment::Source> sourceFromRawValue(const QString& text);

inline size_t qHash(TranscriptSegment::Source s, size_t seed = 0)
{
    return ::qHash(static_cast<int>(s), seed);
}

inline size_t qHash(const TranscriptSegment& s, size_t seed = 0)
{
    return qHashMulti(seed, s.id, s.recordingID, s.source, s.startSec, s.endSec, s.text, s.isFinal);
}

} // namespace ql
