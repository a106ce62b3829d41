#pragma once

#include "SpeechModelCatalog.h"

#include "contracts/Locale.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace ql {

// A Whisper-class engine that answered on loopback: where its transcription endpoint is and
// which model it runs.
struct WhisperEngine
{
    QUrl transcriptionURL; // http://127.0.0.1:<port>/v1/audio/transcriptions or .../inference
    QString modelID;       // as the engine lists it; empty when it lists none
    // English-only models ("base.en", "tiny-en") serve English alone; the others are multilingual.
    bool englishOnly = false;
    // Transcribing now (for us, or for someone else after it answered us): it answers no probe
    // until it is done, but it is there, and a transcription waits for it.
    bool busy = false;

    // "127.0.0.1:8000", "[::1]:8000": its key in the registry of engines in use.
    QString address() const;
    // True when the engine recognises `language` (a lower-case code such as "ja").
    bool serves(const QString& language) const;

    friend bool operator==(const WhisperEngine&, const WhisperEngine&) = default;
};

// The engine that serves one locale, chosen once per transcription.
struct SpeechEngineChoice
{
    enum class Kind
    {
        whisper,
        pocketSphinx
    };

    Kind kind = Kind::pocketSphinx;
    // The locale to transcribe: the requested one for Whisper (it serves the language whatever
    // the region), the model's own for PocketSphinx.
    Locale locale;
    std::optional<WhisperEngine> whisper; // set for Kind::whisper
    std::optional<SpeechModel> model;     // set for Kind::pocketSphinx

    // "Whisper", "PocketSphinx"
    QString engineName() const;
    // The model: Whisper's id (or "不明" when the engine lists none), PocketSphinx's locale model
    // folder.
    QString modelName() const;
    // One line for the log: engine, model, locale and where.
    QString describe() const;

    friend bool operator==(const SpeechEngineChoice&, const SpeechEngineChoice&) = default;
};

// The engine for `wanted`: the Whisper engine when one is reachable (busy or not: a job waits
// for a busy one) and serves the locale's language; otherwise PocketSphinx when
// `pocketSphinxModel` (the installed model equivalent to `wanted`, if any) is present; otherwise
// nothing (the locale is not supported).
std::optional<SpeechEngineChoice>
chooseSpeechEngine(const Locale& wanted, const std::optional<WhisperEngine>& reachable,
                   const std::optional<SpeechModel>& pocketSphinxModel);

// The lower-case ISO 639-1 codes of the languages multilingual Whisper models recognise.
bool isWhisperLanguage(const QString& language);

} // namespace ql
