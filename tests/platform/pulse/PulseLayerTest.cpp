/*
 * Exercises the PulseAudio layer: connection errors, the microphone permission probe, the shared
 * connection, record streams and the device watcher. Cases built on PulseOnRig need a private
 * daemon and are skipped without it; the connection error case needs none. The rig's state is
 * shared between cases, so whatever one changes has to be put back. What must happen is polled for
 * with waitFor(), while what must not happen is given a fixed sleep before the count is read
 * again.
 */
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseDeviceWatcher.h"
#include "platform/pulse/PulsePermission.h"
#include "platform/pulse/PulseRecordStream.h"
#include "PulseRigSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ql::pulse {
namespace {

using namespace std::chrono_literals;
using State = AudioAuthorizationStatus::State;

// Tests the condition before the deadline, so one that already holds succeeds even with a zero
// timeout. It only sleeps between tries and turns no event loop, so the condition has to come true
// through another thread.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The directory is a fresh temporary one, so nothing can be listening at this path.
QString missingSocket(const QTemporaryDir& dir)
{
    return QStringLiteral("unix:") + dir.path() + QStringLiteral("/no-such-socket");
}

TEST(PulseConnection, UnreachableServerIsAReadableErrorWithItsCode)
{
    QTemporaryDir dir;
    try {
        PulseConnection::open(missingSocket(dir), 2s);
        FAIL() << "connected to a socket that does not exist";
    } catch (const PulseConnectError& e) {
        EXPECT_EQ(e.describe(), pulseMessage(e.code()));
        EXPECT_TRUE(e.describe().startsWith(QStringLiteral("PulseAudio: ")))
            << e.describe().toStdString();
        EXPECT_NE(e.code(), PA_OK);
        // A missing server must not look like refused access, which the permission probe below has
        // to report as a different state.
        EXPECT_NE(e.code(), PA_ERR_ACCESS);
    }
}

class PulseOnRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!test::rig::available()) {
            GTEST_SKIP() << "needs the private PulseAudio daemon (CTest fixture PulseRig)";
        }
    }
    // Runs even when SetUp() skipped the test, hence the second check for the rig. Restoring the
    // default source here also covers a case that stopped at a failed ASSERT after changing it.
    void TearDown() override
    {
        if (test::rig::available()) {
            test::rig::pactl(
                {QStringLiteral("set-default-source"), QStringLiteral("ql_mic.monitor")});
        }
    }
};

TEST_F(PulseOnRig, PermissionProbeTellsTheThreeStatesApart)
{
    const QString protectedServer = test::rig::cookieProtectedServer();
    ASSERT_FALSE(protectedServer.isEmpty()) << "the rig has no cookie-protected listener";
    QTemporaryDir dir;
    QFile wrongCookie(dir.filePath(QStringLiteral("cookie")));
    ASSERT_TRUE(wrongCookie.open(QIODevice::WriteOnly));
    // A readable cookie with the wrong content, so the protected server has a reason to turn the
    // client away.
    wrongCookie.write(QByteArray(256, 'x'));
    wrongCookie.close();
    // libpulse takes the path of its cookie file from this variable, so it must be set before the
    // probes connect.
    qputenv("PULSE_COOKIE", wrongCookie.fileName().toUtf8());

    const struct
    {
        const char* name;
        QString server;
        State expected;
    } cases[] = {
        {"server accepts and has a source", QString(), State::authorized},
        {"server refuses access", protectedServer, State::denied},
        {"no server", missingSocket(dir), State::notDetermined},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so a failing case still lets the others run and the variable
        // be unset below.
        EXPECT_EQ(probeMicrophoneAuthorization(c.server, 3s), c.expected) << c.name;
    }
    qunsetenv("PULSE_COOKIE");
}

TEST_F(PulseOnRig, SharedConnectionIsReusedWhileHeldAndSeesTheRigDefaults)
{
    auto a = PulseConnection::shared();
    auto b = PulseConnection::shared();
    // The same object must come back because a is still held when b is asked for.
    EXPECT_EQ(a.get(), b.get());
    const auto defaults = a->serverDefaults();
    EXPECT_EQ(defaults.sinkName, QStringLiteral("ql_system"));
    EXPECT_EQ(defaults.sourceName, QStringLiteral("ql_mic.monitor"));
    auto monitor = a->sourceByName(QStringLiteral("ql_system.monitor"));
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->isMonitor);
    EXPECT_EQ(monitor->rate, 48000u);
    EXPECT_EQ(monitor->channels, 2);
    // An unknown name gives an empty result, not an exception.
    EXPECT_FALSE(a->sourceByName(QStringLiteral("no_such_source")));
    // The monitors of ql_system and ql_mic make two; the daemon may have more.
    EXPECT_GE(a->sources().size(), 2u);
}

