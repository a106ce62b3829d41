#pragma once

#include "appui/model/SourceActivity.h"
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

// A source silent now is worth a warning only when it has not been heard since the capture
// began and the capture is past kSilenceGraceSec, or has not been heard for kLongSilenceSec:
// the party who listens while the other speaks is silent for a turn, and that is no fault.
inline constexpr double kSilenceGraceSec = 10.0;
inline constexpr double kLongSilenceSec = 120.0;
bool silenceWarrantsWarning(std::optional<double> heardSec, double elapsedSec);
// Which sources of a capture warn of silence: those silent now (`readout`) whose silence
// warrants it (`activity`).
struct SilenceWarnings
{
    bool mic = false;
    bool system = false;
    friend bool operator==(const SilenceWarnings&, const SilenceWarnings&) = default;
};
SilenceWarnings silenceWarnings(const LiveReadout& readout, const SourceActivity& activity);

} // namespace ql::views
