/*
 * Checks what deleting recordings does to the audio files on disk as well as to the rows. The
 * tests create recordings with files below the recordings root, bend the files, links or stored
 * paths where needed, delete through the repository and then look at both sides. Rows go before
 * files, so a failed removal is reported as an error while the rows are already gone. Removal
 * stops at the first file that fails, and a path that leads out of the root is refused.
 */
#include "StoreFixture.h"

#include "contracts/QuorumError.h"
#include "contracts/RepositoryError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace ql;
using ql::test::await;
using ql::test::StoreTest;

namespace {

class FileRemovalTest : public StoreTest
{
protected:
    static QString folderOf(const Recording& r)
    {
        return QFileInfo(r.micAudioURL.toLocalFile()).absolutePath();
    }
    // Follows links: a link counts as existing only if its target does. A test about the link
    // itself has to ask isSymLink instead.
    static bool exists(const QUrl& url) { return QFileInfo::exists(url.toLocalFile()); }

    // Writes the column directly, to give the row a path that create() was not asked to store. An
    // id that matched no row would change nothing and raise no error.
    void setMicPath(const Recording& r, const QString& stored)
    {
        exec(QStringLiteral("UPDATE recordings SET micRelativePath = ? WHERE id = ?"),
             {stored, r.id.toString(QUuid::WithoutBraces).toUpper()});
    }

    // Hands the caught error back so the caller can check its url and message. If nothing is
    // thrown, the failure is recorded and storeUnavailable is returned only because some value is
    // needed. Exceptions of other types pass through.
    static RepositoryError expectDeletionError(QFuture<void> future)
    {
        try {
            await(future);
        } catch (const RepositoryError& e) {
            EXPECT_EQ(e.kind(), RepositoryError::Kind::fileDeletionFailed)
                << e.describe().toStdString();
            return e;
        }
        ADD_FAILURE() << "expected fileDeletionFailed";
        return RepositoryError::storeUnavailable();
    }
};

} // namespace

TEST_F(FileRemovalTest, DeleteRemovesTheFilesAndTheEmptiedFolderOnlyWhenAsked)
{
    // Files and folder are judged apart: in the third case the audio goes but the folder stays for
    // its other file. In the last case missing audio is no error, and the emptied folder still
    // goes.
    const struct
    {
        const char* name;
        bool deleteFiles;
        bool extraFileInFolder;
        bool filesAlreadyGone;
        bool filesRemain;
        bool folderRemains;
    } cases[] = {
        {"files and folder go", true, false, false, false, false},
        {"rows only", false, false, false, true, true},
        {"folder with other files stays", true, true, false, false, true},
        {"files already gone", true, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = makeRecording(QString::fromLatin1(c.name), at(10));
        await(repo().create(r));
        if (c.extraFileInFolder) {
            // A dot file is left out of ordinary directory listings, so this also shows that a
            // folder holding only hidden files does not count as empty.
            writeFile(folderOf(r) + QStringLiteral("/.notes"));
        }
        if (c.filesAlreadyGone) {
            QFile::remove(r.micAudioURL.toLocalFile());
            QFile::remove(r.systemAudioURL.toLocalFile());
        }
        await(repo().deleteRecording(r.id, c.deleteFiles));
        EXPECT_EQ(await(repo().get(r.id)), std::nullopt);
        EXPECT_EQ(exists(r.micAudioURL), c.filesRemain);
        EXPECT_EQ(exists(r.systemAudioURL), c.filesRemain);
        EXPECT_EQ(QFileInfo::exists(folderOf(r)), c.folderRemains);
        // Tidying up ends at the recording's own folder. The root must stay even when its last
        // recording has gone.
        EXPECT_TRUE(QFileInfo(rootPath()).isDir());
    }
}

TEST_F(FileRemovalTest, DeletingAnUnknownIdChangesNothing)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    await(repo().create(r));
    // File deletion is asked for, yet an id without a row names no files, so the call succeeds and
    // touches nothing.
    await(repo().deleteRecording(QUuid::createUuid(), true));
    EXPECT_EQ(await(repo().list(std::nullopt, std::nullopt)).size(), 1);
    EXPECT_TRUE(exists(r.micAudioURL));
    EXPECT_TRUE(exists(r.systemAudioURL));
}

TEST_F(FileRemovalTest, DeleteAllStopsAtTheFirstFileThatCannotBeRemoved)
{
    QList<Recording> recordings;
    // Creation order and start order agree here, so the checks below fit either as the order of
    // deletion.
    for (int i = 0; i < 3; ++i) {
        recordings.append(makeRecording(QStringLiteral("r%1").arg(i), at(10 + i)));
        await(repo().create(recordings.last()));
        await(repo().saveSegments({segment(recordings.last().id, 0, QStringLiteral("s"))},
                                  recordings.last().id));
    }
    // The second recording's microphone "file" is a directory: unlink refuses it.
    const QString blocker = folderOf(recordings[1]) + QStringLiteral("/mic.m4a");
    // The real file has to make way first, since a directory cannot be created under a name
    // already taken.
    ASSERT_TRUE(QFile::remove(blocker));
    ASSERT_TRUE(QDir().mkpath(blocker));
    // With a file inside, removing the directory as an empty one would fail as well.
    writeFile(blocker + QStringLiteral("/inside"));

    const RepositoryError error = expectDeletionError(repo().deleteAll(true));
    EXPECT_EQ(error.url(), QUrl::fromLocalFile(blocker));
    // This is the system's text for EISDIR, which Linux gives when unlink is called on a
    // directory.
    EXPECT_EQ(error.message(), QStringLiteral("Is a directory"));

    // All three rows are gone, also that of the third recording, whose files were never reached.
    EXPECT_TRUE(await(repo().list(std::nullopt, std::nullopt)).isEmpty())
        << "rows are deleted before files";
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM segments")).toInt(), 0);
    EXPECT_FALSE(exists(recordings[0].micAudioURL));
    EXPECT_FALSE(exists(recordings[0].systemAudioURL));
    EXPECT_FALSE(QFileInfo::exists(folderOf(recordings[0])));
    EXPECT_TRUE(QFileInfo::exists(blocker + QStringLiteral("/inside")));
    // The microphone file is removed before the system file, so the failure on the first leaves
    // the second in place.
    EXPECT_TRUE(exists(recordings[1].systemAudioURL)) << "stops at the first error";
    EXPECT_TRUE(exists(recordings[2].micAudioURL));
    EXPECT_TRUE(exists(recordings[2].systemAudioURL));
}

