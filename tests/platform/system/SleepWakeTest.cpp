/*
 * Checks how sleep and wake events reach their observers, and how the logind source turns D-Bus
 * signals into those events and takes a delay lock. The SleepWakeMonitorTest cases emit the
 * source's signals themselves and need no bus. LogindSourceTest and LogindSleepLock start a
 * private dbus-daemon, on which another connection plays logind, and are skipped when it does not
 * run. Bus traffic arrives later than the call that caused it, so those cases wait for the result
 * before they check it.
 */
#include "FakeLogind.h"
#include "platform/system/SleepWakeMonitor.h"
#include "PrivateBus.h"
#include "TestUtil.h"

#include <QDBusMessage>

#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;

using Event = SleepWakeMonitor::Event;

// Puts the monitor on a plain SleepWakeSource, which has no bus behind it. Observers append to
// calls, so one comparison checks which of them ran, how often and in what order.
class SleepWakeMonitorTest : public ::testing::Test
{
protected:
    SleepWakeMonitor monitor{std::make_unique<SleepWakeSource>()};
    QStringList calls;
};

TEST_F(SleepWakeMonitorTest, EachEventReachesItsObserversInRegistrationOrder)
{
    monitor.addObserver(Event::willSleep, [this] { calls << "sleep-1"; });
    monitor.addObserver(Event::didWake, [this] { calls << "wake"; });
    monitor.addObserver(Event::willSleep, [this] { calls << "sleep-2"; });

    // Emitted on the monitor's own thread, so the observers are expected to have run by the time
    // this returns and nothing has to be waited for.
    Q_EMIT monitor.source()->willSleep();
    EXPECT_EQ(calls, (QStringList{"sleep-1", "sleep-2"}));
    calls.clear();
    Q_EMIT monitor.source()->didWake();
    EXPECT_EQ(calls, (QStringList{"wake"}));
}

TEST_F(SleepWakeMonitorTest, RemovedObserverIsNotCalledAndUnknownTokensAreIgnored)
{
    const auto token = monitor.addObserver(Event::willSleep, [this] { calls << "removed"; });
    monitor.addObserver(Event::willSleep, [this] { calls << "kept"; });
    monitor.removeObserver(token);
    // Removing the same token twice must not take out the observer registered after it.
    monitor.removeObserver(token);
    monitor.removeObserver(9999);

    Q_EMIT monitor.source()->willSleep();
    EXPECT_EQ(calls, (QStringList{"kept"}));
}

TEST_F(SleepWakeMonitorTest, AnObserverMayRegisterAndRemoveObserversWhileBeingCalled)
{
    SleepWakeMonitor::Token self = 0;
    // The lambda captures self by reference because its token is known only once addObserver() has
    // returned.
    self = monitor.addObserver(Event::willSleep, [&] {
        calls << "once";
        // The observer removes itself while it is still running and then goes on to use its
        // captures, so the monitor must keep the callable alive until it returns.
        monitor.removeObserver(self);
        monitor.addObserver(Event::didWake, [this] { calls << "added"; });
    });
    Q_EMIT monitor.source()->willSleep();
    // The second sleep shows that the removal took effect: "once" must appear a single time.
    Q_EMIT monitor.source()->willSleep();
    Q_EMIT monitor.source()->didWake();
    EXPECT_EQ(calls, (QStringList{"once", "added"}));
}

TEST_F(SleepWakeMonitorTest, ObserverAddedOnAnotherThreadRunsOnTheMonitorsThread)
{
    std::atomic<bool> ranOnMonitorThread = false;
    std::thread([&] {
        monitor.addObserver(Event::willSleep, [&] {
            ranOnMonitorThread = QThread::currentThread() == monitor.thread();
        });
    }).join();
    Q_EMIT monitor.source()->willSleep();
    EXPECT_TRUE(ranOnMonitorThread);
}

// logind is played by a second connection on a private bus that owns org.freedesktop.login1.
class LogindSourceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!bus.isRunning()) {
            GTEST_SKIP() << "dbus-daemon is not available";
        }
        logind = bus.connect(QStringLiteral("fake-logind"));
        // Owning the name is what makes signals from this connection count as logind's.
        ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    }

    // Sends the signal with logind's path, interface and member from whichever connection is
    // given, so a test can also send it from the wrong one. A failed ASSERT in here leaves only
    // this helper, not the calling test.
    static void sendPrepareForSleep(QDBusConnection& from, bool start)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(from.send(signal));
    }

    test::PrivateBus bus;
    // QDBusConnection has no default constructor, so a name that is not connected fills the place
    // until SetUp() assigns the real one.
    QDBusConnection logind{QStringLiteral("unset")};
};

