#pragma once

// Widget tests run the real views over the view model, which runs over the scripted doubles
// (the fakes with scripted answers). Everything happens on the offscreen platform.

#include "../ViewModelFixture.h"

#include "appui/views/Workspace.h"

#include "platform/audio/AudioFile.h"
#include "testsupport/SampleData.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <cmath>

namespace ql::test {

// Records the desktop actions the views ask for.
class RecordingWorkspace final : public views::Workspace
{
public:
    void openFolder(const QString& path) override { opened.append(path); }
    void revealFile(const QString& path) override { revealed.append(path); }
    void openSoundSettings() override { ++soundSettings; }
    void copyText(const QString& text) override { copied.append(text); }

    QStringList opened;
    QStringList revealed;
    QStringList copied;
    int soundSettings = 0;
};

class ViewsFixture : public ViewModelFixture
{
public:
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();

    // Drives the capture state through the scripted capture's state stream.
    void enterState(const CaptureState& state)
    {
        if (!capture->scriptedState) {
            capture->scriptedState = state;
            await(vm->subscribeToCaptureState());
        }
        capture->scriptedState = state;
        capture->stateFeed.yield(state);
        ASSERT_TRUE(waitUntil([&] { return vm->captureState() == state; }));
    }

    // Stores a recording (with optional segments and summary) and reloads the list.
    Recording addRecording(const QString& title, int minutesAgo, bool withSegments,
                           bool withSummary)
    {
        Recording r = recording(title, minutesAgo);
        store(r);
        if (withSegments) {
            storeSegments(r, {segment(r.id, 0.0, QStringLiteral("こんにちは")),
                              segment(r.id, 3.0, QStringLiteral("よろしくお願いします。"), true,
                                      TranscriptSegment::Source::system)});
        }
        if (withSummary) {
            storeSummary(r);
        }
        return r;
    }

    static QString screenshotDir()
    {
        const QByteArray dir = qgetenv("QL_SCREENSHOT_DIR");
        return dir.isEmpty() ? QDir::currentPath() : QString::fromLocal8Bit(dir);
    }

    // Renders a widget into a PNG under the screenshot folder; returns the file's path.
    static QString saveScreenshot(QWidget* widget, const QString& name)
    {
        QDir().mkpath(screenshotDir());
        widget->adjustSize();
        QImage image(widget->size() * 2, QImage::Format_ARGB32);
        image.setDevicePixelRatio(2);
        image.fill(widget->palette().color(QPalette::Window));
        widget->render(&image);
        const QString path = screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
        image.save(path);
        return path;
    }
};

// Writes a second of a 440 Hz tone whose peak is `peak` (linear full scale), as a capture would
// leave its file.
inline void writeTone(const QUrl& url, float peak)
{
    QDir().mkpath(QFileInfo(url.toLocalFile()).absolutePath());
    constexpr double kRate = 48000;
    const AudioFormat format(SampleFormat::float32, kRate, 1, false);
    auto file = AudioFile::openForWriting(url, {kRate, 1, 0, false}, format);
    auto buffer = PcmBuffer::make(format, 48000);
    for (uint32_t i = 0; i < 48000; ++i) {
        buffer->floatChannelData(0)[i] = peak * float(std::sin(2 * M_PI * 440 * i / kRate));
    }
    buffer->setFrameLength(48000);
    file->write(*buffer);
    file->close();
}

// The shown word-wrapped labels under `root` that are given less height than their lines need
// at the width they were given, one a line (empty when there are none).
inline std::string wrappedLabelsCutShort(const QWidget* root)
{
    QStringList out;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
        if (label->wordWrap() && label->isVisibleTo(root) && !label->text().isEmpty() &&
            label->height() < label->heightForWidth(label->width())) {
            out << QStringLiteral("%1 (%2 px of %3 at width %4)")
                       .arg(label->text())
                       .arg(label->height())
                       .arg(label->heightForWidth(label->width()))
                       .arg(label->width());
        }
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

// Once the layouts have settled, every hint under `root` shows all its lines.
inline void expectHintsShownWhole(const QWidget* root)
{
    EXPECT_TRUE(
        waitUntil([&] { return wrappedLabelsCutShort(root).empty(); }, std::chrono::seconds(2)))
        << wrappedLabelsCutShort(root);
}

// The buttons' texts of a list, for table comparisons.
template <typename Button> QStringList texts(const QList<Button*>& buttons)
{
    QStringList out;
    for (auto* b : buttons) {
        out << b->text();
    }
    return out;
}

} // namespace ql::test
