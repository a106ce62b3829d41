// Failed processing: what the user reads (a Japanese sentence, never the raw error), the failed
// status, the user's retry, and the automatic retry of what failed for want of an engine.
#include "ViewModelFixture.h"

#include "contracts/RepositoryError.h"
#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

using namespace ql;
using namespace ql::test;
using Kind = ProcessingFailure::Kind;
using Stage = ProcessingFailure::Stage;

namespace {

// The status a test hands to the scripted transcription when its engine is to come back. The tests
// here start without an engine and set this later.
const TranscriptionEngineStatus kWhisper{"ja_JP", "Whisper", "large-v3", "127.0.0.1:8178"};

class FailureRecovery : public ViewModelFixture
{
protected:
    // This error alone does not say that an engine is missing. It reads as noSpeechEngine only
    // while no engine answers; with one present, the same error means that the language is not
    // supported.
    static std::exception_ptr noEngineForJapanese()
    {
        return std::make_exception_ptr(TranscriptionError::unsupportedLocale("ja_JP"));
    }
    // The attached timedOut fault, not the wording, is what makes this failure wait for the
    // engine.
    static std::exception_ptr noAnswer()
    {
        return std::make_exception_ptr(
            TranscriptionError::analyzerFailed(
                "http://127.0.0.1:8178/v1/audio/transcriptions did not answer within 120000 ms.")
                .withEngineFault(EngineFault::timedOut));
    }
    // Scripts a run that yields no segment and ends with the error, then awaits the whole run.
    // When it returns, the failure is already recorded and can be checked directly.
    void failTranscription(const Recording& r, std::exception_ptr error)
    {
        transcription->script(r.id, {{}, error});
        await(vm->transcribeRecording(r));
    }
    // Only prepares one segment and a clean end; nothing runs yet. The caller has to start the
    // transcription itself, through a user's retry or a diagnostics refresh.
    void willTranscribe(const Recording& r, const QString& said)
    {
        transcription->script(r.id, {{segment(r.id, 0, said)}, {}});
    }
};

TEST(ProcessingFailures, EachErrorReadsAsOneJapaneseSentenceAndOnlyMissingEnginesWait)
{
    struct Case
    {
        const char* name;
        Stage stage;
        std::exception_ptr error;
        // Separates the two meanings of unsupportedLocale: false gives noSpeechEngine, which
        // waits, and true gives languageNotSupported, which does not.
        bool speechEngineAnswers;
        std::optional<Kind> kind; // none: no failure at all
        // True when the failure should be tried again by itself once an engine is available.
        bool waits;
    };
    // Taking the error by value with its concrete type matters: make_exception_ptr stores the
    // static type, and the classification depends on which type is found inside.
    const auto error = [](auto e) { return std::make_exception_ptr(e); };
    // A failure waits if the engine is missing or gave no usable sign of life: timedOut,
    // unreachable or stalled. An engine that answered with an error, such as httpStatus, does not
    // wait, and neither do unreadable files, storage errors or unusable answers.
    const std::vector<Case> cases{
        {"no engine at all", Stage::transcription,
         error(TranscriptionError::unsupportedLocale("ja_JP")), false, Kind::noSpeechEngine, true},
        {"engine answers, not in this language", Stage::transcription,
         error(TranscriptionError::unsupportedLocale("ja_JP")), true, Kind::languageNotSupported,
         false},
        {"timed out", Stage::transcription,
         error(
             TranscriptionError::analyzerFailed("http://127.0.0.1:1/x did not answer within 5 ms.")
                 .withEngineFault(EngineFault::timedOut)),
         true, Kind::speechEngineNoAnswer, true},
        // Qt's network messages come in the interface's language: the kind decides.
        {"refused, in Japanese", Stage::transcription,
         error(TranscriptionError::analyzerFailed("http://127.0.0.1:1/x: 接続が拒否されました")
                   .withEngineFault(EngineFault::unreachable)),
         true, Kind::speechEngineNoAnswer, true},
        {"engine gone mid-answer", Stage::transcription,
         error(TranscriptionError::analyzerFailed("http://127.0.0.1:1/x: 接続が閉じられました")
                   .withEngineFault(EngineFault::unreachable)),
         true, Kind::speechEngineNoAnswer, true},
        {"engine error", Stage::transcription,
         error(TranscriptionError::analyzerFailed("HTTP 500: out of memory")
                   .withEngineFault(EngineFault::httpStatus)),
         true, Kind::speechEngineFailed, false},
        {"words alone decide nothing", Stage::transcription,
         error(TranscriptionError::analyzerFailed("Connection refused")), true,
         Kind::speechEngineFailed, false},
        {"model", Stage::transcription,
         error(TranscriptionError::assetInstallationFailed("no model")), true,
         Kind::speechModelUnavailable, false},
        {"file", Stage::transcription,
         error(TranscriptionError::fileNotReadable(QUrl::fromLocalFile("/tmp/mic.m4a"))), true,
         Kind::fileUnreadable, false},
        {"stopped", Stage::transcription, error(TranscriptionError::cancelled()), true,
         std::nullopt, false},
        {"transcript not stored", Stage::transcription,
         error(RepositoryError::ioFailed("disk full")), true, Kind::storeFailed, false},
        {"minutes engine missing", Stage::minutes,
         error(SummaryError::notAvailable(SummaryAvailability::UnavailableReason::modelNotReady)),
         true, Kind::minutesEngineMissing, true},
        {"minutes engine silent", Stage::minutes,
         error(SummaryError::generationFailed("http://127.0.0.1:8080/v1/chat/completions sent "
                                              "nothing for 60 s; the request was abandoned.",
                                              EngineFault::stalled)),
         true, Kind::minutesEngineNoAnswer, true},
        {"minutes engine gone", Stage::minutes,
         error(SummaryError::generationFailed("接続が拒否されました", EngineFault::unreachable)),
         true, Kind::minutesEngineNoAnswer, true},
        {"minutes engine error", Stage::minutes,
         error(SummaryError::generationFailed("HTTP 400", EngineFault::httpStatus)), true,
         Kind::minutesEngineFailed, false},
        {"unusable answer", Stage::minutes, error(SummaryError::decodingFailed("not JSON")), true,
         Kind::minutesAnswerUnusable, false},
        {"too long", Stage::minutes, error(SummaryError::contextWindowExceeded()), true,
         Kind::transcriptTooLong, false},
        {"minutes not stored", Stage::minutes, error(RepositoryError::storeUnavailable()), true,
         Kind::storeFailed, false},
        {"anything else", Stage::minutes, error(std::runtime_error("?")), true, Kind::unexpected,
         false},
    };
    const Recording r = ViewModelFixture::recording("会議");
    // Maps each sentence to the stage and kind that produced it. Several cases may share a
    // sentence if both agree, as the three unanswered speech requests do. A storage failure occurs
    // in both stages, so it needs two different sentences.
    QHash<QString, std::pair<Stage, Kind>> sentences; // each sentence says one thing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = processingFailureOf(r, c.stage, c.error, c.speechEngineAnswers);
        // This must stop the test on a mismatch, because the checks below dereference both
        // optionals. Only the cancelled case has neither, as stopping on purpose is not a failure.
        ASSERT_EQ(failure.has_value(), c.kind.has_value());
        if (!failure) {
            continue;
        }
        EXPECT_EQ(failure->kind, *c.kind);
        EXPECT_EQ(failure->waitsForEngine(), c.waits);
        EXPECT_EQ(failure->detail, describeError(c.error)) << "the raw form is kept for the log";
        const QString sentence = failure->message();
        EXPECT_FALSE(sentence.contains(failure->detail));
        EXPECT_TRUE(sentence.endsWith(QStringLiteral("。")));
        // Rejects ASCII letters only, so digits and punctuation may appear. A leaked "HTTP 500"
        // would fail on its letters.
        for (const QChar ch : sentence) {
            EXPECT_FALSE(ch.isLetter() && ch.unicode() < 0x80)
                << "no raw words: " << sentence.toStdString();
        }
        const auto said = sentences.constFind(sentence);
        if (said != sentences.cend()) {
            EXPECT_EQ(*said, std::pair(failure->stage, failure->kind))
                << "the same sentence for two different failures";
        }
        sentences.insert(sentence, {failure->stage, failure->kind});
    }
}

