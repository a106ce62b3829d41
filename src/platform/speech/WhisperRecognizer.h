#pragma once

#include "SpeechRecognizer_p.h"

#include "SpeechEngine.h"
#include "SpeechPieceCutter.h"
#include "WhisperClient.h"

namespace ql::detail {

// A Whisper-class engine on loopback: the input is cut at pauses into pieces of at most about
// 30 s (SpeechPieceCutter); each piece with voice is uploaded as soon as it is complete and its
// segments come as final results, their times offset by the piece's start. Pieces without voice
// are not sent, and segments the engine likely made up are dropped (WhisperSegmentFilter).
// Memory stays at one piece whatever the input's length.
//
// Failures: a piece the engine fails on for good (after the client's retries) throws
// SpeechPieceError with the piece's start; what was reported before stays valid. A cancellation
// aborts the upload in progress, sends no further piece and throws CancellationError. When a
// language was asked for and the engine answers the first piece in another one, the engine is
// remembered as not serving it (EngineLanguageMemory) and PlatformError is thrown.
class WhisperRecognizer final : public SpeechRecognizer
{
public:
    WhisperRecognizer(WhisperEngine engine, QString language, Report report,
                      WhisperClient::Policy policy = {});

    void feed(const int16_t* samples, size_t count, uint64_t samplesBefore,
              const CancelCheck& cancelled) override;
    void finish(double through, const CancelCheck& cancelled) override;

private:
    void transcribe(const SpeechPieceCutter::Piece& piece, double through,
                    const CancelCheck& cancelled);
    void checkLanguage(const WhisperAnswer& answer);

    WhisperEngine m_engine;
    QString m_language;
    Report m_report;
    WhisperClient::Policy m_policy;
    SpeechPieceCutter m_cutter;
    bool m_languageChecked = false;
    int m_pieces = 0;
    int m_silentPieces = 0;
};

} // namespace ql::detail
