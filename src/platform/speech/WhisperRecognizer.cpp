#include "WhisperRecognizer.h"

#include "SpeechLog.h"
#include "WhisperClient.h"

#include <algorithm>
#include <limits>

namespace ql::detail {

WhisperRecognizer::WhisperRecognizer(WhisperEngine engine, QString language, Report report)
    : m_engine(std::move(engine)), m_language(std::move(language)), m_report(std::move(report))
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
    const double offset = piece.startSeconds() + double(begin) / SpeechPieceCutter::kSampleRate;
    const double pieceEnd = std::min(piece.startSeconds() + piece.seconds(), through);
    const QList<WhisperSegment> segments =
        WhisperClient::transcribe(m_engine, voiced, m_language, cancelled);
    for (const WhisperSegment& segment : segments) {
        if (segment.text.isEmpty() || segment.isLikelyHallucination()) {
            if (!segment.text.isEmpty()) {
                qCDebug(lcSpeech).noquote()
                    << "dropping a segment likely made up over silence:" << segment.text;
            }
            continue;
        }
        const double end = std::clamp(offset + segment.end, offset, pieceEnd);
        const double start = std::clamp(offset + segment.start, offset, end);
        m_report(SpeechTranscriptionResult{start, end - start, segment.text, true});
    }
}

} // namespace ql::detail
