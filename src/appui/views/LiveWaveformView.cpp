/*
 * Shows live microphone and system levels as two header rows around a painted strip of bars. Each
 * change of the view model's levels runs refresh(), which updates the texts and warnings and then
 * schedules a repaint, during which the drawing fetches the history again from its owner. An
 * override list, once set, replaces the view model as the source for both the bars and the silence
 * decision. The readout methods report what the labels currently hold instead of computing it
 * anew.
 */
#include "LiveWaveformView.h"

#include "CommonWidgets.h"
#include "WaveformGeometry.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/Formatting.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace ql::views {

// The painted strip between the headers. It stores no levels and reads history and time window
// from its owner at every paint, so update() is all it needs to show new data.
class LiveWaveformView::Drawing : public QWidget
{
public:
    explicit Drawing(LiveWaveformView* owner) : QWidget(owner), m_owner(owner)
    {
        setFixedHeight(80);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double w = width();
        const double h = height();
        const double mid = h / 2.0;
        QPainterPath box;
        box.addRoundedRect(QRectF(rect()), 10, 10);
        p.fillPath(box, palette().color(QPalette::AlternateBase));
        // Clips what follows to the rounded box, so bars at the edges do not spill over its
        // corners.
        p.setClipPath(box);

        const QColor secondary = tintColour(Tint::secondary, palette());
        QColor centre = secondary;
        centre.setAlphaF(0.2);
        p.setPen(QPen(centre, 0.5));
        p.drawLine(QPointF(0, mid), QPointF(w, mid));

        // Fetched once so that both sources are drawn from the same snapshots.
        const QList<AudioLevelSnapshot> history = m_owner->history();
        const std::pair<LiveSource, QColor> sources[] = {
            {LiveSource::mic, tintColour(Tint::accent, palette())},
            {LiveSource::system, tintColour(Tint::orange, palette())},
        };
        p.setPen(Qt::NoPen);
        for (const auto& [source, colour] : sources) {
            for (const LiveBar& bar : liveBars(history, source, w, h, m_owner->windowSeconds())) {
                // Silence replaces the source's colour with grey, while the peak flag changes only
                // the opacity, so a bar can show both.
                QColor c = bar.isSilent ? secondary : colour;
                c.setAlphaF(bar.isPeak ? 0.35 : 0.85);
                p.fillRect(bar.rect, c);
            }
        }
        QColor guide = secondary;
        guide.setAlphaF(0.1);
        p.setPen(QPen(guide, 0.5));
        // Guides at 5% of the half height on either side of the centre: with a height of 80, mid
        // is 40 and the lines lie at 38 and 42. Painted last, they stay visible over the bars.
        p.drawLine(QPointF(0, mid - 0.05 * mid), QPointF(w, mid - 0.05 * mid));
        p.drawLine(QPointF(0, mid + 0.05 * mid), QPointF(w, mid + 0.05 * mid));
    }

private:
    LiveWaveformView* m_owner;
};

LiveWaveformView::LiveWaveformView(AppViewModel* viewModel, double windowSeconds, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_windowSeconds(windowSeconds)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(4);
    m_mic = makeHeader(QStringLiteral("Mic"), QStringLiteral("mic.fill"), true);
    m_drawing = new Drawing(this);
    m_system = makeHeader(QStringLiteral("System"), QStringLiteral("speaker.wave.2.fill"), false);
    layout->addLayout(m_mic.row);
    layout->addWidget(m_drawing);
    layout->addLayout(m_system.row);
    // Must follow the addLayout calls, which give the header widgets their parent. A warning made
    // visible without a parent would open as a window of its own.
    refresh();
    if (m_viewModel) {
        connect(m_viewModel, &AppViewModel::audioLevelsChanged, this, &LiveWaveformView::refresh);
    }
}

