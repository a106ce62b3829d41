// The whole program on the private sound server: record from the panel while flite speech plays
// into the system and microphone sinks, stop, let the pipeline run, select the recording and
// export its minutes. Also measures the longest stall of the GUI thread's event loop meanwhile.
#include "app/QuorumLedgerApp.h"

#include "PulseRigSupport.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"
#include "appui/views/ExportSection.h"
#include "appui/views/MenuBarContentView.h"
#include "appui/views/RecordingDetailView.h"
#include "appui/views/RecordingListView.h"
#include "appui/views/SummarySection.h"
#include "appui/views/TranscriptListModel.h"
#include "appui/views/TranscriptSection.h"
#include "appui/views/Workspace.h"

#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <ctime>

namespace ql::test {
namespace {

using namespace std::chrono_literals;

class NullWorkspace final : public views::Workspace
{
public:
    void openFolder(const QString&) override {}
    void revealFile(const QString&) override {}
    void openSoundSettings() override {}
    void copyText(const QString&) override {}
};

// Longest gap between ticks of a 5 ms timer on the GUI thread, the step of the run it ended in
// (a step's first action runs synchronously, inside the gap), and how much of it the GUI thread
// spent on the processor: on a loaded machine a gap can be mostly time the thread waited to be
// scheduled.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        m_clock.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            const qint64 cpu = threadCpuNanoseconds();
            if (now - m_last > 30'000'000) {
                std::printf("GUI stall at %.3f s: %.1f ms, %.1f ms on the processor, in \"%s\" "
                            "to \"%s\"\n",
                            double(now) / 1e9, double(now - m_last) / 1e6,
                            double(cpu - m_lastCpu) / 1e6, m_stepAtLastTick, m_step);
            }
            if (now - m_last > m_longest) {
                m_longest = now - m_last;
                m_longestCpu = cpu - m_lastCpu;
                m_longestStep = m_step;
            }
            m_busiest = std::max(m_busiest, cpu - m_lastCpu);
            m_last = now;
            m_lastCpu = cpu;
            m_stepAtLastTick = m_step;
        });
        m_last = m_clock.nsecsElapsed();
        m_lastCpu = threadCpuNanoseconds();
        m_timer.start();
    }
    void mark(const char* step) { m_step = step; }
    double longestMs() const { return double(m_longest) / 1e6; }
    double longestCpuMs() const { return double(m_longestCpu) / 1e6; }
    // The most processor time the GUI thread spent between two ticks.
    double busiestMs() const { return double(m_busiest) / 1e6; }
    const char* longestStep() const { return m_longestStep; }

private:
    static qint64 threadCpuNanoseconds()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_lastCpu = 0;
    qint64 m_longest = 0;
    qint64 m_longestCpu = 0;
    qint64 m_busiest = 0;
    const char* m_step = "start-up";
    const char* m_stepAtLastTick = m_step;
    const char* m_longestStep = m_step;
};

