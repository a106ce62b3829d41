/*
 * Runs each generation of minutes against the local model and turns how it ends into a document or
 * a SummaryError. regenerate() queues a job with its own promise; the job calls runGeneration(),
 * which picks an engine, makes or reuses the session and leaves the requests to summarize().
 * Status questions go through a second executor, so they do not wait behind generations. The two
 * sides share the state under m_pendingMutex: the jobs that cancel() can reach, and the last
 * outcome, which engineStatus() reports.
 */
#include "FoundationModelsSummaryService.h"

#include "DraftConversion.h"
#include "MeetingSummaryDraft.h"
#include "SummaryPrompt.h"
#include "WholeMeeting.h"

#include "contracts/SummaryError.h"
#include "platform/languagemodel/GenerationError.h"
#include "platform/languagemodel/LanguageModelLog.h"

#include <QPromise>

namespace ql {

QString instructModelAdvice()
{
    return QStringLiteral("指示に従うよう調整された（instruct）モデルを使ってください: README "
                          "「Choosing a model for the minutes」");
}

SummaryAvailability summaryAvailability(const lm::ModelAvailability& availability)
{
    using From = lm::ModelAvailability::UnavailableReason;
    using To = SummaryAvailability::UnavailableReason;
    if (availability.available) {
        return SummaryAvailability::available();
    }
    switch (availability.reason) {
    case From::deviceNotEligible:
        return SummaryAvailability::unavailable(To::deviceNotEligible);
    case From::appleIntelligenceNotEnabled:
        return SummaryAvailability::unavailable(To::appleIntelligenceNotEnabled);
    case From::modelNotReady:
    case From::noEngine:
        // Both leave the switch for the result below, so a missing engine is reported in the same
        // way as a model that is not ready.
        break;
    }
    return SummaryAvailability::unavailable(To::modelNotReady);
}

// The failure text stays empty here; noteOutcome() fills it in after a failed generation.
SummaryEngineStatus summaryEngineStatus(const lm::Engine& engine, SummaryEngineStatus::State state)
{
    return SummaryEngineStatus{state, lm::familyName(engine.family), engine.modelID,
                               engine.endpoint.hostPort()};
}

namespace {

// What the user is told when the engine's model does not write usable minutes.
QString withModelAdvice(const QString& what)
{
    return what + QStringLiteral(" — ") + instructModelAdvice();
}

// The two kinds that concern the form of the answer, decodingFailure and incompleteAnswer, get the
// model advice at the end of their message. failureForDiagnostics() looks for that ending, so the
// advice must stay last.
SummaryError mapGenerationError(const lm::GenerationError& error)
{
    using K = lm::GenerationError::Kind;
    switch (error.kind()) {
    case K::exceededContextWindowSize:
        return SummaryError::contextWindowExceeded();
    case K::assetsUnavailable:
        // The reason is recovered from the error's text, as the kind alone does not carry it.
        return SummaryError::notAvailable(
            draftconversion::reasonFromDebugDescription(error.debugDescription()));
    case K::decodingFailure:
        return SummaryError::decodingFailed(withModelAdvice(error.debugDescription()));
    case K::incompleteAnswer:
        return SummaryError::generationFailed(withModelAdvice(error.debugDescription()));
    case K::guardrailViolation:
    case K::unsupportedGuide:
    case K::unsupportedLanguageOrLocale:
    case K::rateLimited:
    case K::concurrentRequests:
    case K::refusal:
        return SummaryError::generationFailed(error.debugDescription());
    }
    // Reached only by a value that no case names. The switch has no default label, so a compiler
    // can warn when a new kind is added.
    return SummaryError::generationFailed(error.describe());
}

// The diagnostics' short account of a generation that made no minutes.
QString failureForDiagnostics(const SummaryError& error)
{
    using K = SummaryError::Kind;
    switch (error.kind()) {
    case K::decodingFailed:
        return QStringLiteral("回答が議事録の形になっていません。") + instructModelAdvice();
    case K::generationFailed:
        // An incomplete answer shares its kind with refusals, rate limits and others; the advice
        // at the end of the message is what tells it apart.
        if (error.message().endsWith(instructModelAdvice())) {
            return QStringLiteral("回答が長さの上限までに終わりませんでした。") +
                   instructModelAdvice();
        }
        // At most 200 UTF-16 units go to the diagnostics; a shorter message is unchanged.
        return error.message().left(200);
    case K::contextWindowExceeded:
        return QStringLiteral("文字起こしがモデルのコンテキストに収まりません");
    case K::notAvailable:
        return QStringLiteral("モデルの準備が完了していません");
    case K::cancelled:
        // Gives an empty text. noteOutcome() returns before it asks about a cancelled generation.
        break;
    }
    return {};
}

} // namespace

FoundationModelsSummaryService::FoundationModelsSummaryService()
    : FoundationModelsSummaryService(std::make_shared<const lm::SystemLanguageModel>(
          lm::SystemLanguageModel::defaultOptions()))
{}

FoundationModelsSummaryService::FoundationModelsSummaryService(
    std::shared_ptr<const lm::SystemLanguageModel> model)
    : m_model(std::move(model)), m_probeExecutor(QStringLiteral("summary-probe")),
      m_executor(QStringLiteral("summary"))
{}

FoundationModelsSummaryService::~FoundationModelsSummaryService()
{
    // The cancel check of a running job reads this flag. It is raised before the members are
    // destroyed, so the executor's join waits for an aborted generation and not for a complete
    // one.
    m_shuttingDown.store(true);
}

QFuture<SummaryAvailability> FoundationModelsSummaryService::availability()
{
    // The job holds its own reference to the model and does not need `this`.
    return m_probeExecutor.submit(
        [model = m_model] { return summaryAvailability(model->availability()); });
}

QFuture<SummaryEngineStatus> FoundationModelsSummaryService::engineStatus()
{
    return m_probeExecutor.submit([this, model = m_model] {
        using State = SummaryEngineStatus::State;
        // The order of the questions matters: a busy engine first, then the remembered outcome,
        // and a probe only when there is neither. A failure is therefore reported until a later
        // generation replaces it, even if an engine would answer now.
        SummaryEngineStatus status{State::noEngine, {}, {}, {}, {}};
        if (const auto busy = model->busyEngine()) {
            // Generating for us: some engines answer no probe until they are done.
            status = summaryEngineStatus(*busy, State::busy);
        } else if (const auto last = lastOutcome()) {
            status = *last;
        } else if (const auto found = model->findEngine()) {
            // An engine that answers the probe may still be at work, and is then shown as busy.
            status = summaryEngineStatus(*found, found->busy ? State::busy : State::reachable);
        }
        if (status.state == State::noEngine) {
            qCInfo(lm::lcLanguageModel) << "no language-model engine answers";
        } else {
            qCInfo(lm::lcLanguageModel).noquote()
                << "language-model engine:" << status.engine << status.model << "at"
                << status.address
                << (status.state == State::answeredLast
                        ? QStringLiteral("(made the latest minutes)")
                    : status.state == State::failedLast
                        ? QStringLiteral("(failed: %1)").arg(status.failure)
                    : status.state == State::busy ? QStringLiteral("(busy)")
                                                  : QString());
        }
        return status;
    });
}

QFuture<SummaryDocument>
FoundationModelsSummaryService::generate(const QList<TranscriptSegment>& segments,
                                         const QUuid& recordingID)
{
    // A default stop token can never request a stop, so this generation ends early only through
    // its future, cancel() or shutdown.
    return regenerate(segments, recordingID, std::nullopt, std::stop_token());
}

QFuture<SummaryDocument>
FoundationModelsSummaryService::regenerate(const QList<TranscriptSegment>& segments,
                                           const QUuid& recordingID,
                                           const std::optional<QString>& hint)
{
    return regenerate(segments, recordingID, hint, std::stop_token());
}

QFuture<SummaryDocument>
FoundationModelsSummaryService::regenerate(const QList<TranscriptSegment>& segments,
                                           const QUuid& recordingID,
                                           const std::optional<QString>& hint, std::stop_token stop)
{
    // Our own promise rather than submit()'s, so that the job can see the future cancelled.
    auto promise = std::make_shared<QPromise<SummaryDocument>>();
    QFuture<SummaryDocument> future = promise->future();
    // Started before the job is posted, so the caller holds a running future while the job still
    // waits in the queue.
    promise->start();
    // Fails the future when the job is dropped unrun (the service is going away).
    auto unrun = std::shared_ptr<void>(nullptr, [promise](void*) {
        // A shared_ptr calls its deleter even for a null pointer. The job's lambda holds a copy,
        // so this runs once the lambda is gone; after a job that ran, the future is already
        // finished and nothing happens.
        if (!promise->future().isFinished()) {
            promise->setException(std::make_exception_ptr(
                PlatformError(QStringLiteral("The service was shut down."))));
            promise->finish();
        }
    });
    // One flag for each job. Its address also serves as the job's identity in forget().
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    {
        // The entry is added before the job is posted, so cancel() reaches a job that is still
        // queued, and forget() finds the entry however soon the job ends. The block releases the
        // mutex before post().
        const std::lock_guard lock(m_pendingMutex);
        m_pending.append(Pending{recordingID, dropped});
    }
    m_executor.post([this, promise, unrun, segments, recordingID, hint, stop, dropped] {
        // Any one of the four sources ends the generation. The flags carry no other data between
        // threads, so relaxed loads are enough.
        const lm::CancelCheck cancelled = [this, promise, stop, dropped] {
            return promise->isCanceled() || stop.stop_requested() ||
                   dropped->load(std::memory_order_relaxed) ||
                   m_shuttingDown.load(std::memory_order_relaxed);
        };
        try {
            promise->addResult(runGeneration(segments, recordingID, hint, cancelled));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        // Removed before finish(), so whoever sees the future finished no longer finds the job in
        // m_pending.
        forget(dropped);
        promise->finish();
    });
    return future;
}

void FoundationModelsSummaryService::cancel(const QUuid& recordingID)
{
    const std::lock_guard lock(m_pendingMutex);
    // Raises the flag of each queued or running generation of this recording; without a match
    // nothing happens. The entries stay in the list until their own jobs remove them.
    for (const Pending& pending : std::as_const(m_pending)) {
        if (pending.recordingID == recordingID) {
            pending.cancelled->store(true, std::memory_order_relaxed);
        }
    }
}

std::optional<SummaryEngineStatus> FoundationModelsSummaryService::lastOutcome() const
{
    // Returns a copy made under the lock, because the generation executor may replace the value at
    // any time.
    const std::lock_guard lock(m_pendingMutex);
    return m_lastOutcome;
}

void FoundationModelsSummaryService::noteOutcome(const std::optional<lm::Engine>& engine,
                                                 const SummaryError* failure)
{
    // Without an engine there is nothing to report on, and a cancellation says nothing about the
    // engine. The earlier outcome stays: minutes made and then a cancelled run still read
    // answeredLast.
    if (!engine || (failure && failure->kind() == SummaryError::Kind::cancelled)) {
        return;
    }
    SummaryEngineStatus status =
        summaryEngineStatus(*engine, failure ? SummaryEngineStatus::State::failedLast
                                             : SummaryEngineStatus::State::answeredLast);
    if (failure) {
        status.failure = failureForDiagnostics(*failure);
    }
    const std::lock_guard lock(m_pendingMutex);
    m_lastOutcome = status;
}

void FoundationModelsSummaryService::forget(const std::shared_ptr<std::atomic<bool>>& cancelled)
{
    const std::lock_guard lock(m_pendingMutex);
    // Compares the pointers, not the flags' values, so of two generations of one recording only
    // the caller's entry goes.
    m_pending.removeIf([&](const Pending& pending) { return pending.cancelled == cancelled; });
}

// Checks for cancellation, availability, an engine and a session, in that order, before it
// generates. What is thrown on the way leaves as a SummaryError, and the handlers record the
// failure through noteOutcome(). Runs on the generation executor only, as it uses m_session
// without a lock.
SummaryDocument FoundationModelsSummaryService::runGeneration(
    const QList<TranscriptSegment>& segments, const QUuid& recordingID,
    const std::optional<QString>& hint, const lm::CancelCheck& cancelled)
{
    // Declared outside the try block so that the handlers can name the engine. It is still empty
    // when the failure came before one was found.
    std::optional<lm::Engine> engine;
    try {
        // The job may have waited behind others; one cancelled meanwhile ends here, before the
        // engine is asked anything.
        if (cancelled()) {
            throw CancellationError();
        }
        const SummaryAvailability available = summaryAvailability(m_model->availability());
        if (!available.isAvailable()) {
            throw SummaryError::notAvailable(available.reason);
        }
        // A busy engine is taken as it is; findEngine() runs only when there is none.
        engine = m_model->busyEngine();
        if (!engine) {
            engine = m_model->findEngine(cancelled);
        }
        if (!engine) {
            // The engine can disappear between the availability check and this search.
            throw SummaryError::notAvailable(SummaryAvailability::UnavailableReason::modelNotReady);
        }
        // The session is kept from one generation to the next, and is absent only before the first
        // or after a generation error dropped it.
        if (!m_session) {
            m_session.emplace(m_model, summaryprompt::instructions());
            m_sessionsMade.fetch_add(1, std::memory_order_relaxed);
            qCInfo(lm::lcLanguageModel) << "summary session made";
        }
        SummaryDocument document = summarize(*engine, segments, recordingID, hint, cancelled);
        noteOutcome(engine, nullptr);
        return document;
    } catch (const SummaryError& error) {
        // Already in the caller's terms, so it is passed on unchanged and the session is kept.
        noteOutcome(engine, &error);
        throw;
    } catch (const lm::GenerationError& error) {
        qCWarning(lm::lcLanguageModel).noquote()
            << "summary generation failed; the session is dropped:" << error.describe();
        // Of these handlers only this one drops the session; the next generation that gets this
        // far makes a new one, and sessionsMade() rises by one.
        m_session.reset();
        const SummaryError mapped = mapGenerationError(error);
        noteOutcome(engine, &mapped);
        throw mapped;
    } catch (const CancellationError&) {
        // No outcome is noted, for the reason given in noteOutcome().
        throw SummaryError::cancelled();
    } catch (const PlatformError& error) {
        qCWarning(lm::lcLanguageModel).noquote()
            << "summary generation failed:" << error.describe();
        // The engine fault is handed on beside the text, so it is not lost in the conversion.
        const SummaryError failed =
            SummaryError::generationFailed(error.describe(), error.engineFault());
        noteOutcome(engine, &failed);
        throw failed;
    } catch (...) {
        // Catches other types too, such as a std::bad_alloc, so that the future still carries a
        // SummaryError.
        const QString message = describeError(std::current_exception());
        qCWarning(lm::lcLanguageModel).noquote() << "summary generation failed:" << message;
        const SummaryError failed = SummaryError::generationFailed(message);
        noteOutcome(engine, &failed);
        throw failed;
    }
}

// Needs m_session to be set, which runGeneration() sees to before the call.
SummaryDocument FoundationModelsSummaryService::summarize(const lm::Engine& engine,
                                                          const QList<TranscriptSegment>& segments,
                                                          const QUuid& recordingID,
                                                          const std::optional<QString>& hint,
                                                          const lm::CancelCheck& cancelled)
{
    const auto& options = m_model->options();
    // The configured context size belongs to the started engine alone, so it is passed on only
    // when the endpoint is the same; for another engine the size is left open.
    const lm::EngineCapacity capacity = lm::EngineCapacity::of(
        engine, cancelled,
        engine.endpoint == options.startedEngine ? options.startedEngineContextTokens
                                                 : std::nullopt);
    const wholemeeting::Minutes minutes = wholemeeting::summarize(
        *m_session, engine, capacity, m_model->options().defaultMaximumResponseTokens, segments,
        hint, cancelled);
    SummaryDocument document =
        draftconversion::document(minutes.draft, recordingID, QDateTime::currentDateTimeUtc());
    // Set afterwards, because the conversion sees the draft and not how much of the transcript was
    // read.
    document.coverage = minutes.coverage;
    return document;
}

} // namespace ql