TEST_F(FailureRecovery,
       AFailedTranscriptionIsShownAsFailedAndRetriedOldestFirstWhenTheEngineReturns)
{
    // A larger second argument makes an older recording, so the expected retry order is older
    // before newer.
    const Recording newer = recording("新しい会議", 0);
    const Recording older = recording("古い会議", 60);
    const Recording unreadable = recording("読めない会議", 120);
    for (const Recording& r : {newer, older, unreadable}) {
        store(r);
    }
    await(vm->refreshList());

    // The newer one fails first: the order of the retries is the recordings' age, not the
    // order of the failures.
    await(vm->select(newer));
    // Selecting the recording opened its transcription, which stays pending until the test ends
    // the feed with the error. The selection also matters later, when segments() must show this
    // recording's new transcript.
    transcription->feed(newer.id).finish(noEngineForJapanese());
    // The first failure has to be complete before the next begins; otherwise the order of
    // failures, which the retries must ignore, would not be certain.
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(newer.id); }));
    failTranscription(older, noEngineForJapanese());
    failTranscription(unreadable, std::make_exception_ptr(TranscriptionError::fileNotReadable(
                                      QUrl::fromLocalFile("/tmp/x/mic.m4a"))));

    EXPECT_EQ(vm->status(newer.id), RecordingStatus::failed);
    EXPECT_EQ(vm->recordingStatuses().value(newer.id), RecordingStatus::failed);
    ASSERT_TRUE(vm->failure(newer.id));
    EXPECT_EQ(vm->failure(newer.id)->kind, Kind::noSpeechEngine);
    EXPECT_EQ(vm->failure(newer.id)->detail, "unsupportedLocale(identifier: \"ja_JP\")");
    EXPECT_EQ(vm->failure(unreadable.id)->kind, Kind::fileUnreadable);
    // The last failure wins: the text is the stage's prefix followed by the sentence for the
    // unreadable file.
    EXPECT_EQ(text(vm->lastError()),
              "文字起こしに失敗しました: 録音ファイルを読み込めませんでした。");
    // A failed transcription must not go on to the minutes, since there is no transcript to make
    // them from.
    EXPECT_EQ(summary->generateCalls, 0);

    // Diagnostics that find no engine retry nothing.
    await(vm->refreshDiagnostics());
    // Three requests are the three failed first attempts, so this refresh added none.
    EXPECT_EQ(transcription->requests().size(), 3);

    // The engine is back: what failed for want of it runs again, oldest first, one after the
    // other, through to the minutes; the unreadable file is not tried again by itself.
    transcription->engineAnswer = kWhisper;
    // Both scripts must be in place before the refresh, because the refresh itself sets off the
    // retries.
    willTranscribe(older, "古い発言");
    willTranscribe(newer, "新しい発言");
    await(vm->refreshDiagnostics());
    // The retries go on after refreshDiagnostics has returned, so the test waits for both
    // recordings to reach completed.
    ASSERT_TRUE(waitUntil([&] {
        return vm->status(older.id) == RecordingStatus::completed &&
               vm->status(newer.id) == RecordingStatus::completed;
    }));
    // The first three requests are the failures above, so skipping them leaves just the automatic
    // retries in the order they were sent.
    EXPECT_EQ(transcription->requests().mid(3), (QList<QUuid>{older.id, newer.id}));
    EXPECT_EQ(transcription->requestCount(unreadable.id), 1);
    EXPECT_FALSE(vm->failure(older.id));
    EXPECT_FALSE(vm->failure(newer.id));
    EXPECT_EQ(vm->status(unreadable.id), RecordingStatus::failed);
    EXPECT_EQ(vm->segments().size(), 1) << "the selected recording shows its new transcript";
    EXPECT_EQ(summary->generateCalls, 2);
}

