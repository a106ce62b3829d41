// The capture holds logind's sleep delay lock while it may write, so that the machine sleeps
// only after the capture has been interrupted. logind is played on a private bus.
#include "../platform/system/FakeLogind.h"
#include "../platform/system/PrivateBus.h"
#include "CaptureServiceFixture.h"

#include <functional>

namespace ql {
namespace {

using namespace test;
using Kind = CaptureState::Kind;

class CaptureSleepLockTest : public CaptureServiceTest
{
protected:
    void SetUp() override
    {
        if (!bus.isRunning()) {
            GTEST_SKIP() << "dbus-daemon is not available";
        }
        ASSERT_TRUE(logind.registered());
        CaptureServiceTest::SetUp();
    }
    std::unique_ptr<AudioCaptureServiceImpl> makeService() override
    {
        return std::make_unique<AudioCaptureServiceImpl>(nullptr, false, std::nullopt,
                                                         &logindMonitor);
    }

    static void onMessage(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (s_observe && message.contains(QStringLiteral("sleep delay lock released"))) {
            s_observe();
        }
    }
    static inline std::function<void()> s_observe;

    PrivateBus bus;
    FakeLogind logind{bus.connect(QStringLiteral("fake-logind"))};
    SleepWakeMonitor logindMonitor{
        std::make_unique<LogindSleepWakeSource>(bus.connect(QStringLiteral("capture")))};
};

TEST_F(CaptureSleepLockTest, LockIsTakenAtStartReleasedAfterTheSleepInterruptionAndAtStop)
{
    await(service->start(directory("sleep"), std::nullopt));
    EXPECT_EQ(logind.locksGiven, 1);
    EXPECT_EQ(logind.lastInhibit.value(0), QStringLiteral("sleep"));
    EXPECT_EQ(logind.lastInhibit.value(3), QStringLiteral("delay"));
    ASSERT_TRUE(waitUntil([&] { return logind.locksHeld() == 1; }, 2s));
    spin(500ms);

    // The state is taken at the release itself (on the service's thread, as it logs the
    // release), not after the test has seen the lock go: by then the capture has paused in
    // either order.
    std::optional<CaptureState> atRelease;
    int heldAtRelease = -1;
    s_observe = [&] {
        atRelease = service->stateSnapshot();
        heldAtRelease = logind.locksHeld();
    };
    const QtMessageHandler previous = qInstallMessageHandler(&CaptureSleepLockTest::onMessage);
    logind.prepareForSleep(true);
    const bool released = waitUntil([&] { return logind.locksHeld() == 0; }, 5s);
    spin(200ms);
    qInstallMessageHandler(previous);
    s_observe = nullptr;
    ASSERT_TRUE(released) << "the lock was not released after the sleep announcement";
    ASSERT_TRUE(atRelease) << "the release was not logged";
    EXPECT_EQ(heldAtRelease, 0) << "logged before the lock was let go";
    EXPECT_EQ(atRelease->kind(), Kind::interrupted) << "released before the capture paused";
    EXPECT_EQ(atRelease->reason(), InterruptionReason::systemWillSleep);
    await(service->stop());

    // A capture that is simply stopped gives its lock back at stop.
    await(service->start(directory("stop"), std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return logind.locksHeld() == 1; }, 2s));
    spin(300ms);
    EXPECT_EQ(logind.locksHeld(), 1) << "held while recording";
    await(service->stop());
    EXPECT_TRUE(waitUntil([&] { return logind.locksHeld() == 0; }, 2s));
    EXPECT_EQ(logind.locksGiven, 2);
}

} // namespace
} // namespace ql
