#pragma once

#include "SpeechEngine.h"
#include "SpeechModelCatalog.h"

#include "contracts/AsyncStream.h"
#include "contracts/Locale.h"

#include <QList>
#include <QString>

#include <optional>

namespace ql {

// One recognition result of a SpeechTranscriber: a time range (seconds from the start of the
// analyzer's input), the recognised words and whether the range is settled. Volatile results
// (isFinal false) are hypotheses for an utterance still being spoken; a later result for the same
// utterance replaces them.
struct SpeechTranscriptionResult
{
    double rangeStart = 0;
    double rangeDuration = 0;
    QString text;
    bool isFinal = false;
    // Not a result but a mark: every result of the input before `rangeStart` has been reported
    // (an engine that works piece by piece sends one after each piece it is done with).
    bool isSettledMark = false;

    double rangeEnd() const { return rangeStart + rangeDuration; }

    static SpeechTranscriptionResult settledMark(double through)
    {
        SpeechTranscriptionResult mark;
        mark.rangeStart = through;
        mark.isFinal = true;
        mark.isSettledMark = true;
        return mark;
    }
};

// The speech-to-text module that a SpeechAnalyzer drives: it names the locale and model, and
// carries the results that the analyzer produces. Results arrive on results() (unbounded, one
// consumer) while the analyzer runs; the stream ends when the analyzer is finalised or
// cancelled.
//
// Threading: construction and the static lookups on any thread; results() may be read from any
// thread; the analyzer yields into it from its decoding thread.
class SpeechTranscriber
{
public:
    enum class Preset
    {
        transcription
    };

    // Transcribes with the engine chosen for the locale (engineFor); the choice is made once
    // here, probing for a Whisper-class engine (blocks briefly: worker threads only).
    SpeechTranscriber(const Locale& locale, Preset preset);
    // Transcribes with the given engine.
    SpeechTranscriber(const SpeechEngineChoice& engine, Preset preset);

    const Locale& locale() const { return m_locale; }
    Preset preset() const { return m_preset; }
    // The engine, or nothing when none serves the locale.
    const std::optional<SpeechEngineChoice>& engine() const { return m_engine; }
    // PocketSphinx's model files, or nothing for another engine or when no model for the locale
    // is present (any more).
    const std::optional<SpeechModel>& model() const { return m_model; }

    AsyncStream<SpeechTranscriptionResult> results() const { return m_results; }

    // Locales with a PocketSphinx model present, in the catalogue's order. Supported and
    // installed are the same here: models are never downloaded. A Whisper-class engine serves
    // whole languages and adds no entries here.
    static QList<Locale> supportedLocales();
    static QList<Locale> installedLocales();
    // The engine for `wanted`: a reachable Whisper-class engine that serves its language, else
    // PocketSphinx with an equivalent installed model, else nothing. Probes (cached for a few
    // seconds): worker threads only.
    static std::optional<SpeechEngineChoice> engineFor(const Locale& wanted);
    // The locale engineFor() would transcribe `equivalentTo` in, or nothing.
    static std::optional<Locale> supportedLocale(const Locale& equivalentTo);

private:
    friend class SpeechAnalyzer;
    const AsyncStream<SpeechTranscriptionResult>::Continuation& resultSink() const
    {
        return m_sink;
    }

    Locale m_locale;
    Preset m_preset;
    std::optional<SpeechEngineChoice> m_engine;
    std::optional<SpeechModel> m_model;
    AsyncStream<SpeechTranscriptionResult> m_results;
    AsyncStream<SpeechTranscriptionResult>::Continuation m_sink;
};

} // namespace ql
