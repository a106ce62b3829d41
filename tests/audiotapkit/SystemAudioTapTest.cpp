/*
 * Checks SystemAudioTap from its pieces up to whole captures. The static functions for chunk size,
 * buffer building, callback handling and the stop log are called directly, without a sound server;
 * the callback tests read the results back from the ring, counters, wake-up and ledger of a
 * context they own. The rig tests then start a tap on the private PulseAudio daemon, play wav
 * files into one sink or another, and compare the collected stream with the tap's counters. A stop
 * ends the stream, and the collected samples are complete only after that.
 */
#include "audiotapkit/SystemAudioTap.h"
#include "audiotapkit/AudioTapError.h"
#include "audiotapkit/TapTimelineLedger.h"
#include "CaptureTestUtil.h"
#include "PulseRigSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Tap = SystemAudioTap;

// ---- Pieces that need no sound server ----

TEST(SystemAudioTapChunks, AreTwentyMillisecondsButAtLeast256Frames)
{
    const struct
    {
        double rate;
        int64_t frames;
    } cases[] = {{48000, 960}, {44100, 882}, {8000, 256},
                 {12800, 256}, {16000, 320}, {96000, 1920}};
    for (const auto& c : cases) {
        // Twenty milliseconds are a fiftieth of the rate: 48000 gives 960 and 44100 gives 882. At
        // 8000 the result of 160 is raised to 256, and 12800 meets that minimum exactly.
        EXPECT_EQ(Tap::chunkFrames(AudioFormat(SampleFormat::float32, c.rate, 2, true)), c.frames)
            << c.rate;
    }
}

TEST(SystemAudioTapChunks, BuildBuffersOfWholeFrames)
{
    const AudioFormat stereo(SampleFormat::float32, 48000, 2, true);
    std::vector<float> samples(960 * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = float(i);
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(samples.data());
    // 7680 bytes are 960 frames of 2 channels with 4 bytes each.
    auto buffer = Tap::makeBuffer(stereo, bytes, 7680);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->frameLength(), 960u);
    EXPECT_EQ(std::memcmp(buffer->floatChannelData(0), samples.data(), 7680), 0);

    // A stereo float32 frame takes 8 bytes, so 7 bytes hold no whole frame and the result is null.
    EXPECT_FALSE(Tap::makeBuffer(stereo, bytes, 7)) << "less than one frame";
    EXPECT_FALSE(Tap::makeBuffer(AudioFormat(SampleFormat::other, 48000, 2, true), bytes, 7680))
        << "a format without a frame size yields nothing";

    // Non-interleaved: the chunk holds the planes one after another.
    const AudioFormat planar(SampleFormat::float32, 48000, 2, false);
    // 32 bytes are 4 frames: floats 0 to 3 go to the first channel and 4 to 7 to the second.
    auto split = Tap::makeBuffer(planar, bytes, 8 * 4);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->frameLength(), 4u);
    EXPECT_EQ(split->floatChannelData(0)[0], 0.0f);
    EXPECT_EQ(split->floatChannelData(1)[0], 4.0f);
    EXPECT_EQ(split->floatChannelData(1)[3], 7.0f);
}

// Owns a fresh callback context for each test, so counts start at 0. The ring has 1024 bytes of
// storage and can hold 1023. There is no wake-up object at first, so callbacks also have to work
// without one; the test that needs it sets it.
struct CallbackFixture : ::testing::Test
{
    Tap::CallbackContext context{std::make_shared<SPSCByteRingBuffer>(1024),
                                 std::make_shared<Tap::CounterBox>(),
                                 std::make_shared<Tap::CounterBox>(),
                                 std::make_shared<Tap::CounterBox>(),
                                 nullptr,
                                 std::make_shared<TapTimelineLedger>()};
    int64_t calls() const { return context.ioProcCalls->value.load(); }
    int64_t nonZero() const { return context.nonZeroBuffers->value.load(); }
    int64_t bytes() const { return context.receivedBytes->value.load(); }
};

