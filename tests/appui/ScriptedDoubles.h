/*
 * Each double records a call and then picks its outcome from state the test has set beforehand:
 * fail, wait or answer. Repository calls all pass through route() and summary generations through
 * answer(), while a transcription returns a stream that is either already filled and ended by its
 * script or left open for the test. A waiting call hands out the future of a QPromise at once and
 * finishes that promise later, on the thread that calls release() or releaseAll(). Scripted
 * repository and summary failures go through a SerialExecutor instead. Failures, holds and scripts
 * are looked up when the call is made, so setting them later does not change a call already under
 * way.
 */
#pragma once

// Small scripted services for the cases the fakes cannot produce: a repository that fails or
// holds chosen calls, a transcription whose streams the test feeds segment by segment and a
// summary service whose generations fail or wait (the capture double is in
// ScriptedCapture.h). Each is called on the GUI thread only (the view model's thread).

#include "TestUtil.h"

#include "testsupport/InMemoryRecordingRepository.h"

#include "contracts/AudioCaptureService.h"
#include "contracts/SerialExecutor.h"
#include "contracts/SummaryError.h"
#include "contracts/SummaryService.h"
#include "contracts/TranscriptionError.h"
#include "contracts/TranscriptionService.h"

#include <QHash>
#include <QList>
#include <QPromise>
#include <QSet>

#include <functional>
#include <memory>

namespace ql::test {

// A future that fails with `error`, delivered from a worker like a real service's.
template <typename T> QFuture<T> failedFuture(SerialExecutor& executor, std::exception_ptr error)
{
    // The declared return type is what gives submit() its T, since the lambda only throws.
    return executor.submit([error]() -> T { std::rethrow_exception(error); });
}

// Holds or fails chosen calls of an in-memory repository. A held call completes when the test
// calls release(); a failing op fails every call until cleared.
class ScriptedRepository final : public RecordingRepository
{
public:
    // The names are not all those of the methods: remove and removeAll stand for deleteRecording()
    // and deleteAll(), and saveSegments also covers saveTranscript() and appendTranscript().
    enum class Op
    {
        create,
        list,
        search,
        get,
        remove,
        removeAll,
        listWithStatus,
        saveSegments,
        appendSegment,
        loadSegments,
        deleteSegments,
        loadTranscriptGaps,
        saveSummary,
        loadSummary,
        deleteSummary,
        loadEvidence,
        listOpenActionItems,
        setActionItemDone
    };

    explicit ScriptedRepository(QList<Recording> seed = {})
        : m_inner(InMemoryRecordingRepository::make(seed)),
          m_executor(QStringLiteral("ScriptedRepository"))
    {}

    // Calls made directly on the inner repository bypass route(), so they are not counted, failed
    // or held. Tests can prepare or inspect the store this way without disturbing the script.
    const std::shared_ptr<InMemoryRecordingRepository>& inner() const { return m_inner; }
    // A second failure for the same op replaces the first. A null pointer counts as no failure,
    // because route() tests the pointer.
    void failOn(Op op, std::exception_ptr error) { m_failures.insert(op, error); }
    // Takes a plain error value. An argument that is already an exception_ptr picks the overload
    // above, so it is not wrapped a second time.
    template <typename E> void failOn(Op op, const E& error)
    {
        failOn(op, std::make_exception_ptr(error));
    }
    void clearFailure(Op op) { m_failures.remove(op); }
    // The next call of `op` waits until release(op).
    void holdNext(Op op) { m_holdNext.insert(op); }
    bool hasHeld(Op op) const { return !m_held.value(op).isEmpty(); }
    // Completes every held call of the op in call order, and does nothing when none is held.
    void release(Op op)
    {
        // take() removes the list before the closures run, so a call held meanwhile stays held
        // until the next release.
        const auto held = m_held.take(op);
        for (const auto& complete : held) {
            complete();
        }
    }
    int calls(Op op) const { return m_calls.value(op); }

