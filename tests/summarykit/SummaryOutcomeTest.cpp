// What a generation leaves behind for each kind of answer: minutes or an error the user can act
// on, and the diagnostics' account of the engine.
#include "StandInEngine.h"
#include "TestUtil.h"

#include "summarykit/FoundationModelsSummaryService.h"

#include "contracts/SummaryError.h"

#include <gtest/gtest.h>

using namespace ql;
using namespace std::chrono_literals;
using ql::test::StandInEngine;
using State = SummaryEngineStatus::State;

namespace {

// The trailing `true` matters: SummaryServiceTest.cpp shows that a segment whose last field is
// false is left out of the prompt.
const QList<TranscriptSegment> kTranscript{
    {QUuid::createUuid(), QUuid(), TranscriptSegment::Source::mic, 0, 3,
     QStringLiteral("新しい受付システムは来月から使います"), true},
};

// Shows that lists may be present and empty and still pass. The overview is compared literally
// further down, so change both places together.
const QString kValid =
    QStringLiteral(R"({"overview":"受付システムの導入時期を決めた。","decisions":["来月から使う"],)"
                   R"("actionItems":[],"openQuestions":[],"reviewItems":[]})");

// Rows are filled by position, so the order of these fields is part of the table below.
struct Outcome
{
    const char* name;
    StandInEngine::Reply reply;
    bool minutes;             // the generation gives minutes (to be stored)
    // Read only when `minutes` is false; the valid row passes `cancelled` and an empty start as
    // fillers.
    SummaryError::Kind error; // otherwise, the error's kind
    // Compared as a prefix, so a row need not spell out the advice that may follow the reason.
    const char* messageStart; // and how its message starts
    // Checked by equality, so false also demands that the section is absent: an HTTP 500 must not
    // send the user off to choose another model.
    bool pointsToModelChoice; // the message and the diagnostics name the README's section
};

} // namespace

TEST(SummaryOutcome, OnlyAnswersThatPassEveryCheckBecomeMinutesAndTheDiagnosticsSaySo)
{
    using K = SummaryError::Kind;
    // Two spaces count as an empty overview. An answer cut off with finish reason "length" is a
    // generation failure, although its broken JSON could also have been reported as a decoding
    // failure.
    const Outcome outcomes[] = {
        {"empty overview",
         StandInEngine::answerWithContent(
             R"({"overview":"  ","decisions":["来月から使う"],"actionItems":[],)"
             R"("openQuestions":[],"reviewItems":[]})"),
         false, K::decodingFailed, "MeetingSummaryDraft.overview: expected a text, and it is empty",
         true},
        {"lists missing", StandInEngine::answerWithContent(R"({"overview":"導入時期を決めた。"})"),
         false, K::decodingFailed,
         "MeetingSummaryDraft.decisions: expected the list, which is missing", true},
        {"answer stopped at its length limit",
         StandInEngine::answerWithContent(R"({"overview":"導入時期を決めた。","decisions":["来)",
                                          "length"),
         false, K::generationFailed, "The answer did not finish within its length limit.", true},
        {"HTTP 500", StandInEngine::errorReply(500, R"({"error":{"message":"slot crashed"}})"),
         false, K::generationFailed, "HTTP 500: slot crashed", false},
        {"valid answer", StandInEngine::answerWithContent(kValid), true, K::cancelled, "", false},
    };
    for (const Outcome& c : outcomes) {
        SCOPED_TRACE(c.name);
        // A new engine and service for each row keep one row's last outcome out of the next. The
        // service is declared later, so it is destroyed before the engine it talks to.
        StandInEngine engine;
        engine.setChatHandler([](const auto&) { return StandInEngine::answerWithContent(kValid); });
        FoundationModelsSummaryService service(engine.model());
        const QUuid id = QUuid::createUuid();
        // Earlier minutes from the same engine: the row says so until the next generation ends.
        test::await(service.generate(kTranscript, id), 20s);
        // Without this starting point, a failed row could not show that the status moved away from
        // `answeredLast`. A failure here ends the whole test, not just the row.
        ASSERT_EQ(test::await(service.engineStatus(), 5s).state, State::answeredLast);

        engine.setChatHandler([&](const auto&) { return c.reply; });
        std::optional<SummaryDocument> minutes;
        std::optional<SummaryError> error;
        try {
            minutes = test::await(service.generate(kTranscript, id), 20s);
        } catch (const SummaryError& e) {
            // Other exception types are not caught and fail the test by escaping from it.
            error = e;
        }
        const SummaryEngineStatus status = test::await(service.engineStatus(), 5s);
        EXPECT_EQ(status.model, QStringLiteral("stand-in-model"));
        if (c.minutes) {
            ASSERT_TRUE(minutes.has_value());
            EXPECT_EQ(minutes->overview, QStringLiteral("受付システムの導入時期を決めた。"));
            EXPECT_EQ(status.state, State::answeredLast);
            EXPECT_TRUE(status.failure.isEmpty());
            continue;
        }
        // The streamed text is evaluated only on failure, and then `minutes` is set, because the
        // await either returned a document or threw.
        ASSERT_TRUE(error.has_value()) << "stored as minutes: " << minutes->overview.toStdString();
        EXPECT_EQ(error->kind(), c.error) << error->describe().toStdString();
        EXPECT_TRUE(error->message().startsWith(QString::fromUtf8(c.messageStart)))
            << error->message().toStdString();
        EXPECT_EQ(status.state, State::failedLast) << "the row still credits the engine";
        EXPECT_FALSE(status.failure.isEmpty());
        const QString section = QStringLiteral("Choosing a model for the minutes");
        EXPECT_EQ(error->message().contains(section), c.pointsToModelChoice);
        EXPECT_EQ(status.failure.contains(section), c.pointsToModelChoice)
            << status.failure.toStdString();
    }
}
