/*
 * Turns a stream of samples into timed text: voice is cut into stretches, packed, uploaded to the
 * engine one pack at a time, and the answer's segments are reported at their times in the stream.
 * Both feed() and finish() move audio through the same cutter and packer and hand each pack that
 * comes out to transcribe(), which blocks until the engine has answered. For one pack the results
 * are reported first and its settled mark last. Calls to feed() go in stream order and finish()
 * comes after them, since it flushes what the cutter and packer still hold.
 */
#include "WhisperRecognizer.h"

#include "CancellationError.h"
#include "EngineLanguageMemory.h"
#include "SpeechLog.h"
#include "SpeechPieceError.h"
#include "WhisperSegmentFilter.h"
#include "WhisperSegmentPlacement.h"

#include <algorithm>
#include <limits>

namespace ql::detail {

namespace {

// Cut at every pause: the packer lays the voice of the pieces end to end, so a piece is one
// stretch of voice. A stretch is sent with the others around it, so a short answer ("はい") is
// worth its place.
SpeechPieceCutter::Settings cutterSettings()
{
    SpeechPieceCutter::Settings settings;
    settings.minPieceForPause = 0;
    settings.minVoice = 0.2;
    return settings;
}

SpeechPiecePacker::Settings packerSettings(std::optional<double> maxAge)
{
    SpeechPiecePacker::Settings settings;
    settings.maxAge = maxAge;
    return settings;
}

} // namespace

// The language is reduced to its code here ("Japanese" becomes "ja"), because checkLanguage()
// compares it as a plain string with the code in the answer.
WhisperRecognizer::WhisperRecognizer(
    WhisperEngine engine, QString language, Report report, WhisperClient::Policy policy,
    std::optional<double> maxPackAge,
    std::optional<std::vector<std::pair<double, double>>> onlyWithin)
    : m_engine(std::move(engine)), m_language(WhisperClient::languageCode(language)),
      m_report(std::move(report)), m_policy(std::move(policy)), m_cutter(cutterSettings()),
      m_packer(packerSettings(maxPackAge)), m_onlyWithin(std::move(onlyWithin))
{}

void WhisperRecognizer::feed(const int16_t* samples, size_t count, uint64_t samplesBefore,
                             const CancelCheck& cancelled)
{
    m_cutter.push(samples, count);
    while (auto piece = m_cutter.take()) {
        m_packer.add(*piece);
    }
    // The position is given in samples from the start of the stream, and only after the pieces cut
    // so far were added: with 32000 samples before and 1600 now, the packer hears 33600, which is
    // 2.1 s at 16 kHz.
    m_packer.reached(samplesBefore + count);
    while (auto pack = m_packer.take()) {
        // The end of the input is not known yet, so an infinite limit leaves all times as they
        // are.
        transcribe(*pack, std::numeric_limits<double>::infinity(), cancelled);
    }
}

void WhisperRecognizer::finish(double through, const CancelCheck& cancelled)
{
    // The cutter is emptied before the packer, so that the last pieces still get into the last
    // packs.
    while (auto piece = m_cutter.flush()) {
        m_packer.add(*piece);
    }
    while (auto pack = m_packer.flush()) {
        transcribe(*pack, through, cancelled);
    }
    qCDebug(lcSpeech) << "Whisper transcription sent" << m_packs << "packs of" << m_stretches
                      << "stretches of voice";
}

void WhisperRecognizer::transcribe(const SpeechPiecePacker::Pack& pack, double through,
                                   const CancelCheck& cancelled)
{
    // An empty check means that nobody can cancel; calling an empty std::function would throw.
    if (cancelled && cancelled()) {
        throw CancellationError();
    }
    const auto within = [this](double from, double to) {
        return !m_onlyWithin ||
               std::any_of(m_onlyWithin->cbegin(), m_onlyWithin->cend(), [&](const auto& window) {
                   // Touching ends do not count as overlap: for a window of 10 to 20 s, a span of
                   // 5 to 10 s is outside and one of 19.9 to 25 s is inside. Without windows
                   // everything is inside; with an empty list of windows nothing is.
                   return from < window.second && to > window.first;
               });
    };
    // The test for no stretches must come first, as front() and back() need at least one. The span
    // runs from the first stretch to the last, pauses included, so a window that lies wholly in a
    // pause between them still gets the pack sent.
    if (pack.stretches.empty() ||
        !within(pack.stretches.front().streamStart(), pack.stretches.back().streamEnd())) {
        m_report(SpeechTranscriptionResult::settledMark(std::min(pack.settledThrough, through)));
        return;
    }
    ++m_packs;
    m_stretches += int(pack.stretches.size());

    WhisperAnswer answer;
    try {
        answer = WhisperClient::transcribe(m_engine, pack.samples, m_language, cancelled, m_policy);
    } catch (const PlatformError& e) {
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("Speech engine gave up on the piece from %1 s: %2")
                   .arg(pack.startSeconds(), 0, 'f', 2)
                   .arg(e.describe());
        // The client's error gains the stream time of the pack and keeps its description and
        // engine fault. No settled mark is reported for this pack.
        throw SpeechPieceError(pack.startSeconds(), e.describe(), e.engineFault());
    }
    // Checked before any segment is reported, so an answer in the wrong language leaves no results
    // behind. It stands outside the try block, so its PlatformError is not turned into a
    // SpeechPieceError.
    checkLanguage(answer);
    if (!m_wordTimesLogged) {
        m_wordTimesLogged = true;
        qCInfo(lcSpeech).noquote()
            << (answer.hasWordTimes
                    ? QStringLiteral("Speech engine at %1 times words: a segment across a join "
                                     "of stretches is split by its words' times")
                    : QStringLiteral("Speech engine at %1 does not time words: a segment across "
                                     "a join of stretches is split by its text"))
                   .arg(m_engine.address());
    }

    // Spares building the strings for every pack when debug output is off.
    if (lcSpeech().isDebugEnabled()) {
        QStringList stretches;
        for (const auto& s : pack.stretches) {
            stretches << QStringLiteral("%1-%2 s at %3 (voice %4-%5)")
                             .arg(s.streamStart(), 0, 'f', 2)
                             .arg(s.streamEnd(), 0, 'f', 2)
                             .arg(s.packStart, 0, 'f', 2)
                             .arg(s.voiceStart, 0, 'f', 2)
                             .arg(s.voiceEnd, 0, 'f', 2);
        }
        qCDebug(lcSpeech).noquote() << "pack of stretches" << stretches.join(QStringLiteral(", "));
        for (const WhisperSegment& segment : answer.segments) {
            QStringList words;
            for (const WhisperWord& w : segment.words) {
                words << QStringLiteral("%1[%2-%3]")
                             .arg(w.text)
                             .arg(w.start, 0, 'f', 2)
                             .arg(w.end, 0, 'f', 2);
            }
            qCDebug(lcSpeech).noquote() << QStringLiteral("  segment %1-%2: %3 | %4")
                                               .arg(segment.start, 0, 'f', 2)
                                               .arg(segment.end, 0, 'f', 2)
                                               .arg(segment.text, words.join(QLatin1Char(' ')));
        }
    }
    const double packVoiced = pack.voicedSeconds();
    for (const WhisperSegment& segment : answer.segments) {
        // Segment times count from the start of the upload, so the voice under a segment is
        // measured in the pack's time, not the stream's.
        const double spanVoiced = pack.voicedSeconds(segment.start, segment.end);
        const auto verdict = WhisperSegmentFilter::judge(segment, packVoiced, spanVoiced);
        if (verdict != WhisperSegmentFilter::Verdict::keep) {
            if (verdict != WhisperSegmentFilter::Verdict::empty) {
                qCInfo(lcSpeech).noquote()
                    << QStringLiteral("dropping the segment %1-%2 s of the piece from %3 s (%4; "
                                      "no speech %5, log probability %6, compression %7): %8")
                           .arg(segment.start, 0, 'f', 2)
                           .arg(segment.end, 0, 'f', 2)
                           .arg(pack.startSeconds(), 0, 'f', 2)
                           .arg(QString::fromLatin1(WhisperSegmentFilter::describe(verdict)))
                           .arg(segment.noSpeechProbability, 0, 'f', 2)
                           .arg(segment.averageLogProbability, 0, 'f', 2)
                           .arg(segment.compressionRatio, 0, 'f', 2)
                           .arg(segment.text);
            }
            continue;
        }
        for (const auto& part : WhisperSegmentPlacement::place(pack, segment)) {
            // What starts outside the windows was transcribed before and is kept as it was.
            if (m_onlyWithin &&
                std::none_of(m_onlyWithin->cbegin(), m_onlyWithin->cend(), [&](const auto& w) {
                    // Here only the start decides, unlike the overlap test for the whole pack:
                    // with a window of 10 to 20 s, a part starting at 10 is reported and one
                    // starting at 20 is not. Windows that meet at 20 therefore do not both claim
                    // it.
                    return part.start >= w.first && part.start < w.second;
                })) {
                continue;
            }
            // Limiting the start first keeps the bounds of the clamp in order and the duration
            // from going negative. With a limit of 30 s, a part of 28.5 to 31.2 s is reported at
            // 28.5 for 1.5 s, and one of 30.4 to 31 s at 30 for 0 s.
            const double start = std::min(part.start, through);
            const double end = std::clamp(part.end, start, through);
            m_report(SpeechTranscriptionResult{start, end - start, part.text, true});
        }
    }
    m_report(SpeechTranscriptionResult::settledMark(std::min(pack.settledThrough, through)));
}

void WhisperRecognizer::checkLanguage(const WhisperAnswer& answer)
{
    if (m_languageChecked) {
        return;
    }
    // Set before the comparison, so only the first answer is ever judged, even if it names no
    // language.
    m_languageChecked = true;
    if (m_language.isEmpty() || answer.language.isEmpty() || answer.language == m_language) {
        return;
    }
    const QString model =
        m_engine.modelID.isEmpty() ? QStringLiteral("(unnamed)") : m_engine.modelID;
    // The return value decides only whether the warning is logged; the exception below is thrown
    // either way.
    if (EngineLanguageMemory::remember(m_engine, m_language)) {
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("Speech engine at %1 (model %2) answered \"%3\" in \"%4\": it is "
                              "not used for \"%3\" again")
                   .arg(m_engine.address(), model, m_language, answer.language);
    }
    throw PlatformError(
        QStringLiteral("The speech engine at %1 (model %2) does not serve the language \"%3\"")
            .arg(m_engine.address(), model, m_language));
}

} // namespace ql::detail