TEST_F(LogindSourceTest, PrepareForSleepTrueIsSleepAndFalseIsWake)
{
    SleepWakeMonitor monitor(std::make_unique<LogindSleepWakeSource>(bus.connect("monitor")));
    ASSERT_TRUE(static_cast<LogindSleepWakeSource*>(monitor.source())->isListening());
    QStringList calls;
    monitor.addObserver(Event::willSleep, [&] { calls << "sleep"; });
    monitor.addObserver(Event::didWake, [&] { calls << "wake"; });

    sendPrepareForSleep(logind, true);
    // Waiting here ties each signal to its own event before the next one is sent.
    ASSERT_TRUE(test::waitUntil([&] { return calls.size() == 1; }, 5s));
    sendPrepareForSleep(logind, false);
    ASSERT_TRUE(test::waitUntil([&] { return calls.size() == 2; }, 5s));
    EXPECT_EQ(calls, (QStringList{"sleep", "wake"}));
}

TEST_F(LogindSourceTest, TheSameSignalFromAnotherSenderIsIgnored)
{
    SleepWakeMonitor monitor(std::make_unique<LogindSleepWakeSource>(bus.connect("monitor")));
    int sleeps = 0;
    monitor.addObserver(Event::willSleep, [&] { ++sleeps; });

    QDBusConnection impostor = bus.connect(QStringLiteral("impostor"));
    sendPrepareForSleep(impostor, true);
    sendPrepareForSleep(logind, true); // the genuine one, sent after, marks the end of delivery
    ASSERT_TRUE(test::waitUntil([&] { return sleeps >= 1; }, 5s));
    // Leaves time for a surplus event to show up before the count is checked.
    test::spin(200ms);
    EXPECT_EQ(sleeps, 1);
}

// The delay lock is taken off the GUI thread (as the capture service does) and held until
// released; without logind there is no lock.
TEST(LogindSleepLock, IsADelayLockOnSleepHeldUntilReleased)
{
    test::PrivateBus bus;
    if (!bus.isRunning()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    LogindSleepWakeSource source(bus.connect(QStringLiteral("monitor")));
    // FakeLogind answers on this thread, so a blocking inhibitSleep() has to run on another one
    // while waitUntil() keeps this thread's event loop turning. Asked for directly, the answer
    // could not arrive.
    const auto inhibitOffThread = [&] {
        auto pending = std::async(std::launch::async,
                                  [&] { return source.inhibitSleep(QStringLiteral("why")); });
        test::waitUntil([&] { return pending.wait_for(0s) == std::future_status::ready; }, 5s);
        return pending.get();
    };
    EXPECT_EQ(inhibitOffThread(), nullptr) << "no logind on the bus";

    test::FakeLogind logind(bus.connect(QStringLiteral("fake-logind")));
    ASSERT_TRUE(logind.registered());
    auto lock = inhibitOffThread();
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isHeld());
    // The reason passed in must arrive unchanged, and the mode must be "delay", which postpones
    // sleep for a while instead of forbidding it.
    EXPECT_EQ(logind.lastInhibit, (QStringList{"sleep", "quorumLedger", "why", "delay"}));
    EXPECT_TRUE(test::waitUntil([&] { return logind.locksHeld() == 1; }, 2s));
    lock->release();
    EXPECT_FALSE(lock->isHeld());
    // The pipe hangs up only once every copy of its write end is closed, including those made
    // while passing it over the bus, so the count may drop a little after release().
    EXPECT_TRUE(test::waitUntil([&] { return logind.locksHeld() == 0; }, 2s));
}

TEST(LogindSource, WithoutABusThereIsNoSubscriptionAndNoEvents)
{
    // Looking up a name that was never connected gives a disconnected QDBusConnection.
    LogindSleepWakeSource source(QDBusConnection(QStringLiteral("never-connected")));
    EXPECT_FALSE(source.isListening());
}

} // namespace
} // namespace ql
