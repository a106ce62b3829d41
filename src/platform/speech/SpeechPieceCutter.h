#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace ql {

// Cuts a stream of 16 kHz mono samples into pieces for a Whisper-class engine: each piece ends in
// a pause where one comes, and is never longer than the engine's 30 s window. Loudness is judged
// on 30 ms frames (RMS in dB below full scale):
//   - a pause is a run of quiet frames of at least `minPause`; once the piece is at least
//     `minPieceForPause` long, it is cut in the middle of the first such pause;
//   - a piece that reaches `maxPiece` without a pause is cut in the middle of its quietest
//     300 ms in its second half;
//   - a piece without `minVoice` of frames louder than `voiceLevel` has no voice: callers skip
//     it rather than let the engine make up words for silence.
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
        double quietLevel = -40.0; // dBFS
        double voiceLevel = -45.0; // dBFS
        double minVoice = 0.3;
    };

    struct Piece
    {
        uint64_t firstSample = 0; // position of the piece's first sample in the whole stream
        std::vector<int16_t> samples;
        bool hasVoice = false;
        // The samples from the first to the last frame louder than the voice level (the whole
        // piece when it has no voice).
        size_t voiceBegin = 0;
        size_t voiceEnd = 0;

        double startSeconds() const { return double(firstSample) / kSampleRate; }
        double seconds() const { return double(samples.size()) / kSampleRate; }
    };

    SpeechPieceCutter() : SpeechPieceCutter(Settings{}) {}
    explicit SpeechPieceCutter(Settings settings);

    void push(const int16_t* samples, size_t count);
    // The next finished piece, if one is ready.
    std::optional<Piece> take();
    // At the end of the input: what is left as the last piece (nothing when no sample is left).
    std::optional<Piece> flush();

private:
    size_t frames() const { return m_levels.size(); }
    std::optional<size_t> findCut() const;
    Piece cut(size_t samples);

    Settings m_settings;
    size_t m_maxSamples;
    std::vector<int16_t> m_pending; // samples of the piece in progress
    std::vector<float> m_levels;    // dBFS of each whole frame of m_pending
    uint64_t m_firstSample = 0;
    std::deque<Piece> m_ready;
};

} // namespace ql
