// The texts the summary service builds and the conversions of the model's draft, against exact
// expected values.
#include "summarykit/DraftConversion.h"
#include "summarykit/FoundationModelsSummaryService.h"
#include "summarykit/MeetingSummaryDraft.h"
#include "summarykit/SummaryPrompt.h"

#include "platform/languagemodel/GenerationError.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace ql;
namespace sp = ql::summaryprompt;
namespace dc = ql::draftconversion;

namespace {

// Each segment gets a fresh id, a null second id and a length of one second; the tests below vary
// just source, start, text and finality.
TranscriptSegment segment(TranscriptSegment::Source source, double start, const QString& text,
                          bool isFinal = true)
{
    return TranscriptSegment{QUuid::createUuid(), QUuid(), source, start, start + 1, text, isFinal};
}

// Counts pieces, not UTF-16 units: kFamily repeated 16000 times is 16000 user-perceived characters
// but 128000 units.
QString repeated(const QString& piece, int times)
{
    QString out;
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

const QString kFamily = QStringLiteral("👨‍👩‍👧"); // one cluster, five code points
const QString kAccented = QStringLiteral("e\u0301\u0323");    // one cluster, three code points

} // namespace

// The segment starting at 30 stays ahead of the one starting at 2, so the renderer must not sort
// by time. The colon and the trailing space inside the last text survive, and there is no newline
// after the last line.
TEST(SummaryPrompt, RendersFinalSegmentsInGivenOrderWithoutTimes)
{
    using S = TranscriptSegment::Source;
    const QList<TranscriptSegment> segments{
        segment(S::mic, 30, QStringLiteral("では始めます")),
        segment(S::system, 5, QStringLiteral("途中の認識"), /*isFinal=*/false),
        segment(S::system, 2, QStringLiteral("よろしく: お願いします ")),
    };
    EXPECT_EQ(sp::renderTranscript(segments),
              QStringLiteral("mic: では始めます\nsystem: よろしく: お願いします "));
}

// The renderer gives an empty string rather than a lone "system: " or "mic: " prefix, and the
// prompt still carries both markers, with an empty line where the transcript would stand.
TEST(SummaryPrompt, OnlyVolatileSegmentsGiveAnEmptyTranscriptBetweenTheMarkers)
{
    const QString rendered = sp::renderTranscript(
        {segment(TranscriptSegment::Source::mic, 0, QStringLiteral("あの"), false)});
    EXPECT_EQ(rendered, QString());
    EXPECT_EQ(sp::prompt(sp::shortenTranscript(rendered), std::nullopt),
              QStringLiteral("次の会議の文字起こしを構造化要約にしてください。\n\n"
                             "--- 文字起こし開始 ---\n\n--- 文字起こし終了 ---\n"));
}

TEST(SummaryPrompt, ShortensFrom16001UserPerceivedCharactersWithoutSplittingClusters)
{
    // The 8000th character is a family emoji, the last 8000 start with a stacked accent: a cut
    // by code units would split both.
    const QString head = repeated(QStringLiteral("a"), 7999) + kFamily;
    // One accent, 7998 letters and one emoji make exactly 8000 characters, as 7999 letters and one
    // emoji do in `head`.
    const QString tail = kAccented + repeated(QStringLiteral("b"), 7998) + kFamily;
    const QString marker = QStringLiteral("\n\n…（中略：文字起こしが長すぎたため省略）…\n\n");
    ASSERT_EQ(sp::omissionMarker(), marker);

    // 8000 + 1 + 8000 characters: the single emoji in the middle is all that is dropped. The
    // marker is not counted against the limit, so the result is longer than the input.
    const QString at16001 = head + kFamily + tail;
    EXPECT_EQ(sp::shortenTranscript(at16001), head + marker + tail);

    const QString at16000 = head + tail;
    EXPECT_EQ(sp::shortenTranscript(at16000), at16000);

    // Far more than 16001 UTF-16 units but only 16000 characters: sent whole.
    const QString wide = repeated(kFamily, 16000);
    // Guards the test itself: a limit measured in UTF-16 units would have to cut this text.
    ASSERT_GT(wide.size(), 16001);
    EXPECT_EQ(sp::shortenTranscript(wide), wide);
    // One more character makes 16001. The last 8000 are then 7999 emoji and the accent, and one
    // emoji between the two halves goes.
    const QString wider = wide + kAccented;
    EXPECT_EQ(sp::shortenTranscript(wider),
              repeated(kFamily, 8000) + marker + repeated(kFamily, 7999) + kAccented);
}

// The speaker prefix counts towards the limit: 5 + 7995 + 1 + 8000 = 16001. The first 8000
// characters therefore end with the last あ, the emoji is left out, and the い run is the kept end.
TEST(SummaryPrompt, RenderedSegmentsAreShortenedAsOneText)
{
    // "mic: " + 15996 characters = 16001: the cut falls inside the first line's text.
    const QString text =
        repeated(QStringLiteral("あ"), 7995) + kFamily + repeated(QStringLiteral("い"), 8000);
    const QString rendered =
        sp::renderTranscript({segment(TranscriptSegment::Source::mic, 0, text)});
    EXPECT_EQ(sp::shortenTranscript(rendered),
              QStringLiteral("mic: ") + repeated(QStringLiteral("あ"), 7995) +
                  sp::omissionMarker() + repeated(QStringLiteral("い"), 8000));
}

// A hint is judged blank after ignoring white space, including the ideographic space U+3000, but
// one with content is inserted untrimmed. Hence the three spaces after the colon (one from the
// template, two from the hint) and the two newlines at the end (one from each).
TEST(SummaryPrompt, AppendsOnlyAHintWithContent)
{
    const QString base =
        QStringLiteral("次の会議の文字起こしを構造化要約にしてください。\n\n"
                       "--- 文字起こし開始 ---\nmic: はい\n--- 文字起こし終了 ---\n");
    const struct
    {
        std::optional<QString> hint;
        QString expected;
    } cases[] = {
        {std::nullopt, base},
        {QString(), base},
        {QStringLiteral("  \n\t\u3000 \r\n"), base},
        {QStringLiteral("  決定事項を重視して \n"),
         base + QStringLiteral("\n追加の指示:   決定事項を重視して \n\n")},
        {QStringLiteral("短く"), base + QStringLiteral("\n追加の指示: 短く\n")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sp::prompt(QStringLiteral("mic: はい"), c.hint), c.expected)
            << c.hint.value_or(QStringLiteral("<none>")).toStdString();
    }
}

// The model's behaviour hangs on this wording, so a change to it has to be made here as well.
// Neighbouring literals are joined without a break; a line ends just where \n stands, and the last
// line has none.
TEST(SummaryPrompt, InstructionsAreTheNineLinesByteForByte)
{
    const QString expected = QStringLiteral(
        "あなたは日本の会社で議事録作成を担当する優秀なアシスタントです。\n"
        "与えられた会議の文字起こしを読み、決定事項・アクションアイテム・未解決の問い・次回レビュー"
        "項目を整理した\n"
        "構造化要約を日本語で作成してください。\n"
        "- overview は 2\u301C4 文の自然な日本語で会議の目的と結論を要約する\n"
        "- decisions は会議中に下された具体的な決定事項のみを列挙する\n"
        "- actionItems "
        "は\u300C誰が・何を・いつまでに\u300Dを明確にする。担当者や期日が不明な場合は空文字列を入れ"
        "る\n"
        "- openQuestions は会議中に解決しなかった疑問点を列挙する\n"
        "- reviewItems は次回ミーティングで確認すべき項目を列挙する\n"
        "ヘイトスピーチや差別的表現を含めないこと。文字起こしに無い事項を捏造しないこと。");
    EXPECT_EQ(sp::instructions(), expected);
    // The byte count is a second check on the text: an edit made to both copies alike still shows
    // up here.
    EXPECT_EQ(sp::instructions().toUtf8().size(), 904);
}

// Compared as bytes because the order of properties is part of what is checked; QJsonObject sorts
// its keys and would hide a change of order. Both object types require all their properties and
// forbid others.
TEST(MeetingSummaryDraft, SchemaCarriesTheDescriptionsInDeclaredOrder)
{
    // Raw literals do not process escapes, so the wave dash U+301C sits in an ordinary literal
    // between two raw ones.
    const QByteArray expected =
        QStringLiteral(
            R"({"type":"object","title":"MeetingSummaryDraft","description":"会議の文字起こしから抽出した構造化要約のドラフト",)"
            R"("properties":{"overview":{"type":"string","description":"会議全体の概要を 2)"
            "\u301C"
            R"(4 文の日本語で述べる","minLength":1},)"
            R"("decisions":{"type":"array","description":"会議中に下された決定事項を、簡潔な日本語の文で列挙する","items":{"type":"string"}},)"
            R"("actionItems":{"type":"array","description":"アクションアイテム（誰が何をいつまでに）を一覧にする",)"
            R"("items":{"type":"object","title":"DraftActionItem","description":"アクションアイテムのドラフト",)"
            R"("properties":{"title":{"type":"string","description":"アクションアイテムの短い見出し（日本語）"},)"
            R"("assignee":{"type":"string","description":"担当者の名前。不明な場合は空文字列にする"},)"
            R"("dueDateString":{"type":"string","description":"期日（ISO 8601 形式 'yyyy-MM-dd' または 'yyyy-MM-ddTHH:mm:ssZ'）。不明な場合は空文字列にする"}},)"
            R"("required":["title","assignee","dueDateString"],"additionalProperties":false}},)"
            R"("openQuestions":{"type":"array","description":"未解決の問い・疑問点を簡潔に列挙する","items":{"type":"string"}},)"
            R"("reviewItems":{"type":"array","description":"次回レビュー時に確認すべき項目を列挙する","items":{"type":"string"}}},)"
            R"("required":["overview","decisions","actionItems","openQuestions","reviewItems"],"additionalProperties":false})")
            .toUtf8();
    EXPECT_EQ(MeetingSummaryDraft::generationSchema().jsonSchema(), expected);
    // Checks the expected text itself, so that a slip in the hand-joined pieces cannot pass as a
    // valid schema.
    EXPECT_TRUE(QJsonDocument::fromJson(expected).isObject());
}

