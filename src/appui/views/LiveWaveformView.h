#pragma once

#include "appui/model/SourceActivity.h"
#include "contracts/AudioLevelSnapshot.h"

#include <QPointer>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class SymbolLabel;

// The live level display: microphone bars above a centre line, system bars below, the current
// levels in dB and a silence warning per source, shown only for a source silent since the
// capture began or for far longer than a turn (silenceWarnings). Draws the view model's level
// history unless a history override is set. GUI thread only.
class LiveWaveformView : public QWidget
{
    Q_OBJECT
public:
    LiveWaveformView(AppViewModel* viewModel, double windowSeconds, QWidget* parent = nullptr);

    void setHistoryOverride(std::optional<QList<AudioLevelSnapshot>> history);
    QList<AudioLevelSnapshot> history() const;
    // What the capture's levels have said of each source: the view model's, or that of the
    // history override.
    SourceActivity activity() const;
    double windowSeconds() const { return m_windowSeconds; }

    // Readouts, for the accessibility tree and tests.
    QString micLevelText() const;
    QString systemLevelText() const;
    bool micSilentShown() const;
    bool systemSilentShown() const;
    QString drawingAccessibleText() const;

private:
    class Drawing;
    struct Header
    {
        QLabel* title = nullptr;
        QWidget* warning = nullptr;
        QLabel* level = nullptr;
        QHBoxLayout* row = nullptr;
    };
    Header makeHeader(const QString& title, const QString& symbol, bool accent);
    void refresh();

    QPointer<AppViewModel> m_viewModel;
    double m_windowSeconds;
    std::optional<QList<AudioLevelSnapshot>> m_override;
    Header m_mic;
    Header m_system;
    Drawing* m_drawing = nullptr;
};

} // namespace ql::views