    QFuture<void> create(const Recording& r) override
    {
        // In this and the following methods [=, this] copies the arguments, also those passed by
        // reference. A held call runs long after the caller's own objects may be gone.
        return route<void>(Op::create, [=, this] { return m_inner->create(r); });
    }
    QFuture<QList<Recording>> list(std::optional<int> l, std::optional<int> o) override
    {
        return route<QList<Recording>>(Op::list, [=, this] { return m_inner->list(l, o); });
    }
    QFuture<QList<SearchHit>> search(const QString& q) override
    {
        return route<QList<SearchHit>>(Op::search, [=, this] { return m_inner->search(q); });
    }
    QFuture<std::optional<Recording>> get(const QUuid& id) override
    {
        return route<std::optional<Recording>>(Op::get, [=, this] { return m_inner->get(id); });
    }
    QFuture<void> deleteRecording(const QUuid& id, bool files) override
    {
        // Noted before routing, so the flag is recorded even for a call that then fails or waits.
        // deleteAll() leaves no entry here.
        m_deleteFlags.append(files);
        return route<void>(Op::remove, [=, this] { return m_inner->deleteRecording(id, files); });
    }
    QFuture<void> deleteAll(bool files) override
    {
        return route<void>(Op::removeAll, [=, this] { return m_inner->deleteAll(files); });
    }
    QFuture<QList<RecordingStatusRow>> listWithStatus(std::optional<int> l,
                                                      std::optional<int> o) override
    {
        return route<QList<RecordingStatusRow>>(
            Op::listWithStatus, [=, this] { return m_inner->listWithStatus(l, o); });
    }
    QFuture<void> saveSegments(const QList<TranscriptSegment>& s, const QUuid& id) override
    {
        return route<void>(Op::saveSegments, [=, this] { return m_inner->saveSegments(s, id); });
    }
    QFuture<void> appendSegment(const TranscriptSegment& s) override
    {
        return route<void>(Op::appendSegment, [=, this] { return m_inner->appendSegment(s); });
    }
    QFuture<QList<TranscriptSegment>> loadSegments(const QUuid& id) override
    {
        return route<QList<TranscriptSegment>>(Op::loadSegments,
                                               [=, this] { return m_inner->loadSegments(id); });
    }
    QFuture<void> deleteSegments(const QUuid& id) override
    {
        return route<void>(Op::deleteSegments, [=, this] { return m_inner->deleteSegments(id); });
    }
    // saveTranscript and appendTranscript store the transcript like saveSegments, and are
    // scripted as that operation.
    QFuture<void> saveTranscript(const QList<TranscriptSegment>& s, const QList<TranscriptGap>& g,
                                 const QUuid& id) override
    {
        // calls(Op::saveSegments) is therefore the sum of three methods, and a hold armed for it
        // catches whichever of them is called first.
        return route<void>(Op::saveSegments,
                           [=, this] { return m_inner->saveTranscript(s, g, id); });
    }
    QFuture<void> appendTranscript(const QList<TranscriptSegment>& s, const QList<TranscriptGap>& g,
                                   const QUuid& id) override
    {
        return route<void>(Op::saveSegments,
                           [=, this] { return m_inner->appendTranscript(s, g, id); });
    }
    QFuture<QList<TranscriptGap>> loadTranscriptGaps(const QUuid& id) override
    {
        return route<QList<TranscriptGap>>(Op::loadTranscriptGaps,
                                           [=, this] { return m_inner->loadTranscriptGaps(id); });
    }
    QFuture<void> saveSummary(const SummaryDocument& s) override
    {
        return route<void>(Op::saveSummary, [=, this] { return m_inner->saveSummary(s); });
    }
    QFuture<std::optional<SummaryDocument>> loadSummary(const QUuid& id) override
    {
        return route<std::optional<SummaryDocument>>(
            Op::loadSummary, [=, this] { return m_inner->loadSummary(id); });
    }
    QFuture<void> deleteSummary(const QUuid& id) override
    {
        return route<void>(Op::deleteSummary, [=, this] { return m_inner->deleteSummary(id); });
    }
    QFuture<QList<ItemEvidence>> loadEvidence(const QUuid& id) override
    {
        return route<QList<ItemEvidence>>(Op::loadEvidence,
                                          [=, this] { return m_inner->loadEvidence(id); });
    }
    QFuture<QList<OpenActionItem>> listOpenActionItems() override
    {
        return route<QList<OpenActionItem>>(Op::listOpenActionItems,
                                            [=, this] { return m_inner->listOpenActionItems(); });
    }
    QFuture<void> setActionItemDone(const QUuid& id, const QString& title, bool done) override
    {
        return route<void>(Op::setActionItemDone,
                           [=, this] { return m_inner->setActionItemDone(id, title, done); });
    }

