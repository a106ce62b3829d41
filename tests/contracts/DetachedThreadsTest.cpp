/*
 * Uses latches to hold jobs at a known point, then checks when the owner's wait ends and that a
 * job carries on after its owner is destroyed.
 */
#include "contracts/DetachedThreads.h"

#include <atomic>
#include <latch>
#include <memory>

#include <gtest/gtest.h>

using namespace ql;
using namespace std::chrono_literals;

namespace {

// Counts its copies alive: what a job holds must be released before its thread counts as ended.
struct Held
{
    explicit Held(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive))
    {
        // The this-> is needed because the bare name means the parameter, which has just been
        // moved from.
        ++*this->alive;
    }
    // Declaring this leaves no implicit move constructor, so moving a closure copies the holder
    // and each destructor call has a matching increment.
    Held(const Held& other) : alive(other.alive) { ++*alive; }
    ~Held() { --*alive; }
    std::shared_ptr<std::atomic<int>> alive;
};

} // namespace

TEST(DetachedThreads, TheWaitEndsWhenEveryThreadHasEndedAndReleasedWhatItHeld)
{
    auto alive = std::make_shared<std::atomic<int>>(0);
    std::latch release(1);
    DetachedThreads threads;
    for (int i = 0; i < 3; ++i) {
        threads.start([&release, held = Held(alive)] { release.wait(); });
    }
    EXPECT_EQ(threads.running(), 3);
    EXPECT_FALSE(threads.waitUntilNone(50ms)) << "all three still wait";

    release.count_down();
    ASSERT_TRUE(threads.waitUntilNone(30s));
    EXPECT_EQ(threads.running(), 0);
    EXPECT_EQ(alive->load(), 0) << "the jobs' captures are gone once the wait ends";
}

TEST(DetachedThreads, AThreadMayOutliveItsOwner)
{
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> ran = false;
    {
        DetachedThreads threads;
        threads.start([&] {
            started.count_down();
            release.wait();
            ran = true;
        });
        started.wait();
    }
    // The job is released only once its owner is gone, so a destructor that waited for its threads
    // would hang before this line.
    release.count_down();
    DetachedThreads other;
    EXPECT_TRUE(other.waitUntilNone(1s)) << "counts are per owner";
    for (int i = 0; i < 3000 && !ran; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ran);
}
