/*
 * Presents the minutes of the selected recording: a heading with the regenerate, hint and export
 * controls, an availability banner, and a body that is rebuilt from scratch on refresh. View model
 * signals lead to refresh(), which takes one snapshot of the inputs and lets the rule functions
 * decide button states, banner text and which body to show. The body is a progress card, a
 * placeholder with or without a button, or the summary cards. Evidence links in the cards report
 * the chosen transcript segment through evidenceActivated.
 */
#include "SummarySection.h"

#include "CommonWidgets.h"
#include "SymbolIcons.h"

#include "appui/model/AppViewModel.h"
#include "appui/model/Formatting.h"
#include "appui/model/MeetingMinutes.h"
#include "appui/model/OpenActions.h"

#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace ql::views {
namespace {

// Creates a card heading. The object name matters: cardTexts() picks out labels by "cardTitle" and
// "cardText".
QLabel* cardTitle(const QString& text)
{
    auto* label = new QLabel(text);
    applyTextStyle(label, TextStyle::subheadline);
    // The font is read back after the style is applied, so the heavier weight is added to the
    // styled font instead of being replaced by it.
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    applyTint(label, Tint::secondary);
    label->setAccessibleDescription(QStringLiteral("heading"));
    label->setObjectName(QStringLiteral("cardTitle"));
    return label;
}

// Creates a wrapped, mouse-selectable label for summary content. Plain text format keeps any
// markup in the content from being rendered.
QLabel* bodyText(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setObjectName(QStringLiteral("cardText"));
    return label;
}

// Where an item was said: its time as a link to the passage, or the mark that the transcript
// does not hold it; nothing when the item has no evidence (no transcript, or not matched yet).
QWidget* evidenceWidget(const std::optional<ItemEvidence>& evidence,
                        const std::function<void(const QUuid&)>& reveal)
{
    if (!evidence) {
        return nullptr;
    }
    if (!evidence->found()) {
        auto* missing = new QLabel(evidenceMissingText());
        applyTextStyle(missing, TextStyle::caption);
        applyTint(missing, Tint::orange);
        missing->setObjectName(QStringLiteral("evidenceMissing"));
        return missing;
    }
    // A passage without a start time is labelled as if it began at 0 seconds; the link still
    // works, since it goes by segment and not by time.
    const QString time = openactions::passageTime(evidence->startSec.value_or(0));
    QPushButton* link =
        makeButton(time, QString(), QStringLiteral("文字起こしのこの箇所を表示します"),
                   ButtonKind::borderless, Tint::accent);
    link->setObjectName(QStringLiteral("evidenceLink"));
    link->setAccessibleName(QStringLiteral("文字起こしの %1 を表示").arg(time));
    link->setCursor(Qt::PointingHandCursor);
    // Dereferenced without a check, so this relies on found() being true only when a segment ID is
    // set.
    const QUuid segment = *evidence->segmentID;
    // The handler keeps its own copies of the callback and the ID, because the evidence reference
    // is valid only during this call. Using the link as context ends the connection when the
    // button is destroyed.
    QObject::connect(link, &QPushButton::clicked, link, [reveal, segment] { reveal(segment); });
    return link;
}

// Adds one row per item, or a single "none" line for an empty list. evidenceFor receives the
// item's position in the list and may return null, which leaves the row without an evidence
// widget.
void addBulletList(QVBoxLayout* layout, const QStringList& items,
                   const std::function<QWidget*(int)>& evidenceFor)
{
    if (items.isEmpty()) {
        auto* empty = new QLabel(QStringLiteral("（なし）"));
        applyTextStyle(empty, TextStyle::footnote);
        applyTint(empty, Tint::secondary);
        // Named like real content so that cardTexts() reports the empty state too; the bullet
        // characters below have no name and are left out.
        empty->setObjectName(QStringLiteral("cardText"));
        layout->addWidget(empty);
        return;
    }
    for (int i = 0; i < items.size(); ++i) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* bullet = new QLabel(QStringLiteral("•"));
        applyTint(bullet, Tint::secondary);
        row->addWidget(bullet, 0, Qt::AlignTop);
        row->addWidget(bodyText(items.at(i)), 1);
        if (QWidget* evidence = evidenceFor(i)) {
            row->addWidget(evidence, 0, Qt::AlignTop);
        }
        layout->addLayout(row);
    }
}

