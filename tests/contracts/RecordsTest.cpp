/*
 * Pins how the record types behave as values and as JSON. Sample builders supply complete records,
 * and the tests alter one field at a time to see its effect on duration, equality, hashing or the
 * encoded text. The JSON path runs from json::encode() to bytes, through json::parse() to a parsed
 * value, and through json::fromJson() back to a record. Syntax errors surface in the parse step
 * and wrong shapes or types in the last one, both as DecodingError.
 */
#include "contracts/JsonCoding.h"
#include "contracts/QuorumError.h"
#include "contracts/RecordingStatusRow.h"

#include <QJsonDocument>
#include <QSet>

#include <gtest/gtest.h>

using namespace ql;

namespace {

// The strings used here end in Z and so give UTC times. Text that is not a date would give an
// invalid QDateTime rather than an error.
QDateTime at(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// The id is fixed, so two calls give equal records and a test may compare a decoded record with a
// fresh sample. The quotes in the title make the encoder escape something.
Recording sampleRecording()
{
    return Recording{QUuid::fromString(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8")),
                     QStringLiteral("週次 \"定例\""),
                     at("2024-05-01T09:00:00Z"),
                     at("2024-05-01T09:30:15Z"),
                     QUrl::fromLocalFile(QStringLiteral("/data/Recordings/A/mic.m4a")),
                     QUrl::fromLocalFile(QStringLiteral("/data/Recordings/A/system.m4a")),
                     at("2024-05-01T09:30:16Z")};
}

// The id is new on each call, so two samples are never equal; keep one in a variable and compare
// with that. The final true is isFinal, and isEcho keeps its default.
TranscriptSegment sampleSegment()
{
    return TranscriptSegment{QUuid::createUuid(),
                             sampleRecording().id,
                             TranscriptSegment::Source::system,
                             1.25,
                             3.5,
                             QStringLiteral("了解しました"),
                             true};
}

} // namespace

TEST(Records, DurationIsEndMinusStartAndMayBeNegative)
{
    Recording r = sampleRecording();
    // From 09:00:00 to 09:30:15 is 30 * 60 + 15 = 1815 seconds.
    EXPECT_DOUBLE_EQ(r.duration(), 1815.0);
    r.endedAt = r.startedAt;
    EXPECT_DOUBLE_EQ(r.duration(), 0.0);
    // An end before the start gives -5 and is not clamped to zero, so callers can meet negative
    // durations.
    r.endedAt = r.startedAt.addSecs(-5);
    EXPECT_DOUBLE_EQ(r.duration(), -5.0);
}

TEST(Records, SilenceIsJudgedOnThePeakAlone)
{
    struct Case
    {
        float rms, peak;
        bool silent;
    };
    // The limit itself counts as sound: a peak of 0.001 is not silent while 0.000999 is, even
    // beside an RMS of 0.5.
    for (const Case& c : {Case{0.0f, 0.001f, false}, Case{0.5f, 0.000999f, true},
                          Case{0.0f, 0.0f, true}, Case{0.0f, 0.5f, false}}) {
        // The same pair goes in for the microphone and the system, so one row checks both
        // channels.
        const AudioLevelSnapshot s{1.0, c.rms, c.peak, c.rms, c.peak};
        EXPECT_EQ(s.isMicSilent(), c.silent) << c.peak;
        EXPECT_EQ(s.isSystemSilent(), c.silent) << c.peak;
    }
}

TEST(Records, EqualityAndHashingCoverEveryField)
{
    const TranscriptSegment a = sampleSegment();
    TranscriptSegment b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // The id stays the same, so the text alone must change both the comparison and the hash.
    b.text = QStringLiteral("別の文");
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));

    const Recording r = sampleRecording();
    Recording r2 = r;
    r2.createdAt = r2.createdAt.addSecs(1);
    EXPECT_NE(r, r2);
    // The first two rows are equal and collapse into one; the third differs only in a flag and
    // stays, which leaves 2.
    QSet<RecordingStatusRow> rows{{r, true, false}, {r, true, false}, {r, false, false}};
    EXPECT_EQ(rows.size(), 2);

