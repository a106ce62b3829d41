/*
 * Tests the wake-up between a ring buffer's producer and a consumer that sleeps while too little
 * is stored. Each notification advances a sequence number, and the consumer sleeps only while the
 * number still equals the one it read earlier. It must therefore read the sequence first, then
 * look at the ring, then wait; the last test runs this protocol under load.
 */
#include "audiotapkit/ConsumerWakeup.h"
#include "audiotapkit/SPSCByteRingBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace ql {
namespace {

using namespace std::chrono_literals;

TEST(ConsumerWakeup, NotifiesOnlyFromTheThresholdOn)
{
    ConsumerWakeup wakeup(100);
    EXPECT_EQ(wakeup.thresholdBytes(), 100);
    const uint32_t start = wakeup.sequence();
    wakeup.notifyIfAtLeast(99);
    EXPECT_EQ(wakeup.sequence(), start) << "below the threshold: nobody is woken";
    wakeup.notifyIfAtLeast(100);
    EXPECT_EQ(wakeup.sequence(), start + 1);
    wakeup.notifyIfAtLeast(5000);
    EXPECT_EQ(wakeup.sequence(), start + 2);
}

TEST(ConsumerWakeup, AWaitAfterANotificationReturnsAtOnce)
{
    ConsumerWakeup wakeup(1);
    const uint32_t seen = wakeup.sequence();
    wakeup.notify(); // between the consumer's look at the ring and its wait
    // `seen` is already one behind, so the wait has nothing to sleep for.
    auto waited = std::async(std::launch::async, [&] { wakeup.waitForChange(seen); });
    EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

TEST(ConsumerWakeup, ASleepingConsumerIsWokenFromAnotherThread)
{
    ConsumerWakeup wakeup(1);
    const uint32_t seen = wakeup.sequence();
    std::atomic<bool> returned = false;
    std::thread consumer([&] {
        wakeup.waitForChange(seen);
        returned = true;
    });
    // Gives the consumer time to reach its wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "nothing notified: the consumer sleeps";
    wakeup.notify(); // the stop path
    consumer.join();
    EXPECT_TRUE(returned.load());
}

// The producer pushes small pieces and notifies from a threshold of one chunk; the consumer
// sleeps whenever less than a chunk is stored. Every byte arrives, in order, and the consumer
// never sleeps through the end (a lost wake-up would hang it).
TEST(ConsumerWakeup, NoWakeUpIsLostBetweenAProducerAndASleepingConsumer)
{
    // Pieces and chunks don't line up: the threshold of 96 is first reached with the third piece,
    // at 120 bytes. The total leaves 64 bytes after 41666 whole chunks, so the end of the data
    // lies below the threshold.
    constexpr int64_t kChunk = 96;
    constexpr int64_t kPiece = 40;
    constexpr int64_t kTotal = 4'000'000;
    SPSCByteRingBuffer ring(kChunk * 8 + 1);
    ConsumerWakeup wakeup(kChunk);
    std::atomic<bool> done = false;

    auto consumer = std::async(std::launch::async, [&] {
        std::vector<std::byte> chunk(size_t(kChunk * 8));
        int64_t received = 0;
        bool inOrder = true;
        const auto take = [&](int64_t count) {
            const int64_t got = ring.pop(chunk.data(), count);
            // The byte at stream offset n is n modulo 256, so a lost, repeated or swapped piece
            // shows up as a mismatch.
            for (int64_t i = 0; i < got; ++i) {
                inOrder = inOrder && chunk[size_t(i)] == std::byte((received + i) & 0xFF);
            }
            received += got;
            return got;
        };
        for (;;) {
            // Must be read before `done` and the ring are checked. A notification after this line
            // changes the number, and the wait below returns at once.
            const uint32_t seen = wakeup.sequence();
            if (done.load()) {
                break;
            }
            if (ring.availableForRead() < kChunk) {
                wakeup.waitForChange(seen);
                continue;
            }
            take(kChunk);
        }
        // Everything was pushed before `done` was set, so this takes all that is left, including
        // the last 64 bytes that never make a chunk.
        while (take(kChunk) > 0) {
        }
        return std::pair{received, inOrder};
    });

    std::vector<std::byte> piece(kPiece);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int64_t sent = 0; sent < kTotal;) {
        // Turns a consumer that stays asleep into a failure instead of an endless loop.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the ring stayed full: the consumer slept through a wake-up";
            break;
        }
        for (int64_t i = 0; i < kPiece; ++i) {
            piece[size_t(i)] = std::byte((sent + i) & 0xFF);
        }
        // A piece goes in whole or not at all; after a refusal the same bytes are built and
        // offered again.
        if (ring.push(piece.data(), kPiece)) {
            sent += kPiece;
            wakeup.notifyIfAtLeast(ring.availableForRead());
        } else {
            std::this_thread::yield(); // full: the consumer must be awake already
        }
    }
    // Set before the notification: a consumer woken first could find it still false and go back to
    // sleep for good.
    done = true;
    wakeup.notify();

    ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready) << "the consumer slept through";
    const auto [received, inOrder] = consumer.get();
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(inOrder);
}

} // namespace
} // namespace ql