TEST_F(FailureRecovery, WhileARecordingWaitsTheEngineIsLookedForAndRetriesAreBounded)
{
    // A short interval lets many rechecks happen within the test. It is set before the failure
    // that starts the waiting.
    vm->setEngineRecheckInterval(10);
    const Recording r = recording("会議");
    store(r);
    await(vm->refreshList());
    failTranscription(r, noAnswer());
    EXPECT_EQ(text(vm->lastError()),
              "文字起こしに失敗しました: "
              "音声認識エンジンが応答しませんでした。応答が戻ると自動で再実行します。");

    // No engine: it is asked about again and again, and nothing is sent to it.
    ASSERT_TRUE(waitUntil([&] { return transcription->engineStatusCalls >= 3; }));
    EXPECT_EQ(transcription->requestCount(r.id), 1);

    // An engine that says it is there but never answers the work: a bounded number of tries,
    // then the failure stays until the user asks.
    transcription->engineAnswer = kWhisper;
    // The first attempt was not a retry, so the limit comes on top of it: with a limit of 3, four
    // requests in all.
    ASSERT_TRUE(waitUntil([&] {
        return transcription->requestCount(r.id) == 1 + AppViewModel::kMaxAutomaticRetries;
    }));
    const int asked = transcription->engineStatusCalls;
    // The pause leaves room for several more rechecks. Both counts must stand still, which shows
    // that an exhausted recording no longer keeps the timer's search for an engine going.
    spin(std::chrono::milliseconds(100));
    EXPECT_EQ(transcription->requestCount(r.id), 1 + AppViewModel::kMaxAutomaticRetries);
    EXPECT_EQ(transcription->engineStatusCalls, asked) << "nothing left to look for";
    EXPECT_EQ(vm->status(r.id), RecordingStatus::failed);

    willTranscribe(r, "発言");
    // The limit binds only the automatic retries. A retry the user asks for still runs, and its
    // success clears the failure.
    await(vm->retryProcessing(r));
    EXPECT_EQ(vm->status(r.id), RecordingStatus::completed);
    EXPECT_FALSE(vm->failure(r.id));
}