// Builds a row whose widgets have no parent yet; the caller's layout adopts them. The level label
// stays empty until refresh() fills it.
LiveWaveformView::Header LiveWaveformView::makeHeader(const QString& title, const QString& symbol,
                                                      bool accent)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* icon = new SymbolLabel(symbol, accent ? Tint::accent : Tint::orange, 14);
    Header h;
    h.title = new QLabel(title);
    applyTextStyle(h.title, TextStyle::captionBold);
    h.warning = new QWidget;
    auto* warningRow = new QHBoxLayout(h.warning);
    warningRow->setContentsMargins(0, 0, 0, 0);
    warningRow->setSpacing(2);
    auto* warningText = new QLabel(QStringLiteral("無音"));
    applyTextStyle(warningText, TextStyle::caption2);
    QFont f = warningText->font();
    f.setBold(true);
    warningText->setFont(f);
    applyTint(warningText, Tint::orange);
    warningRow->addWidget(
        new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Tint::orange, 11));
    warningRow->addWidget(warningText);
    h.warning->setToolTip(QStringLiteral(
        "信号レベルが -60 dBFS を下回っています。録音されていない可能性があります。"));
    h.warning->setAccessibleName(QStringLiteral("無音を検出"));
    h.level = new QLabel;
    applyTextStyle(h.level, TextStyle::caption);
    row->addWidget(icon);
    row->addWidget(h.title);
    row->addWidget(h.warning);
    row->addWidget(h.level);
    row->addStretch(1);
    h.row = row;
    return h;
}

void LiveWaveformView::setHistoryOverride(std::optional<QList<AudioLevelSnapshot>> history)
{
    m_override = std::move(history);
    refresh();
}

QList<AudioLevelSnapshot> LiveWaveformView::history() const
{
    // An empty override list still counts as set and shows no bars; only nullopt goes back to the
    // view model.
    if (m_override) {
        return *m_override;
    }
    return m_viewModel ? m_viewModel->audioLevels() : QList<AudioLevelSnapshot>{};
}

void LiveWaveformView::refresh()
{
    const QList<AudioLevelSnapshot> levels = history();
    const LiveReadout r = liveReadout(levels);
    const SilenceWarnings warn = silenceWarnings(r, activity());
    // Pairs each header with its own level and warning, so both sources go through the same update
    // below.
    const std::tuple<Header*, float, bool> rows[] = {{&m_mic, r.micLevel, warn.mic},
                                                     {&m_system, r.systemLevel, warn.system}};
    for (const auto& [header, level, silent] : rows) {
        const QString text = format::liveLevelText(level);
        header->level->setText(text);
        header->level->setAccessibleName(QStringLiteral("レベル ") + text);
        applyTint(header->level, silent ? Tint::orange : Tint::secondary);
        header->warning->setVisible(silent);
    }
    // Comes after the loop because the text is put together from the level labels just set.
    m_drawing->setAccessibleName(drawingAccessibleText());
    m_drawing->update();
}

// An override has no running record of its own, so its snapshots are replayed in list order into a
// fresh one. Otherwise the view model's record is used, which is kept apart from the history list.
// With neither source the result stays in its initial state.
SourceActivity LiveWaveformView::activity() const
{
    if (m_override || !m_viewModel) {
        SourceActivity a;
        for (const AudioLevelSnapshot& snapshot : history()) {
            a.note(snapshot);
        }
        return a;
    }
    return m_viewModel->sourceActivity();
}

QString LiveWaveformView::micLevelText() const
{
    return m_mic.level->text();
}
QString LiveWaveformView::systemLevelText() const
{
    return m_system.level->text();
}
bool LiveWaveformView::micSilentShown() const
{
    // isHidden() reports the warning's own setting. isVisible() would also be false whenever the
    // surrounding window is not shown.
    return !m_mic.warning->isHidden();
}
bool LiveWaveformView::systemSilentShown() const
{
    return !m_system.warning->isHidden();
}

QString LiveWaveformView::drawingAccessibleText() const
{
    return QStringLiteral("Mic: ") + micLevelText() + QStringLiteral(", System: ") +
           systemLevelText();
}

} // namespace ql::views
