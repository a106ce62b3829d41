#include "WaveformGeometry.h"

#include <algorithm>
#include <cmath>

namespace ql::views {

double liveSlotWidth(qsizetype snapshotCount, double w)
{
    return std::max(w / double(std::max<qsizetype>(snapshotCount, 40)), 1.0);
}

QList<LiveBar> liveBars(const QList<AudioLevelSnapshot>& history, LiveSource source, double w,
                        double h, double windowSeconds)
{
    QList<LiveBar> bars;
    if (history.isEmpty()) {
        return bars;
    }
    bars.reserve(history.size() * 2);
    const double mid = h / 2.0;
    const double slot = liveSlotWidth(history.size(), w);
    const double latest = history.constLast().elapsedSec;
    const double barWidth = slot * 0.9;
    for (const AudioLevelSnapshot& s : history) {
        const double t =
            windowSeconds > 0
                ? std::clamp((s.elapsedSec - (latest - windowSeconds)) / windowSeconds, 0.0, 1.0)
                : 1.0;
        const double x = w * t - slot / 2.0;
        const float peak = source == LiveSource::mic ? s.micPeak : s.systemPeak;
        const float rms = source == LiveSource::mic ? s.micRMS : s.systemRMS;
        const double p = std::clamp(double(peak), 0.0, 1.0);
        const double r = rms <= 0 ? 0.0 : (rms > 1 ? mid : mid * double(rms));
        const bool silent = peak < AudioLevelSnapshot::silenceThreshold;
        const double peakHeight = mid * p;
        auto rectFor = [&](double height) {
            const double top = source == LiveSource::mic ? mid - height : mid;
            return QRectF(x, top, barWidth, height);
        };
        bars.append({rectFor(peakHeight), true, silent});
        bars.append({rectFor(r), false, silent});
    }
    return bars;
}

double staticLevel(float peak)
{
    if (peak <= 0) {
        return 0;
    }
    return std::pow(std::min(double(peak), 1.0), 0.6);
}

QList<StaticBar> staticBars(const QList<float>& peaks, double w, double h)
{
    QList<StaticBar> bars;
    if (peaks.isEmpty()) {
        return bars;
    }
    bars.reserve(peaks.size());
    const double slot = w / double(peaks.size());
    const double width = std::max(slot * 0.85, 1.0);
    for (qsizetype i = 0; i < peaks.size(); ++i) {
        const double height = h * 0.95 * staticLevel(peaks[i]);
        bars.append({QRectF(double(i) * slot, h / 2.0 - height / 2.0, width, height)});
    }
    return bars;
}

LiveReadout liveReadout(const QList<AudioLevelSnapshot>& history)
{
    if (history.isEmpty()) {
        return {};
    }
    const AudioLevelSnapshot& last = history.constLast();
    return {last.micRMS, last.systemRMS, last.isMicSilent(), last.isSystemSilent()};
}

bool silenceWarrantsWarning(std::optional<double> heardSec, double elapsedSec)
{
    if (!heardSec) {
        return elapsedSec >= kSilenceGraceSec;
    }
    return elapsedSec - *heardSec >= kLongSilenceSec;
}

SilenceWarnings silenceWarnings(const LiveReadout& readout, const SourceActivity& activity)
{
    if (!activity.hasLevels) {
        return {};
    }
    return {readout.micSilent && silenceWarrantsWarning(activity.micHeardSec, activity.elapsedSec),
            readout.systemSilent &&
                silenceWarrantsWarning(activity.systemHeardSec, activity.elapsedSec)};
}

} // namespace ql::views
