#pragma once

#include "datastore/RecordingRepositoryImpl.h"

#include "TestUtil.h"

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

namespace ql::test {

// A fresh data home per test (XDG_DATA_HOME in a temporary directory), a repository over the
// real store file in it, and a second, raw SQL connection on the test thread for crafting rows
// and looking at what was stored.
class StoreTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    RecordingRepositoryImpl& repo();
    // Destroys the repository object and opens the same store in a new one.
    void reopen();

    QString home() const { return m_home.path(); }
    QString rootPath() const;
    QString storePath() const;

    // A recording started at `startedAt` with its two files written in a fresh recording
    // directory under the recordings root.
    Recording makeRecording(const QString& title, const QDateTime& startedAt);
    static QDateTime at(int hour, int minute = 0, int msec = 0);
    static TranscriptSegment
    segment(const QUuid& recordingID, double startSec, const QString& text,
            TranscriptSegment::Source source = TranscriptSegment::Source::mic);

    // Raw access to the store file; closeRaw() lets a test replace the file.
    QVariant scalar(const QString& sql, std::initializer_list<QVariant> values = {});
    void exec(const QString& sql, std::initializer_list<QVariant> values = {});
    void closeRaw();

    static void writeFile(const QString& path, const QByteArray& bytes = "audio");

private:
    QSqlDatabase raw();

    QTemporaryDir m_home;
    QByteArray m_savedDataHome;
    QString m_rawName;
    std::unique_ptr<RecordingRepositoryImpl> m_repo;
};

} // namespace ql::test
