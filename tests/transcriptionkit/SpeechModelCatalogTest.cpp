/*
 * Checks which speech models are found on disk and how that decides the locales, install requests
 * and audio format offered for transcription. The tests need Debian's US English model installed
 * and add further models as folders of links under the user models root. That root is shared by
 * the tests, so each one starts from the Debian model alone and the fixture clears the root
 * afterwards.
 */
#include "platform/speech/SpeechModelCatalog.h"
#include "platform/speech/AssetInventory.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"

#include "contracts/QuorumError.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace ql {
namespace {

const QString kDebianModel = QStringLiteral("/usr/share/pocketsphinx/model/en-us");

// A user model folder made of links to Debian's model files; `withDictionary` false leaves it
// incomplete.
QString placeUserModel(const QString& identifier, bool withDictionary = true)
{
    // The folder's name is what gives the model its locale, spelling included: a folder en_US
    // yields the identifier en_US, not en-US.
    const QString folder = SpeechModelCatalog::userModelsRoot() + QLatin1Char('/') + identifier;
    QDir().mkpath(folder);
    QFile::link(kDebianModel + QStringLiteral("/en-us"), folder + QStringLiteral("/acoustic"));
    QFile::link(kDebianModel + QStringLiteral("/en-us.lm.bin"),
                folder + QStringLiteral("/words.lm.bin"));
    if (withDictionary) {
        QFile::link(kDebianModel + QStringLiteral("/cmudict-en-us.dict"),
                    folder + QStringLiteral("/words.dict"));
    }
    return folder;
}

class SpeechModelCatalogTest : public ::testing::Test
{
protected:
    // Without this a model left by one test would upset the exact counts in the next. Links are
    // removed themselves and not followed, so Debian's files stay.
    void TearDown() override { QDir(SpeechModelCatalog::userModelsRoot()).removeRecursively(); }
};

TEST_F(SpeechModelCatalogTest, DebianModelServesUsEnglish)
{
    const auto models = SpeechModelCatalog::models();
    ASSERT_FALSE(models.isEmpty());
    EXPECT_EQ(models.first().locale.identifier(), QStringLiteral("en-US"));
    EXPECT_TRUE(models.first().languageModel.endsWith(QStringLiteral("en-us.lm.bin")))
        << models.first().languageModel.toStdString(); // not the phonetic model
    // Being supported means being installed: a locale without a model on disk is in neither list.
    EXPECT_EQ(SpeechTranscriber::installedLocales(), SpeechTranscriber::supportedLocales());
}

TEST_F(SpeechModelCatalogTest, SupportedLocaleMatchesLanguageAndRegion)
{
    // Case, separator and anything after the region are ignored, but language and region must both
    // match: en_US.UTF-8 finds en-US, while en alone and en-GB find nothing. The result has the
    // model's spelling, not the request's.
    const struct
    {
        const char* requested;
        const char* expected; // nullptr: unsupported
    } cases[] = {
        {"en-US", "en-US"},       {"en_US", "en-US"},       {"EN-us", "en-US"},
        {"en_US_POSIX", "en-US"}, {"en_US.UTF-8", "en-US"}, {"en-GB", nullptr},
        {"en", nullptr},          {"ja-JP", nullptr},       {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto resolved =
            SpeechTranscriber::supportedLocale(Locale(QString::fromLatin1(c.requested)));
        if (c.expected) {
            ASSERT_TRUE(resolved.has_value()) << c.requested;
            EXPECT_EQ(resolved->identifier(), QString::fromLatin1(c.expected)) << c.requested;
        } else {
            EXPECT_FALSE(resolved.has_value()) << c.requested;
        }
    }
}

TEST_F(SpeechModelCatalogTest, UserModelsAddLocalesWhenComplete)
{
    placeUserModel(QStringLiteral("de-DE"));
    // Lacks its dictionary, so it must be left out without disturbing the complete models beside
    // it.
    placeUserModel(QStringLiteral("fr-FR"), /*withDictionary=*/false);
    placeUserModel(QStringLiteral("ast-ES"));

    const auto locales = SpeechTranscriber::installedLocales();
    // Debian's model plus the two complete folders. It comes first, and ast-ES precedes de-DE
    // although it was placed later, so the order is not that of creation.
    ASSERT_EQ(locales.size(), 3);
    EXPECT_EQ(locales[0].identifier(), QStringLiteral("en-US"));
    EXPECT_EQ(locales[1].identifier(), QStringLiteral("ast-ES"));
    EXPECT_EQ(locales[2].identifier(), QStringLiteral("de-DE"));
    EXPECT_EQ(SpeechTranscriber::supportedLocale(Locale(QStringLiteral("de_DE")))->identifier(),
              QStringLiteral("de-DE"));
    EXPECT_FALSE(SpeechTranscriber::supportedLocale(Locale(QStringLiteral("fr-FR"))));
}

TEST_F(SpeechModelCatalogTest, UserModelReplacesDebianModelForTheSameLocale)
{
    const QString folder = placeUserModel(QStringLiteral("en_US"));
    const auto models = SpeechModelCatalog::models();
    // en_US and en-US count as one locale, so the user's folder takes the place of Debian's model
    // instead of adding a second entry.
    ASSERT_EQ(models.size(), 1);
    EXPECT_EQ(models[0].locale.identifier(), QStringLiteral("en_US"));
    EXPECT_EQ(models[0].dictionary, folder + QStringLiteral("/words.dict"));
}

TEST_F(SpeechModelCatalogTest, AssetRequestOnlyForModelsThatWentMissing)
{
    auto present = std::make_shared<SpeechTranscriber>(Locale(QStringLiteral("en-US")),
                                                       SpeechTranscriber::Preset::transcription);
    // Null means that nothing is missing.
    EXPECT_EQ(AssetInventory::assetInstallationRequest({present}), nullptr);

    const QString folder = placeUserModel(QStringLiteral("de-DE"));
    // Has to be built while the dictionary still exists, so that it holds a model. Removing the
    // file afterwards makes the request find a loss that the transcriber itself began without.
    auto vanishing = std::make_shared<SpeechTranscriber>(Locale(QStringLiteral("de-DE")),
                                                         SpeechTranscriber::Preset::transcription);
    ASSERT_TRUE(vanishing->model().has_value());
    QFile::remove(folder + QStringLiteral("/words.dict"));

    auto request = AssetInventory::assetInstallationRequest({present, vanishing});
    ASSERT_NE(request, nullptr);
    // The transcriber whose model is still there is not listed.
    EXPECT_EQ(request->missingLocales(), QStringList{QStringLiteral("de-DE")});
    try {
        request->downloadAndInstall();
        // Reached just when the call returns normally. It has to throw a PlatformError that names
        // the missing locale.
        ADD_FAILURE() << "models are never downloaded";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("de-DE"))) << e.message().toStdString();
    }
}

TEST_F(SpeechModelCatalogTest, ProposedFormatIsSixteenKilohertzMonoInt16)
{
    auto t = std::make_shared<SpeechTranscriber>(Locale(QStringLiteral("en-US")),
                                                 SpeechTranscriber::Preset::transcription);
    EXPECT_EQ(SpeechAnalyzer::bestAvailableAudioFormat({t}),
              AudioFormat(SampleFormat::int16, 16000, 1, true));
    auto none = std::make_shared<SpeechTranscriber>(Locale(QStringLiteral("ja-JP")),
                                                    SpeechTranscriber::Preset::transcription);
    // A transcriber can be built for a locale without a model, but then there is no format to
    // propose.
    EXPECT_FALSE(SpeechAnalyzer::bestAvailableAudioFormat({none}).has_value());
}

} // namespace
} // namespace ql
