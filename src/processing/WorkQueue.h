#pragma once

#include "contracts/Recording.h"

#include <QCoro/QCoroTask>

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QUuid>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace ql {

class PendingProcessing;
class SerialExecutor;

// The work on the recordings of the library, in one place: which recording is worked on and in
// which order, what survives a quit or a crash (the queue file), and what is cancelled. What a
// job does is given at construction; every request for work (the meeting just stopped, the
// user's 再実行, the automatic retry, the queue left by an earlier run) goes through here.
//
// The rules: one job per recording at a time; the user's requests and a meeting just stopped
// start at once, the queue left by an earlier run waits until nothing else is worked on; a
// recording stays in the queue file from its first request until a job tells that nothing is
// left to do for it (or it is deleted), so that a quit or a crash loses none of it.
//
// GUI thread. The queue file is written on a thread of its own, in the order of the changes.
class WorkQueue : public QObject
{
    Q_OBJECT

public:
    // What a job is asked to do.
    enum class Need
    {
        // What the store lacks: the transcript (or its stretches not done), then the minutes.
        whatIsMissing,
        // The transcript again (only its stretches not done, when it has some), then minutes.
        transcriptAgain,
        // The minutes again, of the stored transcript.
        minutesAgain,
    };
    // When a request is served.
    enum class Turn
    {
        now,      // the user's own request, a meeting just stopped
        whenIdle, // the queue an earlier run left: one after another, while nothing else runs
    };
    using Cancelled = std::shared_ptr<const std::atomic<bool>>;
    // Does what `need` asks for the recording, checking `cancelled` where it resumes; tells
    // whether nothing is left to do for the recording.
    using Job = std::function<QCoro::Task<bool>(Recording, Need, Cancelled)>;

    explicit WorkQueue(Job job, QObject* parent = nullptr);
    // Cancels the running jobs; every request still open ends as not finished.
    ~WorkQueue() override;

    // From now on, the recordings with work left are kept in `file` (none: in memory only).
    void setQueueFile(std::shared_ptr<PendingProcessing> file);
    // Whether work outside the queue runs (a transcription or minutes the user started by
    // hand): the queue of an earlier run waits while it does. Call othersMayBeIdle() when the
    // answer may have changed.
    void setOthersBusy(std::function<bool()> othersBusy);
    void othersMayBeIdle();

    // Asks for work on the recording. The future ends with the job that serves the request:
    // true when nothing is left to do for the recording, false when something is (a failure,
    // a cancellation, the end of the program). A request while the recording's job runs is
    // served by that job (what is missing) or by one right after it.
    QFuture<bool> request(const Recording& recording, Turn turn, Need need = Need::whatIsMissing);

    bool hasWork(const QUuid& recordingID) const;
    bool isRunning(const QUuid& recordingID) const { return m_running.contains(recordingID); }
    // Requested and waiting for its turn.
    bool isWaiting(const QUuid& recordingID) const;

    // The recording was deleted: its job is cancelled, its waiting requests end, and it leaves
    // the queue file.
    void forget(const QUuid& recordingID);
    // The program is quitting: every running job is cancelled, every waiting request ends and
    // none starts from now on. The queue file keeps what is left for the next start.
    void endAll();
    bool hasEnded() const { return m_ended; }
    // Returns once the queue file holds every change asked so far.
    void flush();

Q_SIGNALS:
    void jobStarted(const QUuid& recordingID);
    // `finished`: nothing is left to do for the recording.
    void jobEnded(const QUuid& recordingID, bool finished);

private:
    using Promises = QList<std::shared_ptr<QPromise<bool>>>;
    struct Waiting
    {
        Recording recording;
        Turn turn;
        Need need;
        Promises promises;
    };
    struct Running
    {
        std::shared_ptr<std::atomic<bool>> cancelled;
        Promises promises;
    };

    void schedule();
    void start(Waiting waiting);
    QCoro::Task<> run(Waiting waiting, std::shared_ptr<std::atomic<bool>> cancelled);
    void keepInFile(const QUuid& id);
    void dropFromFile(const QUuid& id);
    static void end(const Promises& promises, bool finished);

    Job m_job;
    std::function<bool()> m_othersBusy;
    std::shared_ptr<PendingProcessing> m_file;
    std::unique_ptr<SerialExecutor> m_fileWriter;
    // Requests waiting for their turn, in the order they were made.
    QList<Waiting> m_waiting;
    QHash<QUuid, Running> m_running;
    bool m_scheduled = false;
    bool m_scheduling = false;
    bool m_scheduleAgain = false;
    bool m_ended = false;
};

} // namespace ql
