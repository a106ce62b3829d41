#include "platform/speech/SpeechPieceCutter.h"

#include "SpeechAudio.h"
#include "SyntheticVoice.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>

namespace ql {
namespace {

using test::appendSilence;
using test::appendVoice;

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
        EXPECT_EQ(p.voicedFrames.size(), (p.samples.size() + 479) / 480);
        next += p.samples.size();
    }
    EXPECT_EQ(next, total) << "every sample is in exactly one piece";
}

TEST(SpeechPieceCutterTest, CutsInThePausesAfterTheMinimumLength)
{
    // 5 s voice, 1 s pause, 5 s voice, 1 s pause, 5 s voice.
    std::vector<int16_t> s;
    appendVoice(s, 5, -16);
    appendSilence(s, 1);
    appendVoice(s, 5, -16);
    appendSilence(s, 1);
    appendVoice(s, 5, -16);
    for (const size_t push : {size_t(8000), size_t(160000)}) {
        const auto pieces = cutAll(s, push);
        expectContiguous(pieces, s.size());
        ASSERT_EQ(pieces.size(), 2u) << "the first pause comes before 8 s, the second after";
        // Cut in the middle of the second pause: 11.5 s.
        EXPECT_NEAR(pieces[1].startSeconds(), 11.5, 0.05);
        EXPECT_TRUE(pieces[0].hasVoice);
        EXPECT_TRUE(pieces[1].hasVoice);
        // The second piece's voice runs from 12 s to 17 s: 0.5 s after its start (its first
        // syllable rises from low) to its end.
        EXPECT_NEAR(double(pieces[1].voiceBegin) / 16000, 0.55, 0.08);
        EXPECT_EQ(pieces[1].voiceEnd, pieces[1].samples.size());
        EXPECT_NEAR(pieces[0].voicedSeconds(5.05, 5.95), 0.0, 1e-9) << "the pause is not voiced";
        EXPECT_GT(pieces[0].voicedSeconds(0.0, 5.0), 2.0);
    }
}

TEST(SpeechPieceCutterTest, ContinuousVoiceIsCutAtItsQuietestMomentWithinTheWindow)
{
    // 70 s of voice that drops to -70 dBFS for 0.2 s at 20 s, 45 s and 65 s.
    std::vector<int16_t> s;
    appendVoice(s, 20, -20);
    appendVoice(s, 0.2, -70);
    appendVoice(s, 24.8, -20);
    appendVoice(s, 0.2, -70);
    appendVoice(s, 19.8, -20);
    appendVoice(s, 0.2, -70);
    appendVoice(s, 4.8, -20);
    const auto pieces = cutAll(s, 8000);
    expectContiguous(pieces, s.size());
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_NEAR(pieces[1].startSeconds(), 20.1, 0.1);
    EXPECT_NEAR(pieces[2].startSeconds(), 45.1, 0.1);
    for (const auto& p : pieces) {
        EXPECT_TRUE(p.hasVoice);
    }
}

TEST(SpeechPieceCutterTest, DigitalSilenceAndSteadyHissHaveNoVoice)
{
    // 20 s of digital silence, then 40 s of hiss at -54 dBFS; and hiss alone.
    std::vector<int16_t> quietThenHiss;
    appendSilence(quietThenHiss, 60);
    std::vector<int16_t> hiss(quietThenHiss.begin() + 20 * 16000, quietThenHiss.end());
    test::addNoise(hiss, -54);
    std::copy(hiss.begin(), hiss.end(), quietThenHiss.begin() + 20 * 16000);
    for (const auto* input : {&quietThenHiss, &hiss}) {
        const auto pieces = cutAll(*input, 8000);
        expectContiguous(pieces, input->size());
        for (const auto& p : pieces) {
            EXPECT_FALSE(p.hasVoice) << "piece at " << p.startSeconds();
        }
    }
    EXPECT_TRUE(cutAll({}, 8000).empty());
}

// Sentences spoken by flite with pauses between them, placed into a stream: where each one's
// words start and end, in seconds (its first and last 30 ms within 30 dB of its loudest).
struct Sentence
{
    double begin = 0;
    double end = 0;
};

