#pragma once

#include "contracts/TranscriptSegment.h"

#include <QList>
#include <QString>
#include <QUuid>

// Meeting transcripts for runs against a real language model (tests and the benchmark).
namespace ql::test {

struct Meeting
{
    const char* name;
    QList<QPair<TranscriptSegment::Source, QString>> lines;
};

// A short planning meeting in Japanese, and the same kind of meeting in English, each with
// decisions, assignees and due dates for the model to find.
Meeting japaneseMeeting();
Meeting englishMeeting();
// Japanese lines of a meeting `minutes` long, at about 300 characters a minute of speech.
Meeting japaneseMeetingOf(int minutes);
// A Japanese meeting whose rendered transcript is longer than the 16,000 characters sent.
Meeting longJapaneseMeeting();

// Final segments of the meeting for the recording, five seconds apart.
QList<TranscriptSegment> segmentsOf(const Meeting& meeting, const QUuid& recordingID);

} // namespace ql::test
