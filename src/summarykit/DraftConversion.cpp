/*
 * Turns a model's draft into the minutes, copying its lists and converting the free text of action
 * items into optional fields. A due date is tried first as an internet date-time with a zone, then
 * against fixed patterns; both ways end in one helper that checks calendar and clock ranges, so
 * text of the right shape that names no real date gives nothing. A separate keyword test maps an
 * engine's message to a reason. The only state kept is the compiled patterns.
 */
#include "DraftConversion.h"

#include "contracts/GraphemeText.h"

#include <QRegularExpression>

namespace ql::draftconversion {
namespace {

std::optional<QString> nonEmptyTrimmed(const QString& text)
{
    // The parameter has the same name as the namespace, but a name before :: is looked up only
    // among namespaces, types and templates, so this still calls the namespace's function.
    QString trimmed = text::trimmed(text);
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<QDateTime> utcDateTime(int y, int mo, int d, int h, int mi, int s, int offsetSec)
{
    const QDate date(y, mo, d);
    const QTime time(h, mi, s);
    // The patterns check digits only, so values such as 30 February or hour 24 are turned away
    // here.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    // The fields are local time at the given offset, so the offset is subtracted to reach UTC:
    // 09:30 at +09:00 (32400 seconds) becomes 00:30 UTC.
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSec);
}

std::optional<QDateTime> internetDateTime(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:Z|([+-])(\\d{2}):?(\\d{2}))$"));
    const auto m = form.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    int offset = 0;
    // Group 7 is the sign and is set only for a numeric offset; with "Z" the offset stays 0.
    if (m.hasCaptured(7)) {
        const int hours = m.captured(8).toInt();
        const int minutes = m.captured(9).toInt();
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        // The sign applies to hours and minutes together: "-05:30" gives -(5 * 3600 + 30 * 60) =
        // -19800.
        offset = (hours * 3600 + minutes * 60) * (m.captured(7) == QLatin1String("-") ? -1 : 1);
    }
    return utcDateTime(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                       m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), offset);
}

// The fixed-format patterns, in order; month, day and time fields take one or two digits.
std::optional<QDateTime> patternDateTime(const QString& text)
{
    static const QRegularExpression forms[] = {
        QRegularExpression(QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2})$")),
        QRegularExpression(QStringLiteral("^(\\d{4})/(\\d{1,2})/(\\d{1,2})$")),
        QRegularExpression(
            QStringLiteral("^(\\d{4})-(\\d{1,2})-(\\d{1,2}) (\\d{1,2}):(\\d{1,2}):(\\d{1,2})$")),
    };
    for (const QRegularExpression& form : forms) {
        const auto m = form.match(text);
        if (!m.hasMatch()) {
            continue;
        }
        // Only the last form has six groups. The two date forms stop at group 3, and their time
        // fields become 0.
        const bool hasTime = m.lastCapturedIndex() == 6;
        // The first form that matches settles the result, even when its values are out of range:
        // "2025-13-01" returns nothing here and no further form is tried. The forms exclude one
        // another, so no match is lost.
        return utcDateTime(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                           hasTime ? m.captured(4).toInt() : 0, hasTime ? m.captured(5).toInt() : 0,
                           hasTime ? m.captured(6).toInt() : 0, 0);
    }
    return std::nullopt;
}

} // namespace

std::optional<QDateTime> parseDueDate(const QString& text)
{
    if (auto date = internetDateTime(text)) {
        return date;
    }
    return patternDateTime(text);
}

SummaryDocument document(const MeetingSummaryDraft& draft, const QUuid& recordingID,
                         const QDateTime& generatedAt)
{
    SummaryDocument doc;
    doc.recordingID = recordingID;
    doc.overview = draft.overview;
    doc.decisions = draft.decisions;
    for (const DraftActionItem& item : draft.actionItems) {
        ActionItem action;
        action.title = item.title;
        action.assignee = nonEmptyTrimmed(item.assignee);
        if (const auto due = nonEmptyTrimmed(item.dueDateString)) {
            action.dueDate = parseDueDate(*due);
        }
        doc.actionItems.append(action);
    }
    doc.openQuestions = draft.openQuestions;
    doc.reviewItems = draft.reviewItems;
    doc.generatedAt = generatedAt;
    return doc;
}

SummaryAvailability::UnavailableReason reasonFromDebugDescription(const QString& description)
{
    using R = SummaryAvailability::UnavailableReason;
    const QString lower = description.toLower();
    // The order matters when a message contains words of both tests: "device not enabled" gives
    // appleIntelligenceNotEnabled, although "device" alone would give deviceNotEligible.
    if (lower.contains(QLatin1String("not enabled")) ||
        lower.contains(QLatin1String("intelligence"))) {
        return R::appleIntelligenceNotEnabled;
    }
    if (lower.contains(QLatin1String("not eligible")) || lower.contains(QLatin1String("device"))) {
        return R::deviceNotEligible;
    }
    return R::modelNotReady;
}

} // namespace ql::draftconversion
