#pragma once

#include "Tint.h"

#include "appui/model/RecordingStatus.h"
#include "contracts/Recording.h"
#include "contracts/TranscriptSegment.h"

#include <QDir>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

// What the library list shows and decides. Pure functions; no widget code.
namespace ql::views {

struct StatusBadgeSpec
{
    QString symbol;      // empty for the spinner cases
    QString spinnerText; // "文字起こし中" / "要約中" for the spinner cases
    Tint tint = Tint::secondary;
    QString help;
    QString accessibleText;

    friend bool operator==(const StatusBadgeSpec&, const StatusBadgeSpec&) = default;
};

StatusBadgeSpec statusBadge(RecordingStatus status);
// The status part of a row's accessibility label ("文字起こし未実行", ...).
QString rowStatusText(RecordingStatus status);
// "title, date, duration, status".
QString rowAccessibleText(const Recording& recording, RecordingStatus status);

// "未処理を一括処理" is enabled when some listed recording is pending, emptyTranscript or failed,
// and nothing is being transcribed.
bool canRetryAll(const QList<Recording>& recordings,
                 const std::function<RecordingStatus(const QUuid&)>& status, bool anyTranscribing);

// What a change of the search text asks of the view model: nullopt = reload the whole list,
// otherwise search for the text unchanged (blanks count as text).
std::optional<QString> searchQueryFor(const QString& text);

// The recording a new selection refers to: the first in `recordings` with that id, or none
// (then the selection is cleared).
std::optional<Recording> recordingForSelection(const std::optional<QUuid>& id,
                                               const QList<Recording>& recordings);

// The folder to open for a location: the location itself when it exists, else its nearest
// existing ancestor; none when nothing up to the root exists.
std::optional<QString> nearestExistingFolder(const QString& path);

// The folder holding a recording's files (the directory of its microphone file).
QString recordingFolder(const Recording& recording);

// What deleting asks before anything is removed: one recording is named, several are counted
// (their titles follow in `details`, at most kDeleteDetailTitles of them).
struct DeleteConfirmation
{
    QString text;
    QString details;

    friend bool operator==(const DeleteConfirmation&, const DeleteConfirmation&) = default;
};
inline constexpr int kDeleteDetailTitles = 10;
DeleteConfirmation deleteConfirmation(const QStringList& titles);

// The transcript line a search hit opens at: the earliest segment whose text holds the query
// (compared case-insensitively, as the search does), failing that one that holds the hit's
// excerpt without the "…" of its cuts; none when only the title or the minutes matched.
std::optional<QUuid> segmentForSearchHit(const QList<TranscriptSegment>& segments,
                                         const QString& query, const QString& excerpt);

// The empty library's description: where a recording is started, the tray's panel or, without
// a tray, the program's window.
QString emptyLibraryDescription(bool hasTray);

// Texts that name the desktop's file manager.
QString openInFileManagerText();

} // namespace ql::views
