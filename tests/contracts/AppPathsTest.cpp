/*
 * Checks where AppPaths puts its files, which calls create directories, and how a file URL is
 * turned into a path relative to a base. The fixture redirects XDG_DATA_HOME to a fresh temporary
 * directory for each test and restores it afterwards, so the layout tests share no files. The
 * relativePath cases work on path text alone and need no fixture.
 */
#include "contracts/AppPaths.h"
#include "contracts/QuorumError.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ql;

namespace {
// Points the data home at a fresh directory for one test.
class AppPathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_saved = qgetenv("XDG_DATA_HOME");
        // The "share" directory is deliberately not created: one test checks that it is absent at
        // first, and another puts a file in its place.
        qputenv("XDG_DATA_HOME", (m_home.path() + QStringLiteral("/share")).toUtf8());
    }
    void TearDown() override { qputenv("XDG_DATA_HOME", m_saved); }
    QString home() const { return m_home.path() + QStringLiteral("/share"); }

    QTemporaryDir m_home;
    QByteArray m_saved;
};
} // namespace

TEST_F(AppPathsTest, LayoutUnderTheDataHome)
{
    EXPECT_EQ(AppPaths::appSupportRoot(),
              QUrl::fromLocalFile(home() + QStringLiteral("/quorumLedger/")));
    EXPECT_EQ(AppPaths::recordingsRoot(),
              QUrl::fromLocalFile(home() + QStringLiteral("/quorumLedger/Recordings/")));
    // The id is given in lower case, while the directory name is expected in upper case.
    const QUuid id = QUuid::fromString(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
    const QUrl dir = AppPaths::recordingDirectory(id);
    EXPECT_EQ(
        dir, QUrl::fromLocalFile(
                 home() +
                 QStringLiteral("/quorumLedger/Recordings/6BA7B810-9DAD-11D1-80B4-00C04FD430C8/")));
    EXPECT_TRUE(QFileInfo(dir.toLocalFile()).isDir());
    EXPECT_EQ(AppPaths::recordingDirectory(id), dir) << "a second call succeeds with the same URL";
}

TEST_F(AppPathsTest, StoreUrlCreatesTheSupportRootButNotTheFile)
{
    EXPECT_FALSE(QFileInfo::exists(home()));
    const QUrl store = AppPaths::storeURL();
    EXPECT_EQ(store, QUrl::fromLocalFile(home() + QStringLiteral("/quorumLedger/Store.sqlite")));
    EXPECT_TRUE(QFileInfo(home() + QStringLiteral("/quorumLedger")).isDir());
    EXPECT_FALSE(QFileInfo::exists(store.toLocalFile()));
}

TEST_F(AppPathsTest, CreationFailureIsReported)
{
    // A regular file at the data home path means no directory can be made beneath it.
    QFile blocker(home());
    QDir().mkpath(m_home.path());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the data home should be
    blocker.close();
    EXPECT_THROW(AppPaths::recordingsRoot(), PlatformError);
}

TEST_F(AppPathsTest, ResolveAppendsToTheRecordingsRoot)
{
    EXPECT_EQ(AppPaths::resolveRecordingURL(QStringLiteral("ABC/mic.m4a")),
              QUrl::fromLocalFile(home() + QStringLiteral("/quorumLedger/Recordings/ABC/mic.m4a")));
}

TEST(RelativePath, Cases)
{
    const QUrl base = QUrl::fromLocalFile(QStringLiteral("/x/Rec/"));
    struct Case
    {
        const char* file;
        std::optional<QString> expected;
    };
    // An empty string means the file is the base itself; nullopt means it lies outside. Matching
    // goes by whole path components, so /x/Recent is not inside /x/Rec. Dot segments are resolved
    // first: /x/Rec/../Rec2/a.wav begins with the base as text but is really /x/Rec2/a.wav.
    const std::vector<Case> cases{
        {"/x/Rec/ABC/mic.m4a", QStringLiteral("ABC/mic.m4a")},
        {"/x/Rec", QString()},
        {"/x/Rec/", QString()},
        {"/x/Recent/a.wav", std::nullopt},
        {"/x/Re", std::nullopt},
        {"/y/Rec/a.wav", std::nullopt},
        {"/x/other/../Rec/./ABC/mic.m4a", QStringLiteral("ABC/mic.m4a")},
        {"/x/Rec/../Rec2/a.wav", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AppPaths::relativePath(QUrl::fromLocalFile(QString::fromLatin1(c.file)), base),
                  c.expected)
            << c.file;
    }
    // The base is normalised as well: /x/y/../Rec without a trailing slash becomes /x/Rec, which
    // leaves "a".
    EXPECT_EQ(AppPaths::relativePath(QUrl::fromLocalFile(QStringLiteral("/x/Rec/a")),
                                     QUrl::fromLocalFile(QStringLiteral("/x/y/../Rec"))),
              QStringLiteral("a"));
}
