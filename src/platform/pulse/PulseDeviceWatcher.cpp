/*
 * Filters the connection's server events down to the two that concern one capture. Removal of the
 * source is read from the event itself, while a server event only prompts a query whose answer is
 * compared with the last known default name. At most one query runs at a time, and events during
 * it are folded into one repeat.
 */
#include "PulseDeviceWatcher.h"

namespace ql::pulse {

PulseDeviceWatcher::PulseDeviceWatcher(std::shared_ptr<PulseConnection> connection,
                                       QString defaultSourceName, uint32_t sourceIndex,
                                       std::function<void()> onChange)
    : m_connection(std::move(connection)), m_defaultSourceName(defaultSourceName.toUtf8()),
      m_sourceIndex(sourceIndex), m_onChange(std::move(onChange))
{
    // Registered last, when the other members are set, because an event may arrive before the id
    // is stored.
    m_listenerId = m_connection->addEventListener(
        [this](pa_subscription_event_type_t type, uint32_t index) { onEvent(type, index); });
}

PulseDeviceWatcher::~PulseDeviceWatcher()
{
    // Under the lock no callback is running; removing the listener and cancelling the query ensure
    // that none follows. The lock is released before m_connection lets go of its reference.
    PulseConnection::Lock lock(*m_connection);
    m_connection->removeEventListener(m_listenerId);
    if (m_pending) {
        pa_operation_cancel(m_pending);
        pa_operation_unref(m_pending);
        m_pending = nullptr;
    }
}

void PulseDeviceWatcher::onEvent(pa_subscription_event_type_t type, uint32_t index)
{
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == m_sourceIndex) {
        m_sourceIndex = PA_INVALID_INDEX; // report the removal once
        if (m_onChange) {
            m_onChange();
        }
        return;
    }
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        checkDefaultSource();
    }
}

void PulseDeviceWatcher::checkDefaultSource()
{
    if (m_pending) {
        m_recheck = true; // ask again once the running query answers
        return;
    }
    // If the request cannot be sent, m_pending stays null and the next server event tries again.
    m_pending = pa_context_get_server_info(m_connection->context(),
                                           &PulseDeviceWatcher::serverInfoCallback, this);
}

void PulseDeviceWatcher::serverInfoCallback(pa_context*, const pa_server_info* info, void* self)
{
    auto* me = static_cast<PulseDeviceWatcher*>(self);
    // Cleared first, so that the repeat below can start a new query.
    if (me->m_pending) {
        pa_operation_unref(me->m_pending);
        me->m_pending = nullptr;
    }
    if (info) {
        const QByteArray current(info->default_source_name ? info->default_source_name : "");
        if (current != me->m_defaultSourceName) {
            // Remembered before reporting, so each change is reported once.
            me->m_defaultSourceName = current;
            if (me->m_onChange) {
                me->m_onChange();
            }
        }
    }
    if (me->m_recheck) {
        me->m_recheck = false;
        me->checkDefaultSource();
    }
}

} // namespace ql::pulse