    ActionItem withDate{QStringLiteral("x"), std::nullopt, at("2024-06-01T00:00:00Z")};
    ActionItem withoutDate{QStringLiteral("x"), std::nullopt, std::nullopt};
    EXPECT_NE(withDate, withoutDate);
    EXPECT_NE(qHash(withDate), qHash(withoutDate));
}

TEST(SourceRawValues, OnlyTheTwoCaseSensitiveNamesAreAccepted)
{
    // An empty optional never equals a value, so this also proves that the name was recognised.
    EXPECT_EQ(sourceFromRawValue(QStringLiteral("mic")), TranscriptSegment::Source::mic);
    EXPECT_EQ(sourceFromRawValue(QStringLiteral("system")), TranscriptSegment::Source::system);
    for (const char* bad : {"Mic", "other", "", "SYSTEM", " mic"}) {
        EXPECT_FALSE(sourceFromRawValue(QString::fromLatin1(bad)).has_value()) << bad;
    }
    EXPECT_EQ(TranscriptSegment::allSources[0], TranscriptSegment::Source::mic);
}

TEST(JsonCoding, RecordIsWrittenInFieldOrderWithUpperCaseIdsAndIsoDates)
{
    // The bytes are compared as a whole, which fixes the key order too. A QJsonObject keeps its
    // keys sorted, so text written from one would start with createdAt instead of id.
    const QByteArray text = json::encode(sampleRecording());
    EXPECT_EQ(text,
              QByteArray(R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","title":"週次 \"定例\"",)"
                         R"("startedAt":"2024-05-01T09:00:00Z","endedAt":"2024-05-01T09:30:15Z",)"
                         R"("micAudioURL":"file:///data/Recordings/A/mic.m4a",)"
                         R"("systemAudioURL":"file:///data/Recordings/A/system.m4a",)"
                         R"("createdAt":"2024-05-01T09:30:16Z"})"));
    EXPECT_EQ(json::fromJson<Recording>(json::parse(text)), sampleRecording());
    // The duration follows from the two times and is not written, so it cannot disagree with them.
    EXPECT_FALSE(text.contains("duration"));
}

