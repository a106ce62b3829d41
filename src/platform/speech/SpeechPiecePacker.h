#pragma once

#include "SpeechPieceCutter.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace ql {

// Packs the voiced stretches of a stream into full windows for a Whisper-class engine. The
// engine's encoder always works on a 30 s window, whatever the upload's length: an upload of one
// sentence and the pause after it costs as much as one of 28 s of speech. So the voice of the
// cutter's pieces (each cut in a pause) is laid end to end, each stretch with a little air on
// either side, and the silence between stretches shrinks to about twice that air.
//
// A pack is complete when the next stretch would not fit in the window; a stretch never spans
// two packs unless the cutter cut it for being longer than the window itself. Each pack carries
// its stretches (where each lies in the pack and in the stream), so that the engine's segments
// can be put back where they were spoken (WhisperSegmentPlacement).
//
// Threading: one thread at a time.
class SpeechPiecePacker
{
public:
    static constexpr int kSampleRate = SpeechPieceCutter::kSampleRate;

    struct Settings
    {
        double window = 28.0; // seconds of audio in a pack at most
        double air = 0.2;     // seconds kept on either side of a piece's voice
    };

    // One contiguous stretch of the stream inside a pack.
    struct Stretch
    {
        double packStart = 0;     // seconds from the pack's start
        uint64_t firstSample = 0; // in the stream
        size_t length = 0;        // samples
        // Where the voice lies, seconds from the pack's start (the rest is air).
        double voiceStart = 0;
        double voiceEnd = 0;

        double packEnd() const { return packStart + double(length) / kSampleRate; }
        double streamStart() const { return double(firstSample) / kSampleRate; }
        double streamEnd() const { return double(firstSample + length) / kSampleRate; }
    };

    struct Pack
    {
        std::vector<int16_t> samples;
        std::vector<Stretch> stretches; // in stream order, end to end in the pack
        // Runs of voiced frames [from, to), seconds from the pack's start.
        std::vector<std::pair<double, double>> voiced;

        double seconds() const { return double(samples.size()) / kSampleRate; }
        double startSeconds() const
        {
            return stretches.empty() ? 0 : stretches.front().streamStart();
        }
        // Seconds of voiced frames between `from` and `to` (seconds from the pack's start).
        double voicedSeconds(double from, double to) const;
        double voicedSeconds() const { return voicedSeconds(0, seconds()); }
    };

    SpeechPiecePacker() : SpeechPiecePacker(Settings{}) {}
    explicit SpeechPiecePacker(Settings settings);

    // Takes the voice of one piece (pieces come in stream order; pieces without voice are
    // passed over, keeping the order).
    void add(const SpeechPieceCutter::Piece& piece);
    // The next complete pack, if one is.
    std::optional<Pack> take();
    // At the end of the input: the next pack, complete or not (nothing when none is left).
    std::optional<Pack> flush();

private:
    void close();

    Settings m_settings;
    size_t m_windowSamples;
    Pack m_open;
    std::deque<Pack> m_complete;
};

} // namespace ql