TEST_F(CallbackFixture, SilenceProbeLooksAtTheFirstSixteenSamplesOfEachBuffer)
{
    const struct
    {
        const char* name;
        std::vector<std::vector<float>> buffers;
        // How far the counter moves for one callback: by 1 at most, however many of its buffers
        // carry sound. Minus zero has to count as silence although its sign bit is set, so
        // comparing raw bytes with zero would not do.
        int64_t nonZeroCalls;
    } cases[] = {
        {"all zero", {std::vector<float>(32, 0.0f)}, 0},
        {"negative zero is silence", {std::vector<float>(32, -0.0f)}, 0},
        {"second buffer starts non-zero", {std::vector<float>(32, 0.0f), {0.25f, 0, 0, 0}}, 1},
        {"both buffers non-zero count once", {{0.5f, 0}, {0.5f, 0}}, 1},
        {"sample 16 is beyond the probe",
         {[] {
             std::vector<float> v(32, 0.0f);
             // Index 16 is the seventeenth sample, the first one the probe does not look at.
             v[16] = 1.0f;
             return v;
         }()},
         0},
        {"sample 15 is inside the probe",
         {[] {
             std::vector<float> v(32, 0.0f);
             // Any value other than zero counts, however small; the probe has no loudness
             // threshold.
             v[15] = 1e-9f;
             return v;
         }()},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on across the cases, so only its increase is compared.
        const int64_t before = nonZero();
        std::vector<Tap::RawBuffer> list;
        for (const auto& b : c.buffers) {
            // The entry points into the samples of the case, which stay alive during the call. Its
            // length is in bytes, not samples.
            list.push_back({b.data(), int64_t(b.size() * sizeof(float))});
        }
        Tap::processCallback(context, list);
        EXPECT_EQ(nonZero() - before, c.nonZeroCalls);
        // Empties the ring, so each case starts with the same free space.
        std::vector<std::byte> drain(1024);
        context.ring->pop(drain.data(), 1024);
    }
    // One call for each of the six cases, whatever the number of buffers in it.
    EXPECT_EQ(calls(), 6);
}

TEST_F(CallbackFixture, NotesGapsAndRefusedPushesAsLostTimeAtTheirPlaceAndSkipsEmptyEntries)
{
    const std::vector<float> data(100, 0.5f); // 400 bytes
    // Three kinds of entry: 200 bytes of sound, a gap of 80 bytes marked by a null pointer, and an
    // entry with data but no length.
    const Tap::RawBuffer list[] = {{data.data(), 200}, {nullptr, 80}, {data.data(), 0}};
    Tap::processCallback(context, list);
    EXPECT_EQ(bytes(), 280) << "a gap counts with its length; an empty entry does not";
    EXPECT_EQ(context.ring->availableForRead(), 200) << "a gap stores no bytes: any length fits";
    EXPECT_EQ(context.ledger->lostBytes(), 80);
    EXPECT_EQ(context.ledger->lostAt(), 200) << "right after the bytes stored before it";
    std::vector<float> got(50, -1.0f);
    // Makes all 1023 bytes free again for the next steps. The ledger's positions are not set back
    // by this.
    ASSERT_EQ(context.ring->pop(got.data(), 200), 200);

    const Tap::RawBuffer one[] = {{data.data(), 400}};
    Tap::processCallback(context, one);
    Tap::processCallback(context, one); // 800 stored, 223 free
    Tap::processCallback(context, one); // refused whole
    EXPECT_EQ(context.ring->availableForRead(), 800);
    EXPECT_EQ(context.ring->droppedPushCount(), 1);
    EXPECT_EQ(context.ledger->lostBytes(), 80 + 400) << "the refused buffer is kept as time";
    // Positions count all the bytes ever stored, not those still in the ring: 200 from the first
    // callback and 800 from the next two. The refused buffer therefore lies at 1000.
    EXPECT_EQ(context.ledger->lostAt(), 1000);
    EXPECT_EQ(context.ledger->pushedBytes(), 1000);
    EXPECT_EQ(bytes(), 280 + 1200) << "refused bytes still count as received";
    EXPECT_EQ(calls(), 4);
    // The refused callback is included, so sound is noticed even when it cannot be stored.
    EXPECT_EQ(nonZero(), 4);
}

TEST_F(CallbackFixture, WakesTheConsumerOnceTheRingHoldsTheThreshold)
{
    context.wakeup = std::make_shared<ConsumerWakeup>(800);
    // Only the change from this value matters, so the test does not depend on where the sequence
    // begins.
    const uint32_t start = context.wakeup->sequence();
    const std::vector<float> data(100, 0.5f); // 400 bytes
    const Tap::RawBuffer one[] = {{data.data(), 400}};
    Tap::processCallback(context, one);
    EXPECT_EQ(context.wakeup->sequence(), start) << "400 of 800 bytes: the consumer sleeps on";
    // This brings the ring to exactly 800 bytes, so reaching the threshold is enough and it need
    // not be exceeded.
    Tap::processCallback(context, one);
    EXPECT_EQ(context.wakeup->sequence(), start + 1) << "800 bytes: one wake-up per callback";
    const Tap::RawBuffer two[] = {{data.data(), 400}, {data.data(), 400}};
    // Nothing is stored this time, yet the consumer is woken, since the 800 bytes are still
    // waiting for it.
    Tap::processCallback(context, two); // refused whole (223 free), still above the threshold
    EXPECT_EQ(context.wakeup->sequence(), start + 2) << "one wake-up, not one per buffer";
    EXPECT_EQ(calls(), 3);
}

using test::LogCapture;

TEST(SystemAudioTapStopLog, ReportsAllZeroInputOnlyAfterTenSilentCallsWithBytes)
{
    const QString allZero =
        QStringLiteral("ALL ZERO. monitor of the default sink delivered only silence");
    const struct
    {
        int64_t calls, nonZero, bytes;
        // The warning needs at least 10 calls, no non-zero buffer and at least one byte. The rows
        // with 10 calls and 1 byte, 9 calls, and 0 bytes test the edges of these conditions.
        bool expectAllZero;
    } cases[] = {{12, 0, 1000, true},
                 {10, 0, 1, true},
                 {9, 0, 1000, false},
                 {12, 1, 1000, false},
                 {12, 0, 0, false}};
    for (const auto& c : cases) {
        // A new capture for each case keeps the warning of an earlier row from being found in a
        // later one.
        LogCapture log;
        Tap::logStopCounters(c.calls, c.nonZero, c.bytes, 3);
        EXPECT_TRUE(
            log.contains(QStringLiteral("SystemAudioTap.stop: ioProcCalls=%1 nonZeroBuffers=%2 "
                                        "bytesReceived=%3 droppedPushes=3")
                             .arg(c.calls)
                             .arg(c.nonZero)
                             .arg(c.bytes)));
        EXPECT_EQ(log.contains(allZero), c.expectAllZero)
            << c.calls << " calls, " << c.bytes << " bytes";
        if (c.expectAllZero) {
            // The same warning must also carry the numbers of this case.
            EXPECT_TRUE(log.contains(
                QStringLiteral("SystemAudioTap: %1 IOProc calls received %2 bytes but ALL ZERO")
                    .arg(c.calls)
                    .arg(c.bytes)));
        }
    }
}

TEST(SystemAudioTap, BeforeStartHasThePlaceholderFormatAndNoCounters)
{
    Tap tap;
    // The placeholder is non-interleaved, unlike the interleaved format that a running capture
    // reports on the rig.
    EXPECT_EQ(tap.captureFormat(), AudioFormat(SampleFormat::float32, 48000, 2, false));
    EXPECT_FALSE(tap.isRunning());
    EXPECT_EQ(tap.flowSnapshot(), (Tap::FlowSnapshot{0, 0}));
    tap.stop(); // not running: nothing happens
    EXPECT_FALSE(tap.isRunning());
}

TEST(SystemAudioTap, UnreachableServerFailsReadablyAndLeavesNothingBehind)
{
    QTemporaryDir dir;
    test::ScopedEnv server("PULSE_SERVER", "unix:" + dir.path().toUtf8() + "/no-such-socket");
    Tap tap;
    try {
        tap.start();
        FAIL() << "start succeeded without a sound server";
    } catch (const QuorumError& e) {
        EXPECT_TRUE(e.describe().startsWith(QStringLiteral("PulseAudio: ")))
            << e.describe().toStdString();
        // The prefix is 12 characters long, so a longer text means that a reason follows it.
        EXPECT_GT(e.describe().size(), 12);
    }
    EXPECT_FALSE(tap.isRunning());
    EXPECT_EQ(tap.ioProcCallCount(), 0);
}

// ---- Against the private sound server ----

class SystemAudioTapOnRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The skip returns before the devices are touched, as there is no daemon to reset.
        if (!test::rig::available()) {
            GTEST_SKIP() << "needs the private PulseAudio daemon (CTest fixture PulseRig)";
        }
        test::rig::resetDevices();
        ASSERT_TRUE(m_dir.isValid());
    }
    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }
    QTemporaryDir m_dir;
};

