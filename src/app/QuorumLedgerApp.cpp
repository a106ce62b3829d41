#include "QuorumLedgerApp.h"

#include "CaptureShutdown.h"
#include "processing/PendingProcessing.h"
#include "StartupRecovery.h"

#include "appui/model/AppViewModel.h"

#include "appui/model/UnavailableRecordingRepository.h"

#include "contracts/AudioCaptureService.h"
#include "contracts/RecordingRepository.h"
#include "contracts/SummaryService.h"
#include "contracts/TranscriptionService.h"

#include "audiocapture/AudioCaptureModule.h"
#include "datastore/DataStoreModule.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "platform/system/UserDefaultsFlag.h"
#include "summarykit/SummaryKitModule.h"
#include "transcriptionkit/SpeechAnalyzerService.h"
#include "transcriptionkit/TranscriptionKitModule.h"

#include <QCoreApplication>
#include <QFuture>
#include <QLoggingCategory>
#include <QThreadPool>

Q_DECLARE_LOGGING_CATEGORY(lcQuit)

namespace ql {

QuorumLedgerApp::Services QuorumLedgerApp::makeServices()
{
    Services s;
    s.capture = AudioCaptureModule::makeService();
    try {
        s.repository = DataStoreModule::makeRepository();
    } catch (...) {
        // The library then stays empty and every write reports the store as unavailable.
        s.repository = std::make_shared<UnavailableRecordingRepository>();
    }
    s.transcription = TranscriptionKitModule::makeService();
    s.summary = SummaryKitModule::makeService();
    return s;
}

void QuorumLedgerApp::startStartupTasks(const Services& services)
{
    // Each task holds its own reference to the service it calls and runs on the pool.
    if (auto speech = std::dynamic_pointer_cast<SpeechAnalyzerService>(services.transcription)) {
        QThreadPool::globalInstance()->start([speech] {
            try {
                speech->installAsset(SpeechAnalyzerService::currentLocale()).waitForFinished();
            } catch (...) {
                // Transcription reports its own error later.
            }
        });
    }
    QThreadPool::globalInstance()->start([capture = services.capture] {
        try {
            QFuture<AudioAuthorizationStatus> status = capture->authorizationStatus();
            status.waitForFinished();
            if (status.result().microphone == AudioAuthorizationStatus::State::notDetermined) {
                QFuture<AudioAuthorizationStatus> asked = capture->requestAuthorization();
                asked.waitForFinished();
            }
        } catch (...) {
            // The view model checks the permission again before every recording.
        }
    });
}

QuorumLedgerApp::QuorumLedgerApp(views::MainScene::Options sceneOptions, QObject* parent)
    : QuorumLedgerApp(makeServices(), std::move(sceneOptions), parent)
{}

QuorumLedgerApp::QuorumLedgerApp(Services services, views::MainScene::Options sceneOptions,
                                 QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    startStartupTasks(m_services);
    m_scene =
        new views::MainScene(m_services.capture, m_services.repository, m_services.transcription,
                             m_services.summary, std::move(sceneOptions), this);
    m_pending = std::make_shared<PendingProcessing>();
    AppViewModel* viewModel = m_scene->viewModel();
    // Remembered across starts; on unless the user turned it off.
    viewModel->setTranscribesWhileRecording(
        UserDefaultsFlag::transcribeWhileRecording().value(true));
    connect(viewModel, &AppViewModel::transcribesWhileRecordingChanged, this, [viewModel] {
        UserDefaultsFlag::transcribeWhileRecording().set(viewModel->transcribesWhileRecording());
    });
    if (auto* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            finishRunningCapture();
            endAllWork();
        });
    }
    // Hands the view model's work queue its file before anything can ask it for work.
    recoverAndProcessAtStartup(viewModel, m_services.capture, m_services.repository, m_pending);
}

void QuorumLedgerApp::endAllWork()
{
    using namespace std::chrono_literals;
    m_scene->viewModel()->endAllWork();
    // Cancelled recognitions end within one request to the engine; one that does not answer
    // is left behind rather than holding up the end of the session.
    if (auto speech = std::dynamic_pointer_cast<SpeechAnalyzerService>(m_services.transcription)) {
        if (!speech->waitForRecognitions(10s)) {
            qCWarning(lcQuit) << "a transcription did not end within 10 s of the quit";
        }
    }
    if (!QThreadPool::globalInstance()->waitForDone(10000)) {
        qCWarning(lcQuit) << "a start-up task did not end within 10 s of the quit";
    }
    drainQueueWrites();
    // The library's last state into the store file itself: a copy of Store.sqlite alone (a
    // backup, a move to another machine) then holds everything.
    if (auto store = std::dynamic_pointer_cast<RecordingRepositoryImpl>(m_services.repository)) {
        store->checkpoint().waitForFinished();
    }
    const qsizetype left = m_pending->ids().size();
    qCInfo(lcQuit).noquote() << left << "recording(s) left to process at the next start";
}

void QuorumLedgerApp::drainQueueWrites()
{
    if (m_scene) {
        m_scene->viewModel()->work().flush();
    }
}

std::optional<Recording> QuorumLedgerApp::finishRunningCapture()
{
    using namespace std::chrono_literals;
    drainQueueWrites();
    if (auto stored =
            waitForStopBeforeQuit(m_scene->viewModel()->stopBeingStored(), *m_pending, 30s)) {
        return stored;
    }
    return finishCaptureBeforeQuit(*m_services.capture, *m_services.repository, *m_pending);
}

QuorumLedgerApp::~QuorumLedgerApp()
{
    // The view model ends its coroutines' pending waits when it goes, and their resumptions are
    // posted: deliver them now, while the services and the event loop are still there, so that
    // no coroutine stays suspended past the program's end.
    delete m_scene;
    m_scene = nullptr;
    QCoreApplication::sendPostedEvents();
}

} // namespace ql
