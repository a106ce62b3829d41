#include "WhisperRecognizer.h"

#include "CancellationError.h"
#include "EngineLanguageMemory.h"
#include "SpeechLog.h"
#include "SpeechPieceError.h"
#include "WhisperSegmentFilter.h"

#include <algorithm>
#include <limits>

namespace ql::detail {

WhisperRecognizer::WhisperRecognizer(WhisperEngine engine, QString language, Report report,
                                     WhisperClient::Policy policy)
    : m_engine(std::move(engine)), m_language(WhisperClient::languageCode(language)),
      m_report(std::move(report)), m_policy(std::move(policy))
{}

void WhisperRecognizer::feed(const int16_t* samples, size_t count, uint64_t,
                             const CancelCheck& cancelled)
{
    m_cutter.push(samples, count);
    while (auto piece = m_cutter.take()) {
        transcribe(*piece, std::numeric_limits<double>::infinity(), cancelled);
    }
}

void WhisperRecognizer::finish(double through, const CancelCheck& cancelled)
{
    while (auto piece = m_cutter.flush()) {
        transcribe(*piece, through, cancelled);
    }
    qCDebug(lcSpeech) << "Whisper transcription sent" << m_pieces - m_silentPieces << "of"
                      << m_pieces << "pieces (the others had no voice)";
}

void WhisperRecognizer::transcribe(const SpeechPieceCutter::Piece& piece, double through,
                                   const CancelCheck& cancelled)
{
    if (cancelled && cancelled()) {
        throw CancellationError();
    }
    ++m_pieces;
    if (!piece.hasVoice) {
        ++m_silentPieces;
        return;
    }
    // Only the voiced part goes, with a little air around it: Whisper places a segment that
    // follows leading silence at the piece's start, and silence costs decoding time.
    const size_t pad = SpeechPieceCutter::kSampleRate / 5;
    const size_t begin = piece.voiceBegin > pad ? piece.voiceBegin - pad : 0;
    const size_t end = std::min(piece.samples.size(), piece.voiceEnd + pad);
    const std::vector<int16_t> voiced(piece.samples.begin() + long(begin),
                                      piece.samples.begin() + long(end));
    const double uploadStart = double(begin) / SpeechPieceCutter::kSampleRate; // in the piece
    const double offset = piece.startSeconds() + uploadStart;
    const double pieceEnd = std::min(piece.startSeconds() + piece.seconds(), through);
    const double voiceStart =
        piece.startSeconds() + double(piece.voiceBegin) / SpeechPieceCutter::kSampleRate;

    WhisperAnswer answer;
    try {
        answer = WhisperClient::transcribe(m_engine, voiced, m_language, cancelled, m_policy);
    } catch (const PlatformError& e) {
        qCWarning(lcSpeech).noquote()
            << QStringLiteral("Speech engine gave up on the piece from %1 s: %2")
                   .arg(piece.startSeconds(), 0, 'f', 2)
                   .arg(e.describe());
        throw SpeechPieceError(piece.startSeconds(), e.describe());
    }
    checkLanguage(answer);

    const double pieceVoiced = piece.voicedSeconds();
    for (const WhisperSegment& segment : answer.segments) {
        const double spanVoiced =
            piece.voicedSeconds(uploadStart + segment.start, uploadStart + segment.end);
        const auto verdict = WhisperSegmentFilter::judge(segment, pieceVoiced, spanVoiced);
        if (verdict != WhisperSegmentFilter::Verdict::keep) {
            if (verdict != WhisperSegmentFilter::Verdict::empty) {
                qCDebug(lcSpeech).noquote()
                    << "dropping a segment (" << WhisperSegmentFilter::describe(verdict)
                    << "):" << segment.text;
            }
            continue;
        }
        // Whisper starts a first segment at the upload's start, in the air before the voice;
        // most of that air goes (the voice span itself may miss a soft first syllable's start).
        const double segmentEnd = std::clamp(offset + segment.end, offset, pieceEnd);
        const double start =
            std::min(std::max(offset + segment.start, voiceStart - 0.1), segmentEnd);
        m_report(SpeechTranscriptionResult{start, segmentEnd - start, segment.text, true});
    }
}

void WhisperRecognizer::checkLanguage(const WhisperAnswer& answer)
{
    if (m_languageChecked) {
        return;
    }
    m_languageChecked = true;
    if (m_language.isEmpty() || answer.language.isEmpty() || answer.language == m_language) {
        return;
    }
    const QString model =
        m_engine.modelID.isEmpty() ? QStringLiteral("(unnamed)") : m_engine.modelID;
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
