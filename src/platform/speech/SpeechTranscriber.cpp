#include "SpeechTranscriber.h"

namespace ql {

SpeechTranscriber::SpeechTranscriber(const Locale& locale, Preset preset)
    : m_locale(locale), m_preset(preset), m_model(SpeechModelCatalog::model(locale))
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

std::optional<Locale> SpeechTranscriber::supportedLocale(const Locale& equivalentTo)
{
    if (auto m = SpeechModelCatalog::model(equivalentTo)) {
        return m->locale;
    }
    return std::nullopt;
}

} // namespace ql
