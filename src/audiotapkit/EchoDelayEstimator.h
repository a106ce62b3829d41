#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ql {

// Measures how much later than the system output's samples their echo reaches the microphone,
// both taken at the same position of the capture's timeline: the room's way from the speakers,
// the output device's latency (a monitor hears the audio before a Bluetooth speaker plays it)
// and any error of the timeline itself (then the echo may even come first). The two signals are
// reduced to envelopes of 2 ms and correlated over the last few seconds (from two at the start),
// once a second; an estimate counts when the correlation is clear and one over a half-new window
// agrees with it, so a stretch where the user speaks over the far end or the far end is silent
// changes nothing.
//
// One thread makes all calls; nothing allocates after construction.
class EchoDelayEstimator
{
public:
    static constexpr int kBinMs = 2;
    static constexpr int kMinDelayMs = -100; // the echo ahead of its far end: a timeline error
    static constexpr int kMaxDelayMs = 500;
    static constexpr int kWindowMs = 4000;    // of envelope correlated per estimate
    static constexpr int kMinWindowMs = 2000; // at the start, until there is kWindowMs
    static constexpr int kEveryMs = 1000;     // between estimates
    // An estimate is clear when its peak's normalised correlation reaches kMinCorrelation and
    // stands kMinProminence standard deviations above the correlation at all lags.
    static constexpr double kMinCorrelation = 0.2;
    static constexpr double kMinProminence = 5.0;

    EchoDelayEstimator();

    // One 10 ms frame of each signal (mono, `micCount` and `farCount` samples: the rates may
    // differ), taken at the same timeline position; null `far` is silence. True when the
    // accepted delay changed with this frame.
    bool add(const float* mic, int micCount, const float* far, int farCount);

    // The last accepted delay, in milliseconds (multiple of kBinMs).
    std::optional<int> delayMs() const { return m_accepted; }
    // Estimates made and how many of them were clear.
    int estimates() const { return m_estimates; }
    int clearEstimates() const { return m_clear; }

private:
    static constexpr int kBinsPerFrame = 10 / kBinMs;
    static constexpr int kWindowBins = kWindowMs / kBinMs;
    static constexpr int kMinWindowBins = kMinWindowMs / kBinMs;
    static constexpr int kMinLag = kMinDelayMs / kBinMs;
    static constexpr int kMaxLag = kMaxDelayMs / kBinMs;
    static constexpr int kHistoryBins = kWindowBins + kMaxLag - kMinLag;
    static constexpr int kSmoothBins = 8;

    struct Peak
    {
        int lag; // bins
        double correlation;
        double prominence;
    };
    struct Candidate
    {
        int lag;
        int64_t since; // m_bins when first found
    };
    // The best lag over the last `window` bins; nothing without sound at both ends.
    std::optional<Peak> estimate(int window);

    std::vector<float> m_mic; // envelopes, ring of kHistoryBins
    std::vector<float> m_far;
    std::vector<double> m_farPrefix;      // prefix sums of the far envelope (oldest first)
    std::vector<double> m_farPrefixSq;    // and of its squares
    std::vector<float> m_farLinear;       // the far envelope oldest first
    std::vector<float> m_micLinear;       // and the microphone's
    std::vector<float> m_micCentered;     // the microphone's window less its mean
    int64_t m_bins = 0;                   // bins added so far
    int m_sinceEstimate = 0;              // bins since the last estimate
    std::optional<Candidate> m_candidate; // a clear lag waiting to be found again
    std::optional<int> m_accepted;
    int m_estimates = 0;
    int m_clear = 0;
};

} // namespace ql
