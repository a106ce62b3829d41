#include "EchoDelayEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ql {

namespace {

// Mean magnitude of samples [from, to).
float magnitude(const float* samples, int from, int to)
{
    if (!samples || to <= from) {
        return 0.0f;
    }
    float sum = 0;
    for (int i = from; i < to; ++i) {
        sum += std::fabs(samples[i]);
    }
    return sum / float(to - from);
}

} // namespace

EchoDelayEstimator::EchoDelayEstimator()
    : m_mic(kHistoryBins, 0.0f), m_far(kHistoryBins, 0.0f), m_farPrefix(kHistoryBins + 1, 0.0),
      m_farPrefixSq(kHistoryBins + 1, 0.0), m_farLinear(kHistoryBins, 0.0f),
      m_micLinear(kHistoryBins, 0.0f), m_micCentered(kWindowBins, 0.0f)
{}

bool EchoDelayEstimator::add(const float* mic, int micCount, const float* far, int farCount)
{
    for (int b = 0; b < kBinsPerFrame; ++b) {
        const size_t at = size_t(m_bins % kHistoryBins);
        m_mic[at] =
            magnitude(mic, b * micCount / kBinsPerFrame, (b + 1) * micCount / kBinsPerFrame);
        m_far[at] =
            magnitude(far, b * farCount / kBinsPerFrame, (b + 1) * farCount / kBinsPerFrame);
        ++m_bins;
    }
    m_sinceEstimate += kBinsPerFrame;
    const int64_t window = std::min<int64_t>(kWindowBins, m_bins - (kMaxLag - kMinLag));
    if (window < kMinWindowBins || m_sinceEstimate < kEveryMs / kBinMs) {
        return false;
    }
    m_sinceEstimate = 0;
    ++m_estimates;
    const auto peak = estimate(int(window));
    if (!peak || peak->correlation < kMinCorrelation || peak->prominence < kMinProminence) {
        return false;
    }
    ++m_clear;
    // Estimates a second apart share most of their window, and so would a chance peak: one
    // counts when an estimate over a half-new window finds it again.
    if (!m_candidate || std::abs(m_candidate->lag - peak->lag) > 1) {
        m_candidate = Candidate{peak->lag, m_bins};
        return false;
    }
    if (m_bins - m_candidate->since < window / 2 ||
        (m_accepted && *m_accepted == peak->lag * kBinMs)) {
        return false;
    }
    m_accepted = peak->lag * kBinMs;
    return true;
}

std::optional<EchoDelayEstimator::Peak> EchoDelayEstimator::estimate(int window)
{
    // Both envelopes oldest first, less their mean over the last kSmoothBins: what is left is
    // how the level moves within a syllable, which two voices never share at any lag, and not
    // the syllables' own on and off, which they can share by chance at one.
    const int used = window + kMaxLag - kMinLag;
    const int64_t oldest = m_bins - used;
    const auto detail = [oldest, used](const std::vector<float>& ring, std::vector<float>& out) {
        double running = 0;
        for (int j = 0; j < used; ++j) {
            const float v = ring[size_t((oldest + j) % kHistoryBins)];
            running += v;
            if (j >= kSmoothBins) {
                running -= ring[size_t((oldest + j - kSmoothBins) % kHistoryBins)];
            }
            out[size_t(j)] = v - float(running / std::min(j + 1, kSmoothBins));
        }
    };
    detail(m_far, m_farLinear);
    detail(m_mic, m_micLinear);
    for (int j = 0; j < used; ++j) {
        const double v = m_farLinear[size_t(j)];
        m_farPrefix[size_t(j + 1)] = m_farPrefix[size_t(j)] + v;
        m_farPrefixSq[size_t(j + 1)] = m_farPrefixSq[size_t(j)] + v * v;
    }
    // The microphone's window ends -kMinLag bins before the newest, so that the far end can be
    // looked up that far after it.
    const int micStart = used + kMinLag - window;
    double micSum = 0;
    double micSumSq = 0;
    for (int i = 0; i < window; ++i) {
        const double v = m_micLinear[size_t(micStart + i)];
        micSum += v;
        micSumSq += v * v;
    }
    const double micMean = micSum / window;
    const double micVariance = micSumSq - micSum * micMean;
    if (micVariance <= 1e-12) {
        return std::nullopt;
    }
    for (int i = 0; i < window; ++i) {
        m_micCentered[size_t(i)] = float(m_micLinear[size_t(micStart + i)] - micMean);
    }
    std::optional<std::pair<int, double>> best; // lag, correlation
    double sumAll = 0;
    double sumAllSq = 0;
    int counted = 0;
    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        // The far bin for microphone bin micStart + i is micStart + i - lag.
        const int first = micStart - lag;
        const double sum = m_farPrefix[size_t(first + window)] - m_farPrefix[size_t(first)];
        const double sumSq = m_farPrefixSq[size_t(first + window)] - m_farPrefixSq[size_t(first)];
        const double farVariance = sumSq - sum * sum / window;
        if (farVariance <= 1e-12) {
            continue; // the far end was silent: nothing to find
        }
        const float* farWindow = m_farLinear.data() + first;
        double product = 0;
        for (int i = 0; i < window; ++i) {
            product += double(m_micCentered[size_t(i)]) * farWindow[i];
        }
        const double correlation = product / std::sqrt(micVariance * farVariance);
        sumAll += correlation;
        sumAllSq += correlation * correlation;
        ++counted;
        if (!best || correlation > best->second) {
            best = std::make_pair(lag, correlation);
        }
    }
    if (!best || counted < 2) {
        return std::nullopt;
    }
    const double mean = sumAll / counted;
    const double spread = std::sqrt(std::max(sumAllSq / counted - mean * mean, 1e-12));
    return Peak{best->first, best->second, (best->second - mean) / spread};
}

} // namespace ql
