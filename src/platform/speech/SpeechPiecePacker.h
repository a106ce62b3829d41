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
// A stream followed as it is written (a capture) may also have an age limit: a quiet party
// would otherwise fill a window only after many minutes, and nothing it said would be
// transcribed (or settled) before then. The age of the open pack is measured in stream time
// from the start of its first stretch to how far the stream has been read (reached()): the
// pieces trail that by whatever the cutter holds since its last cut, up to a window.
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
        // Seconds of stream after which the open pack is complete however full it is, and
        // after which a stream without voice is settled again. Unset: a pack is complete only
        // when full, or at the end of the input (the packs of a complete file).
        std::optional<double> maxAge;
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
        // Every voiced stretch of the stream before this time (seconds) is in this pack or an
        // earlier one: the end of the last stretch, or for a pack completed by its age, how far
        // the stream was cut then. A pack completed by its age may hold no stretch at all: the
        // stream had no voice since the last pack, and this pack only says so.
        double settledThrough = 0;
        bool closedByAge = false;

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
    // The stream has been read through `sample` (counted from its start), whatever the cutter
    // still holds. With an age limit, completes the open pack once its first stretch began at
    // least maxAge before, or, with none open, gives an empty pack once the stream was last
    // settled at least maxAge before and has been cut further since. Without one, does nothing.
    void reached(uint64_t sample);
    // The next complete pack, if one is.
    std::optional<Pack> take();
    // At the end of the input: the next pack, complete or not (nothing when none is left).
    std::optional<Pack> flush();

private:
    void close();
    void closeByAge();

    Settings m_settings;
    size_t m_windowSamples;
    uint64_t m_maxAgeSamples = 0; // 0: no age limit
    Pack m_open;
    std::deque<Pack> m_complete;
    uint64_t m_cutThrough = 0; // the end of the last piece added
    uint64_t m_settled = 0;    // settledThrough of the last pack, in samples
};

} // namespace ql
