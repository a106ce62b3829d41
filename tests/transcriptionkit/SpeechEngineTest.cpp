/*
 * Checks which engine is chosen for a locale, how English-only models are told by name, and which
 * configured endpoints are kept. Two helpers build engine and model values by hand, and the choice
 * receives them as optionals, so an absent engine is simply nullopt. The endpoint test works
 * through an environment variable, which is state shared by the whole process.
 */
#include "platform/speech/SpeechEngine.h"
#include "platform/speech/WhisperEngineDiscovery.h"

#include "contracts/QuorumError.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

using Kind = SpeechEngineChoice::Kind;

WhisperEngine whisper(const QString& model)
{
    // The English-only flag comes from the same name check that is tested below, so a change to
    // that rule also moves the rows of the choice table: ggml-base.en sets it, whisper-base does
    // not.
    return WhisperEngine{QUrl(QStringLiteral("http://127.0.0.1:8000/v1/audio/transcriptions")),
                         model, WhisperEngineDiscovery::isEnglishOnlyModel(model)};
}

SpeechModel pocketSphinx(const char* locale)
{
    return SpeechModel{Locale(QString::fromLatin1(locale)), QStringLiteral("/models/am"),
                       QStringLiteral("/models/x.dict"), QStringLiteral("/models/x.lm.bin")};
}

// Which engine serves a locale: Whisper when one answers and serves the language, else
// PocketSphinx with an installed model, else none.
TEST(SpeechEngineChoiceTest, WhisperFirstThenPocketSphinxThenNone)
{
    struct Case
    {
        const char* locale;
        std::optional<WhisperEngine> whisper;
        std::optional<SpeechModel> model;
        std::optional<Kind> expected;
        // Identifier the choice must carry: Whisper keeps the requested spelling (en_US),
        // PocketSphinx takes the model's own (en-US). Empty where no engine is expected.
        const char* transcribedIn;
    };
    const auto multilingual = whisper(QStringLiteral("whisper-base"));
    const auto englishOnly = whisper(QStringLiteral("ggml-base.en"));
    const Case cases[] = {
        {"ja_JP", multilingual, std::nullopt, Kind::whisper, "ja_JP"},
        {"en_US", multilingual, pocketSphinx("en-US"), Kind::whisper, "en_US"},
        {"fr_FR", multilingual, std::nullopt, Kind::whisper, "fr_FR"},
        {"ja_JP", std::nullopt, std::nullopt, std::nullopt, ""},
        {"ja_JP", std::nullopt, pocketSphinx("ja-JP"), Kind::pocketSphinx, "ja-JP"},
        {"en_US", std::nullopt, pocketSphinx("en-US"), Kind::pocketSphinx, "en-US"},
        {"en_US", std::nullopt, std::nullopt, std::nullopt, ""},
        {"fr_FR", std::nullopt, std::nullopt, std::nullopt, ""},
        {"fr_FR", std::nullopt, pocketSphinx("fr-FR"), Kind::pocketSphinx, "fr-FR"},
        {"ja_JP", englishOnly, std::nullopt, std::nullopt, ""},
        {"ja_JP", englishOnly, pocketSphinx("ja-JP"), Kind::pocketSphinx, "ja-JP"},
        {"en_US", englishOnly, pocketSphinx("en-US"), Kind::whisper, "en_US"},
        {"fr_FR", englishOnly, std::nullopt, std::nullopt, ""},
        {"xx_XX", multilingual, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const auto choice =
            chooseSpeechEngine(Locale(QString::fromLatin1(c.locale)), c.whisper, c.model);
        const std::string label =
            std::string(c.locale) + (c.whisper ? " whisper" : " -") + (c.model ? " model" : " -");
        // Must be an ASSERT: past the check for an empty choice, both optionals are dereferenced.
        ASSERT_EQ(choice.has_value(), c.expected.has_value()) << label;
        if (!choice) {
            continue;
        }
        EXPECT_EQ(choice->kind, *c.expected) << label;
        EXPECT_EQ(choice->locale.identifier(), QString::fromLatin1(c.transcribedIn)) << label;
        // Just the chosen engine's part is filled, even when both were offered: en_US with
        // whisper-base and an installed model must come back without the model.
        EXPECT_EQ(choice->whisper.has_value(), *c.expected == Kind::whisper) << label;
        EXPECT_EQ(choice->model.has_value(), *c.expected == Kind::pocketSphinx) << label;
    }
}

TEST(SpeechEngineChoiceTest, EnglishOnlyModelsAreRecognisedByTheirName)
{
    for (const char* id : {"base.en", "ggml-tiny.en.bin", "whisper-small-en", "distil_small_en"}) {
        EXPECT_TRUE(WhisperEngineDiscovery::isEnglishOnlyModel(QString::fromLatin1(id))) << id;
    }
    // The en must be a whole part of the name, so small.encoder and whisper-base-enhanced do not
    // count although en follows a separator in both.
    for (const char* id : {"whisper-base", "large-v3", "ggml-medium.bin", "whisper-1", "",
                           "small.encoder", "whisper-base-enhanced"}) {
        EXPECT_FALSE(WhisperEngineDiscovery::isEnglishOnlyModel(QString::fromLatin1(id))) << id;
    }
}

TEST(SpeechEngineChoiceTest, OnlyLoopbackEndpointsAreConfigured)
{
    qputenv("QL_SPEECH_ENDPOINTS", "127.0.0.1:9000, 10.0.0.1:8000 [::1]:8001 localhost:8002");
    const auto endpoints = WhisperEngineDiscovery::endpoints();
    // Set again before the first ASSERT, which could leave the test early and keep the long list
    // in place for later tests.
    qputenv("QL_SPEECH_ENDPOINTS", "127.0.0.1:9");
    ASSERT_EQ(endpoints.size(), 2);
    EXPECT_EQ(endpoints[0].port, 9000);
    EXPECT_EQ(endpoints[1].port, 8001);
    EXPECT_TRUE(endpoints[1].address.isLoopback());
}

} // namespace
} // namespace ql