TEST_F(FileRemovalTest, StoredPathsLeadingOutsideTheRecordingsRootAreRefused)
{
    const QString outsideDir = home() + QStringLiteral("/outside");
    const QString victim = outsideDir + QStringLiteral("/victim.m4a");
    const QString root = rootPath();
    // A symbolic link may be made before its target exists. The loop below writes the victim file.
    ASSERT_TRUE(QFile::link(victim, root + QStringLiteral("/link-to-victim.m4a")));
    ASSERT_TRUE(QFile::link(outsideDir, root + QStringLiteral("/link-to-outside")));
    const struct
    {
        const char* name;
        QString stored;
        // For links this is the path below the root, not the target it resolves to. For the
        // dot-dot path it is the resolved file.
        QString namedFile; // the file the error names
    } cases[] = {
        {"absolute path", victim, victim},
        {"dot-dot path", QStringLiteral("../../../outside/victim.m4a"), victim},
        {"link to a file outside", QStringLiteral("link-to-victim.m4a"),
         root + QStringLiteral("/link-to-victim.m4a")},
        {"file in a linked folder", QStringLiteral("link-to-outside/victim.m4a"),
         root + QStringLiteral("/link-to-outside/victim.m4a")},
        {"the root itself", QStringLiteral("."), root},
        {"the support root", QStringLiteral(".."), QFileInfo(root).absolutePath()},
    };
    // Makes sure that three steps up from the root reach the folder that holds "outside".
    // Otherwise the dot-dot case would point somewhere else and prove nothing about the victim.
    ASSERT_EQ(QFileInfo(root + QStringLiteral("/../../../outside")).absoluteFilePath(),
              QFileInfo(outsideDir).absoluteFilePath());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, so that damage done by one case cannot carry over into the
        // next.
        writeFile(victim, "precious");
        const Recording r = makeRecording(QString::fromLatin1(c.name), at(10));
        await(repo().create(r));
        setMicPath(r, c.stored);

        const RepositoryError error = expectDeletionError(repo().deleteRecording(r.id, true));
        EXPECT_EQ(error.url(), QUrl::fromLocalFile(c.namedFile));
        EXPECT_EQ(error.message(),
                  QStringLiteral("refused: the file lies outside the recordings folder"));
        // The content is read because existence alone would not reveal a file that had been
        // emptied or replaced.
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), QByteArray("precious"));
        EXPECT_TRUE(QFileInfo(root).isDir());
        EXPECT_TRUE(exists(r.systemAudioURL)) << "stops at the refused file";
        EXPECT_EQ(await(repo().get(r.id)), std::nullopt) << "the row is gone all the same";
    }
}

TEST_F(FileRemovalTest, ALinkInsideTheRootToAFileInsideIsRemovedAsALink)
{
    const Recording target = makeRecording(QStringLiteral("target"), at(9));
    const Recording r = makeRecording(QStringLiteral("linked"), at(10));
    // The link needs the name of the recording's own file, so that file goes first.
    ASSERT_TRUE(QFile::remove(r.micAudioURL.toLocalFile()));
    ASSERT_TRUE(QFile::link(target.micAudioURL.toLocalFile(), r.micAudioURL.toLocalFile()));
    await(repo().create(r));
    await(repo().deleteRecording(r.id, true));
    // exists() would follow the link, so the link's own path is asked. If the link had been
    // followed on removal, the target's file would be the one missing.
    EXPECT_FALSE(QFileInfo(r.micAudioURL.toLocalFile()).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(folderOf(r)));
    EXPECT_TRUE(exists(target.micAudioURL)) << "the other recording's file stays";
}

TEST_F(FileRemovalTest, AnUnusableRecordingsRootFailsRemovalAndReadingBack)
{
    const Recording r = makeRecording(QStringLiteral("r"), at(10));
    // A second recording is needed so that one row is left to count at the end.
    const Recording kept = makeRecording(QStringLiteral("kept"), at(11));
    await(repo().create(r));
    await(repo().create(kept));
    const QString root = rootPath(); // looking the root up creates it: do it before
    ASSERT_TRUE(QDir(root).removeRecursively());
    // A plain file now holds the root's name, so the folder can be neither used nor created again.
    writeFile(root, "a file where the recordings folder should be");

    // Rows whose paths are relative to the root cannot be turned back into records.
    EXPECT_THROW(await(repo().list(std::nullopt, std::nullopt)), PlatformError);
    try {
        await(repo().deleteRecording(r.id, true));
        FAIL() << "expected ioFailed";
    } catch (const RepositoryError& e) {
        EXPECT_EQ(e.kind(), RepositoryError::Kind::ioFailed);
        // Only the start of the message is compared, since the rest depends on why resolving the
        // path failed.
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("resolve path failed: ")))
            << e.describe().toStdString();
    }
    // Counted with SQL because list() can no longer turn the remaining row into a record. Two rows
    // less the deleted one leave 1.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM recordings")).toInt(), 1)
        << "the row went first";
}
