#pragma once

#include "ExportSection.h"

#include <QPointer>
#include <QWidget>

#include "contracts/Recording.h"

#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class DiagnosticsPanel;
class Disclosure;
class LiveWaveformView;
class StaticWaveformView;
class SummarySection;
class TranscriptSection;
class Workspace;

// The detail page of the selected recording: header, waveforms, transcript, summary with export,
// and the diagnostics panel, in a scrolling page. A recording still being captured shows the
// live levels and a length that grows; at 停止 it turns into the finished files' view without
// being selected again. Its local state (hint, expanded blocks, export)
// lives as long as the widget. GUI thread only.
class RecordingDetailView : public QWidget
{
    Q_OBJECT
public:
    RecordingDetailView(AppViewModel* viewModel, std::shared_ptr<Workspace> workspace,
                        SaveLocationChooser chooser, QWidget* parent = nullptr);

    QString title() const;
    TranscriptSection* transcript() const { return m_transcript; }
    SummarySection* summary() const { return m_summary; }
    DiagnosticsPanel* diagnostics() const { return m_diagnostics; }
    StaticWaveformView* micWaveform() const { return m_micWave; }
    StaticWaveformView* systemWaveform() const { return m_systemWave; }
    Disclosure* waveformSection() const { return m_waveforms; }
    LiveWaveformView* liveWaveform() const { return m_liveWave; }
    // Whether the selected recording is the capture running now.
    bool showsCaptureInProgress() const { return m_inProgress; }
    QPushButton* openFolderButton() const { return m_openFolder; }
    bool headerShown() const;
    QString headerDateText() const;
    QString headerDurationText() const;

Q_SIGNALS:
    void titleChanged(const QString& title);

private:
    void refreshSelection();
    // Live levels and the growing length while the selected recording is captured; the files'
    // peaks once it is not (read again when the recording changed since they were read).
    void refreshProgress();

    QPointer<AppViewModel> m_viewModel;
    std::shared_ptr<Workspace> m_workspace;
    QWidget* m_header = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_date = nullptr;
    QLabel* m_duration = nullptr;
    QPushButton* m_openFolder = nullptr;
    Disclosure* m_waveforms = nullptr;
    StaticWaveformView* m_micWave = nullptr;
    StaticWaveformView* m_systemWave = nullptr;
    LiveWaveformView* m_liveWave = nullptr;
    bool m_inProgress = false;
    // The recording whose files the static waveforms show.
    std::optional<Recording> m_wavesOf;
    TranscriptSection* m_transcript = nullptr;
    SummarySection* m_summary = nullptr;
    DiagnosticsPanel* m_diagnostics = nullptr;
};

} // namespace ql::views
