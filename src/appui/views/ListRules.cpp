/*
 * Turns recordings and their statuses into the texts, badges and decisions of the library list.
 * The functions share no state and work from their arguments; only the search for an existing
 * folder also looks at the disk. A status is mapped twice, once for the badge and once for the
 * row's spoken text, so a new status needs an entry in both switches. "Nothing found" is reported
 * as an empty optional, which callers must test before use.
 */
#include "ListRules.h"

#include "appui/model/Formatting.h"

#include <QFileInfo>

#include <algorithm>

namespace ql::views {

// A status fills either symbol or spinnerText, not both: the two running states leave the symbol
// empty and give the spinner's text instead.
StatusBadgeSpec statusBadge(RecordingStatus status)
{
    switch (status) {
    case RecordingStatus::pending:
        return {QStringLiteral("circle.dashed"),
                {},
                Tint::secondary,
                QStringLiteral("文字起こし未実行"),
                QStringLiteral("文字起こし未実行")};
    case RecordingStatus::transcribing:
        return {{},
                QStringLiteral("文字起こし中"),
                Tint::secondary,
                QStringLiteral("文字起こしを実行中"),
                QStringLiteral("文字起こしを実行中")};
    case RecordingStatus::summarizing:
        return {{},
                QStringLiteral("要約中"),
                Tint::secondary,
                QStringLiteral("要約を生成中"),
                QStringLiteral("要約を生成中")};
    case RecordingStatus::transcribed:
        return {QStringLiteral("text.bubble.fill"),
                {},
                Tint::secondary,
                QStringLiteral("文字起こし済み（要約なし）"),
                QStringLiteral("文字起こし済み")};
    case RecordingStatus::completed:
        return {QStringLiteral("checkmark.seal.fill"),
                {},
                Tint::green,
                QStringLiteral("文字起こし + 要約完了"),
                QStringLiteral("完了")};
    case RecordingStatus::emptyTranscript:
        return {QStringLiteral("speaker.slash"),
                {},
                Tint::secondary,
                QStringLiteral("音声内容が検出されませんでした"),
                QStringLiteral("音声未検出")};
    case RecordingStatus::failed:
        return {QStringLiteral("exclamationmark.circle.fill"),
                {},
                Tint::red,
                QStringLiteral("処理に失敗しました"),
                QStringLiteral("失敗")};
    }
    // Reached only by a value outside the listed cases. With no default label, a compiler that
    // checks switches can point out a status added later.
    return {};
}

QString rowStatusText(RecordingStatus status)
{
    switch (status) {
    case RecordingStatus::pending:
        return QStringLiteral("文字起こし未実行");
    case RecordingStatus::transcribing:
        return QStringLiteral("文字起こし中");
    case RecordingStatus::summarizing:
        return QStringLiteral("要約中");
    case RecordingStatus::transcribed:
        return QStringLiteral("文字起こし済み");
    case RecordingStatus::completed:
        return QStringLiteral("文字起こしと要約が完了");
    case RecordingStatus::emptyTranscript:
        return QStringLiteral("音声未検出");
    case RecordingStatus::failed:
        return QStringLiteral("処理失敗");
    }
    return {};
}

QString rowAccessibleText(const Recording& recording, RecordingStatus status)
{
    return recording.title + QStringLiteral(", ") + format::listDateText(recording.startedAt) +
           QStringLiteral(", ") + format::spokenDurationText(recording.duration()) +
           QStringLiteral(", ") + rowStatusText(status);
}

// Statuses are asked for one recording at a time and the loop stops at the first that qualifies.
// An empty list gives false.
bool canRetryAll(const QList<Recording>& recordings,
                 const std::function<RecordingStatus(const QUuid&)>& status, bool anyTranscribing)
{
    if (anyTranscribing) {
        return false;
    }
    for (const Recording& r : recordings) {
        const RecordingStatus s = status(r.id);
        if (s == RecordingStatus::pending || s == RecordingStatus::emptyTranscript ||
            s == RecordingStatus::failed) {
            return true;
        }
    }
    return false;
}

std::optional<QString> searchQueryFor(const QString& text)
{
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<Recording> recordingForSelection(const std::optional<QUuid>& id,
                                               const QList<Recording>& recordings)
{
    if (!id) {
        return std::nullopt;
    }
    for (const Recording& r : recordings) {
        if (r.id == *id) {
            return r;
        }
    }
    return std::nullopt;
}

// Climbs one parent at a time. With only "/data" present, "/data/a/b" is tried, then "/data/a",
// and "/data" is returned. An empty path gives none.
std::optional<QString> nearestExistingFolder(const QString& path)
{
    QString current = QDir::cleanPath(path);
    if (current.isEmpty()) {
        return std::nullopt;
    }
    while (!QFileInfo::exists(current)) {
        const QString parent = QFileInfo(current).dir().path();
        const QString cleaned = QDir::cleanPath(parent);
        // The root is its own parent, so an unchanged path means there is nowhere left to climb;
        // without this test the loop would not end.
        if (cleaned == current) {
            return std::nullopt;
        }
        current = cleaned;
    }
    return current;
}

QString recordingFolder(const Recording& recording)
{
    return QFileInfo(recording.micAudioURL.toLocalFile()).dir().path();
}

QString openInFileManagerText()
{
    return QStringLiteral("ファイルマネージャ で開く");
}

// Makes two passes over the segments in time order, first with the query and then with the
// excerpt. A late segment holding the query therefore wins over an early one holding only the
// excerpt.
std::optional<QUuid> segmentForSearchHit(const QList<TranscriptSegment>& segments,
                                         const QString& query, const QString& excerpt)
{
    // Pointers into the caller's list, so sorting moves no segments and leaves the caller's order
    // alone.
    QList<const TranscriptSegment*> byTime;
    for (const TranscriptSegment& s : segments) {
        byTime.append(&s);
    }
    // Stable, so segments that start at the same second keep their list order and the result is
    // repeatable.
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const auto* a, const auto* b) { return a->startSec < b->startSec; });
    QString core = excerpt.trimmed();
    // U+2026 is the ellipsis. Repeated ones are removed from both ends, so "…budget for May…" is
    // searched as "budget for May"; one inside the text stays.
    while (core.startsWith(QChar(0x2026))) {
        core.remove(0, 1);
    }
    while (core.endsWith(QChar(0x2026))) {
        core.chop(1);
    }
    for (const QString& needle : {query.trimmed(), core.trimmed()}) {
        // Every text contains the empty string, so a blank needle would match the first segment.
        if (needle.isEmpty()) {
            continue;
        }
        for (const TranscriptSegment* s : std::as_const(byTime)) {
            // simplified() turns line breaks and runs of blanks in the segment into single spaces,
            // so a phrase broken across lines can still match.
            if (s->text.simplified().contains(needle, Qt::CaseInsensitive)) {
                return s->id;
            }
        }
    }
    return std::nullopt;
}