// Adds up what a record stream delivers. The counters are atomic so that the test can read them
// without a lock whichever thread delivers the fragments.
class CountingSink : public PulseRecordSink
{
public:
    void beginRead() noexcept override { ++reads; }
    void fragment(const void* data, size_t n) noexcept override
    {
        // Without a data pointer there is no audio to count, so n is left out of both bytes and
        // largest.
        if (data) {
            bytes += int64_t(n);
            int64_t seen = largest.load();
            // Raises largest to n unless it is already as big. A failed exchange reloads seen, so
            // the loop ends once n is stored or a larger value is found: with 3840 stored and n =
            // 7680, the first successful exchange leaves 7680.
            while (int64_t(n) > seen && !largest.compare_exchange_weak(seen, int64_t(n))) {
            }
        }
    }
    std::atomic<int64_t> reads{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> largest{0};
};

TEST_F(PulseOnRig, RecordStreamDeliversFloatFramesInSmallFragments)
{
    auto connection = PulseConnection::shared();
    auto source = connection->sourceByName(QStringLiteral("ql_system.monitor"));
    ASSERT_TRUE(source);
    CountingSink sink;
    auto stream = PulseRecordStream::open(connection, *source, QStringLiteral("test"), sink);
    // Taken once the stream is open, so the time spent opening it does not raise the number of
    // bytes expected.
    const auto opened = std::chrono::steady_clock::now();
    EXPECT_EQ(stream->format(), AudioFormat(SampleFormat::float32, 48000, 2, true));
    EXPECT_EQ(stream->sourceIndex(), source->index);
    // 20 ms of 48000 Hz stereo float is 7680 bytes; default fragments can be seconds long.
    EXPECT_LE(stream->fragmentBytes(), 2u * 7680u);
    std::this_thread::sleep_for(500ms);
    // Ends the stream before the clock is read, so the measured time covers everything that was
    // delivered after opened.
    stream.reset();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    const int64_t bytes = sink.bytes.load();
    EXPECT_GT(sink.reads.load(), 10);
    // A stereo float frame is two samples of 4 bytes.
    EXPECT_EQ(bytes % 8, 0) << "whole frames";
    // Real-time flow: about the elapsed time's worth, less what is still in flight.
    EXPECT_LE(double(bytes), seconds * 384000 + 4 * 7680);
    // 48000 frames of 8 bytes make 384000 bytes a second. After exactly 0.5 s the count must lie
    // between 96000 and 222720: the lower bound forgives a quarter of a second, the upper one
    // allows four extra fragments of 20 ms.
    EXPECT_GE(double(bytes), (seconds - 0.25) * 384000);
    EXPECT_LE(sink.largest.load(), 4 * 7680) << "small fragments";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.bytes.load(), bytes) << "no delivery after the stream is gone";
}

TEST_F(PulseOnRig, OpeningAMissingSourceFails)
{
    auto connection = PulseConnection::shared();
    // Rate, channel count and channel map are all filled in, so the unknown name is what makes
    // opening fail.
    SourceDescription ghost;
    ghost.name = QStringLiteral("no_such_source");
    ghost.rate = 48000;
    ghost.channels = 2;
    pa_channel_map_init_stereo(&ghost.channelMap);
    CountingSink sink;
    try {
        PulseRecordStream::open(connection, ghost, QStringLiteral("test"), sink);
        FAIL() << "a stream on a missing source opened";
    } catch (const PulseStreamError& e) {
        EXPECT_EQ(e.code(), PA_ERR_NOENTITY);
        EXPECT_EQ(e.describe(), pulseMessage(PA_ERR_NOENTITY));
    }
    EXPECT_TRUE(connection->isReady()) << "a failed stream leaves the connection usable";
}

TEST_F(PulseOnRig, WatcherReportsDefaultSourceChangesAndRemovalOfItsSourceOnly)
{
    QString module;
    // Loads a sink of the test's own, whose monitor source can be removed later without touching
    // the sources other cases rely on.
    ASSERT_EQ(test::rig::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=ql_watch"), QStringLiteral("rate=48000")},
                               &module),
              0);
    // pactl prints the module's index followed by a line break; the bare index is needed to unload
    // it.
    module = module.trimmed();
    auto connection = PulseConnection::shared();
    auto watched = connection->sourceByName(QStringLiteral("ql_watch.monitor"));
    ASSERT_TRUE(watched);

    std::atomic<int> changes{0};
    // The watcher starts from the current default source and the index of ql_watch.monitor, so
    // nothing has changed yet when it is created.
    auto watcher = std::make_unique<PulseDeviceWatcher>(
        connection, QStringLiteral("ql_mic.monitor"), watched->index, [&changes] { ++changes; });
    // Unrelated: another sink (and its monitor source) comes and goes, with a volume change.
    QString other;
    ASSERT_EQ(test::rig::pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                QStringLiteral("sink_name=ql_other")},
                               &other),
              0);
    ASSERT_EQ(test::rig::pactl({QStringLiteral("set-source-volume"),
                                QStringLiteral("ql_other.monitor"), QStringLiteral("90%")}),
              0);
    ASSERT_EQ(test::rig::pactl({QStringLiteral("unload-module"), other.trimmed()}), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes.load(), 0);

    ASSERT_EQ(test::rig::pactl(
                  {QStringLiteral("set-default-source"), QStringLiteral("ql_system.monitor")}),
              0);
    EXPECT_TRUE(waitFor([&] { return changes.load() == 1; }));
    // Unloading the sink's module takes its monitor source away, which is the removal the watcher
    // has to report.
    ASSERT_EQ(test::rig::pactl({QStringLiteral("unload-module"), module}), 0);
    EXPECT_TRUE(waitFor([&] { return changes.load() == 2; }));

    watcher.reset();
    // This would have been a third change had the watcher still been there.
    ASSERT_EQ(
        test::rig::pactl({QStringLiteral("set-default-source"), QStringLiteral("ql_mic.monitor")}),
        0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes.load(), 2) << "no call after the watcher is gone";
}

} // namespace
} // namespace ql::pulse
