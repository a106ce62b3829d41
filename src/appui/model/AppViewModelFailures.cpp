// Failed processing: what failed and why, the user's retry, and the automatic retry of what
// failed for want of an engine once one answers again.
#include "AppViewModel.h"

#include "Formatting.h"
#include "ViewModelTexts.h"

#include "contracts/QuorumError.h"

#include <QCoro/QCoroFuture>

#include <QLoggingCategory>
#include <QScopeGuard>

#include <algorithm>

// Records processing failures per recording, plus the latest failure of each stage, and runs the
// retries. Recording or clearing a failure also decides whether the engine watch timer runs: it
// does while some failure waits for an engine and has automatic attempts left. An engine check
// asks the services those failures need, then retries them one after another, oldest recording
// first. Automatic and user retries both end in runRetry, which hands the work to the queue.
Q_DECLARE_LOGGING_CATEGORY(lcViewModel)

namespace ql {

using Stage = ProcessingFailure::Stage;

std::optional<ProcessingFailure> AppViewModel::failure(const QUuid& recordingID) const
{
    const auto found = m_failures.constFind(recordingID);
    if (found == m_failures.cend()) {
        return std::nullopt;
    }
    return *found;
}

// A recording has one failure entry at a time, so one that failed in its minutes yields nothing
// when asked about transcription.
std::optional<ProcessingFailure> AppViewModel::selectedFailure(Stage stage) const
{
    if (!m_selectedRecording) {
        return std::nullopt;
    }
    auto found = failure(m_selectedRecording->id);
    if (!found || found->stage != stage) {
        return std::nullopt;
    }
    return found;
}

std::optional<ProcessingFailure> AppViewModel::lastFailure(Stage stage) const
{
    return stage == Stage::transcription ? m_lastTranscriptionFailure : m_lastMinutesFailure;
}

// Resets the stage's latest failure whichever recording it came from; the entries per recording
// are left to clearFailure.
void AppViewModel::noteSucceeded(Stage stage)
{
    auto& last = stage == Stage::transcription ? m_lastTranscriptionFailure : m_lastMinutesFailure;
    if (last) {
        last.reset();
        Q_EMIT processingFailuresChanged();
    }
}

void AppViewModel::recordFailure(const Recording& recording, Stage stage,
                                 const std::exception_ptr& error, const QString& prefix)
{
    const std::optional<ProcessingFailure> failure =
        processingFailureOf(recording, stage, error, m_speechEngineAnswers);
    const QString raw = describeError(error);
    qCInfo(lcViewModel).noquote() << (stage == Stage::transcription ? "transcription" : "minutes")
                                  << "of" << recording.id.toString(QUuid::WithoutBraces)
                                  << "failed:" << raw;
    // No failure value means the run counts as cancelled: nothing is recorded or retried, and a
    // message appears only if the caller gave a prefix.
    if (!failure) {
        if (!prefix.isEmpty()) {
            setLastError(prefix + texts::cancelledReason());
        }
        return;
    }
    auto& last = stage == Stage::transcription ? m_lastTranscriptionFailure : m_lastMinutesFailure;
    // Compared before the assignment, which would hide the difference. If A fails, then B, then A
    // again in the same way, A's entry is unchanged but the latest failure is not, so the signal
    // is sent without recomputing statuses.
    const bool lastChanged = last != failure;
    last = failure;
    if (m_failures.value(recording.id) != *failure) {
        m_failures.insert(recording.id, *failure);
        Q_EMIT processingFailuresChanged();
        recomputeStatuses();
    } else if (lastChanged) {
        Q_EMIT processingFailuresChanged();
    }
    if (!prefix.isEmpty()) {
        setLastError(prefix + failure->message());
    }
    updateEngineWatch();
}

void AppViewModel::clearFailure(const QUuid& id, Stage stage)
{
    const auto found = m_failures.constFind(id);
    // A failure of the other stage stays: clearing transcription does not remove a failure of the
    // minutes.
    if (found == m_failures.cend() || found->stage != stage) {
        return;
    }
    m_failures.erase(found);
    Q_EMIT processingFailuresChanged();
    recomputeStatuses();
    updateEngineWatch();
}

QList<ProcessingFailure> AppViewModel::failuresWaitingForEngine() const
{
    QList<ProcessingFailure> waiting;
    for (const ProcessingFailure& failure : m_failures) {
        // A recording without a count reads as 0. With a limit of 2, counts 0 and 1 still qualify
        // and 2 does not; the failure itself stays recorded.
        if (failure.waitsForEngine() &&
            m_automaticRetries.value(failure.recording.id) < kMaxAutomaticRetries) {
            waiting.append(failure);
        }
    }
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const ProcessingFailure& a, const ProcessingFailure& b) {
                         return a.recording.createdAt < b.recording.createdAt;
                     });
    return waiting;
}

void AppViewModel::setEngineRecheckInterval(int ms)
{
    m_engineWatch.setInterval(ms);
}

