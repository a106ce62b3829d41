// Transcription and summary: what is kept and stored, the live-growing selected transcript,
// refusals of duplicate work, every failure message, and the automatic pipeline.
#include "ViewModelFixture.h"

#include "contracts/RepositoryError.h"
#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

using namespace ql;
using namespace ql::test;
using Op = ScriptedRepository::Op;

namespace {

// The case tables below hand the fixture to their lambdas as Pipeline&, so each case can script
// the services it needs to fail.
class Pipeline : public ViewModelFixture
{};

TEST_F(Pipeline, KeepsOnlyFinalSegmentsSortedByStart)
{
    const Recording r = recording("会議");
    // A script is a list of segments and the error that ends the stream; an empty second part
    // means a normal finish. As final segments exist, the provisional one at 1 is dropped, and the
    // two others are stored as 2, 5 although they arrive as 5, 2.
    transcription->script(
        r.id, {{segment(r.id, 5, "b"), segment(r.id, 1, "仮", false), segment(r.id, 2, "a")}, {}});
    await(vm->transcribeRecording(r));
    EXPECT_EQ(textsOf(storedSegments(r)), (QList<QString>{"a", "b"}));
    EXPECT_FALSE(vm->emptyTranscriptIDs().contains(r.id));
    EXPECT_FALSE(vm->transcribingIDs().contains(r.id));
}

TEST_F(Pipeline, EchoesAreStoredMarkedAndLeftOutOfTheMinutesAndTheExport)
{
    using Source = TranscriptSegment::Source;
    const Recording r = recording("会議");
    store(r);
    const TranscriptSegment theirs =
        segment(r.id, 1.0, "来週の会議は月曜日からです。", true, Source::system);
    // The microphone picks up the other side's words 0.1 seconds later, with the same text but for
    // the closing full stop. The match therefore has to tolerate small differences in time and
    // punctuation.
    const TranscriptSegment echo =
        segment(r.id, 1.1, "来週の会議は月曜日からです", true, Source::mic);
    const TranscriptSegment answer =
        segment(r.id, 3.0, "わかりました、準備しておきます。", true, Source::mic);
    transcription->script(r.id, {{theirs, echo, answer}, {}});
    await(vm->transcribeRecording(r));

    // The whole segment is compared, so marking may change isEcho and nothing else, and the echo
    // keeps its place between the two others.
    TranscriptSegment marked = echo;
    marked.isEcho = true;
    const QList<TranscriptSegment> all{theirs, marked, answer};
    EXPECT_EQ(storedSegments(r), all);
    storeSummary(r); // an earlier summary: no automatic one on select
    await(vm->select(r));
    EXPECT_EQ(vm->segments(), all) << "the view decides whether to show the marked line";

    await(vm->summarizeRecording(r));
    // Three paths must each leave out the marked line: a summary without given segments, a
    // regeneration, and the minutes. The selected transcript still holds it, so the filter has to
    // sit between that list and each use.
    EXPECT_EQ(summary->lastSegments, (QList<TranscriptSegment>{theirs, answer}));
    await(vm->regenerateSummary(std::nullopt));
    EXPECT_EQ(summary->lastSegments, (QList<TranscriptSegment>{theirs, answer}));
    EXPECT_EQ(await(vm->minutes(r)).segments, (QList<TranscriptSegment>{theirs, answer}));
}

TEST_F(Pipeline, ProvisionalOnlyTranscriptIsStoredWholeAndNotMarkedEmpty)
{
    const Recording r = recording("会議");
    vm->setLastError(QStringLiteral("old"));
    // With no final segment at all, the provisional ones are the best there is and all of them are
    // kept. "a" and "a2" share start 1 and must stay in order of arrival, so the sort has to be
    // stable.
    transcription->script(r.id, {{segment(r.id, 3, "c", false), segment(r.id, 1, "a", false),
                                  segment(r.id, 1, "a2", false)},
                                 {}});
    await(vm->transcribeRecording(r));
    EXPECT_EQ(textsOf(storedSegments(r)),
              (QList<QString>{"a", "a2", "c"})); // stable for equal starts
    EXPECT_FALSE(vm->emptyTranscriptIDs().contains(r.id));
    // A transcription that succeeds also takes away the message left from before.
    EXPECT_FALSE(vm->lastError());
}

TEST_F(Pipeline, EmptyTranscriptStoresNothingKeepsEarlierSegmentsAndMarksTheRecording)
{
    const Recording r = recording("無音");
    store(r);
    storeSegments(r, {segment(r.id, 0, "以前")});
    // The stored segments without a summary would otherwise start a summary on select; an
    // unavailable model prevents that.
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);
    await(vm->select(r)); // no automatic summary
    transcription->script(r.id, {});
    vm->setLastError(QStringLiteral("untouched"));

