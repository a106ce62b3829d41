/*
 * Maps a recording status to a fixed text, with one case per enumerator and no default branch, so
 * compilers that warn about unhandled enumerators can point out a newly added one.
 */
#include "RecordingStatus.h"

namespace ql {

QString caseName(RecordingStatus status)
{
    switch (status) {
    case RecordingStatus::pending:
        return QStringLiteral("pending");
    case RecordingStatus::transcribing:
        return QStringLiteral("transcribing");
    case RecordingStatus::summarizing:
        return QStringLiteral("summarizing");
    case RecordingStatus::transcribed:
        return QStringLiteral("transcribed");
    case RecordingStatus::completed:
        return QStringLiteral("completed");
    case RecordingStatus::emptyTranscript:
        return QStringLiteral("emptyTranscript");
    case RecordingStatus::failed:
        return QStringLiteral("failed");
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return QStringLiteral("failed");
}

} // namespace ql