TEST_F(SystemAudioTapOnRig, RecordsTheDefaultSinksMonitorInTwentyMillisecondChunks)
{
    Tap tap;
    // Set up before the start so that it is in place when the stop writes its diagnosis.
    LogCapture log;
    auto stream = tap.start();
    EXPECT_TRUE(tap.isRunning());
    EXPECT_EQ(tap.captureFormat(), AudioFormat(SampleFormat::float32, 48000, 2, true));
    test::StreamCollector collector(stream);
    ASSERT_TRUE(test::rig::writeToneWav(path("tone.wav"), 1.0, 440, 0.5));
    {
        // The tap records the monitor of the default sink, so a tone played into the microphone's
        // sink must not show up in it.
        test::rig::Playback elsewhere(path("tone.wav"), QString::fromLatin1(test::rig::kMicSink));
        ASSERT_TRUE(elsewhere.wait()) << "paplay into ql_mic failed";
    }
    std::this_thread::sleep_for(300ms);
    // More than 10 silent calls are also what the all-zero message expected below depends on.
    EXPECT_GT(tap.ioProcCallCount(), 10);
    EXPECT_EQ(tap.nonZeroBufferCount(), 0) << "sound played into another sink reached the tap";
    tap.stop();
    EXPECT_FALSE(tap.isRunning());
    ASSERT_TRUE(collector.waitForEnd(2s)) << "the stream did not end after stop";

    const auto samples = collector.samples();
    // The samples of both channels are counted, so one second is 48000 * 2 values. The tone alone
    // lasts that long.
    EXPECT_GT(samples.size(), size_t(48000 * 2)) << "at least a second of audio";
    EXPECT_EQ(test::rig::peak(samples), 0.0f);
    const auto lengths = collector.frameLengths();
    ASSERT_GE(lengths.size(), 2u);
    // The final chunk may be shorter, since stopping hands out whatever remains.
    for (size_t i = 0; i + 1 < lengths.size(); ++i) {
        EXPECT_EQ(lengths[i], 960u) << "chunk " << i;
    }
    EXPECT_LE(lengths.back(), 960u);
    EXPECT_EQ(tap.droppedPushCount(), 0);
    // Every received byte is handed out (nothing dropped, tail drained at stop) but what the
    // drain brought in past the stop's instant: at most its latency, a few fragments.
    EXPECT_LE(int64_t(samples.size() * 4), tap.receivedBytesTotal());
    // One second of stereo float32 is 48000 * 8 bytes, so the allowance of a tenth is 38400 bytes,
    // or 100 ms.
    EXPECT_GE(int64_t(samples.size() * 4), tap.receivedBytesTotal() - 48000 * 8 / 10);
    EXPECT_TRUE(log.contains(QStringLiteral("but ALL ZERO")))
        << "silence-only capture is diagnosed at stop";

    tap.stop(); // second stop: nothing happens
}

