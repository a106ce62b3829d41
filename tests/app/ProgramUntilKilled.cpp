// The program over the session's store and recordings folder, with scripted engines, until it is
// killed: the transcription answers with fixed segments and the minutes engine never answers.
//
//   program-until-killed RECORDING-ID   says "transcribed ID" on stdout once the transcript of
//                                       that recording is stored whole
//   program-until-killed --record       records with the transcription following the capture;
//                                       says "settled ID" once a part of its transcript is stored
#include "app/QuorumLedgerApp.h"

#include "appui/model/AppViewModel.h"

#include "contracts/RecordingRepository.h"
#include "contracts/RecordingStatusRow.h"
#include "contracts/SummaryService.h"
#include "testsupport/FakeTranscriptionService.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <list>

namespace {

class SilentSummary final : public ql::SummaryService
{
public:
    QFuture<ql::SummaryAvailability> availability() override
    {
        return QtFuture::makeReadyFuture(ql::SummaryAvailability::available());
    }
    QFuture<ql::SummaryDocument> generate(const QList<ql::TranscriptSegment>&,
                                          const QUuid&) override
    {
        m_unanswered.emplace_back();
        m_unanswered.back().start();
        return m_unanswered.back().future();
    }
    QFuture<ql::SummaryDocument> regenerate(const QList<ql::TranscriptSegment>& segments,
                                            const QUuid& id, const std::optional<QString>&) override
    {
        return generate(segments, id);
    }
    void cancel(const QUuid&) override {}

private:
    std::list<QPromise<ql::SummaryDocument>> m_unanswered;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORDING-ID | --record\n", argv[0]);
        return 2;
    }
    ql::QuorumLedgerApp::Services services = ql::QuorumLedgerApp::makeServices();
    services.transcription = ql::FakeTranscriptionService::make();
    services.summary = std::make_shared<SilentSummary>();
    ql::QuorumLedgerApp program(services, {false, nullptr, {}});
    QUuid watched;
    const bool recording = qstrcmp(argv[1], "--record") == 0;
    const char* said = recording ? "settled" : "transcribed";
    if (recording) {
        ql::AppViewModel* vm = program.scene()->viewModel();
        vm->setTranscribesWhileRecording(true);
        QCoro::waitFor(vm->startRecording());
        // The recording in progress is stored, then listed as transcribed.
        QElapsedTimer clock;
        clock.start();
        while (vm->isActivelyRecording() && vm->transcribingIDs().isEmpty() &&
               clock.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(10);
        }
        if (vm->transcribingIDs().size() != 1) {
            std::fprintf(stderr, "the capture did not start with its transcription\n");
            return 1;
        }
        watched = *vm->transcribingIDs().begin();
    } else {
        watched = QUuid::fromString(QString::fromLatin1(argv[1]));
    }

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto rows = services.repository->listWithStatus(std::nullopt, std::nullopt).result();
        for (const ql::RecordingStatusRow& row : rows) {
            if (row.recording.id == watched && row.hasSegments &&
                (recording ||
                 services.repository->loadTranscriptGaps(watched).result().isEmpty())) {
                std::printf("%s %s\n", said, qPrintable(watched.toString(QUuid::WithoutBraces)));
                std::fflush(stdout);
                poll.stop();
                return;
            }
        }
    });
    poll.start(100);
    return app.exec();
}
