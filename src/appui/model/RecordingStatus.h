#pragma once

#include <QHash>
#include <QMetaType>
#include <QUuid>

namespace ql {

// The processing status of one recording as the library list shows it.
enum class RecordingStatus
{
    pending,         // no transcript stored and nothing running
    transcribing,    // a transcription is running
    summarizing,     // a summary is being generated
    transcribed,     // a transcript is stored, no summary
    completed,       // transcript and summary are stored
    emptyTranscript, // no transcript stored; the last transcription in this run found no speech
    failed,          // processing failed (never derived; the list badge can show it)
};

// Status per recording id, as computed by the last list refresh.
using RecordingStatusMap = QHash<QUuid, RecordingStatus>;

// The case name ("pending", "emptyTranscript"), for logs and test output.
QString caseName(RecordingStatus status);

} // namespace ql

Q_DECLARE_METATYPE(ql::RecordingStatus)
