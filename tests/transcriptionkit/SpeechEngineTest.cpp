#include "platform/speech/SpeechEngine.h"
#include "platform/speech/SpeechPieceCutter.h"
#include "platform/speech/WhisperClient.h"
#include "platform/speech/WhisperEngineDiscovery.h"

#include "contracts/QuorumError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace ql {
namespace {

using Kind = SpeechEngineChoice::Kind;

WhisperEngine whisper(const QString& model)
{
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
        ASSERT_EQ(choice.has_value(), c.expected.has_value()) << label;
        if (!choice) {
            continue;
        }
        EXPECT_EQ(choice->kind, *c.expected) << label;
        EXPECT_EQ(choice->locale.identifier(), QString::fromLatin1(c.transcribedIn)) << label;
        EXPECT_EQ(choice->whisper.has_value(), *c.expected == Kind::whisper) << label;
        EXPECT_EQ(choice->model.has_value(), *c.expected == Kind::pocketSphinx) << label;
    }
}

TEST(SpeechEngineChoiceTest, EnglishOnlyModelsAreRecognisedByTheirName)
{
    for (const char* id : {"base.en", "ggml-tiny.en.bin", "whisper-small-en", "distil_small_en"}) {
        EXPECT_TRUE(WhisperEngineDiscovery::isEnglishOnlyModel(QString::fromLatin1(id))) << id;
    }
    for (const char* id : {"whisper-base", "large-v3", "ggml-medium.bin", "whisper-1", "",
                           "small.encoder", "whisper-base-enhanced"}) {
        EXPECT_FALSE(WhisperEngineDiscovery::isEnglishOnlyModel(QString::fromLatin1(id))) << id;
    }
}

TEST(SpeechEngineChoiceTest, OnlyLoopbackEndpointsAreConfigured)
{
    qputenv("QL_SPEECH_ENDPOINTS", "127.0.0.1:9000, 10.0.0.1:8000 [::1]:8001 localhost:8002");
    const auto endpoints = WhisperEngineDiscovery::endpoints();
    qputenv("QL_SPEECH_ENDPOINTS", "127.0.0.1:9");
    ASSERT_EQ(endpoints.size(), 2);
    EXPECT_EQ(endpoints[0].port, 9000);
    EXPECT_EQ(endpoints[1].port, 8001);
    EXPECT_TRUE(endpoints[1].address.isLoopback());
}

// Samples of a tone (voice stand-in) or silence, in seconds.
void append(std::vector<int16_t>& out, double seconds, double amplitude)
{
    const size_t n = size_t(seconds * SpeechPieceCutter::kSampleRate);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(int16_t(amplitude * 32767 * std::sin(2 * M_PI * 220 * double(i) / 16000)));
    }
}

std::vector<SpeechPieceCutter::Piece> cutAll(const std::vector<int16_t>& samples, size_t push)
{
    SpeechPieceCutter cutter;
    std::vector<SpeechPieceCutter::Piece> pieces;
    for (size_t at = 0; at < samples.size(); at += push) {
        cutter.push(samples.data() + at, std::min(push, samples.size() - at));
        while (auto p = cutter.take()) {
            pieces.push_back(std::move(*p));
        }
    }
    while (auto p = cutter.flush()) {
        pieces.push_back(std::move(*p));
    }
    return pieces;
}

void expectContiguous(const std::vector<SpeechPieceCutter::Piece>& pieces, size_t total)
{
    uint64_t next = 0;
    for (const auto& p : pieces) {
        EXPECT_EQ(p.firstSample, next);
        EXPECT_LE(p.seconds(), 28.0 + 1e-9);
        next += p.samples.size();
    }
    EXPECT_EQ(next, total) << "every sample is in exactly one piece";
}

TEST(SpeechPieceCutterTest, CutsInThePausesAfterTheMinimumLength)
{
    // 5 s voice, 1 s pause, 5 s voice, 1 s pause, 5 s voice.
    std::vector<int16_t> s;
    append(s, 5, 0.3);
    append(s, 1, 0);
    append(s, 5, 0.3);
    append(s, 1, 0);
    append(s, 5, 0.3);
    for (const size_t push : {size_t(8000), size_t(160000)}) {
        const auto pieces = cutAll(s, push);
        expectContiguous(pieces, s.size());
        ASSERT_EQ(pieces.size(), 2u) << "the first pause comes before 8 s, the second after";
        // Cut in the middle of the second pause: 11.5 s.
        EXPECT_NEAR(pieces[1].startSeconds(), 11.5, 0.05);
        EXPECT_TRUE(pieces[0].hasVoice);
        EXPECT_TRUE(pieces[1].hasVoice);
        // The second piece's voice runs from 12 s to 17 s: 0.5 s after its start to its end.
        EXPECT_NEAR(double(pieces[1].voiceBegin) / 16000, 0.5, 0.031);
        EXPECT_EQ(pieces[1].voiceEnd, pieces[1].samples.size());
    }
}

