/*
 * Shows the peak bars of one audio file and loads them off the GUI thread. Setting a url or
 * reloading clears the old state and starts a worker; its outcome comes back through a future
 * watcher, is stored in the view and then pushed to the header and the drawing area. The drawing
 * area keeps no copy of the data but reads it from the view when it refreshes or paints, so each
 * state change has to be followed by refresh().
 */
#include "StaticWaveformView.h"

#include "CommonWidgets.h"
#include "PeakCache.h"
#include "WaveformGeometry.h"

#include "appui/model/Formatting.h"
#include "contracts/AudioLevelSnapshot.h"
#include "contracts/QuorumError.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QtConcurrent/QtConcurrentRun>
#include <QVBoxLayout>

namespace ql::views {

// The bar area, with a centred spinner and text laid over it. It reads peaks, loading state and
// error through the owner pointer, so it shows nothing new until refreshOverlay() is called.
class StaticWaveformView::Drawing : public QWidget
{
public:
    explicit Drawing(StaticWaveformView* owner) : QWidget(owner), m_owner(owner)
    {
        setFixedHeight(60);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 0, 8, 0);
        layout->setSpacing(4);
        layout->addStretch(1);
        m_spinner = new Spinner;
        m_text = new QLabel;
        m_text->setTextFormat(Qt::PlainText);
        m_text->setWordWrap(true);
        m_text->setAlignment(Qt::AlignCenter);
        applyTextStyle(m_text, TextStyle::caption);
        layout->addWidget(m_spinner);
        layout->addWidget(m_text);
        layout->addStretch(1);
    }

    void refreshOverlay()
    {
        m_spinner->setVisible(m_owner->isLoading());
        const QString text = m_owner->overlayText();
        m_text->setText(text);
        m_text->setVisible(!text.isEmpty());
        applyTint(m_text,
                  !m_owner->isLoading() && m_owner->loadError() ? Tint::red : Tint::secondary);
        setAccessibleName(m_owner->isLoading() ? QStringLiteral("波形を解析中") : text);
        // The bars are read from the owner only while painting, so new peaks need an explicit
        // repaint request.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), 10, 10);
        p.fillPath(box, palette().color(QPalette::AlternateBase));
        // Clipping to the rounded box keeps the outermost bars from painting over its corners.
        p.setClipPath(box);
        // A file whose peak stays below the silence threshold gets secondary-coloured bars instead
        // of the track's own tint.
        QColor colour = m_owner->maxPeak() < AudioLevelSnapshot::silenceThreshold
                            ? tintColour(Tint::secondary, palette())
                            : tintColour(m_owner->m_tint, palette());
        colour.setAlphaF(0.85);
        for (const StaticBar& bar : staticBars(m_owner->peaks(), width(), height())) {
            p.fillRect(bar.rect, colour);
        }
    }

private:
    StaticWaveformView* m_owner;
    Spinner* m_spinner;
    QLabel* m_text;
};

StaticWaveformView::StaticWaveformView(const QString& label, Tint tint, int resolution,
                                       QWidget* parent)
    : QWidget(parent), m_label(label), m_tint(tint), m_resolution(resolution)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    auto* title = new QLabel(label);
    applyTextStyle(title, TextStyle::caption);
    QFont f = title->font();
    f.setWeight(QFont::DemiBold);
    title->setFont(f);
    applyTint(title, tint);
    m_peakLabel = new QLabel;
    applyTextStyle(m_peakLabel, TextStyle::caption);
    m_warning = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Tint::orange, 12);
    m_warning->setToolTip(
        QStringLiteral("信号がほぼ検出されません。録音されていない可能性があります。"));
    m_warning->setAccessibleName(QStringLiteral("無音を検出"));
    header->addWidget(title);
    header->addWidget(m_peakLabel);
    header->addWidget(m_warning);
    header->addStretch(1);
    layout->addLayout(header);
    m_drawing = new Drawing(this);
    layout->addWidget(m_drawing);
    // Comes last because refresh() uses the peak label, the warning and the drawing. With no url
    // set yet it shows the "not analysed" text.
    refresh();
}