// Builds the row for one action item and takes over the evidence widget, which may be null. Only
// the title label carries the "cardText" name, so cardTexts() does not list the assignee or due
// date.
QWidget* actionItemRow(const ActionItem& item, QWidget* evidence)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new SymbolLabel(QStringLiteral("checkmark.circle"), Tint::secondary, 14), 0,
                      Qt::AlignTop);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(2);
    stack->addWidget(bodyText(item.title));
    QStringList accessible{item.title};
    // The details line exists only when there is something to put in it, so an item with neither
    // value leaves no empty gap.
    if (item.assignee || item.dueDate) {
        auto* details = new QHBoxLayout;
        details->setSpacing(8);
        if (item.assignee) {
            details->addWidget(new SymbolLabel(QStringLiteral("person"), Tint::secondary, 12));
            auto* who = new QLabel(*item.assignee);
            who->setTextFormat(Qt::PlainText);
            applyTextStyle(who, TextStyle::footnote);
            applyTint(who, Tint::secondary);
            who->setObjectName(QStringLiteral("assignee"));
            details->addWidget(who);
            accessible << *item.assignee;
        }
        if (item.dueDate) {
            details->addWidget(new SymbolLabel(QStringLiteral("calendar"), Tint::secondary, 12));
            auto* due = new QLabel(format::dueDateText(*item.dueDate));
            applyTextStyle(due, TextStyle::footnote);
            applyTint(due, Tint::secondary);
            due->setObjectName(QStringLiteral("dueDate"));
            details->addWidget(due);
            accessible << due->text();
        }
        details->addStretch(1);
        stack->addLayout(details);
    }
    layout->addLayout(stack, 1);
    if (evidence) {
        layout->addWidget(evidence, 0, Qt::AlignTop);
    }
    // Joins just the parts that exist: title "A" with assignee "B" and no due date reads "A, B".
    row->setAccessibleName(accessible.join(QStringLiteral(", ")));
    row->setObjectName(QStringLiteral("actionItem"));
    return row;
}

} // namespace

// Builds the fixed widgets first, then connects the signals, and only then sets the hint state and
// refreshes, since both of those steps use the widgets made here. A null view model is accepted:
// nothing is connected to it and inputs() returns defaults.
SummarySection::SummarySection(AppViewModel* viewModel, SaveLocationChooser chooser,
                               QWidget* parent)
    : QWidget(parent), m_viewModel(viewModel)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* lead = new QWidget;
    auto* leadLayout = new QHBoxLayout(lead);
    leadLayout->setContentsMargins(0, 0, 0, 0);
    leadLayout->addWidget(
        new SymbolLabel(QStringLiteral("doc.text.magnifyingglass"), Tint::standard, 16));
    auto* title = new QLabel(QStringLiteral("要約"));
    applyTextStyle(title, TextStyle::headline);
    title->setAccessibleDescription(QStringLiteral("heading"));
    leadLayout->addWidget(title);
    m_hint = new QLineEdit;
    m_hint->setPlaceholderText(QStringLiteral("ヒント（任意）"));
    auto* trail = new QWidget;
    auto* trailLayout = new QHBoxLayout(trail);
    trailLayout->setContentsMargins(0, 0, 0, 0);
    m_regenerate = makeButton(QStringLiteral("要約を再生成"),
                              QStringLiteral("arrow.triangle.2.circlepath"), regenerateHelp(false));
    trailLayout->addWidget(m_regenerate);
    m_cancelHint = makeButton(QString(), QStringLiteral("xmark.circle.fill"),
                              QStringLiteral("ヒント入力を閉じます"), ButtonKind::borderless);
    m_cancelHint->setAccessibleName(QStringLiteral("ヒント入力をキャンセル"));
    trailLayout->addWidget(m_cancelHint);
    m_export = new ExportSection(viewModel, std::move(chooser));
    trailLayout->addWidget(m_export);
    m_heading = new AdaptiveRow(lead, m_hint, 200, trail);
    layout->addWidget(m_heading);

    m_banner = new QFrame;
    m_banner->setObjectName(QStringLiteral("banner"));
    m_banner->setAttribute(Qt::WA_StyledBackground, true);
    // The #banner selector must match the object name above. QLabel is itself a QFrame, so a plain
    // QFrame rule would draw the border around the banner's text as well. Alpha runs to 255, so 31
    // gives a fill of about 12% and 102 a border of 40%.
    m_banner->setStyleSheet(
        QStringLiteral("QFrame#banner { background: rgba(230, 97, 0, 31); "
                       "border: 0.5px solid rgba(230, 97, 0, 102); border-radius: 10px; }"));
    auto* bannerLayout = new QHBoxLayout(m_banner);
    bannerLayout->setContentsMargins(8, 8, 8, 8);
    bannerLayout->setSpacing(8);
    bannerLayout->addWidget(
        new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), Tint::orange, 14), 0,
        Qt::AlignTop);
    m_bannerText = new QLabel;
    m_bannerText->setWordWrap(true);
    applyTextStyle(m_bannerText, TextStyle::footnote);
    bannerLayout->addWidget(m_bannerText, 1);
    layout->addWidget(m_banner);

    m_bodyLayout = new QVBoxLayout;
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_bodyLayout);

    connect(m_regenerate, &QPushButton::clicked, this, &SummarySection::onRegeneratePressed);
    // Cancelling also discards the typed text, so the next time the field opens it is empty.
    connect(m_cancelHint, &QPushButton::clicked, this, [this] {
        setHintFieldShown(false);
        m_hint->clear();
    });
    if (m_viewModel) {
        // The section reads only whether there is a transcript: growing one rebuilds nothing.
        connect(m_viewModel, &AppViewModel::segmentsChanged, this, [this] {
            if (m_viewModel->segments().isEmpty() != m_segmentsEmpty) {
                refresh();
            }
        });
        // The braced list compiles only while these signals share one member pointer type; a
        // signal with different parameters needs its own connect call.
        for (auto signal :
             {&AppViewModel::selectedRecordingChanged, &AppViewModel::summaryDocumentChanged,
              &AppViewModel::summaryAvailabilityChanged, &AppViewModel::summarizingIDsChanged,
              &AppViewModel::isBusyChanged, &AppViewModel::summaryEvidenceChanged}) {
            connect(m_viewModel, signal, this, &SummarySection::refresh);
        }
        // Only a change of the selected recording's minutes failure changes this section.
        connect(m_viewModel, &AppViewModel::processingFailuresChanged, this, [this] {
            // Compares with the text stored by the last rebuildBody(), so failures of other
            // recordings or stages cause no rebuild.
            if (minutesFailureText() != m_failureText) {
                refresh();
            }
        });
    }
    setHintFieldShown(false);
    refresh();
}

