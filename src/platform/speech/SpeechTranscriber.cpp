/*
 * Binds a transcription to one engine choice and to the stream its results travel on. Both
 * constructors fix the engine, then split a new unbounded stream into the end that results() hands
 * out and the end that SpeechAnalyzer writes to.
 */
#include "SpeechTranscriber.h"

#include "WhisperEngineDiscovery.h"

namespace ql {

SpeechTranscriber::SpeechTranscriber(const Locale& locale, Preset preset)
    : m_locale(locale), m_preset(preset), m_engine(engineFor(locale))
{
    // Without an engine the object is still built, with no model either.
    if (m_engine) {
        m_model = m_engine->model;
    }
    auto [stream, sink] =
        AsyncStream<SpeechTranscriptionResult>::make(BufferingPolicy::unbounded());
    m_results = std::move(stream);
    m_sink = std::move(sink);
}

SpeechTranscriber::SpeechTranscriber(const SpeechEngineChoice& engine, Preset preset)
    : m_locale(engine.locale), m_preset(preset), m_engine(engine), m_model(engine.model)
{
    auto [stream, sink] =
        AsyncStream<SpeechTranscriptionResult>::make(BufferingPolicy::unbounded());
    m_results = std::move(stream);
    m_sink = std::move(sink);
}

QList<Locale> SpeechTranscriber::supportedLocales()
{
    return SpeechModelCatalog::locales();
}

QList<Locale> SpeechTranscriber::installedLocales()
{
    return SpeechModelCatalog::locales();
}

// Chosen anew on each call, so a later answer may differ from the engine a transcriber already
// holds.
std::optional<SpeechEngineChoice> SpeechTranscriber::engineFor(const Locale& wanted)
{
    return chooseSpeechEngine(wanted, WhisperEngineDiscovery::reachable(),
                              SpeechModelCatalog::model(wanted));
}

std::optional<Locale> SpeechTranscriber::supportedLocale(const Locale& equivalentTo)
{
    if (auto engine = engineFor(equivalentTo)) {
        return engine->locale;
    }
    return std::nullopt;
}

} // namespace ql
