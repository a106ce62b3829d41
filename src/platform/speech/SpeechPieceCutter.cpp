/*
 * Splits a growing sample buffer into pieces by the loudness of its 30 ms frames. push() measures
 * each whole frame, feeds its level to a sliding histogram that yields the noise floor, and queues
 * a piece for every cut findCut() finds; take() hands these out, and flush() ends the stream with
 * the remainder. m_levels[i] describes frame i of m_pending, so both lose their front together in
 * cut(). The histogram outlives the cuts, so a new piece starts with the floor already known.
 */
#include "SpeechPieceCutter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql {
namespace {

// Full scale is 0 dB; a constant 16384 gives about -6 dB. Pure zeros get a fixed -120, as their
// logarithm would be minus infinity. `count` must not be 0.
float frameLevel(const int16_t* samples, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = samples[i] / 32768.0;
        sum += s * s;
    }
    const double rms = std::sqrt(sum / double(count));
    return rms > 0 ? float(20.0 * std::log10(rms)) : -120.0f;
}

// Rounds to the nearest frame: 0.6 s is 20 frames, 8 s is 267 and 28 s is 933.
size_t framesFor(double seconds)
{
    return size_t(
        std::lround(seconds * SpeechPieceCutter::kSampleRate / double(SpeechPieceCutter::kFrame)));
}

} // namespace

double SpeechPieceCutter::Piece::voicedSeconds(double from, double to) const
{
    const double frameSeconds = double(kFrame) / kSampleRate;
    double voiced = 0;
    for (size_t i = 0; i < voicedFrames.size(); ++i) {
        if (!voicedFrames[i]) {
            continue;
        }
        const double begin = double(i) * frameSeconds;
        const double end = std::min(begin + frameSeconds, seconds());
        // Adds the overlap of the frame with the range, 0 when they do not meet. With frames 0 and
        // 1 voiced, 0.02 to 0.05 s gives 0.01 + 0.02 = 0.03 s.
        voiced += std::max(0.0, std::min(end, to) - std::max(begin, from));
    }
    return voiced;
}

// The longest piece is a whole number of frames, so 28 s becomes 933 * 480 = 447840 samples, just
// under 28 s.
SpeechPieceCutter::SpeechPieceCutter(Settings settings)
    : m_settings(settings), m_maxSamples(framesFor(settings.maxPiece) * kFrame),
      m_floorFrames(std::max<size_t>(1, framesFor(settings.floorWindow)))
{}

void SpeechPieceCutter::countLevel(float level)
{
    // Half-decibel bins: -62 dB falls into bin 56. Clamping keeps digital silence in bin 0 and
    // full scale in bin 179, within both the array and a uint8_t.
    const auto bin =
        uint8_t(std::clamp((double(level) - kSilenceLevel) * 2.0, 0.0, double(kLevelBins - 1)));
    m_recentBins.push_back(bin);
    ++m_levelCounts[bin];
    // The oldest frame leaves the counts and the queue together; the counts must match the queue
    // for the percentile to hold.
    if (m_recentBins.size() > m_floorFrames) {
        --m_levelCounts[m_recentBins.front()];
        m_recentBins.pop_front();
    }
}

std::optional<double> SpeechPieceCutter::noiseFloor() const
{
    if (m_recentBins.empty()) {
        return std::nullopt;
    }
    // A full window of 333 frames gives rank 33, so the floor is the lower edge of the bin that
    // holds the 34th quietest frame.
    const auto rank = size_t(std::floor(m_settings.floorPercentile * double(m_recentBins.size())));
    size_t below = 0;
    for (size_t bin = 0; bin < kLevelBins; ++bin) {
        below += m_levelCounts[bin];
        if (below > rank) {
            return kSilenceLevel + double(bin) / 2.0;
        }
    }
    return 0.0;
}

double SpeechPieceCutter::quietLevel() const
{
    // A floor of -60 dB makes frames below -56 quiet and, in voiceLevel(), those above -52 voiced;
    // what lies between is neither. At a floor of -90 the fixed minimums of -70 and -62 apply.
    const std::optional<double> floor = noiseFloor();
    return std::max(m_settings.minQuietLevel,
                    floor ? *floor + m_settings.pauseMargin : m_settings.minQuietLevel);
}

double SpeechPieceCutter::voiceLevel() const
{
    const std::optional<double> floor = noiseFloor();
    return std::max(m_settings.minVoiceLevel,
                    floor ? *floor + m_settings.voiceMargin : m_settings.minVoiceLevel);
}

void SpeechPieceCutter::push(const int16_t* samples, size_t count)
{
    m_pending.insert(m_pending.end(), samples, samples + count);
    for (;;) {
        // Samples short of a whole frame stay in m_pending until a later push completes it. All
        // new frames are counted before the first cut, so the thresholds reflect the end of the
        // push.
        while ((frames() + 1) * kFrame <= m_pending.size()) {
            m_levels.push_back(frameLevel(m_pending.data() + frames() * kFrame, kFrame));
            countLevel(m_levels.back());
        }
        const std::optional<size_t> at = findCut();
        if (!at) {
            return;
        }
        // The loop goes round again because one long push can hold several pieces.
        m_ready.push_back(cut(*at * kFrame));
    }
}

