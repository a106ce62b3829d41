/*
 * Cuts a transcript into parts within a cost budget, words the requests for a part and for the
 * merge, and joins the drafts of parts without repeats. split() leaves the measure of cost to its
 * caller. Drafts can be combined by the model, through mergePrompt(), or directly by
 * concatenated().
 */
#include "TranscriptParts.h"

#include "contracts/GraphemeText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace ql::transcriptparts {

Split split(const QStringList& lines, int budget, const std::function<int(const QString&)>& cost)
{
    Split result;
    QString current;
    int currentCost = 0;
    for (const QString& line : lines) {
        result.totalChars += line.size();
        QString kept = line;
        // The extra one pays for the line feed that joins lines. The first line of a part is
        // charged for it too, so the sum errs on the high side.
        int lineCost = cost(kept) + 1;
        // A line longer than a whole part: keep what fits, in halving steps.
        while (lineCost > budget && !kept.isEmpty()) {
            // Halving rounds down, so 5 clusters become 2, 1 and then 0, and the loop ends even
            // when nothing fits.
            kept = text::graphemePrefix(kept, text::graphemeCount(kept) / 2);
            lineCost = cost(kept) + 1;
        }
        if (kept.isEmpty()) {
            // A line that is empty or cannot fit is left out of the parts; its length counts in
            // totalChars only.
            continue;
        }
        result.readChars += kept.size();
        // With a budget of 10 and lines of cost 4, each counts 5: two fill a part exactly, and the
        // third starts the next.
        if (!current.isEmpty() && currentCost + lineCost > budget) {
            result.parts.append(current);
            current.clear();
            currentCost = 0;
        }
        current += (current.isEmpty() ? QString() : QStringLiteral("\n")) + kept;
        currentCost += lineCost;
    }
    // The loop closes a part only when another line follows, so the last one is added here. No
    // lines give no parts.
    if (!current.isEmpty()) {
        result.parts.append(current);
    }
    return result;
}

namespace {

QString hintLine(const std::optional<QString>& hint)
{
    if (hint && !text::trimmed(*hint).isEmpty()) {
        return QStringLiteral("\n追加の指示: ") + *hint + QLatin1Char('\n');
    }
    return {};
}

// Makes a key for comparison only: "Send Report" and "sendreport" are equal.
QString normalised(const QString& item)
{
    QString out;
    for (const QChar c : item) {
        if (!c.isSpace()) {
            out += c.toCaseFolded();
        }
    }
    return out;
}

} // namespace

QString partPrompt(const QString& part, int number, int count, const std::optional<QString>& hint)
{
    // The part is appended after arg() has run, so a "%1" in the transcript is not replaced.
    return QStringLiteral("次は長い会議の文字起こしを順に %1 分割したうちの %2 番目です。"
                          "この部分の構造化要約を作ってください。\n\n"
                          "--- 文字起こし開始 ---\n")
               .arg(count)
               .arg(number) +
           part + QStringLiteral("\n--- 文字起こし終了 ---\n") + hintLine(hint);
}

QString mergePrompt(const QList<MeetingSummaryDraft>& parts, const std::optional<QString>& hint)
{
    QString text = QStringLiteral("次は一つの会議を順に区切った各部分の構造化要約です。"
                                  "会議全体の概要を書き、各リストは重複を除いて一つにまとめ、"
                                  "どの部分の項目も落とさないでください。\n");
    for (qsizetype i = 0; i < parts.size(); ++i) {
        text += QStringLiteral("\n--- 部分 %1 ---\n").arg(i + 1) +
                QString::fromUtf8(
                    QJsonDocument(parts.at(i).generatedContent()).toJson(QJsonDocument::Compact)) +
                QLatin1Char('\n');
    }
    return text + hintLine(hint);
}

// The first of several equal items stays, in its own spelling and place.
QStringList withoutDuplicates(const QStringList& items)
{
    QSet<QString> seen;
    QStringList kept;
    for (const QString& item : items) {
        if (!seen.contains(normalised(item))) {
            seen.insert(normalised(item));
            kept.append(item);
        }
    }
    return kept;
}

QList<DraftActionItem> withoutDuplicates(const QList<DraftActionItem>& items)
{
    QSet<QString> seen;
    QList<DraftActionItem> kept;
    for (const DraftActionItem& item : items) {
        // The null characters keep the fields apart, so "ab" with "c" differs from "a" with "bc".
        // Items with the same title but another assignee or date both stay.
        const QString key = normalised(item.title) + QChar(0) + normalised(item.assignee) +
                            QChar(0) + normalised(item.dueDateString);
        if (!seen.contains(key)) {
            seen.insert(key);
            kept.append(item);
        }
    }
    return kept;
}

MeetingSummaryDraft withoutDuplicates(MeetingSummaryDraft draft)
{
    draft.decisions = withoutDuplicates(draft.decisions);
    draft.actionItems = withoutDuplicates(draft.actionItems);
    draft.openQuestions = withoutDuplicates(draft.openQuestions);
    draft.reviewItems = withoutDuplicates(draft.reviewItems);
    return draft;
}

MeetingSummaryDraft concatenated(const QList<MeetingSummaryDraft>& parts)
{
    MeetingSummaryDraft all;
    QStringList overviews;
    for (const MeetingSummaryDraft& part : parts) {
        overviews.append(part.overview);
        all.decisions += part.decisions;
        all.actionItems += part.actionItems;
        all.openQuestions += part.openQuestions;
        all.reviewItems += part.reviewItems;
    }
    // The overviews are all kept, one after another; only the lists lose their repeats, once all
    // parts are in.
    all.overview = overviews.join(QLatin1Char('\n'));
    return withoutDuplicates(all);
}

} // namespace ql::transcriptparts
