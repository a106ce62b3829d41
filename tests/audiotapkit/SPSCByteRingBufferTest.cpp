/*
 * Checks a byte ring that hands blocks from one producer to one consumer. A push, of data or of
 * silence, is stored whole or refused whole, and each refusal adds one to the drop count; a pop
 * takes as many bytes as there are, up to the number asked for. The single-threaded tests pin the
 * limits and the seam at the end of storage, and the last one runs both sides at once.
 */
#include "audiotapkit/SPSCByteRingBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace ql {
namespace {

// Counts up from start and goes from 255 back to 0, so long sequences repeat every 256 bytes. For
// example, sequence(3) is 1, 2, 3.
std::vector<uint8_t> sequence(size_t n, uint8_t start = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(SPSCByteRingBuffer, HoldsOneByteLessThanItsCapacity)
{
    SPSCByteRingBuffer ring(8);
    // One byte stays unused, so 8 bytes of storage offer 7.
    EXPECT_EQ(ring.availableForWrite(), 7);
    const auto bytes = sequence(8);
    EXPECT_FALSE(ring.push(bytes.data(), 8));
    EXPECT_EQ(ring.droppedPushCount(), 1);
    // The refused push left nothing behind, not even the 7 bytes that would have fitted.
    EXPECT_EQ(ring.availableForRead(), 0);
    EXPECT_TRUE(ring.push(bytes.data(), 7));
    EXPECT_EQ(ring.availableForRead(), 7);
    EXPECT_EQ(ring.availableForWrite(), 0);

    // With a capacity of 1 no byte can ever be stored, yet a push of length 0 still succeeds.
    SPSCByteRingBuffer single(1);
    EXPECT_FALSE(single.push(bytes.data(), 1));
    EXPECT_TRUE(single.push(bytes.data(), 0));
}

TEST(SPSCByteRingBuffer, RefusesWholePushesAndCountsPushesNotBytes)
{
    SPSCByteRingBuffer ring(8);
    const auto bytes = sequence(6);
    ASSERT_TRUE(ring.push(bytes.data(), 5));
    EXPECT_FALSE(ring.push(bytes.data(), 3)); // 2 free: nothing of the 3 is written
    EXPECT_FALSE(ring.push(bytes.data(), 6));
    // Two refused pushes count as 2, not as their 3 + 6 bytes.
    EXPECT_EQ(ring.droppedPushCount(), 2);
    EXPECT_EQ(ring.availableForRead(), 5);
    EXPECT_TRUE(ring.push(bytes.data(), 2));
    EXPECT_EQ(ring.droppedPushCount(), 2);

    std::vector<uint8_t> out(16, 0);
    // Asking for 16 bytes yields the 7 stored: 5 from the first push and 2 from the last. Neither
    // refused push left a trace between them.
    ASSERT_EQ(ring.pop(out.data(), 16), 7);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 7),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2}));
}

