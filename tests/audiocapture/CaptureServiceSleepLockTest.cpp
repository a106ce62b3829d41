// The capture holds logind's sleep delay lock while it may write, so that the machine sleeps
// only after the capture has been interrupted. logind is played on a private bus.
#include "../platform/system/FakeLogind.h"
#include "../platform/system/PrivateBus.h"
#include "CaptureServiceFixture.h"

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

    logind.prepareForSleep(true);
    std::optional<CaptureState> atRelease;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (logind.locksHeld() == 0) {
                atRelease = state();
                return true;
            }
            return false;
        },
        5s))
        << "the lock was not released after the sleep announcement";
    ASSERT_TRUE(atRelease);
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