TEST_F(FailureRecovery, FailedMinutesAreShownAndMadeWhenTheModelBecomesAvailable)
{
    const Recording r = recording("会議");
    store(r);
    // With a transcript already stored, the only step that can fail here is the minutes, and only
    // that step may be repeated.
    storeSegments(r, {segment(r.id, 0, "発言")});
    await(vm->refreshList());
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);

    await(vm->summarizeRecording(r, storedSegments(r)));
    // An unavailable service has its own complete message, without the prefix that a failed
    // generation gets.
    EXPECT_EQ(text(vm->lastError()), "要約サービスが利用できません");
    ASSERT_TRUE(vm->failure(r.id));
    EXPECT_EQ(vm->failure(r.id)->stage, Stage::minutes);
    EXPECT_EQ(vm->failure(r.id)->kind, Kind::minutesEngineMissing);
    EXPECT_EQ(vm->status(r.id), RecordingStatus::failed);

    summary->availabilityAnswer = SummaryAvailability::available();
    // The refresh sees that the model is available and starts the waiting minutes; they finish
    // later, hence the wait on the status.
    await(vm->refreshDiagnostics());
    ASSERT_TRUE(waitUntil([&] { return vm->status(r.id) == RecordingStatus::completed; }));
    // One call in total: the first attempt ended at the availability check and never reached
    // generation.
    EXPECT_EQ(summary->generateCalls, 1);
    EXPECT_EQ(transcription->requests().size(), 0) << "only the minutes were missing";
    EXPECT_FALSE(vm->failure(r.id));
}

TEST_F(FailureRecovery, TheUsersRetryRunsTheFailedStepAndASuccessClearsTheFailure)
{
    const Recording r = recording("会議");
    store(r);
    await(vm->refreshList());
    // This error carries no engine fault, so it does not wait for an engine. No automatic retry
    // can therefore disturb the request counts checked below.
    failTranscription(r, std::make_exception_ptr(TranscriptionError::analyzerFailed("HTTP 500")));
    EXPECT_EQ(vm->failure(r.id)->kind, Kind::speechEngineFailed);

    // Minutes that fail after a good transcript: the retry asks for the minutes only.
    willTranscribe(r, "発言");
    // The transcription will now succeed and the minutes fail, so a single retry moves the
    // recorded failure from one stage to the next.
    summary->generationError = std::make_exception_ptr(SummaryError::decodingFailed("x"));
    await(vm->retryProcessing(r));
    ASSERT_TRUE(vm->failure(r.id));
    EXPECT_EQ(vm->failure(r.id)->kind, Kind::minutesAnswerUnusable);
    EXPECT_EQ(vm->status(r.id), RecordingStatus::failed);
    EXPECT_EQ(text(vm->lastError()),
              "要約の生成に失敗しました: 言語モデルの回答を議事録として読み取れませんでした。");

    summary->generationError = nullptr;
    await(vm->retryProcessing(r));
    // Two transcriptions are the failed first one and the successful retry; the second retry added
    // none. The two generate calls are the one that failed to decode and the one that succeeded.
    EXPECT_EQ(transcription->requestCount(r.id), 2);
    EXPECT_EQ(summary->generateCalls, 2);
    EXPECT_FALSE(vm->failure(r.id));
    EXPECT_EQ(vm->status(r.id), RecordingStatus::completed);

    // A deleted recording forgets its failure.
    failTranscription(r, noAnswer());
    await(vm->deleteRecording(r));
    EXPECT_TRUE(vm->processingFailures().isEmpty());
}

} // namespace
