#pragma once

#include "SpeechRecognizer_p.h"

#include "SpeechEngine.h"
#include "SpeechPieceCutter.h"
#include "SpeechPiecePacker.h"
#include "WhisperClient.h"

namespace ql::detail {

// A Whisper-class engine on loopback: the input is cut at every pause (SpeechPieceCutter), the
// voiced stretches are packed end to end into windows of up to about 28 s (SpeechPiecePacker),
// and each pack is uploaded as soon as it is complete. Its segments come as final results, put
// back at the time of the stream they were spoken at and split where the pack joins two
// stretches (WhisperSegmentPlacement), so that none spans a pause left out. Silence between
// stretches is not sent, and segments the engine likely made up are dropped
// (WhisperSegmentFilter). Memory stays at about one window whatever the input's length.
//
// With `maxPackAge` (an input followed as it is written), a pack is also sent once its first
// stretch has waited that long (seconds of input) for more voice, and an input without voice is
// reported settled at least that often (SpeechPiecePacker::Settings::maxAge).
//
// With `onlyWithin` (stretches of an input transcribed again), the input is packed from its start
// as a whole input is, but only the packs that reach into one of the windows (seconds of input)
// are sent, and only results that start in one are reported; a pack left out is reported settled.
// So what is transcribed again reads as the whole input's transcription reads there.
//
// Failures: a pack the engine fails on for good (after the client's retries) throws
// SpeechPieceError with the stream time of its first stretch; what was reported before stays valid.
// A cancellation aborts the upload in progress, sends no further piece and throws
// CancellationError. When a language was asked for and the engine answers the first piece in
// another one, the engine is remembered as not serving it (EngineLanguageMemory) and PlatformError
// is thrown.
class WhisperRecognizer final : public SpeechRecognizer
{
public:
    WhisperRecognizer(
        WhisperEngine engine, QString language, Report report, WhisperClient::Policy policy = {},
        std::optional<double> maxPackAge = std::nullopt,
        std::optional<std::vector<std::pair<double, double>>> onlyWithin = std::nullopt);

    void feed(const int16_t* samples, size_t count, uint64_t samplesBefore,
              const CancelCheck& cancelled) override;
    void finish(double through, const CancelCheck& cancelled) override;

private:
    void transcribe(const SpeechPiecePacker::Pack& pack, double through,
                    const CancelCheck& cancelled);
    void checkLanguage(const WhisperAnswer& answer);

    WhisperEngine m_engine;
    QString m_language;
    Report m_report;
    WhisperClient::Policy m_policy;
    SpeechPieceCutter m_cutter;
    SpeechPiecePacker m_packer;
    bool m_languageChecked = false;
    bool m_wordTimesLogged = false;
    std::optional<std::vector<std::pair<double, double>>> m_onlyWithin;
    int m_packs = 0;
    int m_stretches = 0;
};

} // namespace ql::detail