    QList<bool> deleteFlags() const { return m_deleteFlags; }

private:
    // The steps have a fixed order: count, fail, hold, pass on. A failing or held call is thus
    // already visible in calls(). `call` is the real operation and is invoked at most once per
    // routed call.
    template <typename T> QFuture<T> route(Op op, std::function<QFuture<T>()> call)
    {
        ++m_calls[op];
        // value() gives a null pointer for an op without an entry, which reads as no failure.
        // Because this comes before the hold, a failing call leaves an armed hold in place for the
        // next call that does not fail.
        if (const auto failure = m_failures.value(op)) {
            return failedFuture<T>(m_executor, failure);
        }
        // remove() tells whether the op was armed and disarms it in the same step, so the call
        // after this one passes through.
        if (m_holdNext.remove(op)) {
            auto promise = std::make_shared<QPromise<T>>();
            promise->start();
            // The closure is stored without touching the inner repository. A held save is not in
            // the store until release(), and a held load sees the store as it is at release time,
            // not at call time.
            m_held[op].append([promise, call] {
                QFuture<T> inner = call();
                // Blocks the thread that calls release(), so the inner future has to finish
                // without help from that thread's event loop.
                inner.waitForFinished();
                // A QPromise<void> has no result to add; finishing it is enough.
                if constexpr (!std::is_void_v<T>) {
                    promise->addResult(inner.result());
                }
                promise->finish();
            });
            return promise->future();
        }
        return call();
    }

    std::shared_ptr<InMemoryRecordingRepository> m_inner;
    QHash<Op, std::exception_ptr> m_failures;
    // A set, so arming the same op twice before a call still holds one call only.
    QSet<Op> m_holdNext;
    QHash<Op, QList<std::function<void()>>> m_held;
    QHash<Op, int> m_calls;
    QList<bool> m_deleteFlags;
    SerialExecutor m_executor;
};

// transcribe() answers from a script per recording id (segments, then a normal end or an
// error). A recording without a script gets an open stream the test feeds through feed().
class ScriptedTranscription final : public TranscriptionService
{
public:
    // What a stream delivers before it ends. A null error means a normal end, so a default Script
    // is a transcription that finishes at once and finds nothing.
    struct Script
    {
        QList<TranscriptSegment> segments;
        std::exception_ptr error;
    };

    ScriptedTranscription() : m_executor(QStringLiteral("ScriptedTranscription")) {}

    // The script stays in place after use, so each later run of the recording gets the same answer
    // until another script replaces it. A stream that is already open is not affected.
    void script(const QUuid& id, Script s) { m_scripts.insert(id, std::move(s)); }
    void setLocales(QList<Locale> locales) { m_locales = std::move(locales); }
    // Recording ids in the order transcribe() was called.
    const QList<QUuid>& requests() const { return m_requests; }
    int requestCount(const QUuid& id) const { return int(m_requests.count(id)); }
    // True from an unscripted transcribe() until cancel() takes the entry out. Finishing the
    // stream through feed() leaves the entry there, so this does not tell whether the stream has
    // ended.
    bool isOpen(const QUuid& id) const { return m_open.contains(id); }
    // The recording's open stream. A transcription reads what the store holds before it asks
    // for its stream, so this turns the event loop until it has asked.
    AsyncStream<TranscriptSegment>::Continuation feed(const QUuid& id) const
    {
        waitUntil([&] { return m_open.contains(id); });
        return m_open.value(id);
    }

    QFuture<QList<Locale>> installedLocales() override
    {
        // The answer is copied on the calling thread, so the worker never reads a member the test
        // may be changing.
        return m_executor.submit([locales = m_locales] { return locales; });
    }
    // What engineStatus() answers (default: no engine known).
    TranscriptionEngineStatus engineAnswer;
    int engineStatusCalls = 0;
    QFuture<TranscriptionEngineStatus> engineStatus() override
    {
        ++engineStatusCalls;
        return m_executor.submit([e = engineAnswer] { return e; });
    }
    // The scope of each transcribe() call, in call order.
    const QList<std::optional<TranscriptionScope>>& scopes() const { return m_scopes; }
    // Recording ids in the order cancel() was called.
    const QList<QUuid>& cancels() const { return m_cancels; }