StaticWaveformView::~StaticWaveformView()
{
    // The worker holds only copies of the url, resolution and stop token, so it can outlive the
    // view without touching it.
    m_stop.request_stop();
}

void StaticWaveformView::setUrl(const QUrl& url)
{
    // m_hasUrl lets the first call load even when the url equals the default-constructed m_url.
    if (m_hasUrl && url == m_url) {
        return;
    }
    m_hasUrl = true;
    m_url = url;
    startLoading();
}

void StaticWaveformView::reload()
{
    if (m_hasUrl) {
        startLoading();
    }
}

void StaticWaveformView::startLoading()
{
    m_stop.request_stop();
    // A stop request cannot be withdrawn, so each load needs its own stop source; reusing the old
    // one would start the new worker already stopped.
    m_stop = std::stop_source();
    if (m_watcher) {
        m_watcher->disconnect(this);
        // The old extraction finishes on its own and is dropped with its watcher.
        connect(m_watcher, &QFutureWatcherBase::finished, m_watcher, &QObject::deleteLater);
        // A watcher that has already emitted finished will not do so again, so the connection
        // above would not delete it. Scheduling deletion twice is harmless.
        if (m_watcher->isFinished()) {
            m_watcher->deleteLater();
        }
    }
    m_isLoading = true;
    m_loadError.reset();
    // Cleared before the new load so the previous file's bars and peak are not shown under the new
    // url, and a failed load ends with no peaks.
    m_peaks.clear();
    m_maxPeak = 0;
    refresh();

    m_watcher = new QFutureWatcher<Outcome>(this);
    // Connected before setFuture() so that a quick finish cannot be missed. The comparison drops a
    // result whose watcher has since been replaced by a newer load.
    connect(m_watcher, &QFutureWatcherBase::finished, this, [this, watcher = m_watcher] {
        if (watcher != m_watcher) {
            return;
        }
        applyOutcome(watcher->result());
    });
    const QUrl url = m_url;
    const int resolution = m_resolution;
    const std::stop_token stop = m_stop.get_token();
    m_watcher->setFuture(QtConcurrent::run([url, resolution, stop]() -> Outcome {
        try {
            return {PeakCache().peaksFor(url, resolution, stop), std::nullopt};
        } catch (...) {
            return {{}, describeError(std::current_exception())};
        }
    }));
}

void StaticWaveformView::applyOutcome(const Outcome& outcome)
{
    m_isLoading = false;
    if (outcome.error) {
        m_loadError = QStringLiteral("解析失敗: ") + *outcome.error;
    } else {
        m_peaks = outcome.result.peaks;
        m_maxPeak = outcome.result.maxPeak;
    }
    // The widgets are brought up to date before the signal, so listeners see the final state. The
    // signal is sent after a failure too, but not for a load that was replaced.
    refresh();
    Q_EMIT loadingFinished();
}

QString StaticWaveformView::overlayText() const
{
    // Loading takes precedence over an error, and an error over missing peaks; an empty result
    // means the bars stand alone.
    if (m_isLoading) {
        return QStringLiteral("波形を解析中…");
    }
    if (m_loadError) {
        return *m_loadError;
    }
    if (m_peaks.isEmpty()) {
        return QStringLiteral("（未解析）");
    }
    return {};
}

QString StaticWaveformView::peakText() const
{
    return m_peaks.isEmpty() ? QString() : format::peakLevelText(m_maxPeak);
}

bool StaticWaveformView::silentWarningShown() const
{
    // m_maxPeak is also 0 before a load and after a failure, so only a non-empty peak list makes
    // it a measurement worth warning about.
    return !m_peaks.isEmpty() && m_maxPeak < AudioLevelSnapshot::silenceThreshold;
}

void StaticWaveformView::refresh()
{
    const QString peak = peakText();
    m_peakLabel->setText(peak);
    m_peakLabel->setVisible(!peak.isEmpty());
    m_peakLabel->setAccessibleName(QStringLiteral("ピーク ") + peak);
    applyTint(m_peakLabel,
              m_maxPeak < AudioLevelSnapshot::silenceThreshold ? Tint::orange : Tint::secondary);
    m_warning->setVisible(silentWarningShown());
    m_drawing->refreshOverlay();
}

} // namespace ql::views
