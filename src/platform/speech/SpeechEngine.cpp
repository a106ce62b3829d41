/*
 * Picks the engine that transcribes a locale and puts that choice into words. chooseSpeechEngine()
 * asks a reachable Whisper engine whether it serves the locale's language, which weighs remembered
 * refusals and the language table below, and otherwise takes the PocketSphinx model its caller
 * passed in. The naming methods then read whichever half of the choice its kind points to.
 */
#include "SpeechEngine.h"

#include "EngineLanguageMemory.h"

#include "platform/loopback/Endpoint.h"

#include <QSet>

namespace ql {

QString WhisperEngine::address() const
{
    // A URL that Endpoint does not take still yields a key, from the plain join below.
    if (const auto endpoint = loopback::Endpoint::fromUrl(transcriptionURL)) {
        return endpoint->hostPort();
    }
    return QStringLiteral("%1:%2").arg(transcriptionURL.host()).arg(transcriptionURL.port());
}

bool WhisperEngine::serves(const QString& language) const
{
    // Asked first, so that a remembered refusal outweighs the language table and
    // chooseSpeechEngine() moves on to PocketSphinx.
    if (EngineLanguageMemory::refuses(*this, language)) {
        return false;
    }
    return englishOnly ? language == QLatin1String("en") : isWhisperLanguage(language);
}

QString SpeechEngineChoice::engineName() const
{
    return kind == Kind::whisper ? QStringLiteral("Whisper") : QStringLiteral("PocketSphinx");
}

QString SpeechEngineChoice::modelName() const
{
    if (kind == Kind::whisper) {
        return whisper && !whisper->modelID.isEmpty() ? whisper->modelID : QStringLiteral("不明");
    }
    return model ? model->acousticModelDir : QString();
}

QString SpeechEngineChoice::describe() const
{
    if (kind == Kind::whisper && whisper) {
        // One arg() call fills all places in a single pass; in a chain, a percent escape in the
        // URL such as "%20" could be taken for a place to fill.
        return QStringLiteral("%1 (model %2 at %3) for %4")
            .arg(engineName(), modelName(), whisper->transcriptionURL.toString(),
                 locale.identifier());
    }
    return QStringLiteral("%1 (model %2) for %3")
        .arg(engineName(), modelName(), locale.identifier());
}

std::optional<SpeechEngineChoice>
chooseSpeechEngine(const Locale& wanted, const std::optional<WhisperEngine>& reachable,
                   const std::optional<SpeechModel>& pocketSphinxModel)
{
    // With an English-only engine and "ja" wanted, serves() is false and the PocketSphinx model,
    // if present, decides.
    if (reachable && reachable->serves(wanted.languageCode())) {
        return SpeechEngineChoice{SpeechEngineChoice::Kind::whisper, wanted, reachable, {}};
    }
    if (pocketSphinxModel) {
        return SpeechEngineChoice{SpeechEngineChoice::Kind::pocketSphinx,
                                  pocketSphinxModel->locale,
                                  {},
                                  pocketSphinxModel};
    }
    return std::nullopt;
}

bool isWhisperLanguage(const QString& language)
{
    // Built once, on the first call. The lookup is case-sensitive, so "JA" is not found.
    static const QSet<QString> languages = [] {
        const char* codes[] = {
            "af", "am", "ar", "as",  "az", "ba", "be", "bg",  "bn", "bo", "br", "bs", "ca",
            "cs", "cy", "da", "de",  "el", "en", "es", "et",  "eu", "fa", "fi", "fo", "fr",
            "gl", "gu", "ha", "haw", "he", "hi", "hr", "ht",  "hu", "hy", "id", "is", "it",
            "ja", "jw", "ka", "kk",  "km", "kn", "ko", "la",  "lb", "ln", "lo", "lt", "lv",
            "mg", "mi", "mk", "ml",  "mn", "mr", "ms", "mt",  "my", "ne", "nl", "nn", "no",
            "oc", "pa", "pl", "ps",  "pt", "ro", "ru", "sa",  "sd", "si", "sk", "sl", "sn",
            "so", "sq", "sr", "su",  "sv", "sw", "ta", "te",  "tg", "th", "tk", "tl", "tr",
            "tt", "uk", "ur", "uz",  "vi", "yi", "yo", "yue", "zh"};
        QSet<QString> set;
        for (const char* code : codes) {
            set.insert(QString::fromLatin1(code));
        }
        return set;
    }();
    return languages.contains(language);
}

} // namespace ql
