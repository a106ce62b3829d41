// Library actions: list, search, select with its automatic processing, delete, retry, minutes.
#include "ViewModelFixture.h"

#include <QSignalSpy>

#include "contracts/RepositoryError.h"
#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

using namespace ql;
using namespace ql::test;
using Op = ScriptedRepository::Op;

namespace {

// The members below the second access label are public because the case table in the last test
// reaches them through a Library reference. A class derived from the fixture may not use protected
// members that way.
class Library : public ViewModelFixture
{
protected:
    QList<QString> titles() const
    {
        QList<QString> out;
        for (const Recording& r : vm->recordings()) {
            out.append(r.title);
        }
        return out;
    }

public:
    // Asks for work on `r` as the queue an earlier run left does: it waits behind the work on
    // another recording, whose transcription is held open.
    void queue(const Recording& r)
    {
        // The blocker is created on the first call only; later calls line up behind the same one.
        // It holds the queue until the test finishes its feed.
        if (!m_blocker) {
            m_blocker = recording("先の会議");
            store(*m_blocker);
            vm->work().request(*m_blocker, WorkQueue::Turn::now);
            // The stream must be open before anything else is requested, or the new request might
            // not find the queue busy. A failed assertion here leaves only this helper, not the
            // test that called it.
            ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(m_blocker->id); }));
        }
        vm->work().request(r, WorkQueue::Turn::whenIdle);
        // Kept in the order of the requests, so a test can check which recording has its turn
        // first.
        m_queued.append(r);
    }

    std::optional<Recording> m_blocker;
    QList<Recording> m_queued;
};

// The status follows from what is stored: no segments is pending, segments alone are transcribed,
// and segments with a summary are completed. The three recordings cover one state each.
TEST_F(Library, RefreshListsNewestFirstWithStatusesAndClearsItsOwnEarlierFailure)
{
    const Recording old = recording("old", 60), mid = recording("mid", 30),
                    fresh = recording("new", 0);
    for (const Recording& r : {old, mid, fresh}) {
        store(r);
    }
    storeSegments(mid, {segment(mid.id, 0, "a")});
    storeSegments(old, {segment(old.id, 0, "a")});
    await(repository->inner()->saveSummary(ScriptedSummary::documentFor(old.id, 0)));
    // The first refresh is made to fail so that an error is present. The last check then proves
    // that the second refresh removes it, and not merely that none ever occurred.
    repository->failOn(Op::listWithStatus, RepositoryError::ioFailed("locked"));
    await(vm->refreshList());
    repository->clearFailure(Op::listWithStatus);

    await(vm->refreshList());

    EXPECT_EQ(titles(), (QList<QString>{"new", "mid", "old"}));
    const RecordingStatusMap expected{{fresh.id, RecordingStatus::pending},
                                      {mid.id, RecordingStatus::transcribed},
                                      {old.id, RecordingStatus::completed}};
    EXPECT_EQ(vm->recordingStatuses(), expected);
    EXPECT_FALSE(vm->lastError());
}

TEST_F(Library, FailedListingOrSearchKeepsTheListAndShowsItsPrefix)
{
    store(recording("a"));
    await(vm->refreshList());
    // These copies are compared after both failures, so a failed call may neither empty the list
    // nor replace part of it.
    const RecordingList before = vm->recordings();
    const RecordingStatusMap statusesBefore = vm->recordingStatuses();

    repository->failOn(Op::listWithStatus, RepositoryError::ioFailed("locked"));
    await(vm->refreshList());
    EXPECT_EQ(text(vm->lastError()),
              QStringLiteral("一覧の読み込みに失敗しました: ioFailed(message: \"locked\")"));

    // The search has its own prefix, and its message replaces the listing error that was still
    // shown.
    repository->failOn(Op::search, RepositoryError::storeUnavailable());
    await(vm->search(QStringLiteral("a")));
    EXPECT_EQ(text(vm->lastError()), QStringLiteral("検索に失敗しました: storeUnavailable"));
    EXPECT_EQ(vm->recordings(), before);
    EXPECT_EQ(vm->recordingStatuses(), statusesBefore);
}