void AppViewModel::updateEngineWatch()
{
    // A running timer is left alone, since starting it again on every new failure would keep
    // pushing the next check back.
    if (failuresWaitingForEngine().isEmpty()) {
        m_engineWatch.stop();
    } else if (!m_engineWatch.isActive()) {
        m_engineWatch.start();
    }
}

QCoro::Task<> AppViewModel::retryWaitingForEngine()
{
    co_await runEngineCheck(QPointer<AppViewModel>(this));
}

QCoro::Task<> AppViewModel::runEngineCheck(QPointer<AppViewModel> self)
{
    // The flag is set only in retryWaiting, so two checks may overlap while they wait for the
    // services; retryWaiting tests it again and lets one pass through.
    if (!self || self->m_retryingWaiting) {
        co_return;
    }
    const QList<ProcessingFailure> waiting = self->failuresWaitingForEngine();
    const bool needSpeech = std::any_of(waiting.cbegin(), waiting.cend(), [](const auto& f) {
        return f.stage == Stage::transcription;
    });
    const bool needMinutes = std::any_of(waiting.cbegin(), waiting.cend(),
                                         [](const auto& f) { return f.stage == Stage::minutes; });
    const auto transcription = self->m_transcription;
    const auto summary = self->m_summary;
    bool speech = false;
    bool minutes = false;
    // An exception keeps what was learned before it. If the speech engine answers and the minutes
    // query throws, speech stays true and minutes false; if the speech query throws, the minutes
    // engine is not asked.
    try {
        if (needSpeech) {
            const TranscriptionEngineStatus status = co_await transcription->engineStatus();
            speech = status.isAvailable();
        }
        if (needMinutes) {
            const SummaryAvailability availability = co_await summary->availability();
            minutes = availability.isAvailable();
        }
    } catch (...) {
        qCWarning(lcViewModel).noquote()
            << "engine check failed:" << describeError(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    // recordFailure passes this value on when it classifies later errors. It changes only if the
    // speech engine was asked, and a failed query counts as no answer.
    if (needSpeech) {
        self->m_speechEngineAnswers = speech;
    }
    co_await self->retryWaiting(speech, minutes);
}

QCoro::Task<> AppViewModel::retryWaiting(bool speechEngineAnswers, bool minutesEngineAnswers)
{
    if (m_retryingWaiting || (!speechEngineAnswers && !minutesEngineAnswers)) {
        co_return;
    }
    QPointer<AppViewModel> self(this);
    m_retryingWaiting = true;
    // Runs on every way out, exceptions included. The flag must fall, or no later check would get
    // past its first test; the watch is then set by what still waits.
    const auto done = qScopeGuard([self] {
        if (self) {
            self->m_retryingWaiting = false;
            self->updateEngineWatch();
        }
    });
    // A copy of the list, because retries add and remove entries in m_failures while this loop is
    // suspended.
    const QList<ProcessingFailure> due = failuresWaitingForEngine();
    for (const ProcessingFailure& failure : due) {
        if (!self) {
            co_return;
        }
        const bool ready =
            failure.stage == Stage::transcription ? speechEngineAnswers : minutesEngineAnswers;
        // The user may have run it again meanwhile.
        const std::optional<ProcessingFailure> current = self->failure(failure.recording.id);
        if (!ready || !current || !current->waitsForEngine() || current->stage != failure.stage) {
            continue;
        }
        // Counted before the run, so a failure recorded during it already sees the used attempt
        // when it updates the watch.
        ++self->m_automaticRetries[failure.recording.id];
        qCInfo(lcViewModel).noquote() << "an engine answers again; retrying"
                                      << failure.recording.id.toString(QUuid::WithoutBraces);
        co_await runRetry(self, *current);
    }
}

QCoro::Task<> AppViewModel::retryProcessing(Recording recording)
{
    // A retry by the user gives the recording its full number of automatic attempts back.
    m_automaticRetries.remove(recording.id);
    const std::optional<ProcessingFailure> failed = failure(recording.id);
    // With no recorded failure, the default stage of ProcessingFailure decides what is run again.
    ProcessingFailure what = failed.value_or(ProcessingFailure{recording});
    // The stored failure holds the recording as it was when it failed; the caller's copy takes its
    // place.
    what.recording = recording;
    co_await runRetry(QPointer<AppViewModel>(this), what);
}

QCoro::Task<> AppViewModel::runRetry(QPointer<AppViewModel> self, ProcessingFailure failure)
{
    // Already on its way.
    if (!self || self->m_transcribingIDs.contains(failure.recording.id)) {
        co_return;
    }
    const WorkQueue::Need need = failure.stage == Stage::transcription
                                     ? WorkQueue::Need::transcriptAgain
                                     : WorkQueue::Need::minutesAgain;
    QFuture<bool> served = self->m_work.request(failure.recording, WorkQueue::Turn::now, need);
    // The result is not used, and nothing after the wait touches the view model, which may be gone
    // by then.
    co_await served;
}

} // namespace ql