    await(vm->transcribeRecording(r));

    // Nothing is written for an empty result, which is why 以前 is still there to reload. The 0 also
    // relies on storeSegments not being counted as a call.
    EXPECT_EQ(repository->calls(Op::saveSegments), 0);
    EXPECT_TRUE(vm->emptyTranscriptIDs().contains(r.id));
    EXPECT_EQ(textsOf(vm->segments()), QList<QString>{"以前"}); // reloaded from the store
    // Unlike a run that yields segments, an empty one leaves the last error as it was.
    EXPECT_EQ(text(vm->lastError()), QStringLiteral("untouched"));
    // Until the list is loaded again, the mark set by the empty run decides the status, even
    // though older segments are stored.
    EXPECT_EQ(vm->status(r.id), RecordingStatus::emptyTranscript);
    await(vm->refreshList()); // the earlier transcript is still stored: its entry wins
    EXPECT_EQ(vm->status(r.id), RecordingStatus::transcribed);
}

TEST_F(Pipeline, PipelineOverSilenceSkipsTheSummaryAndListsEmptyTranscript)
{
    const Recording r = recording("無音");
    store(r);
    transcription->script(r.id, {});
    await(vm->refreshList());
    await(vm->select(r)); // no segments: starts the pipeline
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
    // The end of the task and the new list entry are waited for separately, since the first does
    // not show that the list has been refreshed.
    ASSERT_TRUE(waitUntil(
        [&] { return vm->recordingStatuses().value(r.id) == RecordingStatus::emptyTranscript; }));
    EXPECT_EQ(summary->generateCalls, 0);
    EXPECT_EQ(vm->status(r.id), RecordingStatus::emptyTranscript);
}

TEST_F(Pipeline, SelectedTranscriptGrowsLiveInStartOrder)
{
    const Recording r = recording("会議");
    store(r);
    // An existing summary keeps this test on the transcript.
    storeSummary(r);
    await(vm->select(r)); // no transcript yet: the automatic pipeline transcribes
    EXPECT_TRUE(vm->isTranscribingSelected());
    EXPECT_EQ(vm->status(r.id), RecordingStatus::transcribing);

    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(r.id); }));
    auto feed = transcription->feed(r.id);
    // Provisional, and later in time than the next one. The second segment must be put before it,
    // not appended, so the view has start order at every step.
    feed.yield(segment(r.id, 4, "後", false));
    ASSERT_TRUE(waitUntil([&] { return vm->segments().size() == 1; }));
    feed.yield(segment(r.id, 1, "前", true));
    ASSERT_TRUE(waitUntil([&] { return vm->segments().size() == 2; }));
    EXPECT_EQ(textsOf(vm->segments()), (QList<QString>{"前", "後"}));

    // The final version of the line at 4. Two lines must remain at the end, the last of them
    // final, so the provisional 後 has been replaced and not joined by a second one.
    feed.yield(segment(r.id, 4, "後", true));
    feed.finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
    EXPECT_EQ(textsOf(vm->segments()), (QList<QString>{"前", "後"}));
    EXPECT_TRUE(vm->segments().last().isFinal);
    EXPECT_FALSE(vm->isTranscribingSelected());
}