    AsyncStream<TranscriptSegment>
    transcribe(const Recording& recording, const std::optional<Locale>&,
               const std::optional<TranscriptionScope>& scope) override
    {
        // Recorded for scripted and open streams alike, and in step with m_scopes: the same index
        // in both lists belongs to the same call.
        m_requests.append(recording.id);
        m_scopes.append(scope);
        auto [stream, continuation] = AsyncStream<TranscriptSegment>::make();
        if (const auto s = m_scripts.constFind(recording.id); s != m_scripts.cend()) {
            for (const TranscriptSegment& segment : s->segments) {
                // The segments and the end are put into the stream before the caller has it, so a
                // scripted transcription needs no further action from the test.
                continuation.yield(segment);
            }
            s->error ? continuation.finish(s->error) : continuation.finish();
        } else {
            // A second unscripted run of the same recording replaces the entry, and feed() then
            // gives the newer stream.
            m_open.insert(recording.id, continuation);
        }
        return stream;
    }
    // An open stream of the recording ends with TranscriptionError::cancelled, as a running
    // recognition does.
    QFuture<void> cancel(const QUuid& id) override
    {
        // Recorded even if nothing is open for the id, so a test can also prove that the service
        // was not told to cancel.
        m_cancels.append(id);
        if (const auto open = m_open.constFind(id); open != m_open.cend()) {
            open->finish(std::make_exception_ptr(TranscriptionError::cancelled()));
            m_open.erase(open);
        }
        // A recording may have an ordinary and a following stream open together; one cancel ends
        // both.
        if (const auto open = m_openFollowing.constFind(id); open != m_openFollowing.cend()) {
            open->finish(std::make_exception_ptr(TranscriptionError::cancelled()));
            m_openFollowing.erase(open);
        }
        return m_executor.submit([] {});
    }
    // Every open stream ends as cancelled.
    QFuture<void> cancelAll() override
    {
        ++cancelAllCalls;
        // The keys are copied into a new list, which allows cancel() to erase from both hashes
        // during the loop. Each id also lands in cancels(), and an id open in both hashes lands
        // there twice.
        for (const QUuid& id : m_open.keys() + m_openFollowing.keys()) {
            cancel(id);
        }
        return m_executor.submit([] {});
    }
    int cancelAllCalls = 0;
    AsyncStream<TranscriptSegment> transcribeLive(AsyncStream<PcmBufferPtr>, const AudioFormat&,
                                                  const QUuid&, TranscriptSegment::Source,
                                                  const std::optional<Locale>&) override
    {
        // The producer end is dropped here, so no live segment can be fed through this double.
        return AsyncStream<TranscriptSegment>::make().first;
    }

    // Every transcribeWhileRecording() gets an open stream the test feeds through
    // followingFeed(); cancel() ends it as cancelled.
    AsyncStream<TranscriptUpdate>
    transcribeWhileRecording(const Recording& recording, const std::optional<Locale>&,
                             std::shared_ptr<const RecordingGrowth> growth) override
    {
        m_following.append(recording.id);
        m_growth.insert(recording.id, std::move(growth));
        auto [stream, continuation] = AsyncStream<TranscriptUpdate>::make();
        // Filed apart from m_open, so isOpen() and feed() do not see following streams.
        m_openFollowing.insert(recording.id, continuation);
        return stream;
    }
    // Recording ids in the order transcribeWhileRecording() was called.
    const QList<QUuid>& following() const { return m_following; }
    AsyncStream<TranscriptUpdate>::Continuation followingFeed(const QUuid& id) const
    {
        waitUntil([&] { return m_openFollowing.contains(id); });
        return m_openFollowing.value(id);
    }
    bool growthFinished(const QUuid& id) const
    {
        // An unknown id gives a null pointer and reads as not finished, the same answer as for a
        // recording that is still growing.
        const auto growth = m_growth.value(id);
        return growth && growth->isFinished();
    }

private:
    QHash<QUuid, AsyncStream<TranscriptUpdate>::Continuation> m_openFollowing;
    QHash<QUuid, std::shared_ptr<const RecordingGrowth>> m_growth;
    QList<QUuid> m_following;
    QHash<QUuid, Script> m_scripts;
    QHash<QUuid, AsyncStream<TranscriptSegment>::Continuation> m_open;
    QList<QUuid> m_requests;
    QList<std::optional<TranscriptionScope>> m_scopes;
    QList<QUuid> m_cancels;
    QList<Locale> m_locales;
    SerialExecutor m_executor;
};

// Availability and generation outcome are set by the test; generations can be held.
class ScriptedSummary final : public SummaryService
{
public:
    ScriptedSummary() : m_executor(QStringLiteral("ScriptedSummary")) {}

