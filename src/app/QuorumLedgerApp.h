#pragma once

#include "appui/views/MainScene.h"

#include "contracts/Recording.h"

#include <QObject>

#include <memory>
#include <optional>

namespace ql {

class AudioCaptureService;
class PendingProcessing;
class RecordingRepository;
class SummaryService;
class TranscriptionService;

// The composition root: the four services (one of each, kept for the life of the process), the
// two start-up tasks and the one scene. GUI thread only.
class QuorumLedgerApp : public QObject
{
    Q_OBJECT
public:
    struct Services
    {
        std::shared_ptr<AudioCaptureService> capture;
        std::shared_ptr<RecordingRepository> repository;
        std::shared_ptr<TranscriptionService> transcription;
        std::shared_ptr<SummaryService> summary;
    };

    // The real services: capture without live transcription, the stored repository (or, when
    // the store cannot be opened, the unavailable one; the failure is not shown), and the
    // transcription and summary services of their modules.
    static Services makeServices();

    // Builds the real services, starts the start-up tasks and declares the scene.
    explicit QuorumLedgerApp(views::MainScene::Options sceneOptions = {},
                             QObject* parent = nullptr);
    // The same over given services (tests).
    QuorumLedgerApp(Services services, views::MainScene::Options sceneOptions,
                    QObject* parent = nullptr);
    ~QuorumLedgerApp() override;

    const std::shared_ptr<AudioCaptureService>& capture() const { return m_services.capture; }
    const std::shared_ptr<RecordingRepository>& repository() const { return m_services.repository; }
    const std::shared_ptr<TranscriptionService>& transcription() const
    {
        return m_services.transcription;
    }
    const std::shared_ptr<SummaryService>& summary() const { return m_services.summary; }
    views::MainScene* scene() const { return m_scene; }

    // Start-up tasks, neither kept nor awaited: installing the speech model for the current
    // locale (only for the on-device recogniser), and asking for the microphone permission when
    // it was never asked. Errors are ignored. Returns at once.
    static void startStartupTasks(const Services& services);

    // Quitting during a capture (called when the application is about to quit): stops it and
    // stores the recording, or waits for the store of a stop already under way; the next start
    // processes it. Blocks. Nothing when neither capturing nor stopping.
    std::optional<Recording> finishRunningCapture();
    // Quitting (called when the application is about to quit, after finishRunningCapture()):
    // cancels every job on a recording, waits (bounded) for the threads doing them and for the
    // queue file's writes, then checkpoints the store into its file. What was not finished stays
    // queued for the next start. Blocks.
    void endAllWork();

private:
    void drainQueueWrites();

    Services m_services;
    std::shared_ptr<PendingProcessing> m_pending;
    views::MainScene* m_scene = nullptr;
};

} // namespace ql
