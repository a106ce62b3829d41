#pragma once

#include "contracts/SerialExecutor.h"
#include "contracts/SummaryError.h"
#include "contracts/SummaryService.h"
#include "platform/languagemodel/LanguageModelSession.h"
#include "platform/languagemodel/SystemLanguageModel.h"

#include <QList>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ql {

// Minutes from the local language model (guided generation into MeetingSummaryDraft), of the
// whole meeting in as many requests as the engine's context needs (wholemeeting::summarize);
// the document records the share of the transcript read.
//
// An actor: generations run one at a time on the service's executor and keep its one session;
// availability() runs on a second executor so that it answers while a long generation is under
// way. All operations may be called from any thread and return at once; the futures carry the
// results or the SummaryError. Cancelling a generation's future, requesting stop on the token
// given to regenerate, or cancel() of its recording aborts the request to the engine (or drops
// the generation from the queue). Destroying the service aborts a running generation and joins
// its threads.
class FoundationModelsSummaryService final : public SummaryService
{
public:
    // Uses the engine found with SystemLanguageModel::defaultOptions().
    FoundationModelsSummaryService();
    explicit FoundationModelsSummaryService(std::shared_ptr<const lm::SystemLanguageModel> model);
    ~FoundationModelsSummaryService() override;

    QFuture<SummaryAvailability> availability() override;
    // The engine a generation under way waits for; else the engine of the latest finished
    // generation, answeredLast once its answer passed every check and became minutes, failedLast
    // with the reason otherwise; before any, the first engine that answers a probe now.
    QFuture<SummaryEngineStatus> engineStatus() override;
    QFuture<SummaryDocument> generate(const QList<TranscriptSegment>& segments,
                                      const QUuid& recordingID) override;
    QFuture<SummaryDocument> regenerate(const QList<TranscriptSegment>& segments,
                                        const QUuid& recordingID,
                                        const std::optional<QString>& hint) override;
    // As above; a stop requested on `stop` ends the generation with SummaryError::cancelled.
    QFuture<SummaryDocument> regenerate(const QList<TranscriptSegment>& segments,
                                        const QUuid& recordingID,
                                        const std::optional<QString>& hint, std::stop_token stop);
    void cancel(const QUuid& recordingID) override;

    // How many sessions this service has made so far (a session is made on the first generation
    // that finds the model available, and again after a generation error dropped it). Any thread.
    quint64 sessionsMade() const { return m_sessionsMade.load(std::memory_order_relaxed); }

private:
    SummaryDocument runGeneration(const QList<TranscriptSegment>& segments,
                                  const QUuid& recordingID, const std::optional<QString>& hint,
                                  const lm::CancelCheck& cancelled);
    // The minutes of `segments` from `engine` (on the generation executor).
    SummaryDocument summarize(const lm::Engine& engine, const QList<TranscriptSegment>& segments,
                              const QUuid& recordingID, const std::optional<QString>& hint,
                              const lm::CancelCheck& cancelled);

    // The generations queued or running, each with the flag cancel() raises.
    struct Pending
    {
        QUuid recordingID;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    void forget(const std::shared_ptr<std::atomic<bool>>& cancelled);
    std::optional<SummaryEngineStatus> lastOutcome() const;
    // Records how the latest generation on `engine` ended (failure null: it made minutes).
    void noteOutcome(const std::optional<lm::Engine>& engine, const SummaryError* failure);

    std::shared_ptr<const lm::SystemLanguageModel> m_model;
    mutable std::mutex m_pendingMutex;
    QList<Pending> m_pending;                          // guarded by m_pendingMutex
    std::optional<SummaryEngineStatus> m_lastOutcome;  // guarded by m_pendingMutex
    std::optional<lm::LanguageModelSession> m_session; // generation executor only
    std::atomic<quint64> m_sessionsMade{0};
    std::atomic<bool> m_shuttingDown{false};
    // Last: destroyed first, so no job outlives the fields it uses.
    SerialExecutor m_probeExecutor;
    SerialExecutor m_executor;
};

// "Use an instruction-tuned model: README «Choosing a model for the minutes»", appended to the
// failures that a model which does not follow instructions causes.
QString instructModelAdvice();

// The engine as the diagnostics name it.
SummaryEngineStatus summaryEngineStatus(const lm::Engine& engine, SummaryEngineStatus::State state);

// Maps the model's availability to the summary service's.
SummaryAvailability summaryAvailability(const lm::ModelAvailability& availability);

} // namespace ql
