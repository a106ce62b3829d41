// Minutes of long meetings against stand-ins that tell their context: Ollama (sized per request
// through its own chat API) and llama.cpp's server (a fixed context, parts and a merge).
#include "StandInEngine.h"
#include "TestUtil.h"

#include "summarykit/FoundationModelsSummaryService.h"
#include "summarykit/TranscriptParts.h"

#include "contracts/SummaryError.h"
#include "platform/languagemodel/EngineCapacity.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace ql;
using namespace std::chrono_literals;
using lm::EngineCapacity;
using ql::test::StandInEngine;

namespace {

// Minutes with four empty lists, for tests that check the request or the coverage. The Ollama test
// compares the overview word for word.
const QString kAnswer = QStringLiteral(
    R"({"overview":"会議の要約。","decisions":[],"actionItems":[],"openQuestions":[],)"
    R"("reviewItems":[]})");

// A meeting of `minutes` minutes, a segment every ten seconds; in each quarter one segment
// carries that quarter's decision ("決定: 第N期の方針はXXX").
QList<TranscriptSegment> meetingOf(int minutes, QStringList* decisions = nullptr)
{
    const QStringList choices{QStringLiteral("北海道で試験販売"), QStringLiteral("価格を据え置き"),
                              QStringLiteral("採用を二名増員"), QStringLiteral("旧版の提供終了")};
    // Six segments a minute: 120 minutes give 720 segments and about 31,000 characters of speech,
    // 40 minutes give 240 and about 10,000. The contexts of 8192 and 131072 used below are chosen
    // around these sizes, so a shorter sentence can bring a meeting under a limit.
    const int count = minutes * 6;
    QList<TranscriptSegment> segments;
    for (int i = 0; i < count; ++i) {
        QString text = QStringLiteral("%1 番目の発言です。売上の推移と来期の計画について"
                                      "意見を交わし、資料の数字を確認しました。")
                           .arg(i + 1);
        const int quarter = i * 4 / count;
        // The decision sits in the middle of its quarter: 720 segments put them at i = 90, 270,
        // 450 and 630, away from the first, middle and last segments that the tests look up by
        // text. The integer division holds for short meetings too: 30 segments give 3, 10, 18 and
        // 25.
        if (i == quarter * count / 4 + count / 8) {
            text = QStringLiteral("決定: 第%1期の方針は%2").arg(quarter + 1).arg(choices[quarter]);
            if (decisions) {
                decisions->append(text);
            }
        }
        segments.append({QUuid::createUuid(), QUuid(),
                         i % 2 ? TranscriptSegment::Source::system : TranscriptSegment::Source::mic,
                         i * 10.0, i * 10.0 + 9, text, true});
    }
    return segments;
}

// Reads the second message. A body with fewer messages gives an empty string, as Qt's JSON
// accessors return undefined values instead of failing.
QString userContent(const QJsonObject& body)
{
    return body.value("messages").toArray().at(1).toObject().value("content").toString();
}

// Every "決定: ..." a request carries (in the transcript, or in the parts' minutes to merge).
QStringList decisionsIn(const QString& text)
{
    // The match ends at a blank, a quote or a backslash, so one pattern serves both a transcript
    // line and a JSON string in a part's minutes. A choice in meetingOf must therefore contain no
    // blank, or it would be cut short here.
    static const QRegularExpression decision(QStringLiteral("決定: 第\\d期の方針は[^\\s\"\\\\]+"));
    QStringList found;
    for (auto it = decision.globalMatch(text); it.hasNext();) {
        found.append(it.next().captured(0));
    }
    return found;
}

// A llama.cpp server with the given context that counts tokens by the estimate and answers each
// request with the decisions it was shown (the merge, once more, with a duplicate).
void serveAsLlamaServer(StandInEngine& engine, int context)
{
    engine.setOwner(QStringLiteral("llamacpp"));
    engine.setRoute("GET /props", [context](const auto&) {
        StandInEngine::Reply r;
        r.body = QJsonDocument(
                     QJsonObject{{"default_generation_settings", QJsonObject{{"n_ctx", context}}}})
                     .toJson(QJsonDocument::Compact);
        return r;
    });
    // The length of the array carries the count; the token values are all 1. Counting by the
    // estimate that the tests use themselves keeps their sums comparable with the limit the
    // service works to.
    engine.setRoute("POST /tokenize", [](const StandInEngine::Request& request) {
        const int n = EngineCapacity::estimateTokens(request.json().value("content").toString());
        StandInEngine::Reply r;
        r.body =
            QJsonDocument(
                QJsonObject{{"tokens", QJsonArray::fromVariantList(QVariantList(n, QVariant(1)))}})
                .toJson(QJsonDocument::Compact);
        return r;
    });
    // One handler plays both roles and knows the merge by a phrase in its prompt. The test of the
    // parts looks for the same phrase, so both must follow a change of wording. As the answer
    // holds only decisions found in the prompt, a decision reaches the final minutes only if its
    // segment was sent and its part's minutes were passed on.
    engine.setChatHandler([](const StandInEngine::Request& request) {
        const QString prompt = userContent(request.json());
        QStringList decisions = decisionsIn(prompt);
        const bool merging = prompt.contains(QStringLiteral("各部分の構造化要約"));
        if (merging && !decisions.isEmpty()) {
            // The copy differs from the first decision by a leading blank alone, so plain string
            // comparison would let it through.
            decisions.append(QStringLiteral(" ") + decisions.first());
        }
        QJsonObject draft{{"overview", merging ? "会議全体の要約。" : "部分の要約。"},
                          {"decisions", QJsonArray::fromStringList(decisions)},
                          {"actionItems", QJsonArray{}},
                          {"openQuestions", QJsonArray{}},
                          {"reviewItems", QJsonArray{}}};
        return StandInEngine::answerWithContent(
            QString::fromUtf8(QJsonDocument(draft).toJson(QJsonDocument::Compact)));
    });
}

SummaryDocument summarize(StandInEngine& engine, const QList<TranscriptSegment>& segments)
{
    // The service is a local, so the wait has to end in this function, before the service is
    // destroyed.
    FoundationModelsSummaryService service(engine.model());
    return test::await(service.generate(segments, QUuid::createUuid()), 60s);
}

} // namespace

