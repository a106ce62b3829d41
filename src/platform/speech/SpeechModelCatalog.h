#pragma once

#include "contracts/Locale.h"

#include <QList>
#include <QString>

#include <optional>

namespace ql {

// The files PocketSphinx needs for one locale.
struct SpeechModel
{
    Locale locale;
    QString acousticModelDir; // holds "mdef", "means", ...
    QString dictionary;       // pronunciation dictionary (*.dict)
    QString languageModel;    // n-gram model (*.lm.bin, *.lm or *.DMP)

    friend bool operator==(const SpeechModel&, const SpeechModel&) = default;
};

// The speech models present on this machine. A locale is supported (and installed: nothing is
// ever downloaded) exactly when a complete model for it is present:
//   - Debian's US-English model (package pocketsphinx-en-us), locale "en-US";
//   - every folder "<support root>/Models/<locale identifier>/" that holds an acoustic model
//     (the folder itself or one sub-folder with an "mdef" file), one "*.dict" file and one
//     language model. A user model takes precedence over Debian's for an equivalent locale.
//
// Every call looks at the disk afresh (cheap: a few directory listings). Thread-safe.
namespace SpeechModelCatalog {

// Distinct locales with a complete model: Debian's first (when present), then the user's models
// sorted by identifier.
QList<SpeechModel> models();
QList<Locale> locales();
// The model whose locale has the same language and region as `locale`, if any.
std::optional<SpeechModel> model(const Locale& locale);
// Reads one model folder; nothing when it is incomplete. `locale` names what it serves.
std::optional<SpeechModel> modelInFolder(const QString& folder, const Locale& locale);
// Where user models live: <support root>/Models.
QString userModelsRoot();

} // namespace SpeechModelCatalog
} // namespace ql
