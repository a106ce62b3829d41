/*
 * Checks MicCapture first without a sound server, calling its copy and delivery functions
 * directly, and then through whole captures from a private PulseAudio daemon. A capture test calls
 * start, reads the returned stream through a collector or a reader, and meanwhile may play a wav
 * file into a named sink or change the devices with pactl. Stopping ends the stream, and collected
 * samples are judged only after that. The rig tests share the daemon's devices, so the fixture
 * resets them before a test and puts the default source back on the ql_mic monitor afterwards.
 */
#include "audiotapkit/MicCapture.h"
#include "audiotapkit/AudioTapError.h"
#include "CaptureTestUtil.h"
#include "PulseRigSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace ql {
namespace {

using namespace std::chrono_literals;

// ---- The delivery path, without a sound server ----

PcmBufferPtr filledBuffer(const AudioFormat& format, uint32_t capacity, uint32_t length)
{
    auto buffer = PcmBuffer::make(format, capacity);
    // The pattern depends on both the byte index and the plane: plane 0 starts 1, 8, 15 and plane
    // 1 starts 14, 21, 28, so a copy that swaps planes or shifts bytes compares unequal.
    for (uint32_t p = 0; p < buffer->planeCount(); ++p) {
        auto* bytes = buffer->plane(p);
        for (size_t i = 0; i < buffer->bytesPerPlane(); ++i) {
            bytes[i] = std::byte((i * 7 + p * 13 + 1) & 0xFF);
        }
    }
    buffer->setFrameLength(length);
    return buffer;
}

TEST(MicCaptureCopy, CopiesEveryPlaneOfTheDeliveredFrames)
{
    const struct
    {
        const char* name;
        AudioFormat format;
        uint32_t capacity, length;
        // Bytes of the valid frames in one plane. Planar float32 gives 4096 * 4 = 16384,
        // two-channel interleaved int16 gives 4096 * 2 * 2 = 16384, and the partly filled float64
        // case gives 100 * 8 = 800.
        size_t planes, bytesPerPlane;
    } cases[] = {
        {"stereo planar float32", AudioFormat(SampleFormat::float32, 48000, 2, false), 4096, 4096,
         2, 16384},
        {"stereo interleaved int16", AudioFormat(SampleFormat::int16, 48000, 2, true), 4096, 4096,
         1, 16384},
        {"mono float64, partly filled", AudioFormat(SampleFormat::float64, 16000, 1, true), 4096,
         100, 1, 800},
        {"quad interleaved int32", AudioFormat(SampleFormat::int32, 44100, 4, true), 512, 512, 1,
         8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto original = filledBuffer(c.format, c.capacity, c.length);
        auto copy = MicCapture::copyBuffer(*original);
        // Fatal on null, because the lines below dereference the copy.
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), original.get());
        EXPECT_EQ(copy->format(), c.format);
        EXPECT_EQ(copy->frameCapacity(), c.capacity);
        EXPECT_EQ(copy->frameLength(), c.length);
        ASSERT_EQ(copy->planeCount(), c.planes);
        for (uint32_t p = 0; p < copy->planeCount(); ++p) {
            // Compares just the bytes of the valid frames. What the copy holds between its length
            // and its capacity is left open.
            EXPECT_EQ(std::memcmp(copy->plane(p), original->plane(p), c.bytesPerPlane), 0)
                << "plane " << p;
        }
        // The copy is private: changing the original later does not reach it.
        original->plane(0)[0] = std::byte(0xAB);
        // The pattern put 1 into this byte, so 0xAB could only appear here if both buffers shared
        // their memory.
        EXPECT_NE(copy->plane(0)[0], std::byte(0xAB));
    }
}

TEST(MicCaptureCopy, ABackloggedStreamKeepsTheNewest64AndCountsTheRest)
{
    // Nothing reads the stream while the 70 buffers are delivered, so the buffering limit of 64
    // decides what survives.
    auto [stream, continuation] =
        AsyncStream<PcmBufferPtr>::make(BufferingPolicy::bufferingNewest(64));
    MicCapture::DropCounter drops;
    const AudioFormat format(SampleFormat::float32, 48000, 1, true);
    // One buffer is reused for every delivery and its first sample is overwritten each time. The
    // distinct values read back at the end therefore also show that deliver hands on a copy;
    // without it all the survivors would hold 69.
    auto delivered = PcmBuffer::make(format, 16);
    delivered->setFrameLength(16);
    for (int i = 0; i < 70; ++i) {
        delivered->floatChannelData(0)[0] = float(i);
        MicCapture::deliver(*delivered, continuation, drops);
    }
    // 70 deliveries into room for 64 push out the 6 oldest.
    EXPECT_EQ(drops.value(), 6);
    continuation.finish();
    MicCapture::deliver(*delivered, continuation, drops); // finished stream: not a drop
    EXPECT_EQ(drops.value(), 6);

    auto reader = stream.reader();
    std::vector<float> firsts;
    // The loop ends because the stream was finished above. Finishing keeps the buffered elements
    // readable, so all 64 come out first.
    while (auto b = reader.next()) {
        firsts.push_back((*b)->floatChannelData(0)[0]);
    }
    ASSERT_EQ(firsts.size(), 64u);
    // Values 0 to 5 were dropped, which leaves 6 to 69, that is 64 values.
    EXPECT_EQ(firsts.front(), 6.0f);
    EXPECT_EQ(firsts.back(), 69.0f);
}

