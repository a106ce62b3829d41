// A capture transcribed while it runs: its recording is stored at the start, what is settled is
// stored as it comes (with what is not done yet as gaps), its transcript grows in the window, the
// stop waits only for the rest and asks for the minutes; an engine that fails while recording
// leaves only the rest to the transcription after the stop; turned off, nothing of it happens.
#include "ViewModelFixture.h"

#include "appui/model/Formatting.h"
#include "appui/model/ViewModelTexts.h"
#include "contracts/RepositoryError.h"
#include "contracts/TranscriptionError.h"

using namespace ql;
using namespace ql::test;
using Source = TranscriptSegment::Source;

namespace {

class WhileRecording : public ViewModelFixture
{
protected:
    QList<QString> storedTexts(const QUuid& id)
    {
        return textsOf(format::sortedByStart(await(repository->inner()->loadSegments(id))));
    }
    // Where each source is stored as not transcribed yet: {mic from, system from}.
    std::pair<double, double> notYetFrom(const QUuid& id)
    {
        std::pair<double, double> from{-1, -1};
        for (const TranscriptGap& gap : storedGaps(id)) {
            (gap.source == Source::mic ? from.first : from.second) = gap.startSec;
        }
        return from;
    }
    // Starts a capture followed by the transcription; returns its recording's id.
    QUuid startFollowed()
    {
        vm->setTranscribesWhileRecording(true);
        const qsizetype before = transcription->following().size();
        await(vm->startRecording());
        EXPECT_TRUE(waitUntil([&] { return transcription->following().size() == before + 1; }));
        return transcription->following().value(before);
    }
    static TranscriptSegment said(const QUuid& id, Source source, double start, const char* text)
    {
        return segment(id, start, QString::fromUtf8(text), true, source);
    }
};

TEST_F(WhileRecording, SettledPiecesAreStoredAsTheyComeAndTheStopWaitsOnlyForTheRest)
{
    const QUuid id = startFollowed();
    ASSERT_FALSE(id.isNull());
    const auto inProgress = await(repository->inner()->get(id));
    ASSERT_TRUE(inProgress) << "stored when the capture starts";
    EXPECT_TRUE(waitUntil([&] { return vm->recordings().size() == 1; }));
    EXPECT_EQ(vm->status(id), RecordingStatus::transcribing);
    EXPECT_EQ(notYetFrom(id), std::pair(0.0, 0.0));

    auto feed = transcription->followingFeed(id);
    feed.yield(TranscriptUpdate::of(said(id, Source::mic, 1.0, "前半")));
    feed.yield(TranscriptUpdate::settled(Source::mic, 3.2));
    ASSERT_TRUE(waitUntil([&] { return storedTexts(id) == QList<QString>{"前半"}; }));
    EXPECT_EQ(notYetFrom(id), std::pair(3.2, 0.0));

    // Selected while it is captured: what has arrived, growing, and no gaps shown for its end.
    await(vm->select(*inProgress));
    EXPECT_EQ(textsOf(vm->segments()), QList<QString>{"前半"});
    EXPECT_TRUE(vm->transcriptGaps().isEmpty());
    feed.yield(TranscriptUpdate::of(said(id, Source::system, 4.0, "相手")));
    ASSERT_TRUE(waitUntil([&] { return vm->segments().size() == 2; }));

    // Its files are being written: not deleted.
    await(vm->deleteRecording(*inProgress));
    EXPECT_TRUE(await(repository->inner()->get(id)));
    EXPECT_EQ(text(vm->lastError()), texts::deleteWhileRecording());

    await(vm->stopRecording());
    EXPECT_TRUE(transcription->growthFinished(id));
    EXPECT_EQ(summary->generateCalls, 0) << "the minutes wait for the rest";
    feed.yield(TranscriptUpdate::of(said(id, Source::mic, 9.0, "最後")));
    feed.yield(TranscriptUpdate::settled(Source::mic, 11.0));
    feed.yield(TranscriptUpdate::settled(Source::system, 11.0));
    feed.finish();

    ASSERT_TRUE(waitUntil([&] { return summary->generateCalls == 1; }));
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(id); }));
    EXPECT_EQ(storedTexts(id), (QList<QString>{"前半", "相手", "最後"}));
    EXPECT_TRUE(storedGaps(id).isEmpty());
    EXPECT_TRUE(transcription->requests().isEmpty()) << "nothing is transcribed again";
    EXPECT_EQ(textsOf(vm->segments()), (QList<QString>{"前半", "相手", "最後"}));
    EXPECT_GT(await(repository->inner()->get(id))->duration(), 0) << "its end is stored";
    ASSERT_TRUE(vm->selectedRecording());
    EXPECT_GT(vm->selectedRecording()->duration(), 0) << "and shown";
}

