// An engine that fails for good on one piece costs only what it did not transcribe: the pieces
// before it and the other file are delivered, the stream names the missing stretch, and a
// transcription of just that stretch fills it in on the recording's timeline.
#include "SpeechEngineStandIn.h"
#include "SyntheticVoice.h"
#include "TranscriptionFixtures.h"

#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;
using test::SpeechEngineStandIn;

constexpr double kRate = 16000;

double rmsDbfs(const std::vector<int16_t>& samples)
{
    double sum = 0;
    for (int16_t s : samples) {
        sum += double(s) * s;
    }
    return 20 * std::log10(std::sqrt(sum / std::max<size_t>(1, samples.size())) / 32768 + 1e-12);
}

class PartialTranscriptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The microphone: three 15 s utterances with 2 s pauses (three pieces: no two fit in
        // one window); the system file one quieter utterance, so that the engine can tell the
        // files apart by level.
        std::vector<int16_t> mic;
        for (int i = 0; i < 3; ++i) {
            test::appendVoice(mic, 15.0, -16);
            test::appendSilence(mic, 2.0);
        }
        m_micSeconds = double(mic.size()) / kRate;
        std::vector<int16_t> system;
        test::appendSilence(system, 1.0);
        test::appendVoice(system, 6.0, -34);
        test::appendSilence(system, 1.0);
        test::writeAudioFile(m_dir.filePath("mic.m4a"), mic, kRate, 1);
        test::writeAudioFile(m_dir.filePath("system.m4a"), system, kRate, 1);
        qputenv("QL_SPEECH_ENDPOINTS", m_engine.engine().address().toUtf8());
        m_service = SpeechAnalyzerService::make();
    }
    void TearDown() override { qunsetenv("QL_SPEECH_ENDPOINTS"); }

    // Answers the discovery's proof, and every piece with one segment naming its source and
    // the piece's number; `failMic` makes every microphone piece after the first fail.
    void serve(bool failMic)
    {
        m_engine.setHandler([this, failMic](const SpeechEngineStandIn::Request& r, int) {
            if (r.fields.value("response_format") != "verbose_json") {
                return SpeechEngineStandIn::transcript({}); // the discovery's proof
            }
            const bool mic = rmsDbfs(r.samples) > -25;
            const int n = mic ? m_micPieces++ : m_systemPieces++;
            if (mic && failMic && n >= 1) {
                return SpeechEngineStandIn::status(500);
            }
            const QString text = QStringLiteral("%1 piece %2").arg(mic ? "mic" : "system").arg(n);
            return SpeechEngineStandIn::transcript(
                {SpeechEngineStandIn::segment(0.2, r.seconds() - 0.2, text)});
        });
    }

    Recording recording() const
    {
        return test::recordingWith(QUrl::fromLocalFile(m_dir.filePath("mic.m4a")),
                                   QUrl::fromLocalFile(m_dir.filePath("system.m4a")));
    }

    QTemporaryDir m_dir;
    SpeechEngineStandIn m_engine;
    std::shared_ptr<SpeechAnalyzerService> m_service;
    double m_micSeconds = 0;
    int m_micPieces = 0;
    int m_systemPieces = 0;
};

TEST_F(PartialTranscriptionTest, APieceThatFailsForGoodLeavesAGapThatAScopedRunFills)
{
    serve(true);
    const Recording r = recording();
    const test::Transcript first =
        test::collect(m_service->transcribe(r, Locale(QStringLiteral("en_US"))), 120s);

    const auto error = first.transcriptionError();
    ASSERT_TRUE(error) << "the transcription did not fail";
    EXPECT_EQ(error->kind(), TranscriptionError::Kind::analyzerFailed);
    EXPECT_TRUE(error->text().contains(QStringLiteral("500"))) << error->text().toStdString();
    EXPECT_EQ(error->engineFault(), EngineFault::httpStatus) << "the engine's own failure";
    ASSERT_EQ(error->gaps().size(), 1);
    const TranscriptGap gap = error->gaps().first();
    EXPECT_EQ(gap.source, Source::mic);
    // The second piece starts in the air before the second utterance (17 s); the gap runs to
    // the file's end.
    EXPECT_GT(gap.startSec, 16.5);
    EXPECT_LT(gap.startSec, 17.0);
    EXPECT_NEAR(gap.endSec, m_micSeconds, 0.2);
    EXPECT_EQ(first.finalText(Source::mic), QStringLiteral("mic piece 0"));
    EXPECT_EQ(first.finalText(Source::system), QStringLiteral("system piece 0"));
    EXPECT_EQ(m_micPieces, 4) << "the failed piece is tried three times, the third never sent";

    serve(false);
    m_micPieces = 0;
    m_systemPieces = 0;
    const test::Transcript fill =
        test::collect(m_service->transcribe(r, Locale(QStringLiteral("en_US")),
                                            TranscriptionScope::ofGaps(error->gaps())),
                      120s);
    ASSERT_FALSE(fill.error) << "the scoped run failed";
    EXPECT_EQ(m_systemPieces, 0) << "the system file had no gap";
    const auto filled = fill.finals(Source::mic);
    ASSERT_EQ(filled.size(), 2u) << fill.finalText(Source::mic).toStdString();
    for (const TranscriptSegment& s : filled) {
        EXPECT_GE(s.startSec, gap.startSec - 0.05) << s.text.toStdString();
        EXPECT_LE(s.endSec, gap.endSec + 0.05) << s.text.toStdString();
    }
    EXPECT_GT(filled.back().startSec, 33.5) << "the third utterance lands at its own time";
}

} // namespace
} // namespace ql