// Gathers the state that the rule functions work on into one value. Without a view model the
// defaults of DetailInputs are returned.
DetailInputs SummarySection::inputs() const
{
    DetailInputs in;
    if (!m_viewModel) {
        return in;
    }
    in.hasSelection = m_viewModel->selectedRecording().has_value();
    in.segmentsEmpty = m_viewModel->segments().isEmpty();
    in.hasSummary = m_viewModel->summaryDocument().has_value();
    in.isBusy = m_viewModel->isBusy();
    in.isTranscribingSelected = m_viewModel->isTranscribingSelected();
    in.isSummarizingSelected = m_viewModel->isSummarizingSelected();
    in.availability = m_viewModel->summaryAvailability();
    in.showHintField = m_showHintField;
    return in;
}

// Switches the field, its cancel button and the regenerate tooltip together, because the field's
// visibility decides what the next press of regenerate does. The text is left alone; callers that
// close the field clear it themselves.
void SummarySection::setHintFieldShown(bool shown)
{
    m_showHintField = shown;
    m_hint->setVisible(shown);
    m_cancelHint->setVisible(shown);
    m_regenerate->setToolTip(regenerateHelp(shown));
}

// Works in two presses: the first only opens and focuses the hint field, the second starts the
// regeneration with whatever the field then holds.
void SummarySection::onRegeneratePressed()
{
    if (!m_showHintField) {
        setHintFieldShown(true);
        m_hint->setFocus();
        return;
    }
    if (!m_viewModel) {
        return;
    }
    const std::optional<QString> hint = regenerationHint(m_hint->text());
    QPointer<SummarySection> self(this);
    // The lambda captures nothing and takes its values as parameters, because parameters are
    // copied into the coroutine frame. Captures would live in this local closure, which is gone
    // once the function returns while the coroutine may still be suspended.
    auto run = [](QPointer<SummarySection> self, QPointer<AppViewModel> vm,
                  std::optional<QString> hint) -> QCoro::Task<> {
        co_await vm->regenerateSummary(hint);
        // The section can be destroyed during the wait, hence the guarded pointer. Until the
        // regeneration ends the field stays open with its text.
        if (self) {
            self->setHintFieldShown(false);
            self->m_hint->clear();
        }
    };
    run(self, m_viewModel, hint);
}

// Brings the section in line with the view model. One snapshot serves the button, the banner and
// the body, so they cannot disagree about the state.
void SummarySection::refresh()
{
    const DetailInputs in = inputs();
    // Remembered for the segmentsChanged handler: going from 0 to 1 segment refreshes, going from
    // 1 to 2 does not.
    m_segmentsEmpty = in.segmentsEmpty;
    m_regenerate->setEnabled(regenerateEnabled(in));
    const QString banner = availabilityBannerText(in.availability);
    m_banner->setVisible(!banner.isEmpty());
    m_bannerText->setText(banner);
    m_banner->setAccessibleName(banner);
    m_export->refresh();
    rebuildBody(in);
}

