#include "platform/speech/SpeechPiecePacker.h"

#include "SyntheticVoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace ql {
namespace {

using test::appendSilence;
using test::appendVoice;

constexpr double kEnd = std::numeric_limits<double>::infinity();

struct Taken
{
    SpeechPiecePacker::Pack pack;
    double readSeconds; // how far the stream had been read when the pack was taken; kEnd: flushed
};

// Feeds `samples` as the Whisper recogniser does: half a second at a time through a cutter that
// cuts at every pause, telling the packer how far the stream has been read after each.
std::vector<Taken> packAll(const std::vector<int16_t>& samples, std::optional<double> maxAge)
{
    SpeechPieceCutter::Settings cutting;
    cutting.minPieceForPause = 0;
    cutting.minVoice = 0.2;
    SpeechPieceCutter cutter(cutting);
    SpeechPiecePacker::Settings packing;
    packing.maxAge = maxAge;
    SpeechPiecePacker packer(packing);
    std::vector<Taken> taken;
    const size_t step = 8000;
    for (size_t at = 0; at < samples.size(); at += step) {
        const size_t count = std::min(step, samples.size() - at);
        cutter.push(samples.data() + at, count);
        while (auto piece = cutter.take()) {
            packer.add(*piece);
        }
        packer.reached(at + count);
        while (auto pack = packer.take()) {
            taken.push_back({std::move(*pack), double(at + count) / 16000});
        }
    }
    while (auto piece = cutter.flush()) {
        packer.add(*piece);
    }
    while (auto pack = packer.flush()) {
        taken.push_back({std::move(*pack), kEnd});
    }
    return taken;
}

// One sentence of `voice` seconds at each of `starts`, silence elsewhere, `seconds` long.
std::vector<int16_t> sentencesAt(const std::vector<double>& starts, double voice, double seconds)
{
    std::vector<int16_t> samples;
    for (const double start : starts) {
        appendSilence(samples, start - double(samples.size()) / 16000);
        appendVoice(samples, voice, -20);
    }
    appendSilence(samples, seconds - double(samples.size()) / 16000);
    return samples;
}

// A pack closes when the next stretch would not fit; while a capture is followed, also once its
// first stretch has waited a minute of stream, so that a side that mostly listens is sent (and
// settled) while the capture runs. A stream without voice is settled as often, by packs that
// hold nothing. Packs that fill within the age are those of the complete file, so that a capture
// followed while it is recorded gives the engine what the transcription after the fact would.
TEST(SpeechPiecePackerTest, APackClosesWhenFullOrOnceItsFirstStretchHasWaitedTheMaximumAge)
{
    struct Expected
    {
        size_t stretches;
        double takenFrom; // seconds of stream read when it is taken, at least
        double takenBy;   // and at most (kEnd: at the end of the input)
        bool byAge;
    };
    std::vector<int16_t> busy;
    for (int i = 0; i < 24; ++i) {
        appendVoice(busy, 3.5 + 0.25 * (i % 3), -20);
        appendSilence(busy, 0.8 + 0.3 * (i % 2));
    }
    const std::vector<int16_t> quiet = sentencesAt({2, 62, 122}, 3, 150);
    const std::vector<int16_t> silent = sentencesAt({}, 0, 150);
    struct Case
    {
        const char* name;
        const std::vector<int16_t>& samples;
        std::optional<double> maxAge;
        std::vector<Expected> packs;
    };
    const Case cases[] = {
        // Each sentence is sent a minute after it began, before the next one is cut.
        {"a quiet side, followed",
         quiet,
         60.0,
         {{1, 61.5, 62.5, true}, {1, 121.5, 122.5, true}, {1, kEnd, kEnd, false}}},
        {"a quiet side, after the fact", quiet, std::nullopt, {{3, kEnd, kEnd, false}}},
        {"a busy side, followed",
         busy,
         60.0,
         {{6, 28, 34, false}, {6, 56, 62, false}, {6, 84, 90, false}, {6, kEnd, kEnd, false}}},
        {"a silent side, followed", silent, 60.0, {{0, 59, 61, true}, {0, 118, 121, true}}},
        {"a silent side, after the fact", silent, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Taken> taken = packAll(c.samples, c.maxAge);
        ASSERT_EQ(taken.size(), c.packs.size());
        double settled = 0;
        for (size_t i = 0; i < taken.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& [pack, read] = taken[i];
            EXPECT_EQ(pack.stretches.size(), c.packs[i].stretches);
            EXPECT_GE(read, c.packs[i].takenFrom);
            EXPECT_LE(read, c.packs[i].takenBy);
            EXPECT_EQ(pack.closedByAge, c.packs[i].byAge);
            EXPECT_LE(pack.seconds(), 28.0);
            // The settled point never passes voice not sent yet, and follows the read point
            // closely once a pack has waited its age.
            EXPECT_GE(pack.settledThrough, settled);
            settled = pack.settledThrough;
            if (!pack.stretches.empty()) {
                EXPECT_GE(pack.settledThrough, pack.stretches.back().streamEnd());
            }
            if (i + 1 < taken.size() && !taken[i + 1].pack.stretches.empty()) {
                EXPECT_LE(pack.settledThrough, taken[i + 1].pack.startSeconds());
            }
            if (pack.closedByAge) {
                EXPECT_GE(pack.settledThrough, read - 1.5);
            }
        }
        if (c.maxAge && std::none_of(c.packs.begin(), c.packs.end(),
                                     [](const Expected& e) { return e.byAge; })) {
            const std::vector<Taken> whole = packAll(c.samples, std::nullopt);
            ASSERT_EQ(whole.size(), taken.size());
            for (size_t i = 0; i < whole.size(); ++i) {
                EXPECT_EQ(whole[i].readSeconds, taken[i].readSeconds) << i;
                EXPECT_EQ(whole[i].pack.samples, taken[i].pack.samples) << i;
                EXPECT_EQ(whole[i].pack.settledThrough, taken[i].pack.settledThrough) << i;
            }
        }
    }
}

} // namespace
} // namespace ql
