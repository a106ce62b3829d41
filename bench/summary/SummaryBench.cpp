// Tool for run_benchmark.sh.
//   summary_bench <minutes>
//       generates minutes for a Japanese meeting transcript of about <minutes> of speech through
//       FoundationModelsSummaryService, against the engine that QL_LLM_ENGINE_URL names, and
//       prints "transcript_characters <n>", "sent_characters <n>" (what the last-resort middle cut
//       would send), "wall_seconds <s>" and the share of the transcript the minutes read.
#include "EngineTranscripts.h"

#include "summarykit/FoundationModelsSummaryService.h"
#include "summarykit/SummaryPrompt.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <iostream>

using namespace ql;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
    const QUuid id = QUuid::createUuid();
    const auto segments = test::segmentsOf(test::japaneseMeetingOf(minutes), id);
    const QString rendered = summaryprompt::renderTranscript(segments);
    std::cout << "transcript_characters " << rendered.size() << "\nsent_characters "
              << summaryprompt::shortenTranscript(rendered).size() << std::endl;

    FoundationModelsSummaryService service;
    QElapsedTimer clock;
    clock.start();
    QFuture<SummaryDocument> future = service.generate(segments, id);
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    const double seconds = clock.elapsed() / 1000.0;
    try {
        const SummaryDocument doc = future.result();
        std::cout << "wall_seconds " << seconds << "\ncoverage "
                  << (doc.coverage ? QString::number(*doc.coverage, 'f', 3).toStdString()
                                   : std::string("not recorded"))
                  << "\ndecisions " << doc.decisions.size() << "\nactionItems "
                  << doc.actionItems.size() << "\noverview " << doc.overview.toStdString()
                  << std::endl;
    } catch (const std::exception& error) {
        std::cout << "failed after " << seconds << " s: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
