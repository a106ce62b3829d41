#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace ql {

// Cuts a stream of 16 kHz mono samples into pieces for a Whisper-class engine: each piece ends in
// a pause where one comes, and is never longer than the engine's 30 s window. Loudness is judged
// on 30 ms frames (RMS in dB below full scale) against the stream's own noise floor, so that a
// party played quietly is still heard and a hissing microphone still shows its pauses:
//   - the noise floor is a low percentile of the frame levels of the last `floorWindow` seconds
//     (so it follows a fan switched on or a microphone changed);
//   - a frame is quiet below floor + `pauseMargin` (and always below `minQuietLevel`), voiced
//     above floor + `voiceMargin` and never at or below `minVoiceLevel`, so that digital silence
//     and faint hiss never count as voice;
//   - a pause is a run of quiet frames of at least `minPause`; once the piece is at least
//     `minPieceForPause` long, it is cut in the middle of the first such pause;
//   - a piece that reaches `maxPiece` without a pause is cut in the middle of its quietest
//     300 ms in its second half;
//   - a piece without `minVoice` of voiced frames has no voice: callers skip it rather than let
//     the engine make up words for silence.
// Memory: at most `maxPiece` plus the last push is held.
//
// Threading: one thread at a time.
class SpeechPieceCutter
{
public:
    static constexpr int kSampleRate = 16000;
    static constexpr size_t kFrame = 480; // 30 ms

    struct Settings
    {
        double maxPiece = 28.0;
        double minPieceForPause = 8.0;
        double minPause = 0.6;
        double floorWindow = 10.0;
        double floorPercentile = 0.10;
        double pauseMargin = 4.0;     // dB above the floor
        double voiceMargin = 8.0;     // dB above the floor
        double minQuietLevel = -70.0; // dBFS
        double minVoiceLevel = -62.0; // dBFS
        double minVoice = 0.3;
    };

    struct Piece
    {
        uint64_t firstSample = 0; // position of the piece's first sample in the whole stream
        std::vector<int16_t> samples;
        bool hasVoice = false;
        // The samples from the first to the last voiced frame, widened over the softer frames
        // that lead into and out of them (the whole piece when it has no voice).
        size_t voiceBegin = 0;
        size_t voiceEnd = 0;
        // One flag per frame of kFrame samples (the last one possibly shorter): voiced or not.
        std::vector<bool> voicedFrames;

        double startSeconds() const { return double(firstSample) / kSampleRate; }
        double seconds() const { return double(samples.size()) / kSampleRate; }
        // Seconds of voiced frames between `from` and `to` (seconds from the piece's start).
        double voicedSeconds(double from, double to) const;
        double voicedSeconds() const { return voicedSeconds(0, seconds()); }
    };

    SpeechPieceCutter() : SpeechPieceCutter(Settings{}) {}
    explicit SpeechPieceCutter(Settings settings);

    void push(const int16_t* samples, size_t count);
    // The next finished piece, if one is ready.
    std::optional<Piece> take();
    // At the end of the input: what is left as the last piece (nothing when no sample is left).
    std::optional<Piece> flush();

    // The noise floor (dBFS) of the recent input; nothing before the first whole frame.
    std::optional<double> noiseFloor() const;
    double quietLevel() const;
    double voiceLevel() const;

private:
    // Frame levels in half-decibel steps from kSilenceLevel (and below) up to full scale.
    static constexpr double kSilenceLevel = -90.0;
    static constexpr size_t kLevelBins = 180;

    size_t frames() const { return m_levels.size(); }
    void countLevel(float level);
    std::optional<size_t> findCut() const;
    Piece cut(size_t samples);

    Settings m_settings;
    size_t m_maxSamples;
    std::vector<int16_t> m_pending; // samples of the piece in progress
    std::vector<float> m_levels;    // dBFS of each whole frame of m_pending
    size_t m_floorFrames;
    std::deque<uint8_t> m_recentBins; // level bins of the frames within the floor window
    std::array<uint32_t, kLevelBins> m_levelCounts{};
    uint64_t m_firstSample = 0;
    std::deque<Piece> m_ready;
};

} // namespace ql
