/*
 * Runs a capture service for the length of one test and records what its streams deliver. SetUp
 * skips without the private daemon, builds the service through the virtual makeService and starts
 * a log of its states; tests then drive the service and compare the log or poll the current state.
 * TearDown stops the log before it destroys the service.
 */
#pragma once

#include "audiocapture/AudioCaptureServiceImpl.h"
#include "PulseRigSupport.h"
#include "ServiceTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace ql::test {

using namespace std::chrono_literals;

// Reads a stream on a thread of its own and keeps every value (thread-safe snapshot).
template <typename T> class StreamLog
{
public:
    explicit StreamLog(AsyncStream<T> stream)
        : m_thread([this, stream](std::stop_token stop) {
              // Runs on the log's own thread; the loop ends when next returns nothing, be it at
              // the end of the stream or on the destructor's stop request.
              auto reader = stream.reader();
              while (auto value = reader.next(stop)) {
                  std::lock_guard lock(m_mutex);
                  m_values.push_back(std::move(*value));
              }
          })
    {}
    ~StreamLog()
    {
        m_thread.request_stop();
        m_thread.join();
    }
    std::vector<T> values() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<T> m_values;
    // Declared last, so the mutex and vector exist before the thread starts using them.
    std::jthread m_thread;
};

inline std::vector<CaptureState::Kind> kinds(const std::vector<CaptureState>& states)
{
    std::vector<CaptureState::Kind> out;
    for (const auto& s : states) {
        out.push_back(s.kind());
    }
    return out;
}

// A capture service on the private sound server, with a sleep/wake source the test drives.
class CaptureServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!rig::available()) {
            GTEST_SKIP() << "the private PulseAudio daemon (PulseRig fixture) is not running";
        }
        ASSERT_TRUE(m_dir.isValid());
        service = makeService();
        states = std::make_unique<StreamLog<CaptureState>>(service->stateUpdates());
        // The first reader receives idle at once; take it before anything can replace it.
        ASSERT_TRUE(waitUntil([&] { return !states->values().empty(); }, 2s));
    }
    void TearDown() override
    {
        // Derived fixtures' members are destroyed before this class's members, so the service is
        // released here, while a recogniser or monitor they own still exists.
        states.reset();
        service.reset();
    }

    // Called from SetUp, not from a constructor, so a derived fixture's override is the one that
    // runs.
    virtual std::unique_ptr<AudioCaptureServiceImpl> makeService()
    {
        return std::make_unique<AudioCaptureServiceImpl>(nullptr, false, std::nullopt, &monitor);
    }

    QUrl directory(const QString& name) const
    {
        // The trailing slash lets tests append a file name directly; the directory itself is not
        // created here.
        return QUrl::fromLocalFile(m_dir.path() + QLatin1Char('/') + name + QLatin1Char('/'));
    }
    QString scratchFile(const QString& name) const { return m_dir.filePath(name); }

    CaptureState state() { return await(service->currentState()); }
    bool waitForState(CaptureState::Kind kind, std::chrono::milliseconds timeout)
    {
        return waitUntil([&] { return state().kind() == kind; }, timeout);
    }

    SleepWakeMonitor monitor{std::make_unique<SleepWakeSource>()};
    std::unique_ptr<AudioCaptureServiceImpl> service;
    std::unique_ptr<StreamLog<CaptureState>> states;

private:
    QTemporaryDir m_dir;
};

} // namespace ql::test
