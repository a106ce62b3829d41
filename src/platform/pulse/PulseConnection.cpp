/*
 * Runs a PulseAudio context on a threaded mainloop and turns its asynchronous calls into blocking
 * ones. A query takes the Lock, starts an operation whose callback fills a struct on the caller's
 * stack, and sleeps in waitFor() until the callback signals, the context fails or a Deadline
 * fires. The context, the listener map and the timers are all touched under the mainloop lock,
 * which each wait releases so that the loop thread can work. Construction sets up the context and
 * its callbacks, connect() then starts the thread, and the destructor undoes both.
 */
#include "PulseConnection.h"

#include <QByteArray>

#include <algorithm>

#include <mutex>

namespace ql::pulse {

namespace {

// shared() holds its mutex while it connects, so a second caller can wait this long as well.
constexpr auto kSharedConnectTimeout = std::chrono::seconds(5);

// Copies what is needed out of the server's record, because libpulse keeps that record valid only
// during the callback. A source that monitors no sink carries PA_INVALID_INDEX in monitor_of_sink.
SourceDescription describe(const pa_source_info& info)
{
    SourceDescription d;
    d.name = QString::fromUtf8(info.name);
    d.index = info.index;
    d.rate = info.sample_spec.rate;
    d.channels = info.sample_spec.channels;
    d.channelMap = info.channel_map;
    d.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return d;
}

// Lives on the stack of connect(), so the timer that points to it must be freed before it goes out
// of scope.
struct TimeoutFlag
{
    pa_threaded_mainloop* mainloop = nullptr;
    bool fired = false;
};

// Runs on the loop thread with the lock held, so a plain bool is enough. The signal makes the
// waiting loop in connect() look at the flag.
void timeoutCallback(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata)
{
    auto* flag = static_cast<TimeoutFlag*>(userdata);
    flag->fired = true;
    pa_threaded_mainloop_signal(flag->mainloop, 0);
}

} // namespace

QString pulseMessage(int code)
{
    return QStringLiteral("PulseAudio: ") + QString::fromUtf8(pa_strerror(code));
}

// libpulse forbids taking this lock on the loop thread. There m_mainloop stays null, which also
// tells the destructor to leave the lock alone.
PulseConnection::Lock::Lock(const PulseConnection& connection)
{
    if (!connection.inConnectionThread()) {
        m_mainloop = connection.m_mainloop;
        pa_threaded_mainloop_lock(m_mainloop);
    }
}

PulseConnection::Lock::~Lock()
{
    if (m_mainloop) {
        pa_threaded_mainloop_unlock(m_mainloop);
    }
}

std::shared_ptr<PulseConnection> PulseConnection::shared()
{
    // The mutex keeps two first callers from opening two connections. The weak pointer lets the
    // connection close when its last user drops it.
    static std::mutex mutex;
    static std::weak_ptr<PulseConnection> current;
    std::lock_guard guard(mutex);
    if (auto existing = current.lock(); existing && existing->isReady()) {
        return existing;
    }
    // When this throws, `current` is left as it was and the next call tries again.
    auto fresh = open(QString(), kSharedConnectTimeout);
    current = fresh;
    return fresh;
}

std::shared_ptr<PulseConnection> PulseConnection::open(const QString& server,
                                                       std::chrono::milliseconds timeout)
{
    // The private constructor rules out make_shared. When connect() throws, this pointer destroys
    // the half-open connection, so connect() has no cleanup of its own.
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->connect(server, timeout);
    return connection;
}

PulseConnection::PulseConnection()
{
    m_mainloop = pa_threaded_mainloop_new();
    if (!m_mainloop) {
        throw PulseConnectError(PA_ERR_INTERNAL, pulseMessage(PA_ERR_INTERNAL));
    }
    pa_threaded_mainloop_set_name(m_mainloop, "ql-pulse");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "quorumLedger");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.quorumledger.QuorumLedger");
    m_context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_mainloop),
                                             "quorumLedger", props);
    pa_proplist_free(props);
    if (!m_context) {
        // A constructor that throws gets no destructor call, so the mainloop is freed by hand
        // here.
        pa_threaded_mainloop_free(m_mainloop);
        throw PulseConnectError(PA_ERR_INTERNAL, pulseMessage(PA_ERR_INTERNAL));
    }
    // The loop thread does not run yet, so the callbacks can be set without the lock.
    pa_context_set_state_callback(m_context, &PulseConnection::contextStateCallback, this);
    pa_context_set_subscribe_callback(m_context, &PulseConnection::subscribeCallback, this);
}

// The order matters: callbacks go first, so that disconnecting calls nothing back into this
// object. The lock must be released before the stop, which joins the loop thread and would
// otherwise wait for a thread that needs the lock. For the same reason the last reference must not
// be dropped on the connection's own thread.
PulseConnection::~PulseConnection()
{
    if (m_mainloop) {
        pa_threaded_mainloop_lock(m_mainloop);
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_listeners.clear();
        pa_threaded_mainloop_unlock(m_mainloop);
        pa_threaded_mainloop_stop(m_mainloop);
        pa_threaded_mainloop_free(m_mainloop);
    }
}