// The model reports 32768 tokens, and the service has to choose num_ctx itself. The prompt comes
// to about 10,000 tokens by the estimate, so num_ctx must be at least that plus 2048 for the
// answer, within the model's limit.
TEST(WholeMeeting, OllamaIsGivenAContextLargeEnoughForTheWholePromptThroughItsOwnChatApi)
{
    StandInEngine ollama;
    ollama.setModels({QStringLiteral("qwen2.5:7b-instruct")});
    ollama.setOwner(QStringLiteral("library"));
    ollama.setRoute("POST /api/show", [](const auto&) {
        StandInEngine::Reply r;
        r.body = R"({"model_info":{"general.architecture":"qwen2","qwen2.context_length":32768}})";
        return r;
    });
    ollama.setRoute("POST /api/chat", [](const auto&) {
        StandInEngine::Reply r;
        r.body =
            QJsonDocument(
                QJsonObject{{"message", QJsonObject{{"role", "assistant"}, {"content", kAnswer}}},
                            {"done", true},
                            {"done_reason", "stop"}})
                .toJson(QJsonDocument::Compact);
        return r;
    });
    // Forty minutes: far beyond Ollama's default context of a few thousand tokens.
    const QList<TranscriptSegment> segments = meetingOf(40);
    const SummaryDocument doc = summarize(ollama, segments);

    EXPECT_EQ(doc.overview, QStringLiteral("会議の要約。"));
    EXPECT_EQ(doc.coverage, 1.0);
    ASSERT_EQ(ollama.requestsTo("/api/show").size(), 1);
    EXPECT_EQ(ollama.requestsTo("/api/show").first().json().value("model").toString(),
              QStringLiteral("qwen2.5:7b-instruct"));
    ASSERT_EQ(ollama.chatRequests().size(), 1);
    const auto& request = ollama.chatRequests().first();
    EXPECT_EQ(request.path, QByteArray("/api/chat")) << "the OpenAI-compatible route drops num_ctx";
    const QJsonObject body = request.json();
    const QString prompt = userContent(body);
    const int promptTokens = EngineCapacity::estimateTokens(
        body.value("messages").toArray().at(0).toObject().value("content").toString() + prompt);
    const int numCtx = body.value("options").toObject().value("num_ctx").toInt();
    // Guards the test itself: with a short meeting, a modest fixed num_ctx would also pass the
    // next check.
    EXPECT_GT(promptTokens, 8192);
    EXPECT_GE(numCtx, promptTokens + 2048) << "room for the prompt and the answer";
    EXPECT_LE(numCtx, 32768);
    EXPECT_EQ(body.value("options").toObject().value("num_predict").toInt(), 2048);
    // The default of true makes a missing field fail, since Ollama streams unless told not to.
    EXPECT_FALSE(body.value("stream").toBool(true));
    EXPECT_EQ(body.value("format").toObject().value("title").toString(),
              QStringLiteral("MeetingSummaryDraft"));
    // Whole: first, middle and last segments, and no omission marker.
    for (const qsizetype i : {qsizetype(0), segments.size() / 2, segments.size() - 1}) {
        EXPECT_TRUE(prompt.contains(segments.at(i).text)) << i;
    }
    EXPECT_FALSE(prompt.contains(QStringLiteral("中略")));
}