TEST(MicCapture, IsIdleUntilStartedAndStopWhenIdleDoesNothing)
{
    MicCapture mic(4096, true);
    EXPECT_EQ(mic.state(), MicCapture::State::idle);
    EXPECT_EQ(mic.bufferSize(), 4096u);
    mic.stop();
    EXPECT_EQ(mic.state(), MicCapture::State::idle);
    EXPECT_EQ(mic.droppedBufferCount(), 0);
}

TEST(MicCapture, EngineStartFailureIsReadableAndTheObjectStaysIdle)
{
    // The socket path lies in a new, empty directory, so no server can be listening there,
    // whatever daemon the machine runs.
    QTemporaryDir dir;
    test::ScopedEnv server("PULSE_SERVER", "unix:" + dir.path().toUtf8() + "/no-such-socket");
    MicCapture mic;
    try {
        mic.start();
        // Without this line a start that throws nothing would pass the test unnoticed.
        FAIL() << "start succeeded without a sound server";
    } catch (const AudioTapError& e) {
        EXPECT_EQ(e.kind(), AudioTapError::Kind::engineStartFailed);
        // Only the fixed beginning is compared; the wording after it is left open.
        EXPECT_TRUE(
            e.describe().startsWith(QStringLiteral("AVAudioEngine.start failed: PulseAudio: ")))
            << e.describe().toStdString();
    }
    EXPECT_EQ(mic.state(), MicCapture::State::idle);
}

// ---- Against the private sound server ----

class MicCaptureOnRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, but TearDown is still called.
        if (!test::rig::available()) {
            GTEST_SKIP() << "needs the private PulseAudio daemon (CTest fixture PulseRig)";
        }
        test::rig::resetDevices();
        ASSERT_TRUE(m_dir.isValid());
    }
    void TearDown() override
    {
        // Needs its own check because it also runs after a skipped SetUp. The default source is
        // restored here since some tests change it, and this runs even when one of them stops at a
        // failed assertion.
        if (test::rig::available()) {
            test::rig::pactl(
                {QStringLiteral("set-default-source"), QStringLiteral("ql_mic.monitor")});
        }
    }
    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }
    QTemporaryDir m_dir;
};

