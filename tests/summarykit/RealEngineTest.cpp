// The summary service against the rig's real language-model engine (llama-cpp-python's server
// with Gemma 3 270M, CTest fixture "LanguageModelEngine"). The model's words are its own: these
// tests check that its answers arrive, decode into the draft and are stored, not what they say.
#include "EngineTranscripts.h"
#include "TestUtil.h"

#include "summarykit/FoundationModelsSummaryService.h"
#include "summarykit/MeetingSummaryDraft.h"
#include "summarykit/SummaryPrompt.h"

#include "contracts/AppPaths.h"
#include "contracts/SerialExecutor.h"
#include "contracts/SummaryError.h"
#include "datastore/RecordingRepositoryImpl.h"
#include "platform/languagemodel/GenerationError.h"
#include "platform/languagemodel/LanguageModelSession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

using namespace ql;
using namespace std::chrono_literals;

namespace {

// Generous: a two-core machine loaded by parallel builds read the longest prompt (9,724 tokens)
// in 6 minutes.
constexpr auto kGenerationTimeout = 900s;

QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

// The engine started in `dir` by scripts/engines, or none.
std::shared_ptr<const lm::SystemLanguageModel> engineIn(const QString& dir)
{
    const QUrl url(readFile(dir + QStringLiteral("/llm.url")));
    if (!url.isValid() || url.port() <= 0) {
        return nullptr;
    }
    lm::SystemLanguageModel::Options options;
    options.endpoints = {lm::Endpoint{QHostAddress(url.host()), quint16(url.port())}};
    options.probeTimeout = 10s;                            // a loaded machine
    options.generationTimeBase = std::chrono::minutes(20); // the suites share two cores
    // Enough for the minutes of these meetings; an answer that never closes ends sooner.
    options.defaultMaximumResponseTokens = 384;
    return std::make_shared<const lm::SystemLanguageModel>(options);
}

class RealEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_model = engineIn(qEnvironmentVariable("QL_LLM_ENGINE_DIR"));
        ASSERT_TRUE(m_model) << "no engine: run this through CTest (fixture LanguageModelEngine)";
    }

    std::shared_ptr<const lm::SystemLanguageModel> m_model;
};

// The rig's model is small and not instruction-tuned: now and then its answer never closes before
// the response limit, or leaves the overview empty; both fail as a model that does not follow
// instructions (the message points to choosing another). Any other error fails.
SummaryDocument generateDecoded(FoundationModelsSummaryService& service,
                                const QList<TranscriptSegment>& segments, const QUuid& id)
{
    for (int attempt = 1;; ++attempt) {
        try {
            return test::await(service.generate(segments, id), kGenerationTimeout);
        } catch (const SummaryError& error) {
            if (!error.message().endsWith(instructModelAdvice()) || attempt == 3) {
                throw;
            }
            std::cout << "attempt " << attempt << ": " << error.describe().toStdString()
                      << std::endl;
        }
    }
}

// What the conversion guarantees, whatever the model wrote.
void expectConvertedDraft(const SummaryDocument& doc)
{
    for (const ActionItem& item : doc.actionItems) {
        EXPECT_FALSE(item.assignee && item.assignee->trimmed().isEmpty());
        EXPECT_FALSE(item.assignee && *item.assignee != item.assignee->trimmed());
    }
}

} // namespace

TEST_F(RealEngineTest, MinutesAreGeneratedDecodedAndStored)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/share")).toUtf8());
    {
        RecordingRepositoryImpl repository;
        FoundationModelsSummaryService service(m_model);
        const QString address = m_model->options().endpoints.value(0).hostPort();
        const SummaryEngineStatus reachable{SummaryEngineStatus::State::reachable,
                                            QStringLiteral("llama-cpp-python"),
                                            QStringLiteral("gemma-3-270m-q4_k_m"), address};
        EXPECT_EQ(test::await(service.engineStatus(), 30s), reachable);
        for (const auto& meeting : {test::japaneseMeeting(), test::englishMeeting()}) {
            SCOPED_TRACE(meeting.name);
            const QUuid id = QUuid::createUuid();
            const QString dir = AppPaths::pathOf(AppPaths::recordingDirectory(id));
            ASSERT_TRUE(QDir().mkpath(dir));
            const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-600);
            const Recording recording{id,
                                      QString::fromUtf8(meeting.name),
                                      started,
                                      started.addSecs(600),
                                      QUrl::fromLocalFile(dir + QStringLiteral("/mic.m4a")),
                                      QUrl::fromLocalFile(dir + QStringLiteral("/system.m4a")),
                                      started.addSecs(601)};
            test::await(repository.create(recording));

            QElapsedTimer clock;
            clock.start();
            const SummaryDocument doc = generateDecoded(service, test::segmentsOf(meeting, id), id);
            std::cout << meeting.name << ": minutes in " << clock.elapsed() << " ms, overview "
                      << doc.overview.toStdString() << std::endl;
            EXPECT_EQ(doc.recordingID, id);
            expectConvertedDraft(doc);

            test::await(repository.saveSummary(doc));
            const std::optional<SummaryDocument> stored = test::await(repository.loadSummary(id));
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->overview, doc.overview);
            EXPECT_EQ(stored->decisions, doc.decisions);
            EXPECT_EQ(stored->actionItems, doc.actionItems);
        }
        const auto engine = m_model->lastEngine();
        ASSERT_TRUE(engine.has_value());
        EXPECT_EQ(engine->family, lm::EngineFamily::llamaCppPython);
        EXPECT_EQ(engine->modelID, QStringLiteral("gemma-3-270m-q4_k_m"));
        SummaryEngineStatus answered = reachable;
        answered.state = SummaryEngineStatus::State::answeredLast;
        EXPECT_EQ(test::await(service.engineStatus(), 30s), answered);
    }
    qputenv("XDG_DATA_HOME", savedDataHome);
}

