// Destroying the view model while its coroutines wait: every one of them ends safely at its
// next resumption (run under AddressSanitizer), and the services' streams stay usable.
#include "ViewModelFixture.h"

using namespace ql;
using namespace ql::test;
using Op = ScriptedRepository::Op;

namespace {

class Lifetime : public ViewModelFixture
{};

TEST_F(Lifetime, ConsumersEndAndTheStreamsServeTheNextViewModel)
{
    capture->scriptedState = CaptureState::idle();
    await(vm->subscribeToCaptureState());
    vm->startObservingAudioLevels();
    vm->startObservingLiveTranscripts();
    // Gives the three consumers time to reach their wait on the streams; a model destroyed before
    // that would not test a resumption.
    spin(std::chrono::milliseconds(10));

    vm.reset();
    // These values arrive while no view model is alive. The level and the transcript line are also
    // what the next model is checked with: nothing more is yielded on those two feeds below, so
    // its sizes of 1 must come from here.
    capture->stateFeed.yield(CaptureState::preparing());
    capture->levelFeed.yield({1.0, 0.1f, 0.1f, 0.1f, 0.1f});
    capture->liveFeed.yield(segment(QUuid::createUuid(), 0, "x"));
    spin(std::chrono::milliseconds(50));

    makeViewModel();
    await(vm->subscribeToCaptureState());
    vm->startObservingAudioLevels();
    vm->startObservingLiveTranscripts();
    capture->stateFeed.yield(CaptureState::finalizing());
    EXPECT_TRUE(waitUntil([&] { return vm->captureState() == CaptureState::finalizing(); }));
    EXPECT_TRUE(waitUntil([&] { return vm->audioLevels().size() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return vm->liveTranscriptSegments().size() == 1; }));
}

TEST_F(Lifetime, PipelineWaitingOnTheTranscriptEndsWhenTheViewModelIsGone)
{
    const Recording r = recording("会議");
    store(r);
    await(vm->select(r));
    ASSERT_TRUE(vm->hasPipelineTask(r.id));
    // Taken while the pipeline is open, so the test can still drive the stream once the model is
    // gone.
    auto feed = transcription->feed(r.id);

    vm.reset();
    feed.yield(segment(r.id, 0, "a"));
    feed.finish();
    spin(std::chrono::milliseconds(50));
    // A final segment and a normal finish would lead a living pipeline to saveSegments, so 0 shows
    // that it stopped at its resumption.
    EXPECT_EQ(repository->calls(Op::saveSegments), 0);
    EXPECT_TRUE(feed.isTerminated());
}

TEST_F(Lifetime, OperationsWaitingOnServicesEndWhenTheViewModelIsGone)
{
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 0, "a")});

    summary->holdGenerations = true;
    auto automatic = vm->select(r); // loads, then starts the automatic summary
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    // Set after the first select has loaded and its summary is held, so this hold catches the
    // second select and not the first.
    repository->holdNext(Op::loadSegments);
    auto selecting = vm->select(r);
    capture->holdStatus = true;
    auto starting = vm->startRecording();
    auto refreshing = vm->refreshList();
    auto diagnosing = vm->refreshDiagnostics();

    vm.reset();
    summary->releaseAll();
    repository->release(Op::loadSegments);
    capture->releaseStatus();
    spin(std::chrono::milliseconds(100));
    // Each released answer would let a living model go on: the generated summary to saveSummary,
    // the capture status to a start. Both counts at 0 show that the coroutines ended instead.
    EXPECT_EQ(repository->calls(Op::saveSummary), 0);
    EXPECT_EQ(capture->startCalls, 0);
}

} // namespace

namespace {

TEST_F(Lifetime, DestroyingAReplacedViewModelLeavesTheNewConsumerAlone)
{
    capture->scriptedState = CaptureState::idle();
    await(vm->subscribeToCaptureState());
    vm->startObservingAudioLevels();
    // Shares all four services with vm, so its subscriptions take over the streams that vm was
    // reading.
    AppViewModel second(capture, repository, transcription, summary);
    await(second.subscribeToCaptureState());
    second.startObservingAudioLevels();

    vm.reset(); // its consumers were replaced already: it must not end the new ones
    spin(std::chrono::milliseconds(20));
    capture->stateFeed.yield(CaptureState::preparing());
    capture->levelFeed.yield({0.5, 0.1f, 0.1f, 0.1f, 0.1f});
    EXPECT_TRUE(waitUntil([&] { return second.captureState() == CaptureState::preparing(); }));
    EXPECT_TRUE(waitUntil([&] { return second.audioLevels().size() == 1; }));
}

} // namespace
