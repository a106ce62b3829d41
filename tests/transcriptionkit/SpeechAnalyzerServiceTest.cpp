/*
 * Checks which locales the speech service accepts, through its list of installed locales, its
 * asset installation and its transcription stream. Refusals are expected as the unsupportedLocale
 * error carrying the locale's name. Two tests depend on the locale the process runs under and skip
 * themselves when it is not the one they are about.
 */
#include "TranscriptionFixtures.h"

#include "platform/speech/SpeechTranscriber.h"
#include "transcriptionkit/SpeechAnalyzerService.h"
#include "transcriptionkit/TranscriptionKitModule.h"

#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ql {
namespace {

using namespace std::chrono_literals;

TEST(SpeechAnalyzerServiceTest, InstalledLocalesAreTheModelsPresent)
{
    const auto service = TranscriptionKitModule::makeService();
    const QList<Locale> locales = test::await(service->installedLocales());
    ASSERT_FALSE(locales.isEmpty());
    EXPECT_EQ(locales.first().identifier(), QStringLiteral("en-US"));
    EXPECT_EQ(locales, SpeechTranscriber::installedLocales());
}

TEST(SpeechAnalyzerServiceTest, InstallAssetSucceedsForSupportedLocalesOnly)
{
    const auto service = SpeechAnalyzerService::make();
    for (const char* supported : {"en-US", "en_US", "en_US_POSIX"}) {
        EXPECT_NO_THROW(test::await(service->installAsset(Locale(QString::fromLatin1(supported)))))
            << supported;
    }
    // en-GB shows that a matching language is not enough: en-US has a model, yet another region of
    // English must still be refused.
    for (const char* unsupported : {"ja-JP", "en-GB"}) {
        try {
            test::await(service->installAsset(Locale(QString::fromLatin1(unsupported))));
            // Without this failure, an installation that returned normally would pass unnoticed.
            ADD_FAILURE() << unsupported << " has no model";
        } catch (const TranscriptionError& e) {
            EXPECT_EQ(e, TranscriptionError::unsupportedLocale(QString::fromLatin1(unsupported)));
        }
    }
}

// Run once more by CTest with LANG=ja_JP.UTF-8 (see CMakeLists.txt); skipped otherwise.
TEST(SpeechAnalyzerServiceTest, UnsupportedSystemLocaleIsReportedByItsName)
{
    const Locale current = SpeechAnalyzerService::currentLocale();
    if (SpeechTranscriber::supportedLocale(current)) {
        GTEST_SKIP() << "the system locale " << current.identifier().toStdString()
                     << " is supported";
    }
    EXPECT_EQ(current.identifier(), QLocale::system().name());
    const auto service = SpeechAnalyzerService::make();
    QTemporaryDir dir;
    // No file is created at this path, so a service that opened the recording first would end with
    // some other error than the one expected below.
    const QUrl missing = QUrl::fromLocalFile(dir.filePath(QStringLiteral("none.m4a")));
    // The locale is checked before the files.
    const test::Transcript t = test::collect(
        service->transcribe(test::recordingWith(missing, missing), std::nullopt), 30s);
    ASSERT_TRUE(t.transcriptionError());
    EXPECT_EQ(*t.transcriptionError(), TranscriptionError::unsupportedLocale(current.identifier()));
    EXPECT_THROW(test::await(service->installAsset(std::nullopt)), TranscriptionError);
}

TEST(SpeechAnalyzerServiceTest, CLocaleCountsAsUsEnglish)
{
    if (QLocale::system().language() != QLocale::C) {
        GTEST_SKIP() << "the system locale is " << QLocale::system().name().toStdString();
    }
    // Qt calls this locale "C", so the name expected here shows that the service maps it to US
    // English instead of passing it on.
    EXPECT_EQ(SpeechAnalyzerService::currentLocale().identifier(), QStringLiteral("en_US_POSIX"));
    EXPECT_NO_THROW(test::await(SpeechAnalyzerService::make()->installAsset(std::nullopt)));
}

} // namespace
} // namespace ql