TEST_F(Pipeline, SecondTranscriptionOfTheSameRecordingReturnsAtOnce)
{
    const Recording r = recording("会議");
    auto first = vm->transcribeRecording(r);
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(r.id); }));
    // The first run is still open. A second one that was not refused would wait on a stream that
    // nobody finishes, so the short limit turns that into a failure; the request count shows it
    // did not reach the service.
    await(vm->transcribeRecording(r), std::chrono::milliseconds(500));
    EXPECT_EQ(transcription->requestCount(r.id), 1);
    EXPECT_TRUE(vm->isTranscribing());
    // The first run has to end before it can be awaited, and this empty finish is what lets it.
    transcription->feed(r.id).finish();
    await(std::move(first));
    EXPECT_FALSE(vm->isTranscribing());
}

TEST_F(Pipeline, TranscriptionFailuresShowTheMessageAndReloadTheSelectedTranscript)
{
    struct Case
    {
        const char* name;
        std::function<void(Pipeline&, const Recording&)> arrange;
        QString message;
    };
    const std::vector<Case> cases{
        {"recognition",
         [](Pipeline& f, const Recording& r) {
             // One segment comes through before the error, so the selected transcript has
             // something unsaved to get rid of.
             f.transcription->script(
                 r.id, {{segment(r.id, 0, "途中")},
                        std::make_exception_ptr(TranscriptionError::analyzerFailed("boom"))});
         },
         QStringLiteral("文字起こしに失敗しました: 音声認識エンジンがエラーを返しました。")},
        {"storing",
         [](Pipeline& f, const Recording& r) {
             f.transcription->script(r.id, {{segment(r.id, 0, "新しい")}, {}});
             f.repository->failOn(Op::saveSegments, RepositoryError::ioFailed("disk full"));
         },
         QStringLiteral("文字起こしに失敗しました: 文字起こしを保存できませんでした。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = recording("会議");
        store(r);
        storeSegments(r, {segment(r.id, 0, "保存済み")});
        storeSummary(r); // no automatic summary to race with
        await(vm->select(r));
        // Armed after the seed data is stored and selected, so the failure hits the transcription
        // and not the setup.
        c.arrange(*this, r);

        await(vm->transcribeRecording(r));

        EXPECT_EQ(text(vm->lastError()), c.message);
        // Neither 途中 nor 新しい may stay on screen after the failure: what is shown must match the
        // store.
        EXPECT_EQ(textsOf(vm->segments()), QList<QString>{"保存済み"});
        EXPECT_FALSE(vm->transcribingIDs().contains(r.id));
        EXPECT_FALSE(vm->emptyTranscriptIDs().contains(r.id));
        // All cases share one fixture, so a failure left armed would carry over into the next.
        repository->clearFailure(Op::saveSegments);
    }
}

TEST_F(Pipeline, ReloadAfterAFailureEmptiesTheTranscriptWhenTheStoreCannotBeRead)
{
    const Recording r = recording("会議");
    store(r);
    await(vm->select(r));
    ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(r.id); })); // automatic pipeline
    // Set once the pipeline has opened its stream, when the load done by select is over. The next
    // loadSegments is then the reload after the failure.
    repository->failOn(Op::loadSegments, RepositoryError::storeUnavailable());
    auto feed = transcription->feed(r.id);
    feed.yield(segment(r.id, 0, "途中"));
    ASSERT_TRUE(waitUntil([&] { return vm->segments().size() == 1; }));
    feed.finish(std::make_exception_ptr(TranscriptionError::cancelled()));
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
    // The live line was on screen a moment ago. When the reload fails too, the list is emptied, so
    // no line is shown that was not stored.
    EXPECT_TRUE(vm->segments().isEmpty());
    EXPECT_EQ(summary->generateCalls, 0);
}