TEST(WholeMeeting, ATwoHourMeetingBeyondTheContextIsReadInPartsAndMerged)
{
    StandInEngine engine;
    constexpr int kContext = 8192;
    serveAsLlamaServer(engine, kContext);
    QStringList decisions;
    const QList<TranscriptSegment> segments = meetingOf(120, &decisions);
    ASSERT_EQ(decisions.size(), 4);
    const SummaryDocument doc = summarize(engine, segments);

    // Every quarter's decision reaches the minutes, once.
    EXPECT_EQ(doc.decisions, decisions);
    EXPECT_EQ(doc.overview, QStringLiteral("会議全体の要約。"));
    EXPECT_EQ(doc.coverage, 1.0);

    const auto& requests = engine.chatRequests();
    ASSERT_GE(requests.size(), 3);
    QString partsRead;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        const QJsonObject body = requests.at(i).json();
        const QString all =
            body.value("messages").toArray().at(0).toObject().value("content").toString() +
            userContent(body);
        // Both messages and the answer share the context: a prompt of 7000 tokens with 2048 for
        // the answer would make 9048 and fail. The merge request is held to the same limit.
        EXPECT_LE(EngineCapacity::estimateTokens(all) + body.value("max_tokens").toInt(), kContext)
            << "request " << i << " overflows the context";
        const bool merging = userContent(body).contains(QStringLiteral("各部分の構造化要約"));
        EXPECT_EQ(merging, i == requests.size() - 1) << i;
        if (!merging) {
            partsRead += userContent(body);
        }
    }
    // The parts, in order, carry every segment.
    qsizetype from = 0;
    for (const TranscriptSegment& segment : segments) {
        const qsizetype at = partsRead.indexOf(segment.text, from);
        ASSERT_GE(at, 0) << "segment left out: " << segment.text.toStdString();
        // Searching on from the end of the last match checks order as well as presence: a part
        // sent too early would lie behind the cursor and count as left out.
        from = at + segment.text.size();
    }
}

TEST(WholeMeeting, ATwoHourMeetingWithinALargeContextGoesInOneRequest)
{
    StandInEngine engine;
    serveAsLlamaServer(engine, 131072);
    QStringList decisions;
    const QList<TranscriptSegment> segments = meetingOf(120, &decisions);
    const SummaryDocument doc = summarize(engine, segments);

    ASSERT_EQ(engine.chatRequests().size(), 1);
    const QString prompt = userContent(engine.chatRequests().first().json());
    EXPECT_TRUE(prompt.contains(segments.first().text));
    EXPECT_TRUE(prompt.contains(segments.at(segments.size() / 2).text));
    EXPECT_TRUE(prompt.contains(segments.last().text));
    EXPECT_EQ(doc.decisions, decisions);
    EXPECT_EQ(doc.coverage, 1.0);
}

TEST(WholeMeeting, TheStartedEngineThatTellsNoContextIsReadInPartsOfTheContextItWasGiven)
{
    // llama-cpp-python tells no context; the engine script says what it started it with.
    StandInEngine engine;
    // The routes set below change what this call prepared: /props now answers 404, which leaves
    // the options as the source of the 8192. The chat handler stays in use.
    serveAsLlamaServer(engine, 8192);
    engine.setOwner(QStringLiteral("me"));
    engine.setRoute("GET /props", [](const auto&) { return StandInEngine::errorReply(404, "{}"); });
    engine.setRoute("POST /extras/tokenize/count", [](const StandInEngine::Request& request) {
        StandInEngine::Reply r;
        r.body =
            QJsonDocument(QJsonObject{{"count", EngineCapacity::estimateTokens(
                                                    request.json().value("input").toString())}})
                .toJson(QJsonDocument::Compact);
        return r;
    });
    lm::SystemLanguageModel::Options options = engine.model()->options();
    options.startedEngine = options.endpoints.first();
    options.startedEngineContextTokens = 8192;
    FoundationModelsSummaryService service(
        std::make_shared<const lm::SystemLanguageModel>(options));
    QStringList decisions;
    const SummaryDocument doc =
        test::await(service.generate(meetingOf(120, &decisions), QUuid::createUuid()), 60s);

    EXPECT_EQ(doc.decisions, decisions);
    EXPECT_EQ(doc.coverage, 1.0);
    EXPECT_GE(engine.chatRequests().size(), 3);
    EXPECT_FALSE(engine.requestsTo("/extras/tokenize/count").isEmpty()) << "counted by the engine";
}