TEST(SpeechPieceCutterTest, ContinuousVoiceIsCutAtItsQuietestMomentWithinTheWindow)
{
    // 70 s of voice whose level dips to -50 dB for 0.2 s at 20 s, 45 s and 65 s.
    std::vector<int16_t> s;
    append(s, 20, 0.3);
    append(s, 0.2, 0.003);
    append(s, 24.8, 0.3);
    append(s, 0.2, 0.003);
    append(s, 19.8, 0.3);
    append(s, 0.2, 0.003);
    append(s, 4.8, 0.3);
    const auto pieces = cutAll(s, 8000);
    expectContiguous(pieces, s.size());
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NEAR(pieces[1].startSeconds(), 20.1, 0.1);
    EXPECT_NEAR(pieces[2].startSeconds(), 45.1, 0.1);
}

TEST(SpeechPieceCutterTest, SilenceAndLowNoiseHaveNoVoice)
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 0.002); // about -54 dBFS
    std::vector<int16_t> quiet;
    for (int i = 0; i < 16000 * 40; ++i) {
        quiet.push_back(i < 16000 * 20 ? 0 : int16_t(noise(random) * 32767));
    }
    const auto pieces = cutAll(quiet, 8000);
    expectContiguous(pieces, quiet.size());
    for (const auto& p : pieces) {
        EXPECT_FALSE(p.hasVoice) << "piece at " << p.startSeconds();
    }
    EXPECT_TRUE(cutAll({}, 8000).empty());
}

TEST(WhisperClientTest, UploadIsOneMultipartWavWithTheDocumentedFields)
{
    const std::vector<int16_t> samples{0, 1000, -1000, 32767};
    const auto upload = WhisperClient::makeUpload(samples, QStringLiteral("ja"), QString());
    const QByteArray wav = WhisperClient::encodeWav(samples);
    EXPECT_EQ(wav.size(), 44 + 8);
    EXPECT_TRUE(wav.startsWith("RIFF"));
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    const QList<loopback::FormField> expected{{"file", wav, "piece.wav", "audio/wav"},
                                              {"model", "whisper-1", {}, {}},
                                              {"language", "ja", {}, {}},
                                              {"response_format", "verbose_json", {}, {}},
                                              {"temperature", "0", {}, {}}};
    EXPECT_EQ(upload.fields, expected);
    const auto detect = WhisperClient::makeUpload(samples, QString(), QStringLiteral("m"));
    EXPECT_TRUE(std::none_of(detect.fields.begin(), detect.fields.end(), [](const auto& f) {
        return f.name == "language";
    })) << "no language: the engine detects";
}

TEST(WhisperClientTest, AnswersAreReadFromBothEngineFamilies)
{
    // faster-whisper servers and whisper.cpp's server both give verbose_json segments.
    const QByteArray verbose = R"({"task":"transcribe","language":"ja","duration":9.5,
        "text":"本日の会議 まず","segments":[
        {"id":0,"start":0.0,"end":2.5,"text":" 本日の会議","no_speech_prob":0.01,"avg_logprob":-0.2},
        {"id":1,"start":2.5,"end":9.5,"text":"ご視聴ありがとうございました","no_speech_prob":0.9,
         "avg_logprob":-0.3},
        {"id":2,"start":3.0,"end":4.0,"text":"まず","no_speech_prob":0.7,"avg_logprob":-1.5}]})";
    const auto segments = WhisperClient::parseAnswer(verbose, 9.5);
    ASSERT_EQ(segments.size(), 3);
    EXPECT_EQ(segments[0].text, QStringLiteral("本日の会議")) << "trimmed";
    EXPECT_DOUBLE_EQ(segments[0].end, 2.5);
    EXPECT_FALSE(segments[0].isLikelyHallucination());
    EXPECT_TRUE(segments[1].isLikelyHallucination());
    EXPECT_TRUE(segments[2].isLikelyHallucination());

    const auto plain = WhisperClient::parseAnswer(R"({"text":" hello there"})", 4.0);
    ASSERT_EQ(plain.size(), 1);
    EXPECT_EQ(plain[0].text, QStringLiteral("hello there"));
    EXPECT_DOUBLE_EQ(plain[0].end, 4.0);
    EXPECT_TRUE(WhisperClient::parseAnswer(R"({"text":""})", 4.0).isEmpty());

    for (const QByteArray& bad :
         {QByteArray("<html>"), QByteArray(R"({"error":"no file"})"), QByteArray("[]")}) {
        EXPECT_THROW(WhisperClient::parseAnswer(bad, 1.0), PlatformError) << bad.constData();
    }
}

} // namespace
} // namespace ql