TEST_F(MicCaptureOnRig, CapturesTheDefaultSourceOnlyInBuffersOfTheRequestedSize)
{
    ASSERT_TRUE(test::rig::writeToneWav(path("tone.wav"), 1.0, 330, 0.4));
    ASSERT_TRUE(test::rig::renderSpeech(QStringLiteral("Please send the minutes by Friday."),
                                        path("speech.wav")));
    // The tone's exact level is checked: no voice processing (its noise suppression takes a
    // steady tone for noise; VoiceProcessingOnRig covers it).
    MicCapture mic(4096, false);
    auto stream = mic.start();
    EXPECT_FALSE(mic.voiceProcessingActive());
    EXPECT_EQ(mic.state(), MicCapture::State::running);
    EXPECT_EQ(mic.captureFormat(), AudioFormat(SampleFormat::float32, 48000, 2, true));
    // Attached before anything is played, so that the sample counts taken between the playbacks
    // can later serve as indexes that cut the recording into its quiet, tone and speech parts.
    test::StreamCollector collector(stream);
    {
        test::rig::Playback elsewhere(path("tone.wav"),
                                      QString::fromLatin1(test::rig::kSystemSink));
        ASSERT_TRUE(elsewhere.wait());
    }
    // Gives sound captured during the playback time to arrive, so a leak would fall before the
    // border taken next.
    std::this_thread::sleep_for(200ms);
    const size_t quietEnd = collector.sampleCount();
    {
        test::rig::Playback tone(path("tone.wav"), QString::fromLatin1(test::rig::kMicSink));
        ASSERT_TRUE(tone.wait());
    }
    const size_t toneEnd = collector.sampleCount();
    {
        test::rig::Playback speech(path("speech.wav"), QString::fromLatin1(test::rig::kMicSink));
        ASSERT_TRUE(speech.wait());
    }
    // Lets the end of the speech reach the capture before it is stopped.
    std::this_thread::sleep_for(300ms);
    mic.stop();
    EXPECT_EQ(mic.state(), MicCapture::State::idle);
    ASSERT_TRUE(collector.waitForEnd(2s)) << "the stream did not end after stop";

    const auto samples = collector.samples();
    // An empty quiet part would have no peak to judge, and the silence check below would prove
    // nothing.
    ASSERT_GT(quietEnd, 0u);
    EXPECT_EQ(test::rig::peak({samples.begin(), samples.begin() + std::ptrdiff_t(quietEnd)}), 0.0f)
        << "sound played into the system sink reached the microphone";
    const std::vector<float> tonePart(samples.begin() + std::ptrdiff_t(quietEnd),
                                      samples.begin() + std::ptrdiff_t(toneEnd));
    // The tone was written with amplitude 0.4, so a peak between 0.37 and 0.43 shows that the
    // level is passed on unscaled.
    EXPECT_NEAR(test::rig::peak(tonePart), 0.4f, 0.03f);
    const std::vector<float> speechPart(samples.begin() + std::ptrdiff_t(toneEnd), samples.end());
    EXPECT_GT(test::rig::rms(speechPart), 0.01) << "speech reached the microphone";

    const auto lengths = collector.frameLengths();
    ASSERT_GE(lengths.size(), 2u);
    // The last buffer is left out because stopping can cut it short; it is only held to the upper
    // limit below.
    for (size_t i = 0; i + 1 < lengths.size(); ++i) {
        EXPECT_EQ(lengths[i], 4096u) << "buffer " << i;
    }
    EXPECT_LE(lengths.back(), 4096u);
    EXPECT_EQ(mic.droppedBufferCount(), 0);
}

TEST_F(MicCaptureOnRig, VoiceProcessingRunsOnTheDeliveredSpeechAndKeepsTheBufferSize)
{
    ASSERT_TRUE(test::rig::renderSpeech(QStringLiteral("Please send the minutes by Friday."),
                                        path("speech.wav")));
    MicCapture mic(4096, true);
    auto stream = mic.start();
    // If the processing did not start, its error text becomes the failure message.
    EXPECT_TRUE(mic.voiceProcessingActive()) << mic.voiceProcessingError().toStdString();
    EXPECT_TRUE(mic.voiceProcessingError().isEmpty());
    test::StreamCollector collector(stream);
    {
        test::rig::Playback speech(path("speech.wav"), QString::fromLatin1(test::rig::kMicSink));
        ASSERT_TRUE(speech.wait());
    }
    std::this_thread::sleep_for(300ms);
    mic.stop();
    ASSERT_TRUE(collector.waitForEnd(2s));
    const auto samples = collector.samples();
    // The limit is half of the 0.01 used without processing, because the processing may change the
    // level.
    EXPECT_GT(test::rig::rms(samples), 0.005) << "speech went through the processing";
    // Mono processing written back to both channels.
    size_t differing = 0;
    // Samples are interleaved, so index i is the left and i + 1 the right channel of one frame.
    // Differences are counted and checked once, which gives a single failure instead of one per
    // frame.
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        differing += samples[i] != samples[i + 1] ? 1 : 0;
    }
    EXPECT_EQ(differing, 0u);
    const auto lengths = collector.frameLengths();
    ASSERT_GE(lengths.size(), 2u);
    for (size_t i = 0; i + 1 < lengths.size(); ++i) {
        EXPECT_EQ(lengths[i], 4096u) << "buffer " << i;
    }
}

TEST_F(MicCaptureOnRig, SecondStartFailsAndStopThenStartWorks)
{
    MicCapture mic(1024, false);
    auto stream = mic.start();
    auto reader = stream.reader();
    // Waits for a first buffer, so the second start meets a capture that is really delivering.
    ASSERT_TRUE(test::nextWithin(reader, 2s));
    try {
        mic.start();
        FAIL() << "second start succeeded";
    } catch (const AudioTapError& e) {
        EXPECT_EQ(e.describe(), QStringLiteral("Capture is already running"));
    }
    ASSERT_TRUE(test::nextWithin(reader, 2s)) << "the first stream stopped after the failed start";
    mic.stop();
    // Reads whatever was buffered at the stop, until nothing more comes.
    while (test::nextWithin(reader, 2s)) {
    }
    EXPECT_EQ(mic.state(), MicCapture::State::idle);

    // A new start returns a new stream, so it needs a reader of its own; the first stream has
    // ended.
    auto again = mic.start();
    auto reader2 = again.reader();
    EXPECT_TRUE(test::nextWithin(reader2, 2s));
    mic.stop();
}

