/*
 * Turns a caught exception into a failure the user can read, or into nothing when the step was
 * merely cancelled. processingFailureOf rethrows the stored exception to learn its type, and the
 * two helpers map an engine error's own kind to a failure kind. The stage comes from the caller
 * and not from the error. Later, message picks the sentence from kind and, where one kind serves
 * both stages, from stage, while waitsForEngine depends on kind alone.
 */
#include "ProcessingFailure.h"

#include "contracts/RepositoryError.h"
#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

namespace ql {
namespace {

using Kind = ProcessingFailure::Kind;
using Stage = ProcessingFailure::Stage;

std::optional<Kind> transcriptionKind(const TranscriptionError& e, bool speechEngineAnswers)
{
    switch (e.kind()) {
    case TranscriptionError::Kind::unsupportedLocale:
        // The same error has two readings: if an engine answers, the language is the obstacle; if
        // none does, the missing engine is. Only the first needs something other than waiting.
        return speechEngineAnswers ? Kind::languageNotSupported : Kind::noSpeechEngine;
    case TranscriptionError::Kind::assetInstallationFailed:
        return Kind::speechModelUnavailable;
    case TranscriptionError::Kind::analyzerFailed:
        // The engine fault separates silence from a reported failure, and this decides whether
        // waitsForEngine holds.
        return isNoAnswer(e.engineFault()) ? Kind::speechEngineNoAnswer : Kind::speechEngineFailed;
    case TranscriptionError::Kind::fileNotReadable:
        return Kind::fileUnreadable;
    case TranscriptionError::Kind::cancelled:
        // An empty result means cancelled, which the caller must keep apart from Kind::unexpected.
        return std::nullopt;
    }
    // Reached only by a value outside the cases above. Leaving out a default lets the compiler
    // warn when a new error kind is not handled.
    return Kind::unexpected;
}

std::optional<Kind> minutesKind(const SummaryError& e)
{
    switch (e.kind()) {
    case SummaryError::Kind::notAvailable:
        return Kind::minutesEngineMissing;
    case SummaryError::Kind::generationFailed:
        // The same split as for speech: no answer can be waited out, an answered failure cannot.
        return isNoAnswer(e.engineFault()) ? Kind::minutesEngineNoAnswer
                                           : Kind::minutesEngineFailed;
    case SummaryError::Kind::contextWindowExceeded:
        return Kind::transcriptTooLong;
    case SummaryError::Kind::decodingFailed:
        return Kind::minutesAnswerUnusable;
    case SummaryError::Kind::cancelled:
        return std::nullopt;
    }
    return Kind::unexpected;
}

} // namespace

QString ProcessingFailure::message() const
{
    switch (kind) {
    case Kind::noSpeechEngine:
        return QStringLiteral(
            "音声認識エンジンが見つかりませんでした。エンジンが起動すると自動で再実行します。");
    case Kind::languageNotSupported:
        return QStringLiteral("この録音の言語に対応する音声認識エンジンがありません。");
    case Kind::speechEngineNoAnswer:
        return QStringLiteral(
            "音声認識エンジンが応答しませんでした。応答が戻ると自動で再実行します。");
    case Kind::speechEngineFailed:
        return QStringLiteral("音声認識エンジンがエラーを返しました。");
    case Kind::speechModelUnavailable:
        return QStringLiteral("音声認識のモデルを準備できませんでした。");
    case Kind::fileUnreadable:
        return QStringLiteral("録音ファイルを読み込めませんでした。");
    case Kind::minutesEngineMissing:
        return QStringLiteral("議事録を作る言語モデルのエンジンが見つかりませんでした。エンジンが起"
                              "動すると自動で再実行します。");
    case Kind::minutesEngineNoAnswer:
        return QStringLiteral(
            "言語モデルのエンジンが応答しませんでした。応答が戻ると自動で再実行します。");
    case Kind::minutesEngineFailed:
        return QStringLiteral("言語モデルのエンジンが議事録の作成に失敗しました。");
    case Kind::minutesAnswerUnusable:
        return QStringLiteral("言語モデルの回答を議事録として読み取れませんでした。");
    case Kind::transcriptTooLong:
        return QStringLiteral("文字起こしが長すぎて、言語モデルで議事録にできませんでした。");
    case Kind::storeFailed:
        // Storing can fail in either stage under this one kind, so the stage chooses the wording.
        return stage == Stage::transcription ? QStringLiteral("文字起こしを保存できませんでした。")
                                             : QStringLiteral("議事録を保存できませんでした。");
    case Kind::unexpected:
        // Leaves the switch for the stage-dependent sentence below, which also catches any value
        // without a case.
        break;
    }
    return stage == Stage::transcription
               ? QStringLiteral("文字起こし中に予期しないエラーが起きました。")
               : QStringLiteral("議事録の作成中に予期しないエラーが起きました。");
}

bool ProcessingFailure::waitsForEngine() const
{
    // These four kinds are the ones whose message promises an automatic retry, so the two lists
    // must change together.
    switch (kind) {
    case Kind::noSpeechEngine:
    case Kind::speechEngineNoAnswer:
    case Kind::minutesEngineMissing:
    case Kind::minutesEngineNoAnswer:
        return true;
    // A newly added kind does not wait for an engine until it is listed above.
    default:
        return false;
    }
}

std::optional<ProcessingFailure> processingFailureOf(const Recording& recording,
                                                     ProcessingFailure::Stage stage,
                                                     const std::exception_ptr& error,
                                                     bool speechEngineAnswers)
{
    // Rethrowing a null exception pointer is undefined, so no error is answered before the try
    // block as no failure.
    if (!error) {
        return std::nullopt;
    }
    // This start value is what remains when the catch-all below takes an exception of some other
    // type.
    std::optional<Kind> kind = Kind::unexpected;
    try {
        // An exception_ptr does not reveal its type; throwing it again lets the catch clauses sort
        // it.
        std::rethrow_exception(error);
    } catch (const TranscriptionError& e) {
        kind = transcriptionKind(e, speechEngineAnswers);
    } catch (const SummaryError& e) {
        kind = minutesKind(e);
    } catch (const RepositoryError&) {
        kind = Kind::storeFailed;
    } catch (...) {
    }
    // Only the two helpers can empty the kind, and they do so for cancellation.
    if (!kind) {
        return std::nullopt;
    }
    // The detail is taken from the original exception, so the raw text survives even where the
    // kind is unexpected.
    return ProcessingFailure{recording, stage, *kind, describeError(error)};
}

} // namespace ql
