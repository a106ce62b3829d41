#include "SpeechAudio.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <cstring>
#include <stdexcept>

namespace ql::test {
namespace {
void run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString message = program + QStringLiteral(" failed: ") +
                                QString::fromLocal8Bit(p.readAllStandardError());
        throw std::runtime_error(message.toStdString());
    }
}
} // namespace

void synthesize(const QString& text, const QString& wavPath)
{
    run(QStringLiteral("flite"), {QStringLiteral("-t"), text, QStringLiteral("-o"), wavPath});
}

void runSox(const QStringList& arguments)
{
    // sox dithers whenever it writes 16-bit samples after an effect (the resampling), seeding its
    // noise afresh on every run unless it is repeatable (-R): without it the same sentences gave
    // the recogniser different samples, and different words, from one run to the next.
    run(QStringLiteral("sox"), QStringList{QStringLiteral("-R")} + arguments);
}

std::vector<int16_t> loadSamples(const QString& path, int rate, int channels, double padSeconds)
{
    QTemporaryFile raw(QStringLiteral("XXXXXX.raw"));
    if (!raw.open()) {
        throw std::runtime_error("no temporary file");
    }
    raw.close();
    QStringList args{path,
                     QStringLiteral("-r"),
                     QString::number(rate),
                     QStringLiteral("-c"),
                     QString::number(channels),
                     QStringLiteral("-b"),
                     QStringLiteral("16"),
                     QStringLiteral("-e"),
                     QStringLiteral("signed-integer"),
                     raw.fileName()};
    if (padSeconds > 0) {
        args << QStringLiteral("pad") << QString::number(padSeconds) << QString::number(padSeconds);
    }
    runSox(args);
    QFile f(raw.fileName());
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read converted samples");
    }
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> speech(const QStringList& sentences, int rate, int channels, double pad)
{
    QTemporaryDir dir;
    QStringList parts;
    for (qsizetype i = 0; i < sentences.size(); ++i) {
        const QString wav = dir.filePath(QStringLiteral("s%1.wav").arg(i));
        synthesize(sentences[i], wav);
        parts << wav;
    }
    // One file with a pause between the sentences, so that the recogniser ends an utterance.
    const QString joined = dir.filePath(QStringLiteral("joined.wav"));
    const QString gap = dir.filePath(QStringLiteral("gap.wav"));
    runSox({QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("8000"),
            QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
            gap, QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("0.8")});
    QStringList args;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        args << parts[i];
        if (i + 1 < parts.size()) {
            args << gap;
        }
    }
    if (parts.size() == 1) {
        QFile::copy(parts[0], joined);
    } else {
        runSox(args << joined);
    }
    return loadSamples(joined, rate, channels, pad);
}

PcmBufferPtr toBuffer(const std::vector<int16_t>& interleaved, const AudioFormat& format)
{
    const uint32_t channels = format.channelCount();
    const auto frames = uint32_t(interleaved.size() / channels);
    auto buffer = PcmBuffer::make(format, std::max<uint32_t>(frames, 1));
    if (!buffer) {
        throw std::runtime_error("bad buffer format");
    }
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const int16_t s = interleaved[size_t(i) * channels + c];
            const uint32_t plane = format.isInterleaved() ? 0 : c;
            const size_t index = format.isInterleaved() ? size_t(i) * channels + c : i;
            if (format.commonFormat() == SampleFormat::float32) {
                buffer->floatChannelData(plane)[index] = float(s) / 32768.0f;
            } else {
                buffer->int16ChannelData(plane)[index] = s;
            }
        }
    }
    buffer->setFrameLength(frames);
    return buffer;
}

bool containsWord(const QString& text, const QString& word)
{
    const QRegularExpression re(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(word)),
                                QRegularExpression::CaseInsensitiveOption);
    return re.match(text).hasMatch();
}

int countWords(const QString& text, const QStringList& words)
{
    int n = 0;
    for (const QString& w : words) {
        n += containsWord(text, w) ? 1 : 0;
    }
    return n;
}

} // namespace ql::test
