// Transcription of a capture while it runs.
#include "AppViewModel.h"

#include "Formatting.h"
#include "TranscriptKeeping.h"

#include "contracts/TranscriptionError.h"

#include <QCoro/QCoroFuture>

#include <QLoggingCategory>
#include <QScopeGuard>

Q_DECLARE_LOGGING_CATEGORY(lcViewModel)

namespace ql {
namespace {

using Source = TranscriptSegment::Source;

// Where a stretch not transcribed yet ends while its recording grows: past any recording's end
// (a transcription stops at the end of the file).
constexpr double kNotYetEnd = 1e9;

// What is not transcribed yet of a recording in progress: each source from where it is
// settled. Stored with the transcript, so that a program that dies meanwhile leaves the next
// start only the rest to do.
QList<TranscriptGap> notTranscribedYet(const QHash<Source, double>& settled)
{
    QList<TranscriptGap> gaps;
    for (const Source source : TranscriptSegment::allSources) {
        gaps.append({source, settled.value(source, 0.0), kNotYetEnd,
                     QStringLiteral("not transcribed yet (recorded while the program ran)")});
    }
    return gaps;
}

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError& e) {
        return e.kind() == TranscriptionError::Kind::cancelled;
    } catch (...) {
        return false;
    }
}

// Finishes the promise of a followed recording on every way out: whether its transcript is
// complete in the store (false: the pipeline after the stop does the rest).
struct FollowOutcome
{
    std::shared_ptr<QPromise<bool>> promise;
    bool complete = false;
    ~FollowOutcome()
    {
        promise->addResult(complete);
        promise->finish();
    }
};

} // namespace

void AppViewModel::setTranscribesWhileRecording(bool on)
{
    if (m_transcribesWhileRecording != on) {
        m_transcribesWhileRecording = on;
        Q_EMIT transcribesWhileRecordingChanged();
    }
}

void AppViewModel::beginFollowing(const CaptureSession& session)
{
    const Recording recording{
        session.id,          session.title,          session.startedAt,           session.startedAt,
        session.micAudioURL, session.systemAudioURL, QDateTime::currentDateTime()};
    auto growth = std::make_shared<RecordingGrowth>();
    auto done = std::make_shared<QPromise<bool>>();
    done->start();
    m_following = Following{recording.id, growth};
    m_followingDone.insert(recording.id, done->future());
    followRecording(QPointer<AppViewModel>(this), recording, growth, done);
    Q_EMIT followedRecordingChanged();
}

void AppViewModel::finishFollowing()
{
    if (m_following) {
        m_following->growth->finish();
        m_following.reset();
        Q_EMIT followedRecordingChanged();
    }
}

QCoro::Task<> AppViewModel::followRecording(QPointer<AppViewModel> self, Recording recording,
                                            std::shared_ptr<RecordingGrowth> growth,
                                            std::shared_ptr<QPromise<bool>> done)
{
    FollowOutcome outcome{std::move(done)};
    const QUuid id = recording.id;
    const auto repository = self->m_repository;
    const auto transcription = self->m_transcription;
    QHash<Source, double> settled;
    try {
        co_await repository->create(recording);
        co_await repository->saveTranscript({}, notTranscribedYet(settled), id);
    } catch (...) {
        qCWarning(lcViewModel).noquote()
            << "the recording in progress could not be stored; it is transcribed after it stops:"
            << describeError(std::current_exception());
        co_return;
    }
    if (!self) {
        co_return;
    }
    self->insertID(self->m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
    co_await self->refreshList();
    if (!self) {
        co_return;
    }

    auto stream = transcription->transcribeWhileRecording(recording, std::nullopt, growth);
    auto reader = stream.reader();
    QList<TranscriptSegment> received;
    // The first `stored` of `received` are in the store: each settled point adds only what
    // arrived since (of either source, wherever it falls in time), and what a failed one could
    // not store goes with the next.
    qsizetype stored = 0;
    auto shown = std::make_shared<QList<TranscriptSegment>>();
    const auto tracked = self->trackTranscription(id, stream, reader, shown);
    std::exception_ptr error;
    try {
        for (;;) {
            std::optional<TranscriptUpdate> update = co_await reader.nextAsync();
            if (!self) {
                co_return;
            }
            if (!update) {
                break;
            }
            if (update->segment) {
                received.append(*update->segment);
                keeping::insertByStart(*shown, *update->segment);
                if (self->isSelected(id)) {
                    self->publishLiveSegments(id, shown);
                }
                continue;
            }
            settled[update->source] = update->settledThroughSec;
            const QList<TranscriptSegment> fresh = received.mid(stored);
            try {
                co_await repository->appendTranscript(fresh, notTranscribedYet(settled), id);
                stored += fresh.size();
            } catch (...) {
                qCWarning(lcViewModel).noquote() << "storing the transcript in progress failed:"
                                                 << describeError(std::current_exception());
            }
            if (!self) {
                co_return;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    self->dropLiveSegments(id);
    const auto notTranscribing = qScopeGuard([self, id] {
        if (self) {
            self->removeID(self->m_transcribingIDs, id, &AppViewModel::transcribingIDsChanged);
        }
    });
    const QList<TranscriptGap> gapsLeft = keeping::gapsOf(error);
    if (self->deletedMeanwhile(id) || (error && gapsLeft.isEmpty())) {
        // Cancelled (the program quits) or failed before the end: what was settled stays
        // stored, and the rest is done after the stop or at the next start.
        if (error && !isCancellation(error)) {
            qCWarning(lcViewModel).noquote()
                << "transcription while recording ended early:" << describeError(error);
        }
        co_return;
    }
    const QList<TranscriptSegment> kept = co_await keeping::segmentsToKeepInBackground(received);
    if (!self || self->deletedMeanwhile(id)) {
        co_return;
    }
    try {
        co_await repository->saveTranscript(kept, gapsLeft, id);
    } catch (...) {
        qCWarning(lcViewModel).noquote() << "storing the transcript of the recording failed:"
                                         << describeError(std::current_exception());
        co_return;
    }
    if (!self) {
        co_return;
    }
    self->showTranscript(id, kept, gapsLeft);
    self->noteStored(id, !kept.isEmpty(), std::nullopt, !gapsLeft.isEmpty());
    if (kept.isEmpty() && gapsLeft.isEmpty()) {
        self->insertID(self->m_emptyTranscriptIDs, id, &AppViewModel::emptyTranscriptIDsChanged);
    }
    outcome.complete = gapsLeft.isEmpty();
}

} // namespace ql