std::vector<Sentence> speakWithPauses(std::vector<int16_t>& out, const QStringList& sentences,
                                      double pause)
{
    std::vector<Sentence> placed;
    for (const QString& text : sentences) {
        const std::vector<int16_t> spoken = test::speech({text}, 16000, 1, 0);
        std::vector<double> levels;
        for (size_t at = 0; at + 480 <= spoken.size(); at += 480) {
            double energy = 1e-9;
            for (size_t i = at; i < at + 480; ++i) {
                energy += double(spoken[i]) * spoken[i];
            }
            levels.push_back(10 * std::log10(energy / 480));
        }
        const double loudest = *std::max_element(levels.begin(), levels.end());
        const auto words = [&](double level) { return level > loudest - 30; };
        const auto first = std::find_if(levels.begin(), levels.end(), words);
        const auto last = std::find_if(levels.rbegin(), levels.rend(), words);
        const double at = double(out.size()) / 16000;
        placed.push_back({at + double(first - levels.begin()) * 0.03,
                          at + double(levels.size() - size_t(last - levels.rbegin())) * 0.03});
        out.insert(out.end(), spoken.begin(), spoken.end());
        appendSilence(out, pause);
    }
    return placed;
}

// The gate follows each file's own noise floor: a remote party played quietly is heard, and a
// microphone that hisses louder than the old fixed threshold still shows its pauses, so pieces
// end between sentences instead of being cut mid-word at the window's end.
TEST(SpeechPieceCutterTest, RelativeGateHearsQuietPartiesAndFindsPausesUnderNoise)
{
    const QStringList sentences{
        QStringLiteral("Good morning everyone, thank you for joining the weekly review."),
        QStringLiteral("First we look at the budget for the new office."),
        QStringLiteral("The numbers came in late, so please bear with me."),
        QStringLiteral("We spent a little more than planned on furniture."),
        QStringLiteral("Next week we will decide on the moving date."),
        QStringLiteral("Does anyone have questions before we move on?"),
        QStringLiteral("Then let us talk about hiring for the support team."),
        QStringLiteral("Two candidates will visit us on Thursday afternoon."),
        QStringLiteral("Please send me your interview questions by Wednesday."),
        QStringLiteral("That is all from me for today."),
    };
    struct Case
    {
        const char* name;
        double speechDb;
        std::optional<double> noiseDb;
    };
    for (const Case& c : {Case{"far party at -50 dBFS", -50, std::nullopt},
                          Case{"noisy microphone at -35 dBFS", -22, -35.0},
                          Case{"ordinary microphone", -20, -65.0}}) {
        SCOPED_TRACE(c.name);
        std::vector<int16_t> s;
        appendSilence(s, 1);
        const std::vector<Sentence> spoken = speakWithPauses(s, sentences, 1.2);
        const double speechEnd = double(s.size()) / 16000;
        appendSilence(s, 12); // the meeting goes on without words
        test::scaleTo(s, c.speechDb);
        if (c.noiseDb) {
            test::addNoise(s, *c.noiseDb);
        }
        ASSERT_GT(spoken.back().end, 40.0) << "long enough to need cuts";

        const auto pieces = cutAll(s, 8000);
        expectContiguous(pieces, s.size());
        ASSERT_GE(pieces.size(), 3u);
        for (size_t i = 1; i < pieces.size(); ++i) {
            const double cut = pieces[i].startSeconds();
            const bool inSpeech = std::any_of(spoken.begin(), spoken.end(), [&](const Sentence& x) {
                return cut > x.begin + 0.05 && cut < x.end - 0.05;
            });
            EXPECT_FALSE(inSpeech) << "cut at " << cut << " s falls inside a sentence";
            EXPECT_LT(pieces[i - 1].seconds(), 27.5) << "piece before " << cut << " s force-cut";
        }
        for (const Sentence& sentence : spoken) {
            const auto holder = std::find_if(pieces.begin(), pieces.end(), [&](const auto& p) {
                return p.startSeconds() <= sentence.begin &&
                       sentence.end <= p.startSeconds() + p.seconds();
            });
            ASSERT_NE(holder, pieces.end());
            const double from = sentence.begin - holder->startSeconds();
            const double to = sentence.end - holder->startSeconds();
            EXPECT_TRUE(holder->hasVoice) << "sentence at " << sentence.begin;
            EXPECT_GT(holder->voicedSeconds(from, to), 0.4 * (to - from))
                << "sentence at " << sentence.begin << " s is mostly heard";
            // Within the air the recogniser adds around the voice it uploads.
            EXPECT_LE(double(holder->voiceBegin) / 16000, from + 0.2);
            EXPECT_GE(double(holder->voiceEnd) / 16000, to - 0.2);
        }
        for (const auto& p : pieces) {
            if (p.startSeconds() > speechEnd + 0.5) {
                EXPECT_FALSE(p.hasVoice) << "wordless piece at " << p.startSeconds();
            }
        }
    }
}

} // namespace
} // namespace ql