TEST_F(Pipeline, SummaryStartsOnlyWithATranscriptAndAnAvailableModel)
{
    const Recording r = recording("会議");
    // An explicit empty list is refused silently, before the model's availability matters; the
    // unavailable model below is refused with a message.
    await(vm->summarizeRecording(r, QList<TranscriptSegment>{}));
    EXPECT_EQ(summary->generateCalls, 0);
    EXPECT_FALSE(vm->lastError());

    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);
    await(vm->summarizeRecording(r, QList<TranscriptSegment>{segment(r.id, 0, "a")}));
    EXPECT_EQ(summary->generateCalls, 0);
    EXPECT_EQ(text(vm->lastError()), QStringLiteral("要約サービスが利用できません"));
    // The answer received on the way is published too, so the view can show the reason and not
    // just the message.
    EXPECT_EQ(vm->summaryAvailability(), summary->availabilityAnswer);
    EXPECT_FALSE(vm->summarizingIDs().contains(r.id));
}

TEST_F(Pipeline, SummaryOfTheSelectedRecordingIsStoredAndShown)
{
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 0, "a")});
    storeSummary(r); // an earlier summary: no automatic one on select
    await(vm->select(r));
    vm->setLastError(QStringLiteral("old"));

    await(vm->summarizeRecording(r)); // without segments: uses the selected transcript
    EXPECT_EQ(summary->lastSegments, vm->segments());
    ASSERT_TRUE(vm->summaryDocument());
    EXPECT_EQ(vm->summaryDocument()->overview, QStringLiteral("要約 1"));
    // Reads from the repository behind the scripted one, to check what was really stored and not
    // what the view model holds.
    EXPECT_EQ(await(repository->inner()->loadSummary(r.id)), vm->summaryDocument());
    EXPECT_FALSE(vm->lastError());
}