TEST_F(RealEngineTest, TheLongestPromptIsReadAndAnswered)
{
    const test::Meeting meeting = test::longJapaneseMeeting();
    const QUuid id = QUuid::createUuid();
    const QList<TranscriptSegment> segments = test::segmentsOf(meeting, id);
    ASSERT_GE(summaryprompt::renderTranscript(segments).size(), 16001);
    FoundationModelsSummaryService service(m_model);
    QElapsedTimer clock;
    clock.start();
    const SummaryDocument doc = generateDecoded(service, segments, id);
    std::cout << "16,000-character prompt: minutes in " << clock.elapsed() << " ms" << std::endl;
    EXPECT_EQ(doc.recordingID, id);
    expectConvertedDraft(doc);
}

TEST_F(RealEngineTest, AnAnswerOutsideTheDraftSchemaIsADecodingError)
{
    // The engine is held to another schema than the draft's, so its (valid) answer breaks the
    // draft's.
    const lm::GenerationSchema other{QStringLiteral("Reply"),
                                     QStringLiteral("a reply"),
                                     {{QStringLiteral("reply"), QStringLiteral("one word")}}};
    SerialExecutor worker(QStringLiteral("engine-test"));
    const QJsonObject content = test::await(worker.submit([&] {
        lm::LanguageModelSession session(m_model, summaryprompt::instructions());
        // As generateDecoded: the small model's answer may not close within the limit.
        for (int attempt = 1;; ++attempt) {
            try {
                return session.respond(QStringLiteral("Say hello."), other, true,
                                       lm::GenerationOptions{std::nullopt, 64});
            } catch (const lm::GenerationError& error) {
                if (error.kind() != lm::GenerationError::Kind::incompleteAnswer || attempt == 3) {
                    throw;
                }
            }
        }
    }),
                                            kGenerationTimeout);
    ASSERT_TRUE(content.contains(QStringLiteral("reply"))) << "the engine ignored its schema";
    try {
        MeetingSummaryDraft::fromGeneratedContent(content);
        ADD_FAILURE() << "decoded a draft from an answer without its properties";
    } catch (const lm::GenerationError& error) {
        EXPECT_EQ(error.kind(), lm::GenerationError::Kind::decodingFailure);
        EXPECT_TRUE(error.debugDescription().contains(QStringLiteral("overview")))
            << error.debugDescription().toStdString();
    }
}

TEST_F(RealEngineTest, AnEngineStoppedMidGenerationEndsTheGenerationWithAnError)
{
    // A private engine, so that stopping it leaves the shared one alone.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = qEnvironmentVariable("QL_ENGINES_SCRIPT");
    ASSERT_FALSE(script.isEmpty());
    ASSERT_EQ(
        QProcess::execute(script, {QStringLiteral("start"), dir.path(), QStringLiteral("llm")}), 0);
    auto stopEngine = [&] { QProcess::execute(script, {QStringLiteral("stop"), dir.path()}); };
    const auto model = engineIn(dir.path());
    if (!model) {
        stopEngine();
        FAIL() << "the private engine did not start";
    }

    FoundationModelsSummaryService service(model);
    const QUuid id = QUuid::createUuid();
    auto future = service.generate(test::segmentsOf(test::longJapaneseMeeting(), id), id);
    // Well inside the reading of the long prompt.
    test::spin(3s);
    ASSERT_FALSE(future.isFinished());
    QElapsedTimer clock;
    clock.start();
    stopEngine();
    try {
        test::await(future, 60s);
        ADD_FAILURE() << "a generation survived its engine";
    } catch (const SummaryError& error) {
        EXPECT_EQ(error.kind(), SummaryError::Kind::generationFailed)
            << error.describe().toStdString();
    }
    std::cout << "the generation ended " << clock.elapsed() << " ms after the stop began"
              << std::endl;
}