TEST(JsonCoding, EveryCodedRecordRoundTrips)
{
    const TranscriptSegment segment = sampleSegment();
    EXPECT_EQ(json::fromJson<TranscriptSegment>(json::parse(json::encode(segment))), segment);
    // The key appears only for a marked line, and the decoder takes its absence as false.
    EXPECT_FALSE(json::encode(segment).contains("isEcho")) << "unmarked keeps the plain form";
    TranscriptSegment echo = segment;
    echo.isEcho = true;
    EXPECT_TRUE(json::encode(echo).endsWith(R"("isEcho":true})"));
    EXPECT_EQ(json::fromJson<TranscriptSegment>(json::parse(json::encode(echo))), echo);
    // The parsed text and the QJsonValue form must both be accepted by the decoder.
    EXPECT_EQ(json::fromJson<TranscriptSegment>(QJsonValue(json::toJson(echo))), echo);

    const SummaryDocument doc{
        sampleRecording().id,
        QStringLiteral("概要"),
        {QStringLiteral("決定1")},
        {ActionItem{QStringLiteral("a"), QStringLiteral("Hoshio"), at("2024-06-01T12:00:00Z")},
         ActionItem{QStringLiteral("b"), std::nullopt, std::nullopt}},
        {},
        {QStringLiteral("r")},
        at("2024-05-01T10:00:00Z")};
    const QByteArray docText = json::encode(doc);
    EXPECT_TRUE(docText.startsWith(R"({"recordingID":"6BA7B810-)"));
    // The second item has neither assignee nor due date, and its keys are left out rather than
    // written as null.
    EXPECT_TRUE(docText.contains(
        R"("actionItems":[{"title":"a","assignee":"Hoshio","dueDate":"2024-06-01T12:00:00Z"},{"title":"b"}])"));
    EXPECT_EQ(json::fromJson<SummaryDocument>(json::parse(docText)), doc);
    // The QJsonObject form decodes to the same value.
    EXPECT_EQ(json::fromJson<SummaryDocument>(json::toJson(doc)), doc);

    const AudioLevelSnapshot level{2.5, 0.1f, 0.25f, 0.0f, 1.0f};
    // The float 0.1f has to come out as 0.1, not with the extra digits it shows when widened to
    // double, and whole numbers lose their decimal point.
    EXPECT_EQ(
        json::encode(level),
        QByteArray(
            R"({"elapsedSec":2.5,"micRMS":0.1,"micPeak":0.25,"systemRMS":0,"systemPeak":1})"));
    EXPECT_EQ(json::fromJson<AudioLevelSnapshot>(json::parse(json::encode(level))), level);
}

TEST(JsonCoding, DatesKeepWholeSeconds)
{
    Recording r = sampleRecording();
    // The fraction is cut off, not rounded: 09:00:00.750 comes back as 09:00:00, where rounding
    // would give 09:00:01.
    r.startedAt = r.startedAt.addMSecs(750);
    const Recording back = json::fromJson<Recording>(json::parse(json::encode(r)));
    EXPECT_EQ(back.startedAt, sampleRecording().startedAt);
}

TEST(JsonCoding, ActionItemOptionalKeys)
{
    EXPECT_EQ(json::encode(ActionItem{QStringLiteral("t"), std::nullopt, std::nullopt}),
              QByteArray(R"({"title":"t"})"));
    const ActionItem fromTitleOnly = json::fromJson<ActionItem>(json::parse(R"({"title":"t"})"));
    EXPECT_FALSE(fromTitleOnly.assignee.has_value());
    EXPECT_FALSE(fromTitleOnly.dueDate.has_value());
    // A null reads like a missing key, and a key the decoder does not know is ignored.
    const ActionItem fromNulls = json::fromJson<ActionItem>(
        json::parse(R"({"title":"t","assignee":null,"dueDate":null,"extra":1})"));
    EXPECT_EQ(fromNulls, fromTitleOnly);
}

TEST(JsonCoding, MalformedInputFailsWithDecodingError)
{
    // Each segment text has a single defect, so no other field can be the cause of the error. The
    // label also picks the decoder below: a new ActionItem case must have a label that starts with
    // that word.
    const std::vector<std::pair<const char*, QByteArray>> cases{
        {"ActionItem without title", R"({"assignee":"x"})"},
        {"source with wrong case",
         R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","recordingID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","source":"Mic","startSec":0,"endSec":1,"text":"a","isFinal":true})"},
        {"unknown source",
         R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","recordingID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","source":"other","startSec":0,"endSec":1,"text":"a","isFinal":true})"},
        {"number as text",
         R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","recordingID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","source":"mic","startSec":"0","endSec":1,"text":"a","isFinal":true})"},
        {"not a UUID",
         R"({"id":"nope","recordingID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","source":"mic","startSec":0,"endSec":1,"text":"a","isFinal":true})"},
        {"isEcho not a Boolean",
         R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","recordingID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","source":"mic","startSec":0,"endSec":1,"text":"a","isFinal":true,"isEcho":1})"},
        {"missing isFinal",
         R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","recordingID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","source":"mic","startSec":0,"endSec":1,"text":"a"})"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_THROW(
            {
                if (QByteArray(name).startsWith("ActionItem")) {
                    json::fromJson<ActionItem>(json::parse(text));
                } else {
                    json::fromJson<TranscriptSegment>(json::parse(text));
                }
            },
            DecodingError)
            << name;
    }
    EXPECT_THROW(json::parse("{not json"), DecodingError);
    // This is valid JSON, so parsing succeeds and the error comes from asking an array for a
    // record.
    EXPECT_THROW(json::fromJson<Recording>(json::parse("[1,2]")), DecodingError);
    EXPECT_THROW(
        json::fromJson<Recording>(json::parse(
            R"({"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","title":"t","startedAt":"yesterday","endedAt":"2024-05-01T09:30:15Z","micAudioURL":"file:///a","systemAudioURL":"file:///b","createdAt":"2024-05-01T09:30:15Z"})")),
        DecodingError);
}