// The listing with statuses is called once, by the first refresh. The searches, including the
// empty one, go another way and leave the status map as it was.
TEST_F(Library, SearchSendsTheTextUnchangedAndDoesNotRecomputeStatuses)
{
    const Recording plan = recording("Plan review", 5), other = recording("定例", 0);
    store(plan);
    store(other);
    await(vm->refreshList());
    const RecordingStatusMap statuses = vm->recordingStatuses();

    await(vm->search(QStringLiteral("PLAN")));
    EXPECT_EQ(titles(), QList<QString>{"Plan review"});
    // The blank matches the space inside "Plan review" and nothing in 定例. If the text were trimmed
    // first, both recordings would be listed.
    await(vm->search(QStringLiteral(" "))); // one blank is a query, not a reset
    EXPECT_EQ(titles(), QList<QString>{"Plan review"});
    // An empty text brings back every recording, newest first.
    await(vm->search(QString()));
    EXPECT_EQ(titles(), (QList<QString>{"定例", "Plan review"}));
    EXPECT_EQ(vm->recordingStatuses(), statuses);
    EXPECT_EQ(repository->calls(Op::listWithStatus), 1);
}

TEST_F(Library, SearchKeepsTheMatchingLineUntilTheWholeListIsBack)
{
    const Recording talk = recording("週次定例", 5), other = recording("採用面接", 0);
    store(talk);
    store(other);
    storeSegments(talk, {segment(talk.id, 0.0, QStringLiteral("来月の展示会の準備"))});
    await(vm->refreshList());
    EXPECT_EQ(vm->searchQuery(), std::nullopt);

    // The spy is created after the refresh, so its count of 1 belongs to the search alone: query,
    // list and excerpts change under a single signal.
    QSignalSpy changed(vm.get(), &AppViewModel::searchResultChanged);
    await(vm->search(QStringLiteral("展示会")));
    EXPECT_EQ(titles(), QList<QString>{"週次定例"});
    EXPECT_EQ(vm->searchQuery(), std::optional<QString>("展示会"));
    EXPECT_EQ(vm->searchExcerpt(talk.id), "来月の展示会の準備");
    EXPECT_EQ(changed.count(), 1);

    await(vm->search(QStringLiteral("面接")));
    EXPECT_EQ(vm->searchExcerpt(other.id), "") << "a title match shows no line";
    EXPECT_EQ(vm->searchExcerpt(talk.id), "") << "nothing left of the previous search";

    await(vm->search(QStringLiteral("見本市")));
    EXPECT_TRUE(vm->recordings().isEmpty());
    // The query stays set although nothing matched. That is how an empty result can be told from
    // an empty library, where searchQuery() is nullopt.
    EXPECT_EQ(vm->searchQuery(), std::optional<QString>("見本市")) << "an empty search result";

    await(vm->refreshList());
    EXPECT_EQ(vm->recordings().size(), 2);
    EXPECT_EQ(vm->searchQuery(), std::nullopt) << "the whole library again";
}

TEST_F(Library, SelectLoadsTheSortedTranscriptAndTheSummary)
{
    const Recording r = recording("会議");
    store(r);
    // Two segments share start 1. They must come out in stored order, a before b, so the sort by
    // start has to keep the order of equal elements.
    storeSegments(r, {segment(r.id, 9, "c"), segment(r.id, 1, "a"), segment(r.id, 1, "b")});
    storeSummary(r);
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::unsupportedOS);
    // An old error is planted here so that the check below shows that a successful select clears
    // it.
    vm->setLastError(QStringLiteral("old"));

    await(vm->select(r));

    EXPECT_EQ(vm->selectedRecording(), r);
    ASSERT_EQ(vm->segments().size(), 3);
    EXPECT_EQ(vm->segments()[0].text, "a");
    EXPECT_EQ(vm->segments()[1].text, "b");
    EXPECT_EQ(vm->segments()[2].text, "c");
    EXPECT_EQ(vm->summaryDocument(), ScriptedSummary::documentFor(r.id, 0));
    EXPECT_EQ(vm->summaryAvailability(), summary->availabilityAnswer);
    EXPECT_FALSE(vm->lastError());
    // Both transcript and summary are stored, so there is nothing left for the automatic
    // processing to do.
    EXPECT_EQ(summary->generateCalls, 0);
    EXPECT_TRUE(transcription->requests().isEmpty());
}

