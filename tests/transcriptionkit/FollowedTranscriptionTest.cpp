// A recording transcribed while it is captured: a side that says one sentence a minute is sent
// to the engine, and settled, while its file grows, not only when the capture stops.
#include "SpeechEngineStandIn.h"
#include "SyntheticVoice.h"
#include "TranscriptionFixtures.h"

#include "transcriptionkit/FileTranscription.h"
#include "transcriptionkit/SpeechAnalyzerService.h"

#include <QJsonArray>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace ql {
namespace {

using namespace std::chrono_literals;
using Source = TranscriptSegment::Source;
using test::SpeechEngineStandIn;

constexpr double kRate = 16000;

TEST(FollowedTranscriptionTest, AQuietSideIsTranscribedAndSettledWhileItsFileGrows)
{
    // The microphone: a 3 s sentence now and then, spaced by the longest wait for more voice,
    // and 28 s after the last; the other side says nothing.
    constexpr double wait = detail::kFollowedSettleSeconds;
    const std::vector<double> sentences = {2, 2 + wait, 2 + 2 * wait};
    std::vector<int16_t> mic;
    for (const double at : sentences) {
        test::appendSilence(mic, at - double(mic.size()) / kRate);
        test::appendVoice(mic, 3, -16);
    }
    test::appendSilence(mic, sentences.back() + 28 - double(mic.size()) / kRate);
    const std::vector<int16_t> system(mic.size(), 0);

    SpeechEngineStandIn engine;
    const auto isUpload = [](const SpeechEngineStandIn::Request& r) {
        return r.fields.value("response_format") == "verbose_json"; // not the discovery's proof
    };
    engine.setHandler([&](const SpeechEngineStandIn::Request& r, int) {
        QJsonArray segments;
        if (isUpload(r)) {
            for (const auto& [start, end] : r.loudRuns()) {
                segments.append(SpeechEngineStandIn::segment(start, end, QStringLiteral("words")));
            }
        }
        return SpeechEngineStandIn::transcript(segments);
    });
    qputenv("QL_SPEECH_ENDPOINTS", engine.engine().address().toUtf8());
    const auto unsetEngine = qScopeGuard([] { qunsetenv("QL_SPEECH_ENDPOINTS"); });
    const auto service = SpeechAnalyzerService::make();

    // Written at about twenty times real time, as a capture writes: a piece, then a pause.
    QTemporaryDir dir;
    const QString micPath = dir.filePath(QStringLiteral("mic.m4a"));
    const QString systemPath = dir.filePath(QStringLiteral("system.m4a"));
    std::atomic<int> written = 0;
    std::jthread micWriter([&] {
        test::writeAudioFile(micPath, mic, kRate, 1, 5ms);
        ++written;
    });
    std::jthread systemWriter([&] {
        test::writeAudioFile(systemPath, system, kRate, 1, 5ms);
        ++written;
    });
    test::spin(300ms);

    auto growth = std::make_shared<RecordingGrowth>();
    const auto finishGrowth = qScopeGuard([&] { growth->finish(); });
    auto updates = service->transcribeWhileRecording(
        test::recordingWith(QUrl::fromLocalFile(micPath), QUrl::fromLocalFile(systemPath)),
        Locale(QStringLiteral("en_US")), growth);
    std::mutex mutex;
    std::vector<TranscriptSegment> segments;
    QHash<Source, double> settled;
    std::exception_ptr error;
    std::atomic<bool> ended = false;
    std::jthread reader([&](std::stop_token stop) {
        auto next = updates.reader();
        try {
            while (auto update = next.next(stop)) {
                const std::lock_guard lock(mutex);
                if (update->segment) {
                    segments.push_back(*update->segment);
                } else {
                    settled[update->source] = update->settledThroughSec;
                }
            }
        } catch (...) {
            error = std::current_exception();
        }
        ended = true;
    });
    const auto received = [&] {
        const std::lock_guard lock(mutex);
        return segments;
    };
    const auto settledOf = [&](Source source) {
        const std::lock_guard lock(mutex);
        return settled.value(source, 0.0);
    };

    // The first two sentences waited their longest each for more voice; the third waits for
    // the end. A side without voice is settled as often.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return received().size() == 2 && settledOf(Source::mic) > sentences[2] - 4 &&
                   settledOf(Source::system) > sentences[2] - 7;
        },
        120s))
        << received().size() << " segments, settled through " << settledOf(Source::mic)
        << " s (microphone) and " << settledOf(Source::system) << " s (system)";
    EXPECT_LT(settledOf(Source::mic), sentences[2])
        << "the third sentence is not settled before it is sent";
    EXPECT_FALSE(ended) << "the transcription waits for the end of the files";

    // The capture stops: its files are complete.
    ASSERT_TRUE(test::waitUntil([&] { return written == 2; }, 60s));
    growth->finish();
    ASSERT_TRUE(test::waitUntil([&] { return ended.load(); }, 60s));
    ASSERT_FALSE(error) << describeError(error).toStdString();
    const std::vector<TranscriptSegment> all = received();
    ASSERT_EQ(all.size(), sentences.size());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].source, Source::mic);
        EXPECT_NEAR(all[i].startSec, sentences[i], 0.1);
        EXPECT_NEAR(all[i].endSec, sentences[i] + 3, 0.1);
    }
    const auto uploads =
        std::count_if(engine.requests().begin(), engine.requests().end(), isUpload);
    EXPECT_EQ(uploads, 3) << "one upload a sentence";
}

} // namespace
} // namespace ql