TEST_F(Pipeline, SummaryFailuresKeepThePreviousSummary)
{
    struct Case
    {
        const char* name;
        std::function<void(Pipeline&)> arrange;
        QString message;
    };
    // The two failures lie on either side of the generation. In the storing case a new summary
    // exists already, and it must still not be shown, as it was not saved.
    const std::vector<Case> cases{
        {"generation",
         [](Pipeline& f) {
             f.summary->generationError =
                 std::make_exception_ptr(SummaryError::contextWindowExceeded());
         },
         QStringLiteral("要約の生成に失敗しました: "
                        "文字起こしが長すぎて、言語モデルで議事録にできませんでした。")},
        {"storing",
         [](Pipeline& f) {
             f.repository->failOn(Op::saveSummary, RepositoryError::storeUnavailable());
         },
         QStringLiteral("要約の生成に失敗しました: 議事録を保存できませんでした。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = recording("会議");
        store(r);
        storeSegments(r, {segment(r.id, 0, "a")});
        storeSummary(r);
        await(vm->select(r));
        // Taken after select has loaded the stored summary and before the failure is armed, so it
        // is the state to return to.
        const OptionalSummary before = vm->summaryDocument();
        c.arrange(*this);

        await(vm->summarizeRecording(r));

        EXPECT_EQ(text(vm->lastError()), c.message);
        EXPECT_EQ(vm->summaryDocument(), before);
        EXPECT_FALSE(vm->isSummarizing());
        // Both failures are cleared whichever case ran, so the next one starts from working
        // services.
        summary->generationError = nullptr;
        repository->clearFailure(Op::saveSummary);
    }
}

TEST_F(Pipeline, SecondSummaryOfTheSameRecordingIsRefusedWhileTheFirstRuns)
{
    const Recording r = recording("会議");
    const QList<TranscriptSegment> transcript{segment(r.id, 0, "a")};
    summary->holdGenerations = true;
    auto first = vm->summarizeRecording(r, transcript);
    auto second =
        vm->summarizeRecording(r, transcript); // both pass the set check before it is filled
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    // Time for the second call to reach the service if it were let through. The count is checked
    // again after the release, in case it had merely been waiting for the first to finish.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(summary->generateCalls, 1);
    EXPECT_EQ(vm->status(r.id), RecordingStatus::summarizing);
    summary->releaseAll();
    await(std::move(first));
    await(std::move(second));
    EXPECT_EQ(summary->generateCalls, 1);
    EXPECT_FALSE(vm->isSummarizing());
}

// The steps build on each other with one view model: no selection, no transcript, no available
// model, success, then a failing model. Their order matters, since each leaves behind the
// selection, the stored data and the error the next one starts from.
TEST_F(Pipeline, RegenerationRules)
{
    // No selection: nothing at all.
    await(vm->regenerateSummary(QStringLiteral("h")));
    EXPECT_EQ(summary->regenerateCalls, 0);
    EXPECT_FALSE(vm->lastError());

    const Recording r = recording("会議");
    store(r);
    storeSummary(r);
    await(vm->select(r)); // no segments stored: the pipeline starts and stays open
    await(vm->regenerateSummary(QStringLiteral("h")));
    EXPECT_EQ(text(vm->lastError()),
              QStringLiteral("文字起こしがまだありません。先に文字起こしを実行してください。"));
    // The open pipeline has to end first; it finishes without segments, so it cannot overwrite
    // those stored next.
    transcription->feed(r.id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));

    storeSegments(r, {segment(r.id, 0, "a")});
    // Selecting again loads the new segments. The stored summary keeps an automatic one from
    // starting.
    await(vm->select(r));
    summary->availabilityAnswer = SummaryAvailability::unavailable(
        SummaryAvailability::UnavailableReason::appleIntelligenceNotEnabled);
    await(vm->regenerateSummary(std::nullopt));
    EXPECT_EQ(text(vm->lastError()), QStringLiteral("要約サービスが利用できません"));
    // Still 0 after all three refusals, so none of them reached the service.
    EXPECT_EQ(summary->regenerateCalls, 0);

    summary->availabilityAnswer = SummaryAvailability::available();
    await(vm->regenerateSummary(QStringLiteral("  決定事項を詳しく ")));
    EXPECT_EQ(summary->regenerateCalls, 1);
    EXPECT_EQ(summary->lastHint, QStringLiteral("  決定事項を詳しく ")); // passed unchanged
    ASSERT_TRUE(vm->summaryDocument());
    EXPECT_EQ(await(repository->inner()->loadSummary(r.id)), vm->summaryDocument());
    EXPECT_FALSE(vm->lastError());

    // Set after the successful run, which had cleared the error, so the message below comes from
    // this failure. It has its own prefix, 再生成, unlike a first summary.
    summary->generationError =
        std::make_exception_ptr(SummaryError::decodingFailed("bad \"json\""));
    await(vm->regenerateSummary(std::nullopt));
    EXPECT_EQ(text(vm->lastError()),
              QStringLiteral("要約の再生成に失敗しました: "
                             "言語モデルの回答を議事録として読み取れませんでした。"));
    EXPECT_FALSE(vm->isSummarizingSelected());
}

TEST_F(Pipeline, RegenerationKeepsTheOldSummaryVisibleWhileItRuns)
{
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 0, "a")});
    storeSummary(r);
    await(vm->select(r));
    const OptionalSummary before = vm->summaryDocument();
    // Holding the generation opens a window in which the running state and the old summary can be
    // seen together.
    summary->holdGenerations = true;
    auto task = vm->regenerateSummary(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    EXPECT_TRUE(vm->isSummarizingSelected());
    EXPECT_EQ(vm->summaryDocument(), before);
    summary->releaseAll();
    await(std::move(task));
    // Shows that the unchanged summary above was due to the hold and not to a regeneration that
    // did nothing.
    EXPECT_NE(vm->summaryDocument(), before);
}