// The answer is allotted 2048 tokens, so this context leaves 2048 - 2048 = 0 for the prompt, and
// no split of the transcript can be small enough. The service has to find this out before its
// first chat request.
TEST(WholeMeeting, AContextWithNoRoomBesideTheAnswerIsTooSmallAndNothingIsSent)
{
    StandInEngine engine;
    serveAsLlamaServer(engine, 2048);
    FoundationModelsSummaryService service(engine.model());
    try {
        test::await(service.generate(meetingOf(5), QUuid::createUuid()), 30s);
        ADD_FAILURE() << "minutes from a context the answer alone fills";
    } catch (const SummaryError& error) {
        EXPECT_EQ(error.kind(), SummaryError::Kind::contextWindowExceeded);
    }
    EXPECT_TRUE(engine.chatRequests().isEmpty());
}

// Only a chat handler is set, so no route gives a context size. Coverage is the share of the
// transcript that was read: 16,000 / 41,000 is about 0.39, and the bounds leave some room around
// it.
TEST(WholeMeeting, AnEngineThatTellsNothingGetsTheStartAndEndAndTheMinutesSaySo)
{
    StandInEngine engine;
    engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kAnswer); });
    const QList<TranscriptSegment> segments = meetingOf(120);
    const SummaryDocument doc = summarize(engine, segments);

    ASSERT_EQ(engine.chatRequests().size(), 1);
    const QString prompt = userContent(engine.chatRequests().first().json());
    EXPECT_TRUE(prompt.contains(QStringLiteral("中略")));
    EXPECT_FALSE(prompt.contains(segments.at(segments.size() / 2).text));
    ASSERT_TRUE(doc.coverage.has_value());
    // 16,000 of some 41,000 characters.
    EXPECT_GT(*doc.coverage, 0.3);
    EXPECT_LT(*doc.coverage, 0.5);
}

// Cost is one per character and the budget is 10. The first two lines join at 4 + 1 + 4 = 9,
// newline included. The line of 16 exceeds the budget alone and is cut to 8; adding the last line
// would make 8 + 1 + 2 = 11, so that one starts a new part. The counts leave newlines out: 4 + 4 +
// 16 + 2 = 26 in total and 4 + 4 + 8 + 2 = 18 read.
TEST(TranscriptParts, SplitsInOrderWithinTheBudgetAndCutsOnlyALineLongerThanAPart)
{
    const auto cost = [](const QString& line) { return int(line.size()); };
    const transcriptparts::Split split =
        transcriptparts::split({QStringLiteral("aaaa"), QStringLiteral("bbbb"),
                                QStringLiteral("cccccccccccccccc"), QStringLiteral("dd")},
                               10, cost);
    EXPECT_EQ(split.parts, (QStringList{QStringLiteral("aaaa\nbbbb"), QStringLiteral("cccccccc"),
                                        QStringLiteral("dd")}));
    EXPECT_EQ(split.totalChars, 26);
    EXPECT_EQ(split.readChars, 18);
}

TEST(TranscriptParts, DuplicatesAreThoseThatReadTheSameIgnoringSpaceAndCase)
{
    EXPECT_EQ(transcriptparts::withoutDuplicates(
                  QStringList{QStringLiteral("A 案で行く"), QStringLiteral("a案で行く"),
                              QStringLiteral("B 案は見送り"), QStringLiteral(" A案 で行く ")}),
              (QStringList{QStringLiteral("A 案で行く"), QStringLiteral("B 案は見送り")}));
    // Items are compared by more than their first field: the second item differs in its second
    // field and stays, while the third differs from the first only by a trailing blank and goes.
    const QList<DraftActionItem> items{
        {"見積", "佐藤", ""}, {"見積", "鈴木", ""}, {"見積 ", "佐藤", ""}};
    EXPECT_EQ(transcriptparts::withoutDuplicates(items).size(), 2);
}

// Other characters are rounded up to whole tokens: the 7 letters of "minutes" give 3, and a letter
// with a blank gives 1 beside four Japanese characters. Full-width and half-width forms count one
// each. The last case begins with a character that takes two UTF-16 units in a QString, yet it
// must count once: 3, not 4.
TEST(EngineCapacity, EstimatesATokenPerCharacterOfJapaneseAndOnePerThreeOfOtherText)
{
    const struct
    {
        QString text;
        int tokens;
    } cases[] = {
        {QStringLiteral(""), 0},
        {QStringLiteral("議事録を作成"), 6},
        {QStringLiteral("カタカナ＆ｶﾅ"), 7},
        {QStringLiteral("minutes"), 3},
        {QStringLiteral("A 案で行く"), 5},
        {QStringLiteral("𠮷野家"), 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EngineCapacity::estimateTokens(c.text), c.tokens) << c.text.toStdString();
    }
}
