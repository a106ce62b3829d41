// The program over the session's store and recordings folder, with scripted engines, until it is
// killed: the transcription answers with fixed segments and the minutes engine never answers.
// Says "transcribed" on stdout once the transcript of the recording whose id is the only argument
// is stored.
#include "app/QuorumLedgerApp.h"

#include "contracts/RecordingRepository.h"
#include "contracts/RecordingStatusRow.h"
#include "contracts/SummaryService.h"
#include "testsupport/FakeTranscriptionService.h"

#include <QApplication>
#include <QPromise>
#include <QTimer>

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
        std::fprintf(stderr, "usage: %s RECORDING-ID\n", argv[0]);
        return 2;
    }
    const QUuid watched = QUuid::fromString(QString::fromLatin1(argv[1]));
    ql::QuorumLedgerApp::Services services = ql::QuorumLedgerApp::makeServices();
    services.transcription = ql::FakeTranscriptionService::make();
    services.summary = std::make_shared<SilentSummary>();
    ql::QuorumLedgerApp program(services, {false, nullptr, {}});

    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto rows = services.repository->listWithStatus(std::nullopt, std::nullopt).result();
        for (const ql::RecordingStatusRow& row : rows) {
            if (row.recording.id == watched && row.hasSegments) {
                std::printf("transcribed\n");
                std::fflush(stdout);
                poll.stop();
                return;
            }
        }
    });
    poll.start(100);
    return app.exec();
}