TEST(SPSCByteRingBuffer, EmptyAndZeroLengthOperationsChangeNothing)
{
    SPSCByteRingBuffer ring(16);
    // The 0xEE filling shows whether a pop from an empty ring touches the caller's memory.
    std::vector<uint8_t> out(4, 0xEE);
    EXPECT_EQ(ring.pop(out.data(), 4), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
    // A null pointer is allowed as long as the length is 0.
    EXPECT_TRUE(ring.push(nullptr, 0));
    EXPECT_EQ(ring.availableForRead(), 0);
    EXPECT_EQ(ring.availableForWrite(), 15);
    EXPECT_EQ(ring.droppedPushCount(), 0);

    const auto bytes = sequence(3);
    ASSERT_TRUE(ring.push(bytes.data(), 3));
    EXPECT_EQ(ring.pop(out.data(), 0), 0);
    EXPECT_EQ(ring.availableForRead(), 3);
}

// Pushes that cross the end of storage are split and come back in push order, for small and
// non-power-of-two capacities alike.
TEST(SPSCByteRingBuffer, WrapsAroundAnyCapacity)
{
    for (const int64_t capacity : {int64_t(10), int64_t(13), int64_t(768000)}) {
        SCOPED_TRACE(capacity);
        SPSCByteRingBuffer ring(capacity);
        // Moves the positions past the middle, so that the next push crosses the seam. Capacity 10
        // gives a lead of 6 and a crossing push of 7: 4 bytes up to the end of storage and 3 at
        // its start.
        const int64_t lead = capacity * 6 / 10;
        const int64_t crossing = capacity - 3; // fits (capacity - 1 free after the pop) and wraps
        std::vector<uint8_t> scratch(size_t(capacity), 0);
        const auto first = sequence(size_t(lead));
        ASSERT_TRUE(ring.push(first.data(), lead));
        ASSERT_EQ(ring.pop(scratch.data(), lead), lead);

        // Starts at 7 instead of 1, so leftovers of the first block are not mistaken for the
        // second.
        const auto second = sequence(size_t(crossing), 7);
        ASSERT_TRUE(ring.push(second.data(), crossing));
        EXPECT_EQ(ring.availableForRead(), crossing);
        // Partial reads across the seam.
        std::vector<uint8_t> got;
        // With capacity 13 the 10 bytes start at position 7, so the second read of 4 takes 2 bytes
        // before the seam and 2 after it.
        while (ring.availableForRead() > 0) {
            const int64_t n = ring.pop(scratch.data(), 4);
            got.insert(got.end(), scratch.begin(), scratch.begin() + n);
        }
        EXPECT_EQ(got, second);
        EXPECT_EQ(ring.availableForWrite(), capacity - 1);
    }
}

// One producer and one consumer thread with uneven block sizes: every byte read equals the
// byte written at the same stream position, and nothing is lost or duplicated.
// A gap is stored as zero bytes of its length, across the seam too, all or nothing like a push.
TEST(SPSCByteRingBuffer, SilenceKeepsTheGapsLengthAndIsRefusedWhole)
{
    SPSCByteRingBuffer ring(10);
    std::vector<uint8_t> scratch(16, 0xEE);
    const auto lead = sequence(6);
    ASSERT_TRUE(ring.push(lead.data(), 6));
    ASSERT_EQ(ring.pop(scratch.data(), 6), 6);
    // The positions now stand at 6 of 10. These 2 bytes fill 6 and 7, and the 5 silent ones go to
    // 8, 9, 0, 1 and 2. That makes 7 of 9 usable bytes, so 3 more are refused and 2 still fit.
    ASSERT_TRUE(ring.push(lead.data(), 2));
    EXPECT_TRUE(ring.pushSilence(5)); // crosses the end of storage
    EXPECT_FALSE(ring.pushSilence(3));
    EXPECT_EQ(ring.droppedPushCount(), 1);
    ASSERT_TRUE(ring.push(lead.data(), 2));
    // Overwrites the old contents, so the zeros expected below can only come from the ring.
    std::fill(scratch.begin(), scratch.end(), 0xEE);
    ASSERT_EQ(ring.pop(scratch.data(), 16), 9);
    EXPECT_EQ(std::vector<uint8_t>(scratch.begin(), scratch.begin() + 9),
              (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 1, 2}));
}

TEST(SPSCByteRingBuffer, TwoThreadsSeeEveryByteInOrder)
{
    // The 24 MiB go round the 4099-byte ring more than 6000 times.
    constexpr int64_t kTotal = 24 * 1024 * 1024;
    SPSCByteRingBuffer ring(4099);
    // Both threads compute the expected byte from the stream position alone and so share no data
    // but the ring. The shifted term changes every 512 bytes and breaks up the 256-byte period of
    // the product.
    auto patternAt = [](int64_t pos) { return uint8_t((pos * 131) ^ (pos >> 9)); };

    std::thread producer([&] {
        std::mt19937 rng(1);
        std::vector<uint8_t> block(700);
        int64_t pos = 0;
        while (pos < kTotal) {
            // Block lengths run from 1 to 700; the last block is cut so that the total is met
            // exactly.
            const int64_t n = std::min<int64_t>(1 + rng() % 700, kTotal - pos);
            for (int64_t i = 0; i < n; ++i) {
                block[size_t(i)] = patternAt(pos + i);
            }
            // A refused block is offered again unchanged, and pos moves on only after it was
            // taken. These retries raise the drop count, which is why it is not checked here.
            while (!ring.push(block.data(), n)) {
                std::this_thread::yield();
            }
            pos += n;
        }
    });

    std::mt19937 rng(2);
    std::vector<uint8_t> block(900);
    int64_t pos = 0;
    int64_t mismatches = 0;
    uint64_t checksumRead = 0;
    while (pos < kTotal) {
        const int64_t n = ring.pop(block.data(), 1 + rng() % 900);
        for (int64_t i = 0; i < n; ++i) {
            mismatches += block[size_t(i)] != patternAt(pos + i);
            // The checksum depends on the order of the bytes as well as on their values.
            checksumRead = checksumRead * 31 + block[size_t(i)];
        }
        pos += n;
        if (n == 0) {
            std::this_thread::yield();
        }
    }
    // The loop ends only when every byte has been read, so the producer has nothing left to push
    // and the join cannot block on a full ring.
    producer.join();

    uint64_t checksumWritten = 0;
    for (int64_t p = 0; p < kTotal; ++p) {
        checksumWritten = checksumWritten * 31 + patternAt(p);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(checksumRead, checksumWritten);
    EXPECT_EQ(ring.availableForRead(), 0);
}

} // namespace
} // namespace ql
