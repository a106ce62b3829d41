// Tool for run_benchmark.sh.
//   transcription_bench prepare <mic.wav> <system.wav> <dir>
//       writes <dir>/mic.m4a and <dir>/system.m4a with the application's own writer (ALAC,
//       the WAVs' rate and channels).
//   transcription_bench run <mic.m4a> <system.m4a> <out-prefix> [locale]
//       transcribes both (in `locale`, default en-US) through SpeechAnalyzerService as the
//       application does, with the engine it chooses (QL_SPEECH_ENDPOINTS steers it), prints
//       "wall_seconds <s>" and writes the final texts to <out-prefix>.mic.txt / .system.txt
//       (one utterance per line, in time order), and every final segment to
//       <out-prefix>.segments.tsv ("source<TAB>start<TAB>end<TAB>text<TAB>kept"), where kept is 0
//       for a mic segment the finished transcript marks as an echo of the other party.
#include "platform/audio/AudioFile.h"
#include "transcriptionkit/rules/EchoedSegments.h"
#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <iostream>

using namespace ql;

namespace {

void copyToM4a(const QString& wav, const QString& m4a)
{
    auto in = AudioFile::openForReading(QUrl::fromLocalFile(wav));
    const AudioFormat format = in->processingFormat();
    auto out = AudioFile::openForWriting(
        QUrl::fromLocalFile(m4a),
        AudioFileSettings{format.sampleRate(), format.channelCount(), 16, false}, format);
    auto buffer = PcmBuffer::make(format, 48000);
    for (;;) {
        in->read(*buffer);
        if (buffer->frameLength() == 0) {
            break;
        }
        out->write(*buffer);
    }
    out->close();
}

int run(const QString& mic, const QString& system, const QString& prefix, const QString& locale)
{
    auto service = SpeechAnalyzerService::make();
    Recording recording;
    recording.id = QUuid::createUuid();
    recording.micAudioURL = QUrl::fromLocalFile(mic);
    recording.systemAudioURL = QUrl::fromLocalFile(system);

    QElapsedTimer timer;
    timer.start();
    auto reader = service->transcribe(recording, Locale(locale)).reader();
    std::vector<TranscriptSegment> finals;
    try {
        while (auto s = reader.next()) {
            if (s->isFinal) {
                finals.push_back(*s);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "transcription failed: " << e.what() << "\n";
        return 1;
    }
    const double wall = double(timer.nsecsElapsed()) / 1e9;
    std::sort(finals.begin(), finals.end(),
              [](auto& a, auto& b) { return a.startSec < b.startSec; });
    for (const auto source : TranscriptSegment::allSources) {
        QFile f(prefix + QLatin1Char('.') + rawValue(source) + QStringLiteral(".txt"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return 1;
        }
        QTextStream out(&f);
        for (const auto& s : finals) {
            if (s.source == source) {
                out << s.text << '\n';
            }
        }
    }
    QFile table(prefix + QStringLiteral(".segments.tsv"));
    if (!table.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 1;
    }
    QTextStream out(&table);
    const QList<TranscriptSegment> all(finals.begin(), finals.end());
    for (const auto& s : echo::markEchoes(all)) {
        out << rawValue(s.source) << '\t' << s.startSec << '\t' << s.endSec << '\t'
            << QString(s.text).replace(QLatin1Char('\t'), QLatin1Char(' ')) << '\t'
            << (s.isEcho ? 0 : 1) << '\n';
    }
    std::printf("wall_seconds %.3f\n", wall);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        if (args.size() == 5 && args[1] == QStringLiteral("prepare")) {
            copyToM4a(args[2], args[4] + QStringLiteral("/mic.m4a"));
            copyToM4a(args[3], args[4] + QStringLiteral("/system.m4a"));
            return 0;
        }
        if ((args.size() == 5 || args.size() == 6) && args[1] == QStringLiteral("run")) {
            return run(args[2], args[3], args[4],
                       args.size() == 6 ? args[5] : QStringLiteral("en-US"));
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: transcription_bench prepare <mic.wav> <system.wav> <dir> | run <mic.m4a> "
                 "<system.m4a> <out-prefix> [locale]\n";
    return 2;
}