std::optional<size_t> SpeechPieceCutter::findCut() const
{
    const size_t minPause = std::max<size_t>(1, framesFor(m_settings.minPause));
    const size_t minPiece = framesFor(m_settings.minPieceForPause);
    const size_t maxFrames = m_maxSamples / kFrame;
    const float quiet = float(quietLevel());
    // The first pause whose middle falls after the piece's minimum length. A pause still going
    // on is waited for (its middle is not known yet) until it has lasted a second.
    const size_t settled = std::max(minPause, framesFor(1.0));
    const size_t scan = std::min(frames(), maxFrames);
    size_t i = 0;
    while (i < scan) {
        if (m_levels[i] >= quiet) {
            ++i;
            continue;
        }
        const size_t start = i;
        // A run is followed for at most 33 frames, then judged; if its middle is too early, the
        // rest of the silence is judged as a new run. In unbroken silence from frame 0, the run
        // from 264 to 297 is the first to qualify, and the cut falls at frame 280 (8.4 s).
        while (i < frames() && m_levels[i] < quiet && i - start < settled) {
            ++i;
        }
        const size_t length = i - start;
        const bool closed = i < frames();
        if (length >= minPause && (closed || length >= settled)) {
            // A pause of 25 frames from frame 300 is cut at 312, leaving some silence on both
            // sides.
            const size_t middle = start + length / 2;
            if (middle >= minPiece && middle <= maxFrames) {
                return middle;
            }
        }
        // The levels ran out within a quiet run: wait for more input, unless the piece is already
        // at its full length.
        if (!closed) {
            break;
        }
    }
    if (frames() < maxFrames) {
        return std::nullopt;
    }
    // No pause: the middle of the quietest 300 ms of the second half.
    const size_t window = std::max<size_t>(1, framesFor(0.3));
    size_t best = maxFrames;
    double bestSum = std::numeric_limits<double>::infinity();
    for (size_t start = maxFrames / 2; start + window <= maxFrames; ++start) {
        double sum = 0;
        for (size_t j = start; j < start + window; ++j) {
            sum += m_levels[j];
        }
        // On a tie the later window wins, which keeps the piece longer.
        if (sum <= bestSum) {
            bestSum = sum;
            best = start + window / 2;
        }
    }
    return best;
}

SpeechPieceCutter::Piece SpeechPieceCutter::cut(size_t samples)
{
    // push() passes whole frames; flush() passes everything left, which may end in part of a
    // frame.
    samples = std::min(samples, m_pending.size());
    Piece piece;
    piece.firstSample = m_firstSample;
    piece.samples.assign(m_pending.begin(), m_pending.begin() + long(samples));
    const size_t wholeFrames = samples / kFrame;
    const size_t tail = samples % kFrame;
    const float voice = float(voiceLevel());
    piece.voicedFrames.reserve(wholeFrames + 1);
    for (size_t i = 0; i < wholeFrames && i < frames(); ++i) {
        piece.voicedFrames.push_back(m_levels[i] > voice);
    }
    if (tail > 0) {
        piece.voicedFrames.push_back(frameLevel(m_pending.data() + wholeFrames * kFrame, tail) >
                                     voice);
    }
    const auto loud =
        size_t(std::count(piece.voicedFrames.begin(), piece.voicedFrames.end(), true));
    // Voiced frames are counted wherever they lie: with the defaults 10 of them are enough, in a
    // row or not.
    piece.hasVoice = loud >= std::max<size_t>(1, framesFor(m_settings.minVoice));
    piece.voiceBegin = 0;
    piece.voiceEnd = samples;
    if (piece.hasVoice) {
        // The voice span reaches out over the rise into the first voiced frame and the fall
        // after the last: a sentence's first consonant and last syllable are often softer than
        // the voice level, though still above the pauses.
        const size_t levels = std::min(wholeFrames, frames());
        const float quiet = float(quietLevel());
        const size_t maxRamp = framesFor(0.3);
        auto first = size_t(std::find(piece.voicedFrames.begin(), piece.voicedFrames.end(), true) -
                            piece.voicedFrames.begin());
        for (size_t ramp = 0;
             ramp < maxRamp && first > 0 && first - 1 < levels && m_levels[first - 1] >= quiet;
             ++ramp) {
            --first;
        }
        auto end = piece.voicedFrames.size() -
                   size_t(std::find(piece.voicedFrames.rbegin(), piece.voicedFrames.rend(), true) -
                          piece.voicedFrames.rbegin());
        for (size_t ramp = 0; ramp < maxRamp && end < levels && m_levels[end] >= quiet; ++ramp) {
            ++end;
        }
        piece.voiceBegin = first * kFrame;
        // A voiced last frame may be shorter than kFrame, so its end is capped at the piece's
        // length.
        piece.voiceEnd = std::min(samples, end * kFrame);
    }

    // Must come after the levels are read above, as it shifts the frame indices.
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(samples));
    m_levels.erase(m_levels.begin(), m_levels.begin() + long(std::min(wholeFrames, frames())));
    if (tail > 0) {
        // The cut split a frame (only at the end of the input): the levels of what is left
        // start afresh.
        m_levels.clear();
    }
    m_firstSample += samples;
    return piece;
}

std::optional<SpeechPieceCutter::Piece> SpeechPieceCutter::take()
{
    if (m_ready.empty()) {
        return std::nullopt;
    }
    Piece piece = std::move(m_ready.front());
    m_ready.pop_front();
    return piece;
}

std::optional<SpeechPieceCutter::Piece> SpeechPieceCutter::flush()
{
    // Finished pieces come first, one per call, so call this until it returns nothing to get the
    // remainder too.
    if (auto ready = take()) {
        return ready;
    }
    if (m_pending.empty()) {
        return std::nullopt;
    }
    return cut(m_pending.size());
}

} // namespace ql