// Returns the message of the selected recording's minutes failure. An empty string stands for no
// failure, and both the signal handler and rebuildBody() rely on that.
QString SummarySection::minutesFailureText() const
{
    if (!m_viewModel) {
        return {};
    }
    const auto failure = m_viewModel->selectedFailure(ProcessingFailure::Stage::minutes);
    return failure ? failure->message() : QString();
}

// Replaces the whole body with the one that summaryBody() chooses. The first three cases add their
// widgets and return; only the cards case continues past the switch.
void SummarySection::rebuildBody(const DetailInputs& in)
{
    // Stored on each rebuild, whichever body is shown, so the failure handler compares against
    // current text.
    m_failureText = minutesFailureText();
    const SummaryBody body = summaryBody(in);
    const std::optional<SummaryDocument> summary =
        m_viewModel ? m_viewModel->summaryDocument() : std::nullopt;
    m_body = body;
    m_hasBody = true;
    clearLayout(m_bodyLayout);
    // Both pointers refer to widgets of the body just cleared. Resetting them here means they are
    // non-null only when the new body creates them, which cardTexts() uses to tell whether cards
    // are shown.
    m_generate = nullptr;
    m_cards = nullptr;
    switch (body) {
    case SummaryBody::generating:
        m_bodyLayout->addWidget(new ProgressCard(QStringLiteral("要約を生成中…")));
        return;
    case SummaryBody::needsTranscript:
        m_bodyLayout->addWidget(
            new PlaceholderCard(QStringLiteral("doc.text"), QStringLiteral("要約はまだありません"),
                                QStringLiteral("先に文字起こしを実行してください。")));
        return;
    case SummaryBody::notGenerated: {
        const bool failed = !m_failureText.isEmpty();
        if (failed) {
            m_bodyLayout->addWidget(
                new PlaceholderCard(QStringLiteral("exclamationmark.triangle.fill"),
                                    QStringLiteral("要約を生成できませんでした"), m_failureText));
            m_generate =
                makeButton(QStringLiteral("再実行"), QStringLiteral("arrow.triangle.2.circlepath"),
                           QStringLiteral("要約をもう一度生成します"), ButtonKind::prominent);
            m_generate->setObjectName(QStringLiteral("retryFailedMinutesButton"));
        } else {
            m_bodyLayout->addWidget(new PlaceholderCard(
                QStringLiteral("sparkles"), QStringLiteral("要約はまだ生成されていません"),
                QStringLiteral("「要約を生成」を押すと ローカル AI で要約します。")));
            m_generate =
                makeButton(QStringLiteral("要約を生成"), QStringLiteral("sparkles"),
                           QStringLiteral("ローカル AI で要約を生成します"), ButtonKind::prominent);
        }
        m_generate->setEnabled(generateEnabled(in));
        // The failed flag is captured by value, so a click does what the button's label said when
        // it was built: retry the processing or start a first summary without a hint. The
        // selection, in contrast, is looked up at click time and may be gone.
        connect(m_generate, &QPushButton::clicked, this, [this, failed] {
            if (!m_viewModel || !m_viewModel->selectedRecording()) {
                return;
            }
            if (failed) {
                m_viewModel->retryProcessing(*m_viewModel->selectedRecording());
            } else {
                m_viewModel->summarizeRecording(*m_viewModel->selectedRecording(), std::nullopt);
            }
        });
        m_bodyLayout->addWidget(m_generate, 0, Qt::AlignLeft);
        return;
    }
    case SummaryBody::cards:
        break;
    }

    // From here on the summary is dereferenced without a check, which relies on summaryBody()
    // choosing cards only when a summary exists.
    m_cards = new QWidget;
    auto* cards = new QVBoxLayout(m_cards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(16);
    // Adds a titled card and returns its layout, so the caller can fill it in the same statement.
    auto addCard = [cards](const QString& title) {
        auto* card = new Card;
        card->contentLayout()->setSpacing(6);
        card->contentLayout()->addWidget(cardTitle(title));
        cards->addWidget(card);
        return card->contentLayout();
    };
    // Keyed by list and position, so the third decision is looked up as the decisions list with
    // index 2. If two entries share a key, the later one wins.
    QHash<std::pair<int, int>, ItemEvidence> evidence;
    for (const ItemEvidence& e : m_viewModel->summaryEvidence()) {
        evidence.insert({int(e.list), e.index}, e);
    }
    QPointer<SummarySection> self(this);
    // Every evidence link keeps a copy of this callback, so it goes through a guarded pointer
    // instead of a bare this.
    auto reveal = [self](const QUuid& segment) {
        if (self) {
            Q_EMIT self->evidenceActivated(segment);
        }
    };
    // Returns a lookup function for one list. It refers to the local hash by reference, so it may
    // be called only while this function runs; the links it creates keep just the callback and the
    // segment ID. An index without an entry yields no widget.
    auto evidenceFor = [&evidence, reveal](SummaryList list) {
        return [&evidence, reveal, list](int index) -> QWidget* {
            const auto it = evidence.constFind({int(list), index});
            return evidenceWidget(it == evidence.constEnd() ? std::nullopt
                                                            : std::optional<ItemEvidence>(*it),
                                  reveal);
        };
    };
    addCard(QStringLiteral("概要"))->addWidget(bodyText(summary->overview));
    addBulletList(addCard(QStringLiteral("決定事項")), summary->decisions,
                  evidenceFor(SummaryList::decisions));
    QVBoxLayout* actions = addCard(QStringLiteral("アクションアイテム"));
    // Called with an empty list purely for its "none" line; the loop below then has nothing to do.
    if (summary->actionItems.isEmpty()) {
        addBulletList(actions, {}, evidenceFor(SummaryList::actionItems));
    }
    const auto actionEvidence = evidenceFor(SummaryList::actionItems);
    for (int i = 0; i < summary->actionItems.size(); ++i) {
        actions->addWidget(actionItemRow(summary->actionItems.at(i), actionEvidence(i)));
    }
    addBulletList(addCard(QStringLiteral("未解決の問い")), summary->openQuestions,
                  evidenceFor(SummaryList::openQuestions));
    addBulletList(addCard(QStringLiteral("レビュー項目")), summary->reviewItems,
                  evidenceFor(SummaryList::reviewItems));
    // Converted to local time before the date and time are split: 23:30 UTC in a zone nine hours
    // ahead has to show 08:30 with the next day's date.
    const QLocale locale;
    auto* generated = new QLabel(
        QStringLiteral("生成: ") +
        locale.toString(summary->generatedAt.toLocalTime().date(), QLocale::ShortFormat) +
        QLatin1Char(' ') +
        locale.toString(summary->generatedAt.toLocalTime().time(), QLocale::ShortFormat));
    applyTextStyle(generated, TextStyle::caption);
    applyTint(generated, Tint::secondary);
    generated->setObjectName(QStringLiteral("generatedAt"));
    cards->addWidget(generated);
    const QString coverage = summaryCoverageText(summary->coverage);
    if (!coverage.isEmpty()) {
        auto* read = new QLabel(coverage);
        applyTextStyle(read, TextStyle::caption);
        // A non-empty text implies that coverage has a value, so it can be dereferenced. Orange
        // marks a summary that covers only part of the transcript.
        applyTint(read, *summary->coverage < 1.0 ? Tint::orange : Tint::secondary);
        read->setObjectName(QStringLiteral("coverage"));
        cards->addWidget(read);
    }
    m_bodyLayout->addWidget(m_cards);
}

// Words the share of the transcript that the summary covers; an unknown share gives an empty
// string, and the caller then adds no label.
QString summaryCoverageText(std::optional<double> coverage)
{
    if (!coverage) {
        return {};
    }
    if (*coverage >= 1.0) {
        return QStringLiteral("全体を要約");
    }
    // Truncates instead of rounding so that a partial summary does not read as 100%: 0.999 becomes
    // 99 and 0.456 becomes 45. The clamp turns a negative share into 0.
    const int percent = std::clamp(int(*coverage * 100), 0, 99);
    return QStringLiteral("文字起こしの約 %1% を要約").arg(percent);
}

bool SummarySection::bannerShown() const
{
    // isHidden() reflects the banner's own flag, while isVisible() would also be false whenever a
    // parent window is not on screen.
    return !m_banner->isHidden();
}
QString SummarySection::bannerText() const
{
    return m_bannerText->text();
}

// Collects headings and content at any depth below the cards by object name, so bullets, evidence
// links, dates and coverage are skipped. The list is empty when another body is shown.
QStringList SummarySection::cardTexts() const
{
    QStringList out;
    if (!m_cards) {
        return out;
    }
    for (QLabel* label : m_cards->findChildren<QLabel*>()) {
        if (label->objectName() == QLatin1String("cardTitle") ||
            label->objectName() == QLatin1String("cardText")) {
            out << label->text();
        }
    }
    return out;
}

} // namespace ql::views
