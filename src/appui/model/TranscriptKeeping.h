#pragma once

#include "contracts/TranscriptGap.h"
#include "contracts/TranscriptSegment.h"

#include <QFuture>
#include <QList>

#include <exception>

// What a finished transcription keeps of what it received, shared by the transcriptions after
// a stop and those that follow a capture.
namespace ql::keeping {

// The segments a finished transcription keeps: the final ones, or every one when none is final;
// sorted by start time, with the mic segments that only repeat the other party (residual echo)
// marked as echoes. Runs on the thread pool: comparing an hour's mic segments with the other
// party's words takes the GUI thread tens of milliseconds.
QFuture<QList<TranscriptSegment>> segmentsToKeepInBackground(QList<TranscriptSegment> received);

// The stretches a transcription that failed part-way could not do, by source and start; none
// for other failures or none.
QList<TranscriptGap> gapsOf(const std::exception_ptr& error);

// Inserts after every segment that starts no later, which keeps the list sorted by start time
// with equal starts in arrival order (the order a stable sort of the arrivals gives).
void insertByStart(QList<TranscriptSegment>& sorted, const TranscriptSegment& segment);

} // namespace ql::keeping
