#pragma once

#include "contracts/AudioLevelSnapshot.h"

#include <QList>
#include <QRectF>

// Geometry of the two waveform drawings. Pure functions of their inputs; any thread.
namespace ql::views {

enum class LiveSource
{
    mic,
    system
};

// One bar of the live drawing: the peak bar (35 % opacity) or the RMS bar (85 % opacity).
struct LiveBar
{
    QRectF rect;
    bool isPeak = false;
    bool isSilent = false; // drawn in the secondary colour instead of the source's colour

    friend bool operator==(const LiveBar&, const LiveBar&) = default;
};

// Bars of one source for a history (oldest first) in a drawing area of width w and height h:
// for each snapshot its peak bar, then its RMS bar. Microphone bars stand on the centre line,
// system bars hang from it. Empty history: no bars.
QList<LiveBar> liveBars(const QList<AudioLevelSnapshot>& history, LiveSource source, double w,
                        double h, double windowSeconds);
// Width of one live slot: max(w / max(n, 40), 1).
double liveSlotWidth(qsizetype snapshotCount, double w);

// One bar of the static drawing.
struct StaticBar
{
    QRectF rect;
    friend bool operator==(const StaticBar&, const StaticBar&) = default;
};
// Bars for the peaks in a drawing area of width w and height h; nothing for no peaks.
QList<StaticBar> staticBars(const QList<float>& peaks, double w, double h);
// The bar level of a peak: 0 for p <= 0, else min(p, 1)^0.6.
double staticLevel(float peak);

// What the live headers show for the newest snapshot of a history.
struct LiveReadout
{
    float micLevel = 0;
    float systemLevel = 0;
    bool micSilent = true;
    bool systemSilent = true;
};
LiveReadout liveReadout(const QList<AudioLevelSnapshot>& history);

} // namespace ql::views