TEST_F(Pipeline, PipelineAfterStopTranscribesSummarisesAndListsCompleted)
{
    await(vm->startRecording());
    await(vm->stopRecording());
    // Stopping must have listed the recording before it returns, as nothing else here refreshes
    // the list. The test needs it for the id.
    ASSERT_EQ(vm->recordings().size(), 1);
    const Recording r = vm->recordings().first();
    auto feed = transcription->feed(r.id);
    feed.yield(segment(r.id, 0, "こんにちは"));
    feed.finish();
    // Waits on the list's own statuses, so the refresh at the end of the run is covered as well as
    // the summary. The recording was not selected or summarised by hand: stopping alone started
    // all of it.
    ASSERT_TRUE(waitUntil(
        [&] { return vm->recordingStatuses().value(r.id) == RecordingStatus::completed; }));
    EXPECT_EQ(summary->generateCalls, 1);
    EXPECT_EQ(textsOf(summary->lastSegments), QList<QString>{"こんにちは"});
    EXPECT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));
}

} // namespace

namespace {

TEST_F(Pipeline, ErrorsOfAPipelineRunStayAfterTheRefreshAtItsEnd)
{
    struct Case
    {
        const char* name;
        std::function<void(Pipeline&, const Recording&)> arrange;
        QString message;
    };
    const std::vector<Case> cases{
        {"recognition failed",
         [](Pipeline& f, const Recording& r) {
             f.transcription->script(
                 r.id, {{}, std::make_exception_ptr(TranscriptionError::analyzerFailed("boom"))});
         },
         QStringLiteral("文字起こしに失敗しました: 音声認識エンジンがエラーを返しました。")},
        {"model unavailable",
         [](Pipeline& f, const Recording& r) {
             // Here the transcription succeeds and the summary is refused, so the message comes
             // from the second half of the pipeline.
             f.transcription->script(r.id, {{segment(r.id, 0, "発話")}, {}});
             f.summary->availabilityAnswer = SummaryAvailability::unavailable(
                 SummaryAvailability::UnavailableReason::modelNotReady);
         },
         QStringLiteral("要約サービスが利用できません")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = recording("会議");
        store(r);
        c.arrange(*this, r);
        // Taken before select, so the wait below needs at least one listing made since then. The
        // refresh is the step that could wipe the message, and checking before it would prove
        // nothing.
        const int refreshes = repository->calls(Op::listWithStatus);
        await(vm->select(r)); // no transcript yet: the pipeline starts
        ASSERT_TRUE(waitUntil([&] {
            return !vm->hasPipelineTask(r.id) && repository->calls(Op::listWithStatus) > refreshes;
        }));
        spin(std::chrono::milliseconds(50)); // the refresh's answer is applied

        EXPECT_EQ(text(vm->lastError()), c.message);
        await(vm->refreshList());
        EXPECT_EQ(text(vm->lastError()), c.message) << "a later refresh keeps it too";
        // A search is an action of its own and clears the message, while the refreshes before it
        // did not.
        await(vm->search(QString())); // the user's next action
        EXPECT_FALSE(vm->lastError());
        // Restored for the next case, as the fixture is shared.
        summary->availabilityAnswer = SummaryAvailability::available();
    }
}

// A refresh that succeeds clears the message a failed refresh left, but must leave one from
// another operation alone. So it has to know whether the current message is its own and cannot
// simply reset it.
TEST_F(Pipeline, ARefreshTakesBackOnlyItsOwnFailure)
{
    repository->failOn(Op::listWithStatus, RepositoryError::ioFailed("locked"));
    await(vm->refreshList());
    EXPECT_TRUE(vm->lastError());
    repository->clearFailure(Op::listWithStatus);
    await(vm->refreshList());
    EXPECT_FALSE(vm->lastError());

    // Stands in for the failure of another operation; the listing works again by now, so the
    // refresh below succeeds and has the chance to clear it.
    vm->setLastError(QStringLiteral("エクスポートに失敗しました: x"));
    await(vm->refreshList());
    EXPECT_EQ(text(vm->lastError()), "エクスポートに失敗しました: x");
}

} // namespace
