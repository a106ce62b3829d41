/*
 * Helpers for tests of the capture service: one records the process's Qt log output for as long as
 * it lives, one asks ffprobe what a written file contains, and one turns a failed future into an
 * error value to compare. The log helper hooks a process-wide handler, so its state is static and
 * guarded by one mutex.
 */
#pragma once

#include "contracts/AudioCaptureService.h"
#include "DecodedAudio.h"
#include "platform/audio/AudioFile.h"
#include "TestUtil.h"

#include <QProcess>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <vector>

namespace ql::test {

// Collects log messages of the whole process while it lives (any thread).
class LogCapture
{
public:
    LogCapture()
    {
        // The handler takes the same mutex, so a message from another thread waits until both the
        // instance and the previous handler are in place.
        std::lock_guard lock(mutex());
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        std::lock_guard lock(mutex());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    // The handler reaches the object through a stored pointer, so a copy would not receive
    // messages and would restore the handler a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard lock(mutex());
        return m_lines;
    }
    int count(const QString& fragment) const
    {
        // Counts matching lines, not occurrences, on a copy taken under the lock.
        int n = 0;
        for (const QString& line : lines()) {
            n += line.contains(fragment) ? 1 : 0;
        }
        return n;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static LogCapture*& current()
    {
        static LogCapture* c = nullptr;
        return c;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        std::lock_guard lock(mutex());
        if (LogCapture* self = current()) {
            // Lines are stored as "category: message", with an empty category when Qt supplies
            // none, so a search can match either part.
            self->m_lines << QString::fromLatin1(context.category ? context.category : "") +
                                 QStringLiteral(": ") + message;
            // Passing the message on keeps the normal log output visible during a capture.
            if (self->m_previous) {
                self->m_previous(type, context, message);
            }
        }
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

// "codec,rate,channels" of the first audio stream as ffprobe reads it, empty on failure.
inline QString ffprobeStream(const QUrl& url)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name,sample_rate,channels"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), url.toLocalFile()});
    // A missing ffprobe, a run over 20 s and a non-zero exit code all give the same empty result.
    if (!probe.waitForFinished(20000) || probe.exitCode() != 0) {
        return {};
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// The error an awaited future failed with, as the capture error it must be.
template <typename T> std::optional<AudioCaptureError> captureErrorOf(QFuture<T> future)
{
    try {
        // Success gives nullopt; an exception of another type is not caught here and reaches the
        // calling test.
        await(std::move(future), std::chrono::seconds(30));
    } catch (const AudioCaptureError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace ql::test
