#pragma once

#include "SpeechRecognizer_p.h"

#include "SpeechEngine.h"
#include "SpeechPieceCutter.h"

namespace ql::detail {

// A Whisper-class engine on loopback: the input is cut at pauses into pieces of at most about
// 30 s (SpeechPieceCutter); each piece with voice is uploaded as soon as it is complete and its
// segments come as final results, their times offset by the piece's start. Pieces without voice
// are not sent, and segments the engine likely made up over silence are dropped. Memory stays
// at one piece whatever the input's length; a cancellation aborts the upload in progress.
class WhisperRecognizer final : public SpeechRecognizer
{
public:
    WhisperRecognizer(WhisperEngine engine, QString language, Report report);

    void feed(const int16_t* samples, size_t count, uint64_t samplesBefore,
              const CancelCheck& cancelled) override;
    void finish(double through, const CancelCheck& cancelled) override;

private:
    void transcribe(const SpeechPieceCutter::Piece& piece, double through,
                    const CancelCheck& cancelled);

    WhisperEngine m_engine;
    QString m_language;
    Report m_report;
    SpeechPieceCutter m_cutter;
    int m_pieces = 0;
    int m_silentPieces = 0;
};

} // namespace ql::detail
