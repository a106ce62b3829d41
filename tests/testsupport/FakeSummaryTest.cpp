/*
 * Checks the fake summary service: its canned minutes, its failure when the model is unavailable,
 * and the cancelling of generations that are held back. A test makes its own service and awaits
 * the futures of generate and regenerate, which are expected to behave alike. No model takes part,
 * so results can be compared exactly, apart from the time of generation.
 */
#include "TestUtil.h"

#include "testsupport/FakeSummaryService.h"

#include "contracts/SummaryError.h"

#include <gtest/gtest.h>

using namespace ql;
using namespace ql::test;

namespace {

TranscriptSegment withText(const QString& text)
{
    return {QUuid::createUuid(), QUuid(), TranscriptSegment::Source::mic, 0, 1, text, true};
}

TEST(FakeSummary, UnavailableModelFailsBothGenerationsWithItsReason)
{
    const auto reason = SummaryAvailability::UnavailableReason::modelNotReady;
    auto service = FakeSummaryService::make(SummaryAvailability::unavailable(reason));
    EXPECT_EQ(await(service->availability()), SummaryAvailability::unavailable(reason));
    // Both calls are made before the loop starts, and each must fail through its future with the
    // reason that availability reports.
    for (auto future :
         {service->generate({withText("a")}, QUuid::createUuid()),
          service->regenerate({withText("a")}, QUuid::createUuid(), QStringLiteral("hint"))}) {
        try {
            await(future);
            ADD_FAILURE() << "expected notAvailable";
        } catch (const SummaryError& e) {
            EXPECT_EQ(e, SummaryError::notAvailable(reason));
        }
    }
}

TEST(FakeSummary, OverviewQuotesTheFirstSixtyCharactersOfTheJoinedTranscript)
{
    auto service = FakeSummaryService::make();
    const QUuid id = QUuid::createUuid();
    // An empty transcript is no error here: the overview is just its prefix.
    EXPECT_EQ(await(service->generate({}, id)).overview, QStringLiteral("サンプル要約: "));
    EXPECT_EQ(await(service->generate({withText("おはよう"), withText("ございます")}, id)).overview,
              QStringLiteral("サンプル要約: おはよう ございます"));

    // 59 letters, a blank, then an emoji with a skin-tone modifier: cut after the blank.
    const QString long59 = QString(59, 'x');
    const SummaryDocument doc = await(service->regenerate(
        {withText(long59), withText(QStringLiteral("👍🏽tail"))}, id, std::nullopt));
    EXPECT_EQ(doc.overview, QStringLiteral("サンプル要約: ") + long59 + ' ');
    // Here 58 letters and a blank make 59, and the emoji with its modifier is the 60th. It counts
    // as one character although it takes four UTF-16 units; only the z is cut.
    const SummaryDocument emoji =
        await(service->generate({withText(QString(58, 'x') + QStringLiteral(" 👍🏽z"))}, id));
    EXPECT_EQ(emoji.overview,
              QStringLiteral("サンプル要約: ") + QString(58, 'x') + QStringLiteral(" 👍🏽"));
}

TEST(FakeSummary, FixedContentsForTheGivenRecording)
{
    auto service = FakeSummaryService::make();
    const QUuid id = QUuid::createUuid();
    // Taken before the call, so that a time of generation at or after it shows the stamp was made
    // for this request.
    const QDateTime before = QDateTime::currentDateTime();
    const SummaryDocument doc = await(service->generate({withText("a")}, id));
    EXPECT_EQ(doc.recordingID, id);
    EXPECT_EQ(doc.decisions, (QStringList{"要件 A を確定", "次週レビューを設定"}));
    EXPECT_EQ(doc.actionItems,
              (QList<ActionItem>{{"仕様書を更新", QStringLiteral("Hoshio"), std::nullopt},
                                 {"Phase 0 PoC のレビュー", std::nullopt, std::nullopt}}));
    EXPECT_EQ(doc.openQuestions, QStringList{"保存データ暗号化の方針は？"});
    EXPECT_EQ(doc.reviewItems, (QStringList{"セキュリティ entitlements", "UI ワイヤーフレーム"}));
    EXPECT_GE(doc.generatedAt, before);
}

TEST(FakeSummary, CancelFailsTheRecordingsWaitingGenerationsAndNoOthers)
{
    auto service = FakeSummaryService::make();
    const QUuid deleted = QUuid::createUuid();
    const QUuid kept = QUuid::createUuid();
    // Holding has to begin before the calls, or they could finish before the cancel reaches them.
    service->setHeld(true);
    auto first = service->generate({withText("a")}, deleted);
    auto second = service->regenerate({withText("a")}, deleted, QStringLiteral("hint"));
    auto other = service->generate({withText("b")}, kept);
    service->cancel(deleted);
    for (auto* future : {&first, &second}) {
        try {
            await(*future, 5s);
            ADD_FAILURE() << "a cancelled generation finished";
        } catch (const SummaryError& e) {
            EXPECT_EQ(e, SummaryError::cancelled());
        }
    }
    EXPECT_FALSE(other.isFinished()) << "still held";
    service->setHeld(false);
    EXPECT_EQ(await(other, 5s).recordingID, kept);
    // The cancel applies to the generations waiting at that moment and does not bar the recording
    // from later ones.
    EXPECT_EQ(await(service->generate({withText("a")}, deleted), 5s).recordingID, deleted)
        << "a generation asked for after the cancel runs";
    // Two generations failed, but the recording is listed once, for the one call to cancel.
    EXPECT_EQ(service->cancelledRecordings(), QList<QUuid>{deleted});
}

} // namespace
