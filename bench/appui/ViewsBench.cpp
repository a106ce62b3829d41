// Figures for the detail page under a one-hour meeting, measured in one run:
//  1. Opening a stored recording with 3,000 segments: from the selection until the page with its
//     first screen of bubbles has been painted (median of several openings), from the SQLite
//     store in a temporary folder and, for the views' share alone, from a repository in memory.
//  2. The waveforms of a 60-minute recording of two files (ALAC .m4a, 48 kHz mono, made with
//     ffmpeg): the first view of a file never seen (peaks read from the audio), the first view
//     after a stop (the peaks cached right after the stop) and a later view, each for both files,
//     against ffmpeg decoding the same two files in the same run.
//
// Usage: views_bench [openings]   (needs `ffmpeg` on PATH; runs on the offscreen platform)
#include "appui/model/AppViewModel.h"
#include "appui/views/PeakCache.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/StaticWaveformView.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"
#include "appui/views/Workspace.h"

#include "datastore/DataStoreModule.h"

#include "testsupport/FakeAudioCaptureService.h"
#include "testsupport/FakeSummaryService.h"
#include "testsupport/FakeTranscriptionService.h"
#include "testsupport/InMemoryRecordingRepository.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <vector>

using namespace ql;

namespace {

bool spinUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double msSince(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

class NoDesktop final : public views::Workspace
{
public:
    void openFolder(const QString&) override {}
    void revealFile(const QString&) override {}
    void openSoundSettings() override {}
    void copyText(const QString&) override {}
};

void benchOpening(int openings, std::shared_ptr<RecordingRepository> repository, const char* where)
{
    const QDateTime start(QDate(2026, 3, 2), QTime(10, 0));
    const Recording r{QUuid::createUuid(),
                      QStringLiteral("四半期レビュー"),
                      start,
                      start.addSecs(3600),
                      QUrl::fromLocalFile(QStringLiteral("/nonexistent/mic.m4a")),
                      QUrl::fromLocalFile(QStringLiteral("/nonexistent/system.m4a")),
                      start};
    repository->create(r).waitForFinished();
    QList<TranscriptSegment> segments;
    for (int k = 0; k < 3000; ++k) {
        segments << TranscriptSegment{
            QUuid::createUuid(),
            r.id,
            k % 2 ? TranscriptSegment::Source::mic : TranscriptSegment::Source::system,
            k * 1.2,
            k * 1.2 + 1.0,
            QStringLiteral("%1 件目の発言です。進捗と課題を確認しました。")
                .arg(k)
                .repeated(1 + k % 3),
            true};
    }
    repository->saveSegments(segments, r.id).waitForFinished();
    AppViewModel vm(FakeAudioCaptureService::make(), repository, FakeTranscriptionService::make(),
                    FakeSummaryService::make(SummaryAvailability::unavailable(
                        SummaryAvailability::UnavailableReason::modelNotReady)));
    views::RecordingDetailView view(
        &vm, std::make_shared<NoDesktop>(),
        [](QWidget*, const QString&, ExportFormat, auto done) { done(std::nullopt); });
    view.resize(760, 1000);
    view.show();
    std::vector<double> times;
    double firstMs = 0;
    for (int i = 0; i < openings + 1; ++i) {
        vm.clearSelection();
        spinUntil([&] { return !view.transcript()->bubbleModel(); });
        QCoreApplication::processEvents();
        QElapsedTimer t;
        t.start();
        vm.select(r);
        const bool shown = spinUntil([&] {
            const auto* model = view.transcript()->bubbleModel();
            return model && model->rowCount() == 3000;
        });
        view.repaint(); // the first screen, painted
        if (!shown) {
            std::printf("opening: the transcript did not show\n");
            return;
        }
        // The first opening also loads fonts and fills glyph caches, once per process.
        (i == 0 ? firstMs : times.emplace_back()) = msSince(t);
    }
    std::printf("open a stored recording with 3000 segments (%s), first screen painted: median "
                "%.1f ms over %d openings (the process's first: %.1f ms)\n",
                where, median(times), openings, firstMs);
}

bool makeHour(const QString& path, const QString& source)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", "3600", "-ar", "48000",
                  "-ac", "1", "-c:a", "alac", path});
    return ffmpeg.waitForFinished(-1) && ffmpeg.exitCode() == 0;
}

double ffmpegDecodeMs(const QString& path)
{
    QElapsedTimer t;
    t.start();
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", "null", "-"});
    ffmpeg.waitForFinished(-1);
    return msSince(t);
}

void benchWaveforms()
{
    QTemporaryDir dir;
    const QString mic = dir.path() + QStringLiteral("/mic.m4a");
    const QString system = dir.path() + QStringLiteral("/system.m4a");
    std::printf("making two 60-minute files with ffmpeg...\n");
    if (!makeHour(mic, QStringLiteral("sine=frequency=220:sample_rate=48000")) ||
        !makeHour(system, QStringLiteral("anoisesrc=color=pink:amplitude=0.2:sample_rate=48000"))) {
        std::printf("waveforms: ffmpeg could not make the files\n");
        return;
    }
    const std::array<QUrl, 2> files{QUrl::fromLocalFile(mic), QUrl::fromLocalFile(system)};
    const double reference = ffmpegDecodeMs(mic) + ffmpegDecodeMs(system);

    const views::PeakCache cache(dir.path() + QStringLiteral("/cache"));
    auto viewBoth = [&] {
        QElapsedTimer t;
        t.start();
        for (const QUrl& url : files) {
            cache.peaksFor(url, views::kDetailWaveformResolution);
        }
        return msSince(t);
    };
    const double uncached = viewBoth(); // what every view cost before the cache (and the stop's
                                        // background read costs now)
    const double firstAfterStop = viewBoth();
    std::vector<double> later;
    for (int i = 0; i < 5; ++i) {
        later.push_back(viewBoth());
    }
    std::printf("waveforms of a 60-minute two-file recording:\n"
                "  ffmpeg decoding both files: %.0f ms\n"
                "  peaks read from the audio (no cache; done once, in the background after stop): "
                "%.0f ms (%.2f x ffmpeg)\n"
                "  first view after stop (cached): %.2f ms\n"
                "  later view (cached), median of 5: %.2f ms\n",
                reference, uncached, uncached / reference, firstAfterStop, median(later));
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("Noto Sans CJK JP"), 10));
    const int openings = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    {
        // The store is made where the program keeps it, under a temporary data folder.
        QTemporaryDir data;
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        benchOpening(openings, DataStoreModule::makeRepository(), "SQLite store");
    }
    benchOpening(openings, InMemoryRecordingRepository::make({}), "repository in memory");
    benchWaveforms();
    return 0;
}