// Decoding is looser than the schema in one way and stricter in another: an unknown property is
// ignored, while an overview of white space is refused although it satisfies minLength 1.
TEST(MeetingSummaryDraft, DecodesConformingContentAndRejectsTheRest)
{
    const MeetingSummaryDraft draft{
        QStringLiteral("概要"),
        {QStringLiteral("A 案を採用")},
        {{QStringLiteral("見積"), QStringLiteral("佐藤"), QStringLiteral("2025-04-01")}},
        {},
        {QStringLiteral("進捗")}};
    // Encoding and decoding are checked against each other: the draft has to come back equal, with
    // its empty openQuestions list intact.
    QJsonObject content = draft.generatedContent();
    content.insert(QStringLiteral("extra"), 1); // ignored
    EXPECT_EQ(MeetingSummaryDraft::fromGeneratedContent(content), draft);

    // Each entry has one defect, and the message has to name the type and property at fault. An
    // unknown assignee must be an empty string; null is refused. The last overview holds a newline
    // and an ideographic space, which count as empty.
    const struct
    {
        const char* json;
        const char* message;
    } bad[] = {
        {R"({"decisions":[],"actionItems":[],"openQuestions":[],"reviewItems":[]})",
         "MeetingSummaryDraft.overview: expected a string"},
        {R"({"overview":"x","decisions":"A","actionItems":[],"openQuestions":[],"reviewItems":[]})",
         "MeetingSummaryDraft.decisions: expected an array"},
        {R"({"overview":"x","decisions":[1],"actionItems":[],"openQuestions":[],"reviewItems":[]})",
         "MeetingSummaryDraft.decisions: expected an array of strings"},
        {R"({"overview":"x","decisions":[],"actionItems":[{"title":"t","assignee":null,"dueDateString":""}],"openQuestions":[],"reviewItems":[]})",
         "DraftActionItem.assignee: expected a string"},
        {R"({"overview":"x","decisions":[],"actionItems":[],"openQuestions":[]})",
         "MeetingSummaryDraft.reviewItems: expected the list, which is missing"},
        {R"({"overview":"\n　","decisions":[],"actionItems":[],"openQuestions":[],"reviewItems":[]})",
         "MeetingSummaryDraft.overview: expected a text, and it is empty"},
    };
    for (const auto& c : bad) {
        try {
            MeetingSummaryDraft::fromGeneratedContent(QJsonDocument::fromJson(c.json).object());
            // Reached just when nothing was thrown; without it, a wrongly accepted entry would go
            // unnoticed.
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const lm::GenerationError& error) {
            EXPECT_EQ(error.kind(), lm::GenerationError::Kind::decodingFailure);
            EXPECT_EQ(error.debugDescription(), QString::fromUtf8(c.message));
        }
    }
}