// Starts the loop thread and waits for the context to become ready or fail, or for the timer. The
// result is kept in `ok` and `failure` so that the lock is released before anything is thrown.
void PulseConnection::connect(const QString& server, std::chrono::milliseconds timeout)
{
    const QByteArray serverUtf8 = server.toUtf8();
    if (pa_threaded_mainloop_start(m_mainloop) < 0) {
        throw PulseConnectError(PA_ERR_INTERNAL, pulseMessage(PA_ERR_INTERNAL));
    }
    pa_threaded_mainloop_lock(m_mainloop);
    int failure = 0; // PulseAudio error code; PA_OK (0) while connecting works
    bool ok = false;
    if (pa_context_connect(m_context, server.isEmpty() ? nullptr : serverUtf8.constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        failure = pa_context_errno(m_context);
    } else {
        TimeoutFlag flag{m_mainloop, false};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_mainloop);
        struct timeval deadline;
        // libpulse counts in microseconds: 5 s arrives as 5000 ms and becomes 5,000,000.
        pa_timeval_add(pa_gettimeofday(&deadline), pa_usec_t(timeout.count()) * PA_USEC_PER_MSEC);
        pa_time_event* timer = api->time_new(api, &deadline, &timeoutCallback, &flag);
        // The state is checked before each sleep, since a wakeup does not say what changed. Ready
        // is tested before the timer flag, so a connection that becomes ready just as the time
        // runs out still counts.
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(m_context);
            if (state == PA_CONTEXT_READY) {
                ok = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                failure = pa_context_errno(m_context);
                break;
            }
            if (flag.fired) {
                failure = PA_ERR_TIMEOUT;
                break;
            }
            pa_threaded_mainloop_wait(m_mainloop);
        }
        // Freed under the lock and before `flag` goes away, so the callback cannot write to a dead
        // stack frame.
        api->time_free(timer);
    }
    if (ok) {
        // Nobody waits for the answer: the unref drops only this side's reference and the request
        // still runs. If subscribing fails the connection stays usable, but no events arrive.
        pa_operation* op = pa_context_subscribe(m_context,
                                                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER |
                                                                       PA_SUBSCRIPTION_MASK_SOURCE |
                                                                       PA_SUBSCRIPTION_MASK_SINK),
                                                nullptr, nullptr);
        if (op) {
            pa_operation_unref(op);
        }
    }
    pa_threaded_mainloop_unlock(m_mainloop);
    if (!ok) {
        // The context may report no error although it is no longer good; the exception still needs
        // a code other than PA_OK.
        if (failure == 0) {
            failure = PA_ERR_UNKNOWN;
        }
        throw PulseConnectError(failure, pulseMessage(failure));
    }
}

bool PulseConnection::isReady() const
{
    Lock lock(*this);
    return pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseConnection::inConnectionThread() const
{
    return pa_threaded_mainloop_in_thread(m_mainloop) != 0;
}

int PulseConnection::lastError() const
{
    Lock lock(*this);
    return pa_context_errno(m_context);
}

// The 0 means that the caller does not wait for the woken threads to react.
void PulseConnection::signal() const
{
    pa_threaded_mainloop_signal(m_mainloop, 0);
}

PulseConnection::Deadline::Deadline(const PulseConnection& connection,
                                    std::chrono::milliseconds limit)
    : m_mainloop(connection.m_mainloop)
{
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(m_mainloop);
    struct timeval at;
    // A negative limit is raised to 0 and passes at once. Without that, -1 would turn into a huge
    // value in the unsigned pa_usec_t.
    pa_timeval_add(pa_gettimeofday(&at),
                   pa_usec_t(std::max<int64_t>(limit.count(), 0)) * PA_USEC_PER_MSEC);
    // The timer keeps a pointer to this object, which is why a Deadline can be neither copied nor
    // moved.
    m_timer = api->time_new(api, &at, &Deadline::fire, this);
}

PulseConnection::Deadline::~Deadline()
{
    if (m_timer) {
        pa_threaded_mainloop_get_api(m_mainloop)->time_free(m_timer);
    }
}

void PulseConnection::Deadline::fire(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                     void* self)
{
    auto* me = static_cast<Deadline*>(self);
    me->m_passed = true;
    pa_threaded_mainloop_signal(me->m_mainloop, 0);
}

// Takes over the caller's reference to the operation on every path. A null operation means that
// the request could not even be sent, and the context's error is thrown.
void PulseConnection::waitFor(pa_operation* operation, std::chrono::milliseconds limit)
{
    if (!operation) {
        const int code = pa_context_errno(m_context);
        throw PulseConnectError(code, pulseMessage(code));
    }
    bool timedOut = false;
    {
        const Deadline deadline(*this, limit);
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            // A dead context would never complete the operation, so its state is checked as well
            // as the time.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)) || deadline.passed()) {
                timedOut = deadline.passed();
                // Cancelling keeps the callback from running later, when the query struct it
                // writes to has already left the caller's stack.
                pa_operation_cancel(operation);
                break;
            }
            pa_threaded_mainloop_wait(m_mainloop);
        }
    }
    // Read before the unref, which may free the operation.
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (timedOut && !done) {
        throw PulseConnectError(PA_ERR_TIMEOUT, pulseMessage(PA_ERR_TIMEOUT));
    }
    if (!done) {
        // Reached when the operation ended undone without a timeout, as after a lost connection.
        // An error code of 0 is replaced so that the message does not read as success.
        const int code =
            pa_context_errno(m_context) ? pa_context_errno(m_context) : PA_ERR_CONNECTIONTERMINATED;
        throw PulseConnectError(code, pulseMessage(code));
    }
}