TEST_F(Library, FailedDetailLoadKeepsTheSelectionEmpty)
{
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 0, "a")});
    // The segments can be read and only the summary fails, yet the detail shows neither: it is
    // filled only when both loads succeed. The selection itself does move to the recording.
    repository->failOn(Op::loadSummary, RepositoryError::notFound(r.id));

    await(vm->select(r));

    EXPECT_EQ(vm->selectedRecording(), r);
    EXPECT_TRUE(vm->segments().isEmpty());
    EXPECT_FALSE(vm->summaryDocument());
    EXPECT_EQ(text(vm->lastError()), QStringLiteral("詳細の読み込みに失敗しました: notFound(") +
                                         r.id.toString(QUuid::WithoutBraces).toUpper() + ")");
    // An empty transcript after a failed load must not be taken for a recording without one, or
    // the select would transcribe it again.
    EXPECT_TRUE(transcription->requests().isEmpty());
}

TEST_F(Library, AutomaticSummaryOnSelectRunsOncePerRun)
{
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 2, "b"), segment(r.id, 0, "a")});
    // Because generation fails, no summary is stored, and the second select finds the same state
    // as the first. Only the memory of the earlier attempt keeps it from trying again.
    summary->generationError = std::make_exception_ptr(SummaryError::generationFailed("busy"));

    await(vm->select(r));
    // Waiting for the call count alone would be too early, since the error arrives after the call
    // has begun.
    ASSERT_TRUE(waitUntil([&] { return summary->generateCalls == 1 && !vm->isSummarizing(); }));
    EXPECT_EQ(summary->lastSegments, vm->segments()); // the sorted transcript
    EXPECT_EQ(text(vm->lastError()),
              QStringLiteral(
                  "要約の生成に失敗しました: 言語モデルのエンジンが議事録の作成に失敗しました。"));

    await(vm->select(r));
    // That something does not happen can't be waited for, so the event loop runs for a while to
    // give an unwanted summary the time to start.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(summary->generateCalls, 1);
}

// Each recording has one reason against a summary: the first already has one, the second meets a
// model that is not ready. The second reason is temporary and leaves no attempt mark, unlike a
// failed generation.
TEST_F(Library, NoAutomaticSummaryWhenTheModelIsUnavailableOrASummaryExists)
{
    const Recording withSummary = recording("a"), unavailable = recording("b");
    for (const Recording& r : {withSummary, unavailable}) {
        store(r);
        storeSegments(r, {segment(r.id, 0, "x")});
    }
    storeSummary(withSummary);
    await(vm->select(withSummary));
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);
    await(vm->select(unavailable));
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(summary->generateCalls, 0);

    // Not counted as attempted: once the model is ready, selecting again summarises.
    summary->availabilityAnswer = SummaryAvailability::available();
    await(vm->select(unavailable));
    ASSERT_TRUE(waitUntil([&] { return summary->generateCalls == 1; }));
}

TEST_F(Library, AutomaticPipelineOnSelectStartsOnceAndAgainAfterItFoundNothing)
{
    const Recording r = recording("会議");
    store(r);

    await(vm->select(r));
    // The task is registered by the time select() returns, while the stream may open later. Hence
    // the separate wait before the requests are counted.
    EXPECT_TRUE(vm->hasPipelineTask(r.id));
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(r.id); }));
    EXPECT_EQ(transcription->requestCount(r.id), 1);
    await(vm->select(r)); // running: nothing new
    EXPECT_EQ(transcription->requestCount(r.id), 1);

    // Ending the stream without a segment is a normal end, not an error. The id goes into
    // emptyTranscriptIDs(), which does not stop a later select from trying again.
    transcription->feed(r.id).finish(); // no speech
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
    EXPECT_TRUE(vm->emptyTranscriptIDs().contains(r.id));

    // The transcription cleared the attempt when it started, so a new selection retries.
    await(vm->select(r));
    ASSERT_TRUE(waitUntil([&] { return transcription->requestCount(r.id) == 2; }));
    // Ends the second run too, so no pipeline is still at work when the test is over.
    transcription->feed(r.id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
}