    SummaryAvailability availabilityAnswer = SummaryAvailability::available();
    SummaryEngineStatus engineAnswer;
    // Stays in force until the test clears it, and takes precedence over holdGenerations: a
    // failing generation is not held.
    std::exception_ptr generationError;
    // Read when a generation starts. Turning it off lets later ones through but does not complete
    // those already waiting; releaseAll() does that.
    bool holdGenerations = false;

    int generateCalls = 0;
    int regenerateCalls = 0;
    QList<QUuid> cancelRequests;
    std::optional<QString> lastHint;
    QList<TranscriptSegment> lastSegments;
    QList<QUuid> requests; // the recording of each generation, in call order

    void releaseAll()
    {
        // Emptied first, so a generation started while these complete is kept for the next release
        // and does not change the list under the loop.
        const auto held = std::exchange(m_held, {});
        for (const Held& h : held) {
            h.promise->addResult(h.document);
            h.promise->finish();
        }
    }
    bool hasHeld() const { return !m_held.isEmpty(); }

    QFuture<SummaryAvailability> availability() override
    {
        return m_executor.submit([a = availabilityAnswer] { return a; });
    }
    QFuture<SummaryEngineStatus> engineStatus() override
    {
        return m_executor.submit([e = engineAnswer] { return e; });
    }
    QFuture<SummaryDocument> generate(const QList<TranscriptSegment>& segments,
                                      const QUuid& id) override
    {
        // Counted before answer() runs, because the document's serial number is computed from the
        // two counters.
        ++generateCalls;
        return answer(segments, id);
    }
    QFuture<SummaryDocument> regenerate(const QList<TranscriptSegment>& segments, const QUuid& id,
                                        const std::optional<QString>& hint) override
    {
        ++regenerateCalls;
        // Only regenerate() writes the hint, so after a plain generate() this still holds the one
        // from an earlier regeneration.
        lastHint = hint;
        return answer(segments, id);
    }
    // A held generation of the recording fails as cancelled, as an aborted request does.
    void cancel(const QUuid& id) override
    {
        // Every request is recorded, including one for a recording with nothing held.
        cancelRequests.append(id);
        // Goes through the whole list, as several generations of one recording may be waiting.
        // erase() returns the next element, which is why only the other branch advances the
        // iterator.
        for (auto h = m_held.begin(); h != m_held.end();) {
            if (h->document.recordingID == id) {
                // The exception has to be set before finish(), since a finished promise accepts no
                // outcome any more.
                h->promise->setException(std::make_exception_ptr(SummaryError::cancelled()));
                h->promise->finish();
                h = m_held.erase(h);
            } else {
                ++h;
            }
        }
    }

    // The creation time is fixed, so the same id and serial give the same document on every run
    // and tests can compare whole documents.
    static SummaryDocument documentFor(const QUuid& id, int serial)
    {
        return {id, QStringLiteral("要約 %1").arg(serial),     {}, {}, {},
                {}, QDateTime(QDate(2026, 3, 2), QTime(12, 0))};
    }

private:
    QFuture<SummaryDocument> answer(const QList<TranscriptSegment>& segments, const QUuid& id)
    {
        // Inputs are recorded before the outcome is chosen, so they can be checked for failed and
        // held generations too.
        lastSegments = segments;
        requests.append(id);
        if (generationError) {
            return failedFuture<SummaryDocument>(m_executor, generationError);
        }
        // The serial counts both kinds of generation over all recordings. One generate() followed
        // by one regenerate() gives 1 + 1 = 2, so the second document reads \"要約 2\" and differs
        // from the first.
        const SummaryDocument doc = documentFor(id, generateCalls + regenerateCalls);
        if (holdGenerations) {
            auto promise = std::make_shared<QPromise<SummaryDocument>>();
            promise->start();
            m_held.append({promise, doc});
            return promise->future();
        }
        return m_executor.submit([doc] { return doc; });
    }

    // Keeps the finished document next to its promise: releaseAll() delivers it, and cancel()
    // finds the right entries by its recordingID.
    struct Held
    {
        std::shared_ptr<QPromise<SummaryDocument>> promise;
        SummaryDocument document;
    };
    QList<Held> m_held;
    SerialExecutor m_executor;
};

} // namespace ql::test
