#include "platform/speech/WhisperClient.h"
#include "platform/speech/CancellationError.h"
#include "platform/speech/EngineLanguageMemory.h"
#include "platform/speech/SpeechPieceError.h"
#include "platform/speech/WhisperRecognizer.h"

#include "SpeechEngineStandIn.h"
#include "SyntheticVoice.h"
#include "TestUtil.h"

#include "contracts/QuorumError.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QElapsedTimer>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;
using test::appendSilence;
using test::appendVoice;
using test::SpeechEngineStandIn;

TEST(WhisperClientTest, UploadIsOneMultipartWavWithTheDocumentedFields)
{
    const std::vector<int16_t> samples{0, 1000, -1000, 32767};
    const auto upload = WhisperClient::makeUpload(samples, QStringLiteral("ja"), QString());
    const QByteArray wav = WhisperClient::encodeWav(samples);
    EXPECT_EQ(wav.size(), 44 + 8);
    EXPECT_TRUE(wav.startsWith("RIFF"));
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    // No temperature: a fixed one would switch off the engine's fallback against loops.
    const QList<loopback::FormField> expected{{"file", wav, "piece.wav", "audio/wav"},
                                              {"model", "whisper-1", {}, {}},
                                              {"language", "ja", {}, {}},
                                              {"response_format", "verbose_json", {}, {}}};
    EXPECT_EQ(upload.fields, expected);
    const auto detect = WhisperClient::makeUpload(samples, QString(), QStringLiteral("m"));
    EXPECT_TRUE(std::none_of(detect.fields.begin(), detect.fields.end(), [](const auto& f) {
        return f.name == "language";
    })) << "no language: the engine detects";
}

TEST(WhisperClientTest, AnswersAreReadFromBothEngineFamilies)
{
    // faster-whisper servers name the language by its code, whisper.cpp's server by its name.
    const QByteArray verbose = R"({"task":"transcribe","language":"japanese","duration":9.5,
        "text":"本日の会議 まず","segments":[
        {"id":0,"start":0.0,"end":2.5,"text":" 本日の会議","no_speech_prob":0.01,"avg_logprob":-0.2,
         "compression_ratio":1.1},
        {"id":1,"start":2.5,"end":9.5,"text":"まず","no_speech_prob":0.7,"avg_logprob":-1.5}]})";
    const WhisperAnswer answer = WhisperClient::parseAnswer(verbose, 9.5);
    EXPECT_EQ(answer.language, QStringLiteral("ja"));
    ASSERT_EQ(answer.segments.size(), 2);
    EXPECT_EQ(answer.segments[0].text, QStringLiteral("本日の会議")) << "trimmed";
    EXPECT_DOUBLE_EQ(answer.segments[0].end, 2.5);
    EXPECT_DOUBLE_EQ(answer.segments[0].compressionRatio, 1.1);
    EXPECT_DOUBLE_EQ(answer.segments[1].noSpeechProbability, 0.7);
    EXPECT_DOUBLE_EQ(answer.segments[1].averageLogProbability, -1.5);
    EXPECT_DOUBLE_EQ(answer.segments[1].compressionRatio, 0) << "absent: no judgement";

    const WhisperAnswer plain = WhisperClient::parseAnswer(R"({"text":" hello there"})", 4.0);
    ASSERT_EQ(plain.segments.size(), 1);
    EXPECT_EQ(plain.segments[0].text, QStringLiteral("hello there"));
    EXPECT_DOUBLE_EQ(plain.segments[0].end, 4.0);
    EXPECT_TRUE(plain.language.isEmpty());
    EXPECT_TRUE(WhisperClient::parseAnswer(R"({"text":""})", 4.0).segments.isEmpty());

    for (const QByteArray& bad :
         {QByteArray("<html>"), QByteArray(R"({"error":"no file"})"), QByteArray("[]")}) {
        EXPECT_THROW(WhisperClient::parseAnswer(bad, 1.0), PlatformError) << bad.constData();
    }
}

TEST(WhisperClientTest, LanguagesAreNamedByTheirCodes)
{
    const std::pair<const char*, const char*> cases[] = {
        {"ja", "ja"},      {"japanese", "ja"},     {"Japanese", "ja"},
        {" JA ", "ja"},    {"ja-JP", "ja"},        {"en_US", "en"},
        {"english", "en"}, {"cantonese", "yue"},   {"Haitian Creole", "ht"},
        {"", ""},          {"klingon", "klingon"},
    };
    for (const auto& [reported, code] : cases) {
        EXPECT_EQ(WhisperClient::languageCode(QString::fromUtf8(reported)),
                  QString::fromLatin1(code))
            << reported;
    }
}

} // namespace
} // namespace ql