TEST_F(Library, SelectingAgainAfterAFailedPipelineRetriesIt)
{
    // The failed transcription removed the attempt mark when it started.
    const Recording r = recording("会議");
    store(r);
    const ErrorLog errors(*vm);
    await(vm->select(r));
    transcription->feed(r.id).finish(std::make_exception_ptr(TranscriptionError::cancelled()));
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
    // The whole list is compared, so the failure has to be reported exactly once. A cancelled
    // transcription is shown like other failures here.
    EXPECT_EQ(errors.messages,
              QStringList{QStringLiteral("文字起こしに失敗しました: 中止されました。")});
    await(vm->select(r));
    ASSERT_TRUE(waitUntil([&] { return transcription->requestCount(r.id) == 2; }));
    transcription->feed(r.id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
}

// Both recordings have a transcript and a summary, so no automatic work starts and only the order
// of the loads matters.
TEST_F(Library, AStaleDetailLoadDoesNotOverwriteALaterSelection)
{
    const Recording a = recording("A"), b = recording("B");
    for (const Recording& r : {a, b}) {
        store(r);
        storeSegments(r, {segment(r.id, 0, r.title)});
        storeSummary(r);
    }
    // Only the next load is held. It has to be set before A is selected, so that A's load is the
    // one that stops and B's passes.
    repository->holdNext(Op::loadSegments);
    auto selectA = vm->select(a);
    await(vm->select(b));
    ASSERT_EQ(vm->segments().size(), 1);
    EXPECT_EQ(vm->segments().first().text, "B");

    repository->release(Op::loadSegments);
    // Waiting for A's select to end gives its late result every chance to be written before B's
    // detail is checked again.
    await(std::move(selectA));
    EXPECT_EQ(vm->selectedRecording(), b);
    ASSERT_EQ(vm->segments().size(), 1);
    EXPECT_EQ(vm->segments().first().text, "B");
    EXPECT_EQ(vm->summaryDocument()->recordingID, b.id);
}

TEST_F(Library, DeletingTheSelectedRecordingClearsTheDetail)
{
    const Recording r = recording("会議"), other = recording("他");
    store(r);
    store(other);
    storeSegments(r, {segment(r.id, 0, "a")});
    storeSummary(r);
    await(vm->refreshList());
    await(vm->select(r));
    ASSERT_FALSE(vm->segments().isEmpty());

    await(vm->deleteRecording(r));

    EXPECT_FALSE(vm->selectedRecording());
    EXPECT_TRUE(vm->segments().isEmpty());
    EXPECT_FALSE(vm->summaryDocument());
    EXPECT_EQ(vm->recordings(), RecordingList{other});
    EXPECT_FALSE(vm->recordingStatuses().contains(r.id));
    // Exactly one delete reaches the repository, and its flag is true.
    EXPECT_EQ(repository->deleteFlags(), QList<bool>{true});
    EXPECT_FALSE(vm->lastError());
}

TEST_F(Library, DeletingAnotherRecordingKeepsTheSelectionAndAFailureChangesNothing)
{
    const Recording r = recording("会議"), other = recording("他");
    store(r);
    store(other);
    await(vm->refreshList());
    await(vm->select(r));
    // Selecting a recording without a transcript has started its pipeline. It is ended first, so
    // that the deletes below run with no work in progress.
    transcription->feed(r.id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));

    repository->failOn(
        Op::remove, RepositoryError::fileDeletionFailed(QUrl::fromLocalFile("/tmp/a.wav"), "busy"));
    await(vm->deleteRecording(other));
    EXPECT_EQ(text(vm->lastError()),
              QStringLiteral(
                  "削除に失敗しました: fileDeletionFailed(file:///tmp/a.wav, message: \"busy\")"));
    // The entry leaves the list only after the repository has deleted it, so a failed delete can
    // simply be repeated.
    EXPECT_EQ(vm->recordings().size(), 2);

    repository->clearFailure(Op::remove);
    await(vm->deleteRecording(other));
    EXPECT_EQ(vm->selectedRecording(), r);
    EXPECT_EQ(vm->recordings(), RecordingList{r});
}

// Recordings that are pending or whose last run found nothing are taken in list order; the
// completed one is skipped.
TEST_F(Library, RetryTranscribesPendingAndEmptyRecordingsInListOrderThenRefreshes)
{
    const Recording pending = recording("pending", 0), done = recording("completed", 10),
                    silent = recording("silent", 20);
    for (const Recording& r : {pending, done, silent}) {
        store(r);
    }
    storeSegments(done, {segment(done.id, 0, "a")});
    storeSummary(done);
    transcription->script(silent.id, {});
    // This run is the first entry in the expected requests. The retry then adds pending before
    // silent, because pending is newer, which gives silent, pending, silent.
    await(vm->transcribeRecording(silent)); // marks it empty
    transcription->script(pending.id, {{segment(pending.id, 0, "hello")}, {}});
    transcription->script(silent.id, {{segment(silent.id, 0, "now audible")}, {}});
    await(vm->refreshList());
    ASSERT_EQ(vm->status(pending.id), RecordingStatus::pending);
    ASSERT_EQ(vm->status(done.id), RecordingStatus::completed);
    ASSERT_EQ(vm->status(silent.id), RecordingStatus::emptyTranscript);
    const int listsBefore = repository->calls(Op::listWithStatus);

    await(vm->retryAllPendingTranscriptions());

    EXPECT_EQ(transcription->requests(), (QList<QUuid>{silent.id, pending.id, silent.id}));
    // One refresh serves the whole batch, rather than one for each recording.
    EXPECT_EQ(repository->calls(Op::listWithStatus), listsBefore + 1);
    EXPECT_EQ(vm->status(pending.id), RecordingStatus::transcribed);
    EXPECT_EQ(vm->status(silent.id), RecordingStatus::transcribed);
    EXPECT_EQ(summary->generateCalls, 0); // only transcription is retried
}

