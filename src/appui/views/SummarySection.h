#pragma once

#include "DetailRules.h"
#include "ExportSection.h"

#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ql {
class AppViewModel;
}

namespace ql::views {

class AdaptiveRow;

// How much of the transcript the minutes were made from: "全体を要約" for all of it, "文字起こしの
// 約 62% を要約" when a part was left out (never rounded up to 100%); empty when not recorded.
QString summaryCoverageText(std::optional<double> coverage);

// Shown by an item of the minutes that no passage of the transcript holds.
inline QString evidenceMissingText()
{
    return QStringLiteral("文字起こしに見当たりません");
}

// The summary of the selected recording: heading with the hint field, "要約を再生成" and the
// export section; the availability banner; the body (progress, cards or placeholders).
// GUI thread only.
class SummarySection : public QWidget
{
    Q_OBJECT
public:
    SummarySection(AppViewModel* viewModel, SaveLocationChooser chooser, QWidget* parent = nullptr);

    QPushButton* regenerateButton() const { return m_regenerate; }
    QPushButton* generateButton() const { return m_generate; }
    QLineEdit* hintField() const { return m_hint; }
    // The heading row (one line, or wrapped in a narrow window).
    AdaptiveRow* heading() const { return m_heading; }
    QPushButton* cancelHintButton() const { return m_cancelHint; }
    ExportSection* exportSection() const { return m_export; }
    bool hintFieldShown() const { return m_showHintField; }
    bool bannerShown() const;
    QString bannerText() const;
    SummaryBody body() const { return m_body; }
    // Title and item texts of the cards in order, for tests ("概要", "…", "決定事項", ...).
    QStringList cardTexts() const;

Q_SIGNALS:
    // The link of an item was pressed: show this segment of the transcript.
    void evidenceActivated(const QUuid& segmentID);

private:
    void refresh();
    void rebuildBody(const DetailInputs& in);
    // The selected recording's minutes failure in the user's words; empty without one.
    QString minutesFailureText() const;
    void onRegeneratePressed();
    void setHintFieldShown(bool shown);
    DetailInputs inputs() const;

    QPointer<AppViewModel> m_viewModel;
    bool m_segmentsEmpty = true;
    bool m_showHintField = false;
    SummaryBody m_body = SummaryBody::needsTranscript;
    bool m_hasBody = false;
    QString m_failureText; // the failure the body shows

    AdaptiveRow* m_heading = nullptr;
    QLineEdit* m_hint = nullptr;
    QPushButton* m_regenerate = nullptr;
    QPushButton* m_cancelHint = nullptr;
    ExportSection* m_export = nullptr;
    QWidget* m_banner = nullptr;
    QLabel* m_bannerText = nullptr;
    QVBoxLayout* m_bodyLayout = nullptr;
    QPushButton* m_generate = nullptr;
    QWidget* m_cards = nullptr;
};

} // namespace ql::views
