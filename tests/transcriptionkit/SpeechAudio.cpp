/*
 * Makes test audio with command-line tools and measures how close a recognised text is to the
 * expected one. Speech goes from text to a WAV file, through sox to raw samples, and with
 * toBuffer() into the buffer type the analyser takes. The intermediate files are temporary and
 * vanish with the objects that own them. Both error rates first reduce the two texts to comparable
 * units, characters or words, and then share one edit-distance routine.
 */
#include "SpeechAudio.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ql::test {
namespace {
void run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    // A program that cannot be started also makes waitForFinished() return false, so a missing
    // tool is reported here as well. The exit code means something only after a normal exit, hence
    // the order. The limit is two minutes.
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
    // Just the name is needed: sox writes the file itself, and it stays on disk until `raw` is
    // destroyed.
    raw.close();
    // sox reads its arguments by position: options after the input and before the output name
    // describe the output, and effects such as pad must follow the output name. The .raw ending
    // gives samples without a header, so the caller has to remember the rate and channels.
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
    // Two bytes make one value, so 64000 bytes give 32000 values: two seconds of 16 kHz mono, or
    // one of stereo.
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
    // Makes 0.8 s of silence from sox's null input. Its rate and channel count must equal those of
    // flite's files, because sox refuses to join inputs that differ in them.
    runSox({QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("8000"),
            QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"),
            gap, QStringLiteral("trim"), QStringLiteral("0"), QStringLiteral("0.8")});
    QStringList args;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        args << parts[i];
        // Gaps go between sentences, not after the last: three sentences give s0, gap, s1, gap,
        // s2.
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
    // Integer division drops an incomplete last frame: five stereo values give two frames.
    const auto frames = uint32_t(interleaved.size() / channels);
    // Capacity is at least one frame even for empty input; the frame length set at the end still
    // says 0.
    auto buffer = PcmBuffer::make(format, std::max<uint32_t>(frames, 1));
    if (!buffer) {
        throw std::runtime_error("bad buffer format");
    }
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            const int16_t s = interleaved[size_t(i) * channels + c];
            const uint32_t plane = format.isInterleaved() ? 0 : c;
            // For frame 3, channel 1 of stereo, an interleaved buffer is written at plane 0, index
            // 7, and a planar one at plane 1, index 3.
            const size_t index = format.isInterleaved() ? size_t(i) * channels + c : i;
            if (format.commonFormat() == SampleFormat::float32) {
                // Dividing by 32768 maps the lowest sample to exactly -1.0 and the highest to just
                // below 1.0.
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
    // The word is escaped so that it is matched literally, and the word boundaries keep "door"
    // from being found in "indoor".
    const QRegularExpression re(QStringLiteral("\\b%1\\b").arg(QRegularExpression::escape(word)),
                                QRegularExpression::CaseInsensitiveOption);
    return re.match(text).hasMatch();
}

int countWords(const QString& text, const QStringList& words)
{
    int n = 0;
    for (const QString& w : words) {
        // A word counts once however often it is spoken, so the result cannot exceed the length of
        // the list.
        n += containsWord(text, w) ? 1 : 0;
    }
    return n;
}

namespace {

// Edit distance (insertions, deletions and substitutions at cost 1) kept in two rows instead of a
// full table. For reference "a b c" and hypothesis "a x c d", one substitution and one insertion
// give 2/3. Many insertions can take the rate above 1.
template <typename T> double editRate(const QList<T>& reference, const QList<T>& hypothesis)
{
    if (reference.isEmpty()) {
        // Avoids dividing by zero: anything recognised where nothing was expected counts as fully
        // wrong.
        return hypothesis.isEmpty() ? 0.0 : 1.0;
    }
    std::vector<int> previous(size_t(hypothesis.size()) + 1);
    std::vector<int> current(previous.size());
    for (size_t j = 0; j < previous.size(); ++j) {
        // Row zero: reaching j items from an empty reference takes j insertions.
        previous[j] = int(j);
    }
    for (qsizetype i = 1; i <= reference.size(); ++i) {
        current[0] = int(i);
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const int substitution =
                previous[size_t(j - 1)] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1);
            current[size_t(j)] =
                std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1, substitution});
        }
        // After the swap `previous` holds the row just finished, which is why the result is read
        // from it below.
        std::swap(previous, current);
    }
    return double(previous.back()) / double(reference.size());
}

QList<QChar> significantCharacters(const QString& text)
{
    QList<QChar> out;
    // Normalising comes first, so that a full-width "Ａ" becomes "A" and then "a" and matches its
    // ordinary form. Units are UTF-16, so a character outside the basic plane counts as two.
    for (const QChar c : text.normalized(QString::NormalizationForm_KC)) {
        if (!c.isSpace() && !c.isPunct() && !c.isSymbol()) {
            out.append(c.toLower());
        }
    }
    return out;
}

QList<QString> words(const QString& text)
{
    QString cleaned;
    for (const QChar c : text.toLower()) {
        // The apostrophe stays, so "don't" is one word, while a hyphen becomes a space and
        // "well-known" counts as two.
        cleaned += (c.isLetterOrNumber() || c == QLatin1Char('\'')) ? c : QLatin1Char(' ');
    }
    return cleaned.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

} // namespace

void speakJapanese(const QString& voice, const QString& text, const QString& wavPath)
{
    const QString python = qEnvironmentVariable("QL_ENGINES_PYTHON");
    const QString script = qEnvironmentVariable("QL_SPEAK_JA");
    if (python.isEmpty() || script.isEmpty()) {
        throw std::runtime_error("QL_ENGINES_PYTHON and QL_SPEAK_JA must name the Japanese voice");
    }
    QProcess p;
    p.start(python, {script, wavPath, voice, text});
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString error = QStringLiteral("Japanese voice failed: ") +
                              QString::fromLocal8Bit(p.readAllStandardError());
        throw std::runtime_error(error.toStdString());
    }
}

std::vector<int16_t> japaneseSpeech(const QString& voice, const QStringList& sentences, int rate,
                                    int channels, double pad)
{
    QTemporaryDir dir;
    // The frame count is rounded down before it is multiplied by the channels, so the silence is
    // whole frames: 0.5 s at 16000 Hz stereo is 8000 frames, 16000 values.
    std::vector<int16_t> out(size_t(pad * rate) * size_t(channels), 0);
    for (const QString& sentence : sentences) {
        // The same path serves each sentence in turn; its samples are loaded before the next one
        // overwrites it.
        const QString wav = dir.filePath(QStringLiteral("line.wav"));
        speakJapanese(voice, sentence, wav);
        const std::vector<int16_t> spoken = loadSamples(wav, rate, channels, 0);
        out.insert(out.end(), spoken.begin(), spoken.end());
        // This also follows the last sentence, so the closing silence is 0.6 s plus `pad`.
        out.insert(out.end(), size_t(0.6 * rate) * size_t(channels), 0);
    }
    out.insert(out.end(), size_t(pad * rate) * size_t(channels), 0);
    return out;
}

double characterErrorRate(const QString& reference, const QString& hypothesis)
{
    return editRate(significantCharacters(reference), significantCharacters(hypothesis));
}

double wordErrorRate(const QString& reference, const QString& hypothesis)
{
    return editRate(words(reference), words(hypothesis));
}

} // namespace ql::test
