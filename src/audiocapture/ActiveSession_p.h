#pragma once

// Private to AudioCaptureServiceImpl: the resources of one running capture.

#include "contracts/CaptureSession.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace ql {

class CaptureTimeline;
class MicCapture;
class SleepInhibitor;
class SystemAudioTap;
class WriterSink;

// One live-transcription forwarder and the signal that it has ended.
struct LiveTranscriptionTask
{
    std::shared_future<void> ended;
    std::jthread thread;
};

// From a successful start until stop completes. Owned by the service's executor.
struct ActiveSession
{
    CaptureSession session;
    std::shared_ptr<CaptureTimeline> timeline;
    std::shared_ptr<MicCapture> mic;
    std::shared_ptr<SystemAudioTap> tap;
    std::shared_ptr<WriterSink> micSink;
    std::shared_ptr<WriterSink> systemSink;
    std::jthread micTask;
    std::jthread systemTask;
    std::jthread levelEmitTask;
    std::jthread watchdogTask;
    std::vector<LiveTranscriptionTask> liveASRTasks;
    // Held while the capture may still write, so that sleep waits for the interruption.
    std::unique_ptr<SleepInhibitor> sleepInhibitor;
};

} // namespace ql
