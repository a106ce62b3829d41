/*
 * Finds complete PocketSphinx models on disk, in the system folder and in the user's model
 * folders. modelInFolder() turns one folder into a model or nothing, models() merges the results
 * with one entry per locale, and locales() and model() are views of that list. No state is kept
 * between calls, so two calls can differ when the folders change in between.
 */
#include "SpeechModelCatalog.h"

#include "contracts/AppPaths.h"

#include <QDir>
#include <QFileInfo>

namespace ql::SpeechModelCatalog {
namespace {

constexpr const char* kSystemModelFolder = QL_POCKETSPHINX_MODELDIR "/en-us";
constexpr const char* kSystemModelLocale = "en-US";

// The "mdef" file alone decides; the other files of the acoustic model are not checked here.
bool isAcousticModel(const QString& dir)
{
    return QFileInfo(dir + QStringLiteral("/mdef")).isFile();
}

// Name order makes the choice repeatable. It also puts "en-us-phone.lm.bin" before "en-us.lm.bin",
// so without the test in the loop the phonetic model would be picked.
QString firstFile(const QDir& dir, const QStringList& patterns)
{
    const QFileInfoList files =
        dir.entryInfoList(patterns, QDir::Files | QDir::Readable, QDir::Name);
    for (const QFileInfo& f : files) {
        // Phonetic language models ("en-us-phone.lm.bin") serve phoneme decoding, not words.
        if (!f.fileName().contains(QStringLiteral("phone"), Qt::CaseInsensitive)) {
            return f.absoluteFilePath();
        }
    }
    return {};
}

} // namespace

std::optional<SpeechModel> modelInFolder(const QString& folder, const Locale& locale)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        return std::nullopt;
    }
    QString acoustic;
    // The folder itself wins over its sub-folders, and among those the first by name. The
    // dictionary and language model are looked for in the folder itself only.
    if (isAcousticModel(dir.absolutePath())) {
        acoustic = dir.absolutePath();
    } else {
        for (const QFileInfo& sub :
             dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (isAcousticModel(sub.absoluteFilePath())) {
                acoustic = sub.absoluteFilePath();
                break;
            }
        }
    }
    const QString dictionary = firstFile(dir, {QStringLiteral("*.dict"), QStringLiteral("*.dic")});
    QString languageModel = firstFile(dir, {QStringLiteral("*.lm.bin")});
    // The other formats are a fallback: a "*.lm.bin" wins whatever the names of the rest.
    if (languageModel.isEmpty()) {
        languageModel = firstFile(
            dir, {QStringLiteral("*.lm"), QStringLiteral("*.DMP"), QStringLiteral("*.lm.dmp")});
    }
    if (acoustic.isEmpty() || dictionary.isEmpty() || languageModel.isEmpty()) {
        return std::nullopt;
    }
    return SpeechModel{locale, acoustic, dictionary, languageModel};
}

QString userModelsRoot()
{
    return AppPaths::pathOf(AppPaths::appSupportRoot()) + QStringLiteral("/Models");
}

QList<SpeechModel> models()
{
    QList<SpeechModel> user;
    const QDir root(userModelsRoot());
    for (const QFileInfo& sub : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const Locale locale(sub.fileName());
        if (locale.languageCode().isEmpty()) {
            continue;
        }
        bool duplicate = false;
        // Only complete models are in the list, so an incomplete folder does not block a later one
        // for an equivalent locale.
        for (const SpeechModel& m : user) {
            duplicate = duplicate || m.locale.isEquivalent(locale);
        }
        if (duplicate) {
            continue;
        }
        if (auto m = modelInFolder(sub.absoluteFilePath(), locale)) {
            user.append(*m);
        }
    }

    QList<SpeechModel> result;
    const Locale systemLocale(QString::fromLatin1(kSystemModelLocale));
    if (auto system = modelInFolder(QString::fromUtf8(kSystemModelFolder), systemLocale)) {
        // A user model for the same locale replaces Debian's in place.
        for (qsizetype i = 0; i < user.size(); ++i) {
            if (user[i].locale.isEquivalent(systemLocale)) {
                // Taking it out of the user list keeps the locale from appearing twice: user
                // models de-DE, en-US, fr-FR give en-US (the user's), de-DE, fr-FR.
                system = user.takeAt(i);
                break;
            }
        }
        result.append(*system);
    }
    result.append(user);
    return result;
}

QList<Locale> locales()
{
    QList<Locale> result;
    for (const SpeechModel& m : models()) {
        result.append(m.locale);
    }
    return result;
}

std::optional<SpeechModel> model(const Locale& locale)
{
    for (const SpeechModel& m : models()) {
        if (m.locale.isEquivalent(locale)) {
            return m;
        }
    }
    return std::nullopt;
}

} // namespace ql::SpeechModelCatalog
