#pragma once

#include "PeakExtraction.h"
#include "Tint.h"

#include <QFutureWatcher>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>
#include <stop_token>

class QLabel;

namespace ql::views {

// Bars of the detail page's waveforms (also the resolution cached right after a stop).
inline constexpr int kDetailWaveformResolution = 240;

// The peak waveform of one recorded file: a header with the label, the peak in dBFS and a
// silence warning, and `resolution` bars. Peaks are loaded on a worker thread each time the
// url is set, from the peak cache or, when the file has no valid entry there, by reading the
// file (and caching the result); a stale result (the url changed meanwhile, or the view went
// away) is dropped. GUI thread only.
class StaticWaveformView : public QWidget
{
    Q_OBJECT
public:
    StaticWaveformView(const QString& label, Tint tint, int resolution, QWidget* parent = nullptr);
    ~StaticWaveformView() override;

    // Starts loading the file (again, when the url differs from the current one).
    void setUrl(const QUrl& url);
    const QUrl& url() const { return m_url; }
    // Loads the current file again (it was still being written when it was last read).
    void reload();

    const QList<float>& peaks() const { return m_peaks; }
    float maxPeak() const { return m_maxPeak; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString>& loadError() const { return m_loadError; }
    // The overlay text in the drawing area ("" when none is shown).
    QString overlayText() const;
    // The peak text in the header ("" when not shown) and whether the silence warning shows.
    QString peakText() const;
    bool silentWarningShown() const;

Q_SIGNALS:
    void loadingFinished();

private:
    class Drawing;
    struct Outcome
    {
        PeakResult result;
        std::optional<QString> error;
    };
    void startLoading();
    void applyOutcome(const Outcome& outcome);
    void refresh();

    QString m_label;
    Tint m_tint;
    int m_resolution;
    QUrl m_url;
    bool m_hasUrl = false;
    QList<float> m_peaks;
    float m_maxPeak = 0;
    bool m_isLoading = false;
    std::optional<QString> m_loadError;
    std::stop_source m_stop;
    QFutureWatcher<Outcome>* m_watcher = nullptr;

    QLabel* m_peakLabel = nullptr;
    QWidget* m_warning = nullptr;
    Drawing* m_drawing = nullptr;
};

} // namespace ql::views