TEST_F(SystemAudioTapOnRig, CapturesWhatIsPlayedIntoTheDefaultSink)
{
    ASSERT_TRUE(test::rig::writeToneWav(path("tone.wav"), 1.0, 440, 0.5));
    ASSERT_TRUE(test::rig::renderSpeech(QStringLiteral("The quarterly budget review starts now."),
                                        path("speech.wav")));
    Tap tap;
    test::StreamCollector collector(tap.start());
    {
        test::rig::Playback tone(path("tone.wav"), QString::fromLatin1(test::rig::kSystemSink));
        ASSERT_TRUE(tone.wait());
    }
    // The border between tone and speech, used below as an index into the collected samples.
    const size_t toneEnd = collector.sampleCount();
    {
        test::rig::Playback speech(path("speech.wav"), QString::fromLatin1(test::rig::kSystemSink));
        ASSERT_TRUE(speech.wait());
    }
    // Gives the last of the speech time to reach the tap before it is stopped.
    std::this_thread::sleep_for(300ms);
    tap.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));
    const auto samples = collector.samples();
    // Without samples after the border the speech part would be empty and have no level to judge.
    ASSERT_GT(samples.size(), toneEnd);

    const std::vector<float> tonePart(samples.begin(), samples.begin() + std::ptrdiff_t(toneEnd));
    EXPECT_NEAR(test::rig::peak(tonePart), 0.5f, 0.03f) << "float samples arrive unscaled";
    // A 0.5 sine has an RMS of 0.354; the tone covers most of its part.
    EXPECT_GT(test::rig::rms(tonePart), 0.2);
    const std::vector<float> speechPart(samples.begin() + std::ptrdiff_t(toneEnd), samples.end());
    EXPECT_GT(test::rig::rms(speechPart), 0.01) << "speech reached the tap";
    EXPECT_GT(tap.nonZeroBufferCount(), 10);
    EXPECT_EQ(tap.droppedPushCount(), 0);
}

