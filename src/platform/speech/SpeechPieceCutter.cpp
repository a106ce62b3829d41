#include "SpeechPieceCutter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql {
namespace {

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

size_t framesFor(double seconds)
{
    return size_t(
        std::lround(seconds * SpeechPieceCutter::kSampleRate / double(SpeechPieceCutter::kFrame)));
}

} // namespace

SpeechPieceCutter::SpeechPieceCutter(Settings settings)
    : m_settings(settings), m_maxSamples(framesFor(settings.maxPiece) * kFrame)
{}

void SpeechPieceCutter::push(const int16_t* samples, size_t count)
{
    m_pending.insert(m_pending.end(), samples, samples + count);
    for (;;) {
        while ((frames() + 1) * kFrame <= m_pending.size()) {
            m_levels.push_back(frameLevel(m_pending.data() + frames() * kFrame, kFrame));
        }
        const std::optional<size_t> at = findCut();
        if (!at) {
            return;
        }
        m_ready.push_back(cut(*at * kFrame));
    }
}

std::optional<size_t> SpeechPieceCutter::findCut() const
{
    const size_t minPause = std::max<size_t>(1, framesFor(m_settings.minPause));
    const size_t minPiece = framesFor(m_settings.minPieceForPause);
    const size_t maxFrames = m_maxSamples / kFrame;
    // The first pause whose middle falls after the piece's minimum length. A pause still going
    // on is waited for (its middle is not known yet) until it has lasted a second.
    const size_t settled = std::max(minPause, framesFor(1.0));
    const size_t scan = std::min(frames(), maxFrames);
    size_t i = 0;
    while (i < scan) {
        if (m_levels[i] >= m_settings.quietLevel) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < frames() && m_levels[i] < m_settings.quietLevel && i - start < settled) {
            ++i;
        }
        const size_t length = i - start;
        const bool closed = i < frames();
        if (length >= minPause && (closed || length >= settled)) {
            const size_t middle = start + length / 2;
            if (middle >= minPiece && middle <= maxFrames) {
                return middle;
            }
        }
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
        if (sum <= bestSum) {
            bestSum = sum;
            best = start + window / 2;
        }
    }
    return best;
}

SpeechPieceCutter::Piece SpeechPieceCutter::cut(size_t samples)
{
    samples = std::min(samples, m_pending.size());
    Piece piece;
    piece.firstSample = m_firstSample;
    piece.samples.assign(m_pending.begin(), m_pending.begin() + long(samples));
    const size_t wholeFrames = samples / kFrame;
    size_t loud = 0;
    std::optional<size_t> firstLoud;
    size_t lastLoud = 0;
    const auto count = [&](size_t frame, float level) {
        if (level > m_settings.voiceLevel) {
            ++loud;
            firstLoud = firstLoud.value_or(frame);
            lastLoud = frame;
        }
    };
    for (size_t i = 0; i < wholeFrames && i < frames(); ++i) {
        count(i, m_levels[i]);
    }
    const size_t tail = samples % kFrame;
    if (tail > 0) {
        count(wholeFrames, frameLevel(m_pending.data() + wholeFrames * kFrame, tail));
    }
    piece.hasVoice = loud >= std::max<size_t>(1, framesFor(m_settings.minVoice));
    piece.voiceBegin = piece.hasVoice ? *firstLoud * kFrame : 0;
    piece.voiceEnd = piece.hasVoice ? std::min(samples, (lastLoud + 1) * kFrame) : samples;

    m_pending.erase(m_pending.begin(), m_pending.begin() + long(samples));
    m_levels.erase(m_levels.begin(), m_levels.begin() + long(std::min(wholeFrames, frames())));
    if (tail > 0) {
        // The cut split a frame: the levels of what is left start afresh.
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
    if (auto ready = take()) {
        return ready;
    }
    if (m_pending.empty()) {
        return std::nullopt;
    }
    return cut(m_pending.size());
}

} // namespace ql