// A zone offset is converted to UTC: 13:45:10+09:00 becomes 04:45:10, and 01:00:00-05:30 becomes
// 06:30:00. A date alone means midnight UTC. A time after a space is read as UTC, whereas one
// after "T" needs a zone. Days, months and hours that do not exist are refused rather than rolled
// over, as 29 February shows for 2024 and 2025.
TEST(DraftConversion, ParsesEachDueDateForm)
{
    const auto utc = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    const struct
    {
        const char* text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"2025-03-04T13:45:10Z", utc(2025, 3, 4, 13, 45, 10)},
        {"2025-03-04T13:45:10+09:00", utc(2025, 3, 4, 4, 45, 10)},
        {"2025-03-04T01:00:00-05:30", utc(2025, 3, 4, 6, 30, 0)},
        {"2025-03-04", utc(2025, 3, 4)},
        {"2025/03/04", utc(2025, 3, 4)},
        {"2025-03-04 13:45:10", utc(2025, 3, 4, 13, 45, 10)},
        {"2024-02-29", utc(2024, 2, 29)},
        {"2025-02-29", std::nullopt},
        {"2025-13-01", std::nullopt},
        {"2025-03-04T13:45:10", std::nullopt}, // a time without a zone is no accepted form
        {"2025.03.04", std::nullopt},
        {"来週の金曜日", std::nullopt},
        {"2025-03-04T25:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = dc::parseDueDate(QString::fromUtf8(c.text));
        EXPECT_EQ(parsed, c.expected) << c.text;
        if (parsed) {
            // QDateTime equality compares instants, so a value still held in +09:00 would pass the
            // check above; this one requires UTC itself.
            EXPECT_EQ(parsed->timeSpec(), Qt::UTC) << c.text;
        }
    }
}