TEST_F(Library, MinutesAssembleTheStoredDataAndThrowTheRepositoryError)
{
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 5, "b"), segment(r.id, 1, "a")});
    storeSummary(r);
    const MeetingMinutes m = await(vm->minutes(r));
    EXPECT_EQ(m.recording, r);
    ASSERT_EQ(m.segments.size(), 2);
    EXPECT_EQ(m.segments[0].text, "a");
    EXPECT_EQ(m.summary, ScriptedSummary::documentFor(r.id, 0));

    const Recording bare = recording("空");
    // This recording was never stored. It still gives minutes, just without a summary, and does
    // not throw.
    EXPECT_FALSE(await(vm->minutes(bare)).summary);

    vm->setLastError(QStringLiteral("kept"));
    // The error goes to the caller and lastError() keeps its old text, so whoever calls minutes()
    // has to report the failure.
    repository->failOn(Op::loadSummary, RepositoryError::storeUnavailable());
    EXPECT_THROW(await(vm->minutes(r)), RepositoryError);
    EXPECT_EQ(text(vm->lastError()), QStringLiteral("kept"));
}

} // namespace

namespace {

// Two kinds of work are in flight at once, a held summary and an open transcription. Both are
// allowed to deliver after the deletes, and nothing they produce may reach the store, the error
// log or the lists.
TEST_F(Library, DeletingARecordingWhileItIsProcessedLeavesNothingOfIt)
{
    ErrorLog errors(*vm);
    const Recording transcribed = recording("文字起こし中"), summarised = recording("要約中", 5);
    store(transcribed);
    store(summarised);
    storeSegments(summarised, {segment(summarised.id, 0, "既存の発話")});
    // Must be set before the select, as that starts the generation at once. Held, it is still
    // unfinished when its recording is deleted.
    summary->holdGenerations = true;
    await(vm->select(summarised)); // segments without minutes: the automatic summary starts
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    await(vm->select(transcribed)); // no segments: the pipeline starts and the stream stays open
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(transcribed.id); }));
    // The feed is taken before the delete so that the test can go on writing to the stream
    // afterwards.
    auto feed = transcription->feed(transcribed.id);
    feed.yield(segment(transcribed.id, 0, "機密の発言"));

    await(vm->deleteRecording(transcribed));
    await(vm->deleteRecording(summarised));
    // The minutes request in flight is aborted rather than left to hold the summary queue.
    EXPECT_TRUE(summary->cancelRequests.contains(summarised.id));
    // The late segment and the normal end arrive after the recording is gone. Without a check at
    // that point, the transcript would be saved again.
    feed.yield(segment(transcribed.id, 1, "続き"));
    feed.finish();
    summary->releaseAll();
    ASSERT_TRUE(waitUntil([&] {
        return vm->transcribingIDs().isEmpty() && vm->summarizingIDs().isEmpty() &&
               !vm->hasPipelineTask(transcribed.id);
    }));
    spin(std::chrono::milliseconds(50));

    for (const Recording& r : {transcribed, summarised}) {
        EXPECT_TRUE(storedSegments(r).isEmpty()) << r.title.toStdString();
        EXPECT_EQ(await(repository->inner()->loadSummary(r.id)), std::nullopt);
    }
    // No save is even tried, so the empty store is not just the result of a repository that
    // refused. The segments put in by the test itself do not count here.
    EXPECT_EQ(repository->calls(Op::saveSegments), 0);
    EXPECT_EQ(repository->calls(Op::saveSummary), 0);
    EXPECT_TRUE(errors.messages.isEmpty()) << errors.messages.join(" | ").toStdString();
    // The aborted run must not be recorded as one that found no speech.
    EXPECT_TRUE(vm->emptyTranscriptIDs().isEmpty());
    EXPECT_FALSE(vm->selectedRecording());
    EXPECT_TRUE(vm->recordings().isEmpty());
}

