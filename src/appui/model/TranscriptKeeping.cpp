#include "TranscriptKeeping.h"

#include "Formatting.h"

#include "contracts/TranscriptionError.h"
#include "transcriptionkit/rules/EchoedSegments.h"

#include <QPromise>
#include <QThreadPool>

#include <algorithm>
#include <memory>

namespace ql::keeping {
namespace {

// The segments a finished transcription keeps: the final ones, or every one when none is final;
// sorted by start time, with the mic segments that only repeat the other party (residual echo)
// marked as echoes.
QList<TranscriptSegment> segmentsToKeep(const QList<TranscriptSegment>& received)
{
    QList<TranscriptSegment> finals;
    for (const TranscriptSegment& segment : received) {
        if (segment.isFinal) {
            finals.append(segment);
        }
    }
    return echo::markEchoes(format::sortedByStart(finals.isEmpty() ? received : finals));
}

} // namespace

QFuture<QList<TranscriptSegment>> segmentsToKeepInBackground(QList<TranscriptSegment> received)
{
    auto promise = std::make_shared<QPromise<QList<TranscriptSegment>>>();
    QFuture<QList<TranscriptSegment>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, received = std::move(received)] {
        promise->addResult(segmentsToKeep(received));
        promise->finish();
    });
    return future;
}

QList<TranscriptGap> gapsOf(const std::exception_ptr& error)
{
    if (!error) {
        return {};
    }
    QList<TranscriptGap> gaps;
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError& e) {
        gaps = e.gaps();
    } catch (...) {
        return {};
    }
    std::sort(gaps.begin(), gaps.end(), [](const TranscriptGap& a, const TranscriptGap& b) {
        return std::pair(a.source, a.startSec) < std::pair(b.source, b.startSec);
    });
    return gaps;
}

void insertByStart(QList<TranscriptSegment>& sorted, const TranscriptSegment& segment)
{
    const auto at = std::upper_bound(
        sorted.begin(), sorted.end(), segment.startSec,
        [](double start, const TranscriptSegment& s) { return start < s.startSec; });
    sorted.insert(at, segment);
}

} // namespace ql::keeping
