/*
 * Pins the exact text that errors turn into and the equality rules of the state types. Error
 * values go through describe(), debugQuoted() or describeError() and the result is compared with a
 * literal, so a change in case, quoting or field label fails here. State values are built by their
 * factories and compared in pairs that differ in one respect, which shows that the payload counts
 * as well as the case.
 */
#include "contracts/AudioAuthorizationStatus.h"
#include "contracts/CaptureState.h"
#include "contracts/RepositoryError.h"
#include "contracts/SummaryError.h"
#include "contracts/TranscriptionError.h"

#include <gtest/gtest.h>

using namespace ql;

TEST(ErrorForms, DocumentedExamples)
{
    const QUuid id = QUuid::fromString(QStringLiteral("{6ba7b810-9dad-11d1-80b4-00c04fd430c8}"));
    const QString m = QStringLiteral("disk \"full\"");
    // Each pair holds the produced text and the expected one. Strings are quoted and escaped and
    // ids become upper case without braces, while URLs stand unquoted in encoded form: the blank
    // in "/r/a b.m4a" becomes %20 and the final slash of "/x/y/" stays. Most payloads carry a
    // label such as "message:", but an id or a URL has none.
    const std::vector<std::pair<QString, QString>> cases{
        {RepositoryError::storeUnavailable().describe(), QStringLiteral("storeUnavailable")},
        {RepositoryError::ioFailed(m).describe(),
         QStringLiteral(R"(ioFailed(message: "disk \"full\""))")},
        {AudioCaptureError::processTapCreateFailed(-50).describe(),
         QStringLiteral("processTapCreateFailed(status: -50)")},
        {RepositoryError::notFound(id).describe(),
         QStringLiteral("notFound(6BA7B810-9DAD-11D1-80B4-00C04FD430C8)")},
        {RepositoryError::fileDeletionFailed(QUrl::fromLocalFile(QStringLiteral("/tmp/a.wav")), m)
             .describe(),
         QStringLiteral(R"(fileDeletionFailed(file:///tmp/a.wav, message: "disk \"full\""))")},
        {SummaryError::notAvailable(SummaryAvailability::UnavailableReason::modelNotReady)
             .describe(),
         QStringLiteral("notAvailable(reason: "
                        "Contracts.SummaryAvailability.UnavailableReason.modelNotReady)")},
        {TranscriptionError::cancelled().describe(), QStringLiteral("cancelled")},
        {TranscriptionError::unsupportedLocale(QStringLiteral("ja-JP")).describe(),
         QStringLiteral(R"(unsupportedLocale(identifier: "ja-JP"))")},
        {AudioCaptureError::outputDirectoryUnavailable(QUrl::fromLocalFile(QStringLiteral("/x/y/")))
             .describe(),
         QStringLiteral("outputDirectoryUnavailable(file:///x/y/)")},
        {TranscriptionError::fileNotReadable(QUrl::fromLocalFile(QStringLiteral("/r/a b.m4a")))
             .describe(),
         QStringLiteral("fileNotReadable(file:///r/a%20b.m4a)")},
        {SummaryError::decodingFailed(QStringLiteral("x")).describe(),
         QStringLiteral(R"(decodingFailed(message: "x"))")},
        {AudioCaptureError::engineStartFailed(QStringLiteral("no")).describe(),
         QStringLiteral(R"(engineStartFailed(message: "no"))")},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
}

TEST(ErrorForms, DebugQuotingEscapesExactlyTheDocumentedCharacters)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral("a\\b"), QStringLiteral(R"("a\\b")")},
        {QStringLiteral("it's"), QStringLiteral(R"("it\'s")")},
        {QStringLiteral("l1\nl2\r\t"), QStringLiteral(R"("l1\nl2\r\t")")},
        {QString(QChar(0)) + QStringLiteral("x"), QStringLiteral(R"("\0x")")},
        {QStringLiteral("\x01\x1b\x7f"), QStringLiteral(R"("\u{01}\u{1B}\u{7F}")")},
        {QStringLiteral("日本語 é 🎉"), QStringLiteral("\"日本語 é 🎉\"")},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(debugQuoted(input), expected) << input.toStdString();
    }
}

TEST(ErrorForms, DescribeErrorCoversForeignExceptions)
{
    EXPECT_EQ(describeError(std::make_exception_ptr(RepositoryError::storeUnavailable())),
              QStringLiteral("storeUnavailable"));
    EXPECT_EQ(
        describeError(std::make_exception_ptr(PlatformError(QStringLiteral("database is locked")))),
        QStringLiteral("database is locked"));
    EXPECT_EQ(describeError(std::make_exception_ptr(std::runtime_error("boom"))),
              QStringLiteral("boom"));
    // An int has no what() to ask, so a thrown value that is not an exception object ends in the
    // fixed text.
    EXPECT_EQ(describeError(std::make_exception_ptr(42)), QStringLiteral("unknown error"));
    // The pointer from what() may belong to the temporary error, which lives until this whole
    // comparison is done.
    EXPECT_STREQ(RepositoryError::storeUnavailable().what(), "storeUnavailable");
}

TEST(States, EqualityFollowsCaseAndPayload)
{
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
    // Both sides share the case and the first time, so only the second time can make them differ.
    EXPECT_NE(CaptureState::paused(t0, t0.addSecs(1)), CaptureState::paused(t0, t0.addSecs(2)));
    EXPECT_EQ(CaptureState::paused(t0, t0.addSecs(1)), CaptureState::paused(t0, t0.addSecs(1)));
    EXPECT_NE(CaptureState::recording(t0), CaptureState::recording(t0.addSecs(1)));
    // A default-constructed state is the idle one, so code may compare a fresh value with idle().
    EXPECT_EQ(CaptureState::idle(), CaptureState());
    EXPECT_NE(CaptureState::idle(), CaptureState::preparing());
    EXPECT_NE(CaptureState::failed(AudioCaptureError::notRecording()),
              CaptureState::failed(AudioCaptureError::alreadyRecording()));
    EXPECT_NE(CaptureState::interrupted(InterruptionReason::systemWillSleep, t0, t0),
              CaptureState::interrupted(InterruptionReason::audioFlowStalled, t0, t0));
    // Equal states must hash alike, or a hash container would miss an entry it holds.
    EXPECT_EQ(qHash(CaptureState::recording(t0)), qHash(CaptureState::recording(t0)));

    using R = SummaryAvailability::UnavailableReason;
    EXPECT_NE(SummaryAvailability::unavailable(R::modelNotReady),
              SummaryAvailability::unavailable(R::unsupportedOS));
    EXPECT_NE(SummaryAvailability::unavailable(R::modelNotReady), SummaryAvailability::available());
    EXPECT_EQ(SummaryAvailability::available(), SummaryAvailability::available());

    using S = AudioAuthorizationStatus::State;
    // One authorized source is not enough. The extra parentheses keep the comma inside the braces
    // from splitting the macro's argument.
    EXPECT_FALSE((AudioAuthorizationStatus{S::authorized, S::notDetermined}.allAuthorized()));
    EXPECT_TRUE((AudioAuthorizationStatus{S::authorized, S::authorized}.allAuthorized()));
}