// An assignee is trimmed and becomes nullopt when nothing is left. A due date is trimmed before
// parsing, and one that cannot be read, such as 月末まで, is dropped while its action item stays.
// Titles keep their outer spaces, and even an empty decision is kept.
TEST(DraftConversion, TrimsAssigneeAndDueDateAndKeepsEverythingElseAsWritten)
{
    MeetingSummaryDraft draft;
    draft.overview = QStringLiteral("  概要はそのまま \n");
    draft.decisions = {QString(), QStringLiteral(" 決定 ")};
    draft.openQuestions = {QStringLiteral("問い")};
    draft.reviewItems = {};
    draft.actionItems = {
        {QStringLiteral(" 見積を出す "), QStringLiteral("  佐藤 \n"),
         QStringLiteral(" 2025/04/01\n")},
        {QStringLiteral("資料"), QStringLiteral(" \u3000\t\n"), QString()},
        {QStringLiteral("連絡"), QString(), QStringLiteral("月末まで")},
    };
    const QUuid id = QUuid::createUuid();
    // The time is passed in rather than read by the conversion, which lets the whole document,
    // generatedAt included, be compared for equality.
    const QDateTime now = QDateTime::currentDateTimeUtc();

    const SummaryDocument doc = dc::document(draft, id, now);

    SummaryDocument expected;
    expected.recordingID = id;
    expected.overview = draft.overview;
    expected.decisions = draft.decisions;
    expected.openQuestions = draft.openQuestions;
    expected.reviewItems = {};
    expected.generatedAt = now;
    expected.actionItems = {
        {QStringLiteral(" 見積を出す "), QStringLiteral("佐藤"),
         QDateTime(QDate(2025, 4, 1), QTime(0, 0), Qt::UTC)},
        {QStringLiteral("資料"), std::nullopt, std::nullopt},
        {QStringLiteral("連絡"), std::nullopt, std::nullopt},
    };
    EXPECT_EQ(doc, expected);
}

// Matching ignores case, and order matters: "intelligence off; device unsupported" speaks of both,
// and intelligence wins over device. The mention of a device is enough, as "CUDA device lost"
// shows. Text that fits neither, the empty string included, falls back to modelNotReady.
TEST(DraftConversion, ReasonFromAnEngineMessage)
{
    using R = SummaryAvailability::UnavailableReason;
    const struct
    {
        const char* text;
        R expected;
    } cases[] = {
        {"Apple Intelligence is NOT ENABLED", R::appleIntelligenceNotEnabled},
        {"intelligence off; device unsupported", R::appleIntelligenceNotEnabled},
        {"Device Not Eligible", R::deviceNotEligible},
        {"CUDA device lost", R::deviceNotEligible},
        {"Loading model", R::modelNotReady},
        {"", R::modelNotReady},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dc::reasonFromDebugDescription(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

// The flag decides first: with true, the reason beside it is ignored, even noEngine. With false,
// noEngine and modelNotReady give the same result, so a caller cannot tell a missing engine from
// an unready model by this value.
TEST(SummaryAvailabilityMapping, EveryOtherReasonIsModelNotReady)
{
    using From = lm::ModelAvailability::UnavailableReason;
    using To = SummaryAvailability::UnavailableReason;
    EXPECT_EQ(summaryAvailability({true, From::noEngine}), SummaryAvailability::available());
    EXPECT_EQ(summaryAvailability({false, From::deviceNotEligible}),
              SummaryAvailability::unavailable(To::deviceNotEligible));
    EXPECT_EQ(summaryAvailability({false, From::appleIntelligenceNotEnabled}),
              SummaryAvailability::unavailable(To::appleIntelligenceNotEnabled));
    EXPECT_EQ(summaryAvailability({false, From::modelNotReady}),
              SummaryAvailability::unavailable(To::modelNotReady));
    EXPECT_EQ(summaryAvailability({false, From::noEngine}),
              SummaryAvailability::unavailable(To::modelNotReady));
}