QString emptyLibraryDescription(bool hasTray)
{
    return hasTray ? QStringLiteral("トレイから録音を開始してください。")
                   : QStringLiteral("quorumLedger のウィンドウから録音を開始してください。");
}

// A single title goes into the question itself and leaves the details empty. For 12 titles the
// question gives the count, and the details hold ten titles and a last line counting the other 2.
DeleteConfirmation deleteConfirmation(const QStringList& titles)
{
    const QString consequence = QStringLiteral("音声ファイルも削除され、元に戻せません。");
    if (titles.size() == 1) {
        return {QStringLiteral("「%1」を削除します。").arg(titles.first()) + consequence, {}};
    }
    QStringList lines;
    for (const QString& title :
         titles.first(std::min<qsizetype>(titles.size(), kDeleteDetailTitles))) {
        // The limit is clamped to the list's size because first() must not be asked for more
        // elements than there are.
        lines << QStringLiteral("「%1」").arg(title);
    }
    if (titles.size() > kDeleteDetailTitles) {
        lines << QStringLiteral("ほか %1 件").arg(titles.size() - kDeleteDetailTitles);
    }
    return {QStringLiteral("%1 件の録音を削除します。").arg(titles.size()) + consequence,
            lines.join(QLatin1Char('\n'))};
}

} // namespace ql::views