TEST_F(MicCaptureOnRig, StartSucceedsOnceTheServerCanBeReached)
{
    MicCapture mic;
    {
        // The inner block limits the unreachable server address to the failing start.
        QTemporaryDir dir;
        test::ScopedEnv server("PULSE_SERVER", "unix:" + dir.path().toUtf8() + "/no-such-socket");
        EXPECT_THROW(mic.start(), AudioTapError);
    }
    // The same object is started again, so the failed attempt must not have left it half started.
    // No stop follows: the capture is still running when mic is destroyed, after the reader and
    // the stream.
    auto stream = mic.start();
    auto reader = stream.reader();
    EXPECT_TRUE(test::nextWithin(reader, 2s));
}

// Changing the default source is a configuration change; the callback in place at start is the
// one that is called.
TEST_F(MicCaptureOnRig, DefaultSourceChangeCallsTheCallbackSetBeforeStart)
{
    // The counters are atomic because the callback can run on another thread than this polling
    // loop. They are declared before mic and so outlive it, which keeps the captured references
    // valid.
    std::atomic<int> first{0};
    std::atomic<int> later{0};
    MicCapture mic;
    mic.setOnConfigurationChange([&first] { ++first; });
    auto stream = mic.start();
    // Replaces the callback while the capture runs. The running capture has to keep the first one,
    // so later must stay at 0.
    mic.setOnConfigurationChange([&later] { ++later; });
    ASSERT_EQ(test::rig::pactl(
                  {QStringLiteral("set-default-source"), QStringLiteral("ql_system.monitor")}),
              0);
    // The change is reported asynchronously, so the test polls every 20 ms and gives up after 5 s.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (first.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // At least one call, since a single change may be reported more than once.
    EXPECT_GE(first.load(), 1);
    EXPECT_EQ(later.load(), 0);
    mic.stop();

    // After stop the registration is gone.
    const int seen = first.load();
    ASSERT_EQ(
        test::rig::pactl({QStringLiteral("set-default-source"), QStringLiteral("ql_mic.monitor")}),
        0);
    // A call that must not come cannot be polled for, so a fixed time is allowed for it to show
    // up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.load(), seen);
}

TEST_F(MicCaptureOnRig, MovingTheStreamToAnotherSourceIsAConfigurationChange)
{
    std::atomic<int> changes{0};
    MicCapture mic;
    mic.setOnConfigurationChange([&changes] { ++changes; });
    auto stream = mic.start();
    test::StreamCollector collector(stream);
    QString outputs;
    ASSERT_EQ(test::rig::pactl({QStringLiteral("list"), QStringLiteral("short"),
                                QStringLiteral("source-outputs")},
                               &outputs),
              0);
    const QStringList lines = outputs.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Exactly one recording stream may exist on the daemon; with more, the first line might name a
    // stream that is not this capture.
    ASSERT_EQ(lines.size(), 1) << outputs.toStdString();
    // The short listing separates its fields with tabs and puts the index first.
    const QString index = lines.first().section(QLatin1Char('\t'), 0, 0);
    ASSERT_EQ(test::rig::pactl({QStringLiteral("move-source-output"), index,
                                QStringLiteral("ql_system.monitor")}),
              0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(changes.load(), 1);
    mic.stop();
    EXPECT_TRUE(collector.waitForEnd(2s));
}

TEST_F(MicCaptureOnRig, RemovingTheSourceInUseIsAConfigurationChange)
{
    QString module;
    // load-module prints the index of the new module, which is needed to unload it further down.
    ASSERT_EQ(test::rig::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=ql_headset"),
                                QStringLiteral("rate=48000"), QStringLiteral("norewinds=1")},
                               &module),
              0);
    // The output ends in a newline, which must not become part of the unload argument.
    module = module.trimmed();
    // Has to come before start, so that the capture opens the monitor of the new sink.
    ASSERT_EQ(test::rig::pactl(
                  {QStringLiteral("set-default-source"), QStringLiteral("ql_headset.monitor")}),
              0);

    std::atomic<int> changes{0};
    MicCapture mic;
    mic.setOnConfigurationChange([&changes] { ++changes; });
    auto stream = mic.start();
    test::StreamCollector collector(stream);
    // Unloading the module removes the sink together with its monitor, the source being recorded.
    ASSERT_EQ(test::rig::pactl({QStringLiteral("unload-module"), module}), 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(changes.load(), 1);
    mic.stop();
    EXPECT_TRUE(collector.waitForEnd(2s));
}

} // namespace
} // namespace ql