TEST_F(SystemAudioTapOnRig, SecondStartFailsAndTheRunningCaptureKeepsFlowing)
{
    Tap tap;
    auto stream = tap.start();
    auto reader = stream.reader();
    // A first buffer proves that the capture is flowing before the second start is tried.
    ASSERT_TRUE(test::nextWithin(reader, 2s));
    try {
        tap.start();
        FAIL() << "second start succeeded";
    } catch (const AudioTapError& e) {
        EXPECT_EQ(e, AudioTapError::alreadyRunning());
        EXPECT_EQ(e.describe(), QStringLiteral("Capture is already running"));
    }
    EXPECT_TRUE(tap.isRunning());
    // Taken after the failed start, so the growth checked below shows that the callbacks still run
    // and not merely that buffered chunks are being read.
    const auto snapshot = tap.flowSnapshot();
    ASSERT_TRUE(test::nextWithin(reader, 2s)) << "the first stream stopped after the failed start";
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(tap.flowSnapshot().callCount, snapshot.callCount);
    tap.stop();
}

TEST_F(SystemAudioTapOnRig, RecoversOnceTheServerCanBeReached)
{
    Tap tap;
    {
        QTemporaryDir dir;
        test::ScopedEnv server("PULSE_SERVER", "unix:" + dir.path().toUtf8() + "/no-such-socket");
        // The failed start must leave the tap usable, because the same object is started again
        // below once the server address is back.
        EXPECT_THROW(tap.start(), QuorumError);
    }
    EXPECT_FALSE(tap.isRunning());
    auto stream = tap.start();
    auto reader = stream.reader();
    // One buffer is proof enough. The tap is still running at the end of the test and is destroyed
    // after its reader and stream.
    EXPECT_TRUE(test::nextWithin(reader, 2s));
}

} // namespace
} // namespace ql
