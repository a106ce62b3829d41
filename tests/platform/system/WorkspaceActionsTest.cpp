#include "platform/system/WorkspaceActions.h"
#include "PrivateBus.h"
#include "TestUtil.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ql {
namespace {

using namespace std::chrono_literals;

// Receives what QDesktopServices::openUrl would hand to the desktop.
class UrlSink : public QObject
{
    Q_OBJECT
public:
    // The handler is registered for the whole process and finds open() by its name, so that must
    // remain an invokable slot.
    UrlSink() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // Without this, later file URLs would be sent to a destroyed object.
    ~UrlSink() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

// Plays the desktop's file manager on a private bus.
class FakeFileManager : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
public Q_SLOTS:
    // Exported on the bus by name and argument types, so both must match the ShowItems call of the
    // FileManager1 interface.
    void ShowItems(const QStringList& uris, const QString& startupId)
    {
        Q_UNUSED(startupId);
        shown << uris;
    }
};

TEST(WorkspaceActions, OpenFolderHandsTheFolderToTheDesktop)
{
    UrlSink sink;
    const QUrl folder = QUrl::fromLocalFile(QStringLiteral("/tmp/some folder/"));
    EXPECT_TRUE(WorkspaceActions::openFolder(folder));
    EXPECT_EQ(sink.opened, (QList<QUrl>{folder}));
}

TEST(WorkspaceActions, RevealAsksTheFileManagerToShowTheFile)
{
    test::PrivateBus bus;
    if (!bus.isRunning()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    FakeFileManager manager;
    // The manager gets a connection of its own, so the client's call really crosses the bus.
    QDBusConnection serverSide = bus.connect(QStringLiteral("file-manager"));
    ASSERT_TRUE(serverSide.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    ASSERT_TRUE(serverSide.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                          QDBusConnection::ExportAllSlots));
    // Catches the folder that would be opened if the call took the fallback path.
    UrlSink sink;

    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/tmp/rec dir/mic.m4a"));
    WorkspaceActions::revealFile(file, bus.connect(QStringLiteral("client")));
    ASSERT_TRUE(test::waitUntil([&] { return !manager.shown.isEmpty(); }, 5s));
    // The file manager expects URIs, not paths, so the space must arrive as %20.
    EXPECT_EQ(manager.shown.first(),
              (QStringList{QStringLiteral("file:///tmp/rec%20dir/mic.m4a")}));
    test::spin(100ms);
    EXPECT_TRUE(sink.opened.isEmpty()) << "no fallback when the file manager answered";
}

TEST(WorkspaceActions, RevealFallsBackToTheParentFolderWhenNoFileManagerAnswers)
{
    test::PrivateBus bus;
    if (!bus.isRunning()) {
        GTEST_SKIP() << "dbus-daemon is not available";
    }
    const QUrl file = QUrl::fromLocalFile(QStringLiteral("/tmp/rec/system.m4a"));
    const QUrl parent = QUrl::fromLocalFile(QStringLiteral("/tmp/rec/"));
    struct Case
    {
        const char* name;
        QDBusConnection bus;
    };
    // Covers both ways to get no answer: a working bus where nobody owns the name, and a
    // connection that was never made.
    const Case cases[] = {
        {"bus without a file manager", bus.connect(QStringLiteral("client"))},
        {"no bus at all", QDBusConnection(QStringLiteral("never-connected"))},
    };
    for (const Case& c : cases) {
        // A new sink for each case starts with an empty list, so the wait cannot be satisfied by
        // the URL of the case before.
        UrlSink sink;
        WorkspaceActions::revealFile(file, c.bus);
        EXPECT_TRUE(test::waitUntil([&] { return !sink.opened.isEmpty(); }, 5s)) << c.name;
        EXPECT_EQ(sink.opened, (QList<QUrl>{parent})) << c.name;
    }
}

// A PATH holding only stand-in programs that record how they were started.
class SoundSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        m_savedPath = qgetenv("PATH");
        // Replaces PATH instead of extending it, so programs installed on the machine cannot be
        // found. The scripts still run, since they name /bin/sh by its full path and echo is built
        // into the shell.
        qputenv("PATH", dir.path().toUtf8());
    }
    void TearDown() override { qputenv("PATH", m_savedPath); }

    // Writes an executable script that stores its own path and arguments in the file "started".
    // Run as systemsettings with kcm_pulseaudio, it leaves the full path of systemsettings, a
    // space and kcm_pulseaudio.
    void install(const QString& program)
    {
        QFile script(dir.filePath(program));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"$0 $*\" > '%1'\n")
                         .arg(dir.filePath(QStringLiteral("started")))
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QTemporaryDir dir;

private:
    QByteArray m_savedPath;
};

TEST_F(SoundSettingsTest, TheFirstInstalledCandidateWins)
{
    struct Case
    {
        QStringList installed;
        QStringList expected; // program name and arguments
    };
    // The programs are installed in the reverse of the expected preference, so the order of
    // installation cannot be what picks the winner.
    const Case cases[] = {
        {{"pavucontrol", "systemsettings", "gnome-control-center"},
         {"gnome-control-center", "sound"}},
        {{"pavucontrol", "systemsettings"}, {"systemsettings", "kcm_pulseaudio"}},
        {{"pavucontrol"}, {"pavucontrol"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // Clears the scripts of the case before, which would otherwise still be candidates.
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
            QFile::remove(dir.filePath(name));
        }
        for (const QString& program : c.installed) {
            install(program);
        }
        QStringList command = WorkspaceActions::soundSettingsCommand();
        if (!command.isEmpty()) {
            // The command starts with the program's full path inside the temporary directory. Once
            // checked, it is cut to the bare name so that the whole list can be compared with
            // expected.
            EXPECT_EQ(command.first(), dir.filePath(c.expected.first()));
            command.first() = c.expected.first();
        }
        EXPECT_EQ(command, c.expected) << c.installed.join(',').toStdString();
    }
}

TEST_F(SoundSettingsTest, OpenStartsTheProgramDetachedOrReportsThatNoneExists)
{
    // Nothing is installed yet, so there is no candidate to start.
    EXPECT_FALSE(WorkspaceActions::openSoundSettings());

    install(QStringLiteral("systemsettings"));
    ASSERT_TRUE(WorkspaceActions::openSoundSettings());
    QFile started(dir.filePath(QStringLiteral("started")));
    // The shell creates the file before echo writes to it, so its existence alone does not mean
    // that the text is there.
    ASSERT_TRUE(test::waitUntil([&] { return started.exists() && started.size() > 0; }, 5s));
    ASSERT_TRUE(started.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(started.readAll()).trimmed(),
              dir.filePath(QStringLiteral("systemsettings")) + QStringLiteral(" kcm_pulseaudio"));
}

} // namespace
} // namespace ql

#include "WorkspaceActionsTest.moc"