PulseConnection::ServerDefaults PulseConnection::serverDefaults()
{
    struct Query
    {
        PulseConnection* self;
        ServerDefaults result;
    } query{this, {}};
    Lock lock(*this);
    waitFor(pa_context_get_server_info(
        m_context,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            // A null info means that the server reported an error; both names then stay empty and
            // nothing is thrown.
            if (info) {
                q->result.sinkName = QString::fromUtf8(info->default_sink_name);
                q->result.sourceName = QString::fromUtf8(info->default_source_name);
            }
            q->self->signal();
        },
        &query));
    return query.result;
}

// The callback runs with eol 0 for an entry, then once more with eol positive at the end or
// negative on an error. Only that last call wakes the waiter. An unknown name therefore gives
// nullopt, not an exception.
std::optional<SourceDescription> PulseConnection::sourceByName(const QString& name)
{
    struct Query
    {
        PulseConnection* self;
        std::optional<SourceDescription> result;
    } query{this, std::nullopt};
    const QByteArray utf8 = name.toUtf8();
    Lock lock(*this);
    waitFor(pa_context_get_source_info_by_name(
        m_context, utf8.constData(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info) {
                q->result = describe(*info);
            }
            if (eol != 0) {
                q->self->signal();
            }
        },
        &query));
    return query.result;
}

// Collects one entry per callback until eol is set. With two sources the callback runs three
// times, and the third call only signals. If the server reports an error, the list holds what came
// before it.
std::vector<SourceDescription> PulseConnection::sources()
{
    struct Query
    {
        PulseConnection* self;
        std::vector<SourceDescription> result;
    } query{this, {}};
    Lock lock(*this);
    waitFor(pa_context_get_source_info_list(
        m_context,
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info) {
                q->result.push_back(describe(*info));
            }
            if (eol != 0) {
                q->self->signal();
            }
        },
        &query));
    return query.result;
}

// Follows the same eol protocol as sourceByName(), so an unknown sink gives nullopt.
std::optional<SinkDescription> PulseConnection::sinkByName(const QString& name)
{
    struct Query
    {
        PulseConnection* self;
        std::optional<SinkDescription> result;
    } query{this, std::nullopt};
    const QByteArray utf8 = name.toUtf8();
    Lock lock(*this);
    waitFor(pa_context_get_sink_info_by_name(
        m_context, utf8.constData(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            auto* q = static_cast<Query*>(userdata);
            if (eol == 0 && info) {
                SinkDescription d;
                d.name = QString::fromUtf8(info->name);
                d.index = info->index;
                d.monitorSourceName = QString::fromUtf8(info->monitor_source_name);
                d.rate = info->sample_spec.rate;
                d.channels = info->sample_spec.channels;
                d.latencyUsec = info->latency;
                q->result = d;
            }
            if (eol != 0) {
                q->self->signal();
            }
        },
        &query));
    return query.result;
}

// Ids start at 1 and only count up, so a removed id is not handed out again. From another thread,
// the listener may already be called before this returns.
int PulseConnection::addEventListener(EventListener listener)
{
    Lock lock(*this);
    const int id = m_nextListenerId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

// Off the connection's thread, the lock waits for a running callback to finish, so the listener is
// not called once this returns. An unknown id does nothing.
void PulseConnection::removeEventListener(int id)
{
    Lock lock(*this);
    m_listeners.erase(id);
}

// Wakes connect() and waitFor(), which then read the new state themselves.
void PulseConnection::contextStateCallback(pa_context*, void* self)
{
    static_cast<PulseConnection*>(self)->signal();
}

void PulseConnection::subscribeCallback(pa_context*, pa_subscription_event_type_t type,
                                        uint32_t index, void* self)
{
    auto* connection = static_cast<PulseConnection*>(self);
    // A listener may remove itself (or another) while being called: walk a snapshot of ids.
    std::vector<int> ids;
    ids.reserve(connection->m_listeners.size());
    for (const auto& entry : connection->m_listeners) {
        ids.push_back(entry.first);
    }
    for (int id : ids) {
        // Looked up again because an earlier listener may have erased it. With ids 1, 2 and 3, if
        // 1 removes 2, the search for 2 fails and 3 is still called.
        auto it = connection->m_listeners.find(id);
        if (it != connection->m_listeners.end()) {
            // The copy keeps the function alive while it runs, even if it erases its own map
            // entry.
            EventListener listener = it->second;
            listener(type, index);
        }
    }
}

} // namespace ql::pulse