QPushButton* buttonNamed(views::MenuBarContentView* panel, const QString& text)
{
    for (QPushButton* b : panel->captureButtons()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

TEST(EndToEnd, RecordTranscribeSelectAndExportFromThePanel)
{
    ASSERT_TRUE(rig::available()) << "the private sound server is not running";
    QTemporaryDir dir;
    const QString systemWav = dir.path() + "/system.wav";
    const QString micWav = dir.path() + "/mic.wav";
    ASSERT_TRUE(
        rig::renderSpeech("Hello everyone. Thank you for joining the meeting today.", systemWav));
    ASSERT_TRUE(rig::renderSpeech("Good morning. Let us review the project schedule.", micWav));
    const QString exportPath = dir.path() + "/minutes.md";

    views::MainScene::Options options{
        false, std::make_shared<NullWorkspace>(),
        [&](QWidget*, const QString&, ExportFormat, auto done) { done(exportPath); }};
    QuorumLedgerApp app(std::move(options));
    StallMeter stalls;
    AppViewModel* vm = app.scene()->viewModel();
    views::MenuBarContentView* panel = app.scene()->panel();

    QPushButton* start = buttonNamed(panel, "録音開始");
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(waitUntil([&] { return start->isEnabled(); }));
    stalls.mark("start recording");
    start->click();
    ASSERT_TRUE(
        waitUntil([&] { return vm->captureState().kind() == CaptureState::Kind::recording; }, 20s))
        << (vm->lastError() ? vm->lastError()->toStdString() : std::string("no error"));
    stalls.mark("recording");
    spin(500ms);
    {
        // Poll the player in short waits so that the GUI loop keeps turning meanwhile.
        rig::Playback system(systemWav, rig::kSystemSink);
        ASSERT_TRUE(waitUntil([&] { return system.wait(5ms); }, 30s));
    }
    spin(300ms);
    {
        rig::Playback mic(micWav, rig::kMicSink);
        ASSERT_TRUE(waitUntil([&] { return mic.wait(5ms); }, 30s));
    }
    spin(800ms);
    EXPECT_FALSE(vm->audioLevels().isEmpty()) << "levels flowed to the panel";

    QPushButton* stop = buttonNamed(panel, "停止");
    ASSERT_NE(stop, nullptr);
    stalls.mark("stop recording");
    stop->click();
    ASSERT_TRUE(waitUntil(
        [&] { return vm->captureState().kind() == CaptureState::Kind::idle && !vm->isBusy(); },
        30s));
    ASSERT_FALSE(vm->lastError().has_value()) << vm->lastError()->toStdString();
    ASSERT_TRUE(waitUntil([&] { return vm->recordings().size() == 1; }, 10s));
    const Recording recording = vm->recordings().first();
    stalls.mark("pipeline");
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(recording.id); }, 240s));

    stalls.mark("open library window");
    panel->openLibraryButton()->click();
    views::RecordingListView* window = app.scene()->libraryWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitUntil([&] { return window->list()->count() == 1; }));
    stalls.mark("select recording");
    window->list()->setCurrentRow(0);
    ASSERT_TRUE(waitUntil(
        [&] { return window->detail() && vm->selectedRecording() && !vm->segments().isEmpty(); },
        20s));

    // Bubbles from both sides, holding words of the spoken sentences.
    QStringList mine, theirs;
    const views::TranscriptListModel* bubbles = window->detail()->transcript()->bubbleModel();
    for (int row = 0; row < bubbles->rowCount(); ++row) {
        const QModelIndex bubble = bubbles->index(row);
        (bubble.data(views::TranscriptListModel::isMicRole).toBool() ? mine : theirs)
            << bubble.data(Qt::DisplayRole).toString().toLower();
    }
    const QString micText = mine.join(' ');
    const QString systemText = theirs.join(' ');
    EXPECT_FALSE(mine.isEmpty());
    EXPECT_FALSE(theirs.isEmpty());
    // The recogniser's accuracy on synthetic speech is its own module's concern; here each side
    // must carry recognised words, and what was heard goes to the report.
    const QRegularExpression word(QStringLiteral("[a-z]{2,}"));
    EXPECT_TRUE(micText.contains(word)) << micText.toStdString();
    EXPECT_TRUE(systemText.contains(word)) << systemText.toStdString();
    std::printf("heard on mic: %s\nheard on system: %s\n", qPrintable(micText),
                qPrintable(systemText));

    // No local language engine runs here: the summary section says why there are no minutes.
    views::SummarySection* summary = window->detail()->summary();
    ASSERT_TRUE(waitUntil([&] { return summary->bannerShown(); }, 20s));
    EXPECT_FALSE(summary->bannerText().isEmpty());

    // Markdown export holds the transcript lines.
    views::ExportSection* exporter = summary->exportSection();
    QSignalSpy finished(exporter, &views::ExportSection::exportFinished);
    stalls.mark("export");
    exporter->chooseFormat(ExportFormat::markdown);
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 1; }, 10s));
    QFile file(exportPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString markdown = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(markdown.contains("## 文字起こし"));
    EXPECT_TRUE(markdown.contains("] mic**: ")) << markdown.toStdString();
    EXPECT_TRUE(markdown.contains("] system**: ")) << markdown.toStdString();

    std::printf("longest GUI event-loop stall during the run: %.1f ms (%.1f ms of it on the "
                "processor), in step \"%s\"; most processor time between two ticks: %.1f ms\n",
                stalls.longestMs(), stalls.longestCpuMs(), stalls.longestStep(),
                stalls.busiestMs());
    const QByteArray report = qgetenv("QL_E2E_REPORT");
    if (!report.isEmpty()) {
        QFile out(QString::fromLocal8Bit(report));
        if (out.open(QIODevice::WriteOnly)) {
            out.write(
                "longest_gui_stall_ms=" + QByteArray::number(stalls.longestMs(), 'f', 1) +
                "\nlongest_gui_stall_cpu_ms=" + QByteArray::number(stalls.longestCpuMs(), 'f', 1) +
                "\nlongest_gui_stall_step=" + stalls.longestStep() + "\nbusiest_gui_tick_cpu_ms=" +
                QByteArray::number(stalls.busiestMs(), 'f', 1) + "\n");
        }
    }
}

} // namespace
} // namespace ql::test