TEST_F(Library, ASaveRefusedBecauseTheRecordingIsGoneEndsSilently)
{
    ErrorLog errors(*vm);
    const Recording r = recording("会議");
    store(r);
    storeSummary(r);
    transcription->script(r.id, {{segment(r.id, 0, "発話")}, {}});
    // The refusal names the recording that is being saved. This is read as "deleted meanwhile":
    // the run ends, its transcribing mark goes and no error is shown.
    repository->failOn(Op::saveSegments, RepositoryError::notFound(r.id));
    await(vm->transcribeRecording(r));
    EXPECT_TRUE(errors.messages.isEmpty());
    EXPECT_TRUE(vm->transcribingIDs().isEmpty());

    // The refusal is about that recording only: another id's notFound is a failure.
    const Recording other = recording("別の会議");
    store(other);
    transcription->script(other.id, {{segment(other.id, 0, "発話")}, {}});
    // Here the refusal names r while another recording is being saved. The ids differ, so the
    // error is reported as a normal failure.
    repository->failOn(Op::saveSegments, RepositoryError::notFound(r.id));
    await(vm->transcribeRecording(other));
    ASSERT_EQ(errors.messages.size(), 1);
    EXPECT_TRUE(errors.messages[0].startsWith(
        "文字起こしに失敗しました: 文字起こしを保存できませんでした"));
}

} // namespace

namespace {

// In each case the recording lacks something that select() would otherwise produce, a transcript
// or a summary. A waiting request or an earlier failure is what has to hold it back.
TEST_F(Library, SelectingAQueuedRunningOrFailedRecordingStartsNothing)
{
    struct Case
    {
        const char* name;
        bool transcribed; // without a transcript selecting would transcribe, with one summarise
        std::function<void(Library&, const Recording&)> arrange;
    };
    const std::vector<Case> cases{
        {"queued, not transcribed", false, [](Library& f, const Recording& r) { f.queue(r); }},
        {"queued, transcribed", true, [](Library& f, const Recording& r) { f.queue(r); }},
        {"transcription failed", false,
         [](Library& f, const Recording& r) {
             // In SelectingAgainAfterAFailedPipelineRetriesIt a cancelled run started by select()
             // is tried again. This run was asked for directly and ended with an unsupported
             // locale, and selecting does not repeat it.
             f.transcription->script(
                 r.id,
                 {{}, std::make_exception_ptr(TranscriptionError::unsupportedLocale("ja_JP"))});
             await(f.vm->transcribeRecording(r));
         }},
        {"minutes failed", true,
         [](Library& f, const Recording& r) {
             f.summary->generationError =
                 std::make_exception_ptr(SummaryError::generationFailed("HTTP 500"));
             await(f.vm->summarizeRecording(r, f.storedSegments(r)));
             // Only the arranged run fails. The select below meets a model that would work again,
             // so a summary started by mistake could succeed.
             f.summary->generationError = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = recording("会議");
        store(r);
        if (c.transcribed) {
            storeSegments(r, {segment(r.id, 0, "発言")});
        }
        c.arrange(*this, r);
        // Counted after the arrangement, which may already have made requests of its own. Only
        // what the select adds would change the numbers.
        const int requests = transcription->requestCount(r.id);
        const int generations = summary->generateCalls;

        await(vm->select(r));
        spin(std::chrono::milliseconds(20));

        EXPECT_EQ(vm->segments().size(), c.transcribed ? 1 : 0) << "it is shown";
        // The queued recordings still wait, since the blocker's stream stays open through all the
        // cases.
        EXPECT_FALSE(vm->work().isRunning(r.id));
        EXPECT_EQ(transcription->requestCount(r.id), requests);
        EXPECT_EQ(summary->generateCalls, generations);
    }

    // Once the work before them ends, the queued recordings get their turn.
    transcription->feed(m_blocker->id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(m_blocker->id); }));
    // The first queued recording has no transcript, so its turn shows as an open transcription.
    // This proves that selecting it did not remove its request from the queue.
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(m_queued.first().id); }));
}

} // namespace