// Each settled point stores what arrived since the one before, of either source and wherever it
// falls in time; what a failed store missed goes with the next.
TEST_F(WhileRecording, EachSettledPointAddsWhatArrivedSinceAndCatchesUpAfterAFailedStore)
{
    using Op = ScriptedRepository::Op;
    const QUuid id = startFollowed();
    auto feed = transcription->followingFeed(id);
    feed.yield(TranscriptUpdate::of(said(id, Source::mic, 4.0, "こちら一")));
    feed.yield(TranscriptUpdate::settled(Source::mic, 6.0));
    ASSERT_TRUE(waitUntil([&] { return storedTexts(id) == QList<QString>{"こちら一"}; }));

    const int storesBefore = repository->calls(Op::saveSegments);
    repository->failOn(Op::saveSegments, RepositoryError::ioFailed("disk full"));
    feed.yield(TranscriptUpdate::of(said(id, Source::system, 1.0, "相手一")));
    feed.yield(TranscriptUpdate::settled(Source::system, 5.0));
    ASSERT_TRUE(waitUntil([&] { return repository->calls(Op::saveSegments) == storesBefore + 1; }));
    repository->clearFailure(Op::saveSegments);

    feed.yield(TranscriptUpdate::of(said(id, Source::mic, 7.0, "こちら二")));
    feed.yield(TranscriptUpdate::settled(Source::mic, 9.0));
    ASSERT_TRUE(waitUntil([&] { return storedTexts(id).size() == 3; }));
    EXPECT_EQ(storedTexts(id), (QList<QString>{"相手一", "こちら一", "こちら二"}));
    EXPECT_EQ(notYetFrom(id), std::pair(9.0, 5.0));
    feed.finish();
    await(vm->stopRecording());
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(id); }));
}

// The engine fails while recording (gone, or failing for good on a piece): what it settled is
// kept, and the transcription after the stop does only what is left.
TEST_F(WhileRecording, WhatTheEngineDidNotSettleIsTranscribedAfterTheStop)
{
    struct Case
    {
        const char* name;
        std::exception_ptr error;
    };
    const Case cases[] = {
        {"engine gone", std::make_exception_ptr(TranscriptionError::analyzerFailed("refused"))},
        {"failed for good on a piece",
         std::make_exception_ptr(
             TranscriptionError::analyzerFailed("HTTP 500")
                 .withGaps({{Source::mic, 3.2, 1e9, QStringLiteral("HTTP 500")},
                            {Source::system, 2.0, 1e9, QStringLiteral("HTTP 500")}}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QUuid id = startFollowed();
        auto feed = transcription->followingFeed(id);
        feed.yield(TranscriptUpdate::of(said(id, Source::mic, 1.0, "録音中")));
        feed.yield(TranscriptUpdate::settled(Source::mic, 3.2));
        feed.yield(TranscriptUpdate::settled(Source::system, 2.0));
        transcription->script(id, {{said(id, Source::system, 2.5, "停止後の相手"),
                                    said(id, Source::mic, 5.0, "停止後")},
                                   {}});
        feed.finish(c.error);
        await(vm->stopRecording());

        ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(id); }));
        ASSERT_EQ(transcription->requestCount(id), 1);
        const auto scope = transcription->scopes().last();
        ASSERT_TRUE(scope);
        EXPECT_TRUE(scope->covers(Source::mic, 3.2) && !scope->covers(Source::mic, 3.1));
        EXPECT_TRUE(scope->covers(Source::system, 2.0) && !scope->covers(Source::system, 1.9));
        EXPECT_EQ(storedTexts(id), (QList<QString>{"録音中", "停止後の相手", "停止後"}));
        EXPECT_TRUE(storedGaps(id).isEmpty());
        EXPECT_EQ(summary->generateCalls, 1);
        summary->generateCalls = 0;
    }
}

TEST_F(WhileRecording, TurnedOffTheRecordingIsStoredAtTheStopAndTranscribedThen)
{
    vm->setTranscribesWhileRecording(false);
    await(vm->startRecording());
    spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(transcription->following().isEmpty());
    EXPECT_TRUE(await(repository->inner()->list(std::nullopt, std::nullopt)).isEmpty());

    await(vm->stopRecording());
    const auto stored = await(repository->inner()->list(std::nullopt, std::nullopt));
    ASSERT_EQ(stored.size(), 1);
    transcription->feed(stored[0].id).finish();
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(stored[0].id); }));
    EXPECT_EQ(transcription->requestCount(stored[0].id), 1);
    EXPECT_TRUE(transcription->following().isEmpty());
}

// The program quits while a followed capture runs: the transcription is stopped, the files are
// no longer waited for, and what was settled stays stored with the rest marked as not done.
TEST_F(WhileRecording, QuittingMidCaptureStopsTheTranscriptionAndKeepsWhatWasSettled)
{
    const QUuid id = startFollowed();
    auto feed = transcription->followingFeed(id);
    feed.yield(TranscriptUpdate::of(said(id, Source::system, 0.5, "相手")));
    feed.yield(TranscriptUpdate::settled(Source::system, 2.0));
    ASSERT_TRUE(waitUntil([&] { return storedTexts(id) == QList<QString>{"相手"}; }));

    vm.reset();
    spin(std::chrono::milliseconds(20));
    EXPECT_TRUE(transcription->cancels().contains(id));
    EXPECT_TRUE(transcription->growthFinished(id));
    EXPECT_EQ(storedTexts(id), QList<QString>{"相手"});
    EXPECT_EQ(notYetFrom(id), std::pair(0.0, 2.0));
}

} // namespace
