// The shared text rules: durations, time stamps, dates, full transcript, decibels, formats.
#include "appui/model/Formatting.h"
#include "appui/model/ExportFormat.h"
#include "appui/model/MeetingMinutes.h"

#include <gtest/gtest.h>

#include <limits>

#include <QLocale>

#include <time.h>

using namespace ql;

namespace {

// Each call gets a new random id and a null recording id, and the end is fixed at one second after
// the start. The texts expected below therefore depend only on source, start and text.
TranscriptSegment seg(TranscriptSegment::Source source, double start, const QString& text)
{
    return {QUuid::createUuid(), QUuid(), source, start, start + 1, text, true};
}

// Seconds are rounded to a whole number before they are split into units. That is why 59.5 becomes
// 60 and then 1分0秒, never 0分60秒. Negative values and NaN give the same texts as zero.
TEST(Formatting, DurationsAndTimeStampsRoundHalvesAwayFromZeroAndClampNegatives)
{
    struct Case
    {
        double seconds;
        const char* spoken;  // list row and detail header
        // Only the seconds are rounded here; the minutes are then cut off. 150 s stays at 2 分,
        // while 59.5 s reaches 1 分 because it has already become 60.
        const char* minutes; // minutes export
        const char* stamp;   // minutes export
        // Minutes run on past 59 and no hour field appears: 3725 s is 62:05 here but 01:02:05 in
        // the export stamp. The two agree only below 3600 rounded seconds.
        const char* bubble;  // transcript bubble and full text
    };
    const Case cases[] = {
        {0, "0秒", "0 分", "00:00", "00:00"},
        {59.4, "59秒", "0 分", "00:59", "00:59"},
        {59.5, "1分0秒", "1 分", "01:00", "01:00"},
        {65.4, "1分5秒", "1 分", "01:05", "01:05"},
        {150, "2分30秒", "2 分", "02:30", "02:30"},
        {3599.4, "59分59秒", "59 分", "59:59", "59:59"},
        {3599.5, "1時間0分0秒", "1 時間 0 分", "01:00:00", "60:00"},
        {3600, "1時間0分0秒", "1 時間 0 分", "01:00:00", "60:00"},
        {3725, "1時間2分5秒", "1 時間 2 分", "01:02:05", "62:05"},
        {36000 + 59, "10時間0分59秒", "10 時間 0 分", "10:00:59", "600:59"},
        {-0.4, "0秒", "0 分", "00:00", "00:00"},
        {-42, "0秒", "0 分", "00:00", "00:00"},
        {std::nan(""), "0秒", "0 分", "00:00", "00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format::spokenDurationText(c.seconds), QString::fromUtf8(c.spoken));
        EXPECT_EQ(minutes::durationText(c.seconds), QString::fromUtf8(c.minutes));
        EXPECT_EQ(minutes::timeStamp(c.seconds), QString::fromUtf8(c.stamp));
        EXPECT_EQ(format::bubbleStartTimeText(c.seconds), QString::fromUtf8(c.bubble));
    }
}

// The bounds are widened to whole seconds instead of rounded to the nearest one. Rounding would
// turn the start 59.9 into 01:00 and leave out the beginning of the gap. The end 60.2 goes up to
// 61, shown as 01:01.
TEST(Formatting, AGapLineNamesTheSpeakerAndCoversTheWholeStretch)
{
    using Source = TranscriptSegment::Source;
    const struct
    {
        TranscriptGap gap;
        const char* line;
    } cases[] = {
        {{Source::system, 750.0, 1085.0, {}},
         "相手の 12:30〜18:05 は文字起こしできませんでした（再実行で補えます）"},
        // A start inside a second is shown from that second, an end up to the next one.
        {{Source::mic, 59.9, 60.2, {}},
         "自分の 00:59〜01:01 は文字起こしできませんでした（再実行で補えます）"},
        {{Source::mic, 3725.0, 3725.0, {}},
         "自分の 62:05〜62:05 は文字起こしできませんでした（再実行で補えます）"},
        // Stored while the recording still grew: to the end, never the number standing for it.
        {{Source::mic, 0.0, 1e9, {}},
         "自分の 00:00 以降は文字起こしできませんでした（再実行で補えます）"},
        {{Source::system, 754.5, std::numeric_limits<double>::infinity(), {}},
         "相手の 12:34 以降は文字起こしできませんでした（再実行で補えます）"},
        {{Source::mic, 10.0, std::numeric_limits<double>::quiet_NaN(), {}},
         "自分の 00:10 以降は文字起こしできませんでした（再実行で補えます）"},
        // A long meeting is still a time.
        {{Source::mic, 36000.0, 43200.0, {}},
         "自分の 600:00〜720:00 は文字起こしできませんでした（再実行で補えます）"},
    };
    // The ends 1e9, infinity and NaN all lead to the open wording, while 43200 s still prints as
    // 720:00. A limit that tells the two kinds apart has to lie above such long meetings.
    for (const auto& c : cases) {
        EXPECT_EQ(format::transcriptGapText(c.gap), QString::fromUtf8(c.line));
    }
}

TEST(Formatting, DatesUseTheLocalTimeZoneAndFixedPatterns)
{
    // A QDateTime built without a time zone is in local time, so the expected texts hold on a
    // machine in any zone. The 59 seconds show that the clock is cut to the minute: 09:05, not
    // 09:06.
    const QDateTime local(QDate(2026, 3, 2), QTime(9, 5, 59));
    EXPECT_EQ(format::listDateText(local), QStringLiteral("2026/03/02 09:05"));
    EXPECT_EQ(minutes::dateTimeText(local), QStringLiteral("2026-03-02 09:05"));
    EXPECT_EQ(minutes::dateText(local), QStringLiteral("2026-03-02"));
    // The same instant given in UTC is shown in local time.
    EXPECT_EQ(format::listDateText(local.toUTC()), QStringLiteral("2026/03/02 09:05"));
    const QDateTime evening(QDate(2026, 3, 2), QTime(21, 30));
    EXPECT_EQ(minutes::dateTimeText(evening), QStringLiteral("2026-03-02 21:30")); // 24-hour clock
}

TEST(Formatting, FullTranscriptIsInStartOrderTrimmedAndEndsWithALineBreak)
{
    using S = TranscriptSegment::Source;
    // The input is out of order, and two segments share start 3. They keep their input order after
    // sorting, so the blank one comes first; trimmed to nothing, it still gets a line with time
    // and source.
    const QList<TranscriptSegment> segments{seg(S::system, 65.4, "よろしくお願いします。"),
                                            seg(S::mic, 3, "  \n"), seg(S::mic, 3, "\t同時 "),
                                            seg(S::system, 3725, "長い")};
    EXPECT_EQ(
        format::fullTranscriptText(segments),
        QStringLiteral("[00:03] mic: \n[00:03] mic: 同時\n[01:05] system: よろしくお願いします。\n"
                       "[62:05] system: 長い\n"));
    // An empty list gives the placeholder text, which carries no closing line break.
    EXPECT_EQ(format::fullTranscriptText({}),
              QStringLiteral("（文字起こし結果がここに表示されます）"));
}

TEST(Formatting, FullTranscriptLeavesOutLinesMarkedAsEchoes)
{
    using S = TranscriptSegment::Source;
    const TranscriptSegment theirs = seg(S::system, 5, "お疲れ様です。");
    TranscriptSegment echo = seg(S::mic, 5.1, "お疲れ様です");
    echo.isEcho = true;
    // Same source and same text as the echo, but without the mark. It stays in the result, so the
    // mark alone decides and the wording is not compared. Its start of 5.5 rounds up to 00:06.
    const TranscriptSegment answer = seg(S::mic, 5.5, "お疲れ様です");
    EXPECT_EQ(format::fullTranscriptText({theirs, echo, answer}),
              QStringLiteral("[00:05] system: お疲れ様です。\n[00:06] mic: お疲れ様です\n"));
    // A transcript made up only of echoes counts as empty and gives the placeholder, not an empty
    // string.
    EXPECT_EQ(format::fullTranscriptText({echo}),
              QStringLiteral("（文字起こし結果がここに表示されます）"));
}

TEST(Formatting, DecibelTextsFloorAtMinusNinety)
{
    struct Case
    {
        float level;
        const char* live;
        const char* peak;
    };
    // The value is 20·log10(level): 0.5 gives -6.02, shown as -6.0, and 4e-5 gives -87.96, shown
    // as -88.0. 1e-5 would be -100, below the floor, so it shows as -∞. Zero and negative levels,
    // which have no logarithm, show the same.
    const Case cases[] = {
        {1.0f, "0.0 dB", "0.0 dBFS"},       {0.5f, "-6.0 dB", "-6.0 dBFS"},
        {0.001f, "-60.0 dB", "-60.0 dBFS"}, {4e-5f, "-88.0 dB", "-88.0 dBFS"},
        {1e-5f, "-∞ dB", "-∞ dBFS"},        {0.0f, "-∞ dB", "-∞ dBFS"},
        {-1.0f, "-∞ dB", "-∞ dBFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(format::liveLevelText(c.level), QString::fromUtf8(c.live));
        EXPECT_EQ(format::peakLevelText(c.level), QString::fromUtf8(c.peak));
    }
}

TEST(Formatting, SuggestedFileNameReplacesSeparatorsAndAppendsTheStartDate)
{
    // One minute before midnight, local time. A date taken in UTC would already be 20260303 in a
    // zone west of Greenwich.
    const QDateTime start(QDate(2026, 3, 2), QTime(23, 59));
    Recording r{QUuid::createUuid(), QStringLiteral("会議 1/2: 準備"), start, start, {}, {}, start};
    EXPECT_EQ(minutes::suggestedFileName(r), QStringLiteral("会議 1_2_ 準備_20260302"));
    // Each separator is replaced on its own, so a pair becomes two underscores and is not merged
    // into one.
    r.title = QStringLiteral("a//b::c");
    EXPECT_EQ(minutes::suggestedFileName(r), QStringLiteral("a__b__c_20260302"));
    EXPECT_EQ(minutes::initialSuggestedFileName(), QStringLiteral("minutes"));
}

TEST(ExportFormats, CasesLabelsAndRawValues)
{
    ASSERT_EQ(kAllExportFormats.size(), 2u);
    EXPECT_EQ(kAllExportFormats[0], ExportFormat::markdown);
    EXPECT_EQ(chooserLabel(ExportFormat::markdown), QStringLiteral("Markdown (.md)"));
    EXPECT_EQ(chooserLabel(ExportFormat::plainText), QStringLiteral("プレーンテキスト (.txt)"));
    EXPECT_EQ(fileExtension(ExportFormat::markdown), QStringLiteral("md"));
    EXPECT_EQ(fileExtension(ExportFormat::plainText), QStringLiteral("txt"));
    // A format has to survive the trip through its raw value, since that text is all the parser
    // gets.
    for (const ExportFormat f : kAllExportFormats) {
        EXPECT_EQ(exportFormatFromRawValue(rawValue(f)), f);
    }
    EXPECT_FALSE(exportFormatFromRawValue(QStringLiteral("Markdown")));
}

TEST(ExportFormats, DocumentIsWrittenAsUtf8WithoutBomAndReadBackAsMarkdown)
{
    // The document starts as plain text but is read back as markdown below: the bytes hold only
    // the text, so the format is not recovered from them.
    const MinutesExportDocument doc{QStringLiteral("# 定例\n"), ExportFormat::plainText};
    const QByteArray bytes = doc.fileContents();
    EXPECT_EQ(bytes, QByteArray("# \xE5\xAE\x9A\xE4\xBE\x8B\n"));
    const MinutesExportDocument read = MinutesExportDocument::fromFileContents(bytes);
    EXPECT_EQ(read.text, doc.text);
    EXPECT_EQ(read.format, ExportFormat::markdown);
    // 0xFF can't occur in UTF-8. The whole text is then dropped, including the readable part after
    // it.
    EXPECT_EQ(MinutesExportDocument::fromFileContents(QByteArray("\xFF\xFE bad")).text, QString());
    EXPECT_EQ(MinutesExportDocument::fromFileContents({}).text, QString());
}

} // namespace

namespace {

// Sets TZ for the scope; the previous value comes back afterwards.
class TimeZoneScope
{
public:
    // The initialisers read the old value before the body overwrites it. tzset() makes the C
    // library take over the new zone. TZ belongs to the whole process, so no other thread should
    // use local time meanwhile.
    explicit TimeZoneScope(const char* zone)
        : m_had(qEnvironmentVariableIsSet("TZ")), m_saved(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~TimeZoneScope()
    {
        m_had ? qputenv("TZ", m_saved) : qunsetenv("TZ");
        tzset();
    }

private:
    // qgetenv() returns an empty array both for an unset and for an empty variable. This flag
    // keeps the two apart, so the destructor knows whether to restore or remove it.
    bool m_had;
    QByteArray m_saved;
};

// A due date is read in UTC and never moved to the local zone. The two zones catch a shift in
// either direction: midnight UTC on 9 March is still 8 March in Los Angeles, and 23:59:59 UTC on
// 31 March is already 1 April in Tokyo.
TEST(Formatting, DueDatesShowTheCalendarDateGivenInEveryTimeZone)
{
    struct Case
    {
        const char* given; // as the model wrote it, kept as midnight UTC or the UTC instant
        QDateTime kept;
        QDate shown;
    };
    const Case cases[] = {
        {"2026-03-09", QDateTime(QDate(2026, 3, 9), QTime(0, 0), Qt::UTC), QDate(2026, 3, 9)},
        {"2026-03-31 23:59:59", QDateTime(QDate(2026, 3, 31), QTime(23, 59, 59), Qt::UTC),
         QDate(2026, 3, 31)},
        {"2026-01-01", QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC), QDate(2026, 1, 1)},
    };
    for (const char* zone : {"Asia/Tokyo", "America/Los_Angeles"}) {
        const TimeZoneScope tz(zone);
        // The zone is really in effect: local time of midnight UTC moves by its offset.
        ASSERT_EQ(QDateTime(QDate(2026, 3, 9), QTime(0, 0), Qt::UTC).toLocalTime().time().hour(),
                  QByteArray(zone) == "Asia/Tokyo" ? 9 : 17)
            << zone;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c.given);
            EXPECT_EQ(format::dueCalendarDate(c.kept), c.shown);
            // The expected text comes from the default locale as well, so the check does not
            // depend on the language of the machine.
            EXPECT_EQ(format::dueDateText(c.kept),
                      QLocale().toString(c.shown, QLocale::ShortFormat));
            // A UTC value keeps its UTC date here, unlike listDateText(), which converts to local
            // time.
            EXPECT_EQ(minutes::dateText(c.kept), c.shown.toString(Qt::ISODate));
        }
    }
}

} // namespace
