#pragma once

#include "PulseConnection.h"

#include <functional>
#include <memory>

namespace ql::pulse {

// Reports configuration changes that matter to a capture from one source: the server's
// default source changed, or the source in use was removed. `onChange` runs on the
// connection's thread (quick, no blocking). Construct and destroy off the connection's thread;
// no call happens after the destructor returns.
class PulseDeviceWatcher
{
public:
    PulseDeviceWatcher(std::shared_ptr<PulseConnection> connection, QString defaultSourceName,
                       uint32_t sourceIndex, std::function<void()> onChange);
    ~PulseDeviceWatcher();
    PulseDeviceWatcher(const PulseDeviceWatcher&) = delete;
    PulseDeviceWatcher& operator=(const PulseDeviceWatcher&) = delete;

private:
    void onEvent(pa_subscription_event_type_t type, uint32_t index);
    void checkDefaultSource();
    static void serverInfoCallback(pa_context*, const pa_server_info* info, void* self);

    std::shared_ptr<PulseConnection> m_connection;
    // Connection thread only (under the mainloop lock):
    QByteArray m_defaultSourceName;
    uint32_t m_sourceIndex;
    std::function<void()> m_onChange;
    pa_operation* m_pending = nullptr;
    bool m_recheck = false;
    int m_listenerId = 0;
};

} // namespace ql::pulse
