#pragma once

#include <QList>
#include <QString>
#include <QUuid>

namespace ql {

// Recordings that were stored without being processed: stored while the program quit during a
// capture, or recovered at start-up. Kept, one id per line, in a file under the support root
// until a start has run their transcription and summary. Any thread; every call reads or
// rewrites the file under a process-wide lock.
class PendingProcessing
{
public:
    // `filePath` empty: "PendingProcessing" under the support root.
    explicit PendingProcessing(QString filePath = {});

    QList<QUuid> ids() const;
    void add(const QUuid& id);
    void remove(const QUuid& id);

private:
    void write(const QList<QUuid>& ids) const;
    QString m_path;
};

} // namespace ql
