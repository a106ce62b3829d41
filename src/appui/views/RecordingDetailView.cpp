/*
 * Builds the detail page once in the constructor and afterwards only refills it from the view
 * model's selection. A changed selection runs refreshSelection, which sets the header and then
 * calls refreshProgress; a change of the followed recording, or new audio levels during a capture,
 * runs refreshProgress alone. That method chooses between the live waveform and the two file
 * waveforms, and compares with m_wavesOf so that files already shown are not read again. Evidence
 * activated in the summary goes straight to the transcript, which reveals the segment.
 */
#include "RecordingDetailView.h"

#include "CommonWidgets.h"
#include "DetailRules.h"
#include "DiagnosticsPanel.h"
#include "ListRules.h"
#include "LiveWaveformView.h"
#include "StaticWaveformView.h"
#include "SummarySection.h"
#include "SymbolIcons.h"
#include "TranscriptSection.h"
#include "Workspace.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/Formatting.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ql::views {

RecordingDetailView::RecordingDetailView(AppViewModel* viewModel,
                                         std::shared_ptr<Workspace> workspace,
                                         SaveLocationChooser chooser, QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel), m_workspace(std::move(workspace))
{
    setObjectName(QStringLiteral("recording-detail"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(16, 16, 16, 16);
    page->setSpacing(24);

    m_header = new QWidget;
    auto* header = new QVBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    auto* first = new QHBoxLayout;
    m_titleLabel = new QLabel;
    // Plain text keeps a title that contains something like <b> from being rendered as markup.
    m_titleLabel->setTextFormat(Qt::PlainText);
    applyTextStyle(m_titleLabel, TextStyle::title2);
    m_titleLabel->setWordWrap(true);
    first->addWidget(m_titleLabel, 1);
    m_openFolder = makeButton(
        QStringLiteral("ファイルマネージャ で開く"), QStringLiteral("folder"),
        QStringLiteral("録音ファイルが入っているフォルダを ファイルマネージャ で開きます"));
    m_openFolder->setAccessibleName(QStringLiteral("ファイルマネージャ で録音フォルダを開く"));
    // The folder is worked out at the click from the recording selected then, so the button needs
    // no update when the selection changes.
    connect(m_openFolder, &QPushButton::clicked, this, [this] {
        if (m_viewModel && m_viewModel->selectedRecording()) {
            openNearestExistingFolder(*m_workspace,
                                      recordingFolder(*m_viewModel->selectedRecording()));
        }
    });
    first->addWidget(m_openFolder, 0, Qt::AlignTop);
    header->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(12);
    auto addLabel = [second](const QString& symbol) {
        second->addWidget(new SymbolLabel(symbol, Tint::secondary, 12));
        auto* label = new QLabel;
        applyTextStyle(label, TextStyle::footnote);
        applyTint(label, Tint::secondary);
        second->addWidget(label);
        return label;
    };
    m_date = addLabel(QStringLiteral("calendar"));
    m_duration = addLabel(QStringLiteral("clock"));
    second->addStretch(1);
    header->addLayout(second);
    page->addWidget(m_header);

    m_waveforms = new Disclosure(QStringLiteral("録音波形"), QStringLiteral("waveform"));
    auto* waveContent = new QWidget;
    auto* waves = new QVBoxLayout(waveContent);
    waves->setContentsMargins(0, 8, 0, 0);
    waves->setSpacing(12);
    m_micWave = new StaticWaveformView(QStringLiteral("Mic（自分）"), Tint::accent,
                                       kDetailWaveformResolution);
    m_systemWave = new StaticWaveformView(QStringLiteral("System（相手）"), Tint::orange,
                                          kDetailWaveformResolution);
    m_liveWave = new LiveWaveformView(viewModel, AppViewModel::kAudioLevelsWindowSec);
    m_liveWave->setVisible(false);
    waves->addWidget(m_liveWave);
    waves->addWidget(m_micWave);
    waves->addWidget(m_systemWave);
    m_waveforms->setContent(waveContent);
    m_waveforms->setExpanded(true);
    auto* waveCard = new Card(12);
    waveCard->contentLayout()->addWidget(m_waveforms);
    waveCard->setObjectName(QStringLiteral("card"));
    page->addWidget(waveCard);
    // Remembers the surrounding card on the disclosure, so that refreshSelection can hide the
    // frame together with its content; hiding m_waveforms alone would leave the card on the page.
    m_waveforms->setProperty("card", QVariant::fromValue<QObject*>(waveCard));

    // Uses the member, since the `workspace` parameter was already moved from in the initializer
    // list.
    m_transcript = new TranscriptSection(viewModel, m_workspace);
    page->addWidget(m_transcript);
    m_summary = new SummarySection(viewModel, std::move(chooser));
    page->addWidget(m_summary);
    connect(m_summary, &SummarySection::evidenceActivated, m_transcript,
            &TranscriptSection::revealSegment);
    m_diagnostics = new DiagnosticsPanel(viewModel, m_workspace);
    page->addWidget(m_diagnostics);
    page->addStretch(1);

    if (m_viewModel) {
        connect(m_viewModel, &AppViewModel::selectedRecordingChanged, this,
                &RecordingDetailView::refreshSelection);
        connect(m_viewModel, &AppViewModel::followedRecordingChanged, this,
                &RecordingDetailView::refreshProgress);
        // Levels matter here only for the growing length, so they are ignored unless the selected
        // recording is the one being captured.
        connect(m_viewModel, &AppViewModel::audioLevelsChanged, this, [this] {
            if (m_inProgress) {
                refreshProgress();
            }
        });
    }
    // Fills the page at once when a recording was already selected before these connections
    // existed.
    refreshSelection();
}

void RecordingDetailView::refreshSelection()
{
    const std::optional<Recording> selected =
        m_viewModel ? m_viewModel->selectedRecording() : std::nullopt;
    m_header->setVisible(selected.has_value());
    if (auto* card = qobject_cast<QWidget*>(m_waveforms->property("card").value<QObject*>())) {
        card->setVisible(selected.has_value());
    }
    // Without a selection the labels keep their old text, which is not seen because the header is
    // hidden.
    if (selected) {
        m_titleLabel->setText(selected->title);
        m_date->setText(format::listDateText(selected->startedAt));
    }
    refreshProgress();
    const QString t = title();
    setWindowTitle(t);
    Q_EMIT titleChanged(t);
}

void RecordingDetailView::refreshProgress()
{
    const std::optional<Recording> selected =
        m_viewModel ? m_viewModel->selectedRecording() : std::nullopt;
    // An empty followedRecording() compares unequal to any id, so this is false when no capture is
    // followed. It must be set before the visibility calls below, which depend on it.
    m_inProgress = selected && m_viewModel->followedRecording() == selected->id;
    m_liveWave->setVisible(m_inProgress);
    m_micWave->setVisible(!m_inProgress);
    m_systemWave->setVisible(!m_inProgress);
    if (!selected) {
        return;
    }
    const double length =
        m_inProgress ? m_viewModel->sourceActivity().elapsedSec : selected->duration();
    const QString duration = format::spokenDurationText(length);
    // Writes the label only when the formatted text differs, as many level updates fall within the
    // same displayed length.
    if (m_duration->text() != duration) {
        m_duration->setText(duration);
    }
    // m_wavesOf stays untouched during a capture. Going from finished recording A to a running
    // capture and back to an unchanged A therefore reads nothing, as the views still hold A's
    // peaks. When the capture itself ends, its recording differs from m_wavesOf and its files are
    // read.
    if (m_inProgress || m_wavesOf == selected) {
        return;
    }
    // The same files with a new end: they were still growing when they were last read.
    const bool sameFiles = m_wavesOf && m_wavesOf->micAudioURL == selected->micAudioURL &&
                           m_wavesOf->systemAudioURL == selected->systemAudioURL;
    m_wavesOf = selected;
    if (sameFiles) {
        m_micWave->reload();
        m_systemWave->reload();
    } else {
        m_micWave->setUrl(selected->micAudioURL);
        m_systemWave->setUrl(selected->systemAudioURL);
    }
}

QString RecordingDetailView::title() const
{
    const std::optional<Recording> selected =
        m_viewModel ? m_viewModel->selectedRecording() : std::nullopt;
    return detailTitle(selected ? std::optional<QString>(selected->title) : std::nullopt);
}

bool RecordingDetailView::headerShown() const
{
    // isHidden() looks at the header's own flag; isVisible() would also be false while the page
    // around it is not on screen.
    return !m_header->isHidden();
}
QString RecordingDetailView::headerDateText() const
{
    return m_date->text();
}
QString RecordingDetailView::headerDurationText() const
{
    return m_duration->text();
}

} // namespace ql::views
