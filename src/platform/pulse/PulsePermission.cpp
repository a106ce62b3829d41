/*
 * Probes microphone access by opening a short-lived connection and looking for a source.
 */
#include "PulsePermission.h"

#include "PulseConnection.h"

namespace ql::pulse {

AudioAuthorizationStatus::State probeMicrophoneAuthorization(const QString& server,
                                                             std::chrono::milliseconds timeout)
{
    using State = AudioAuthorizationStatus::State;
    try {
        auto connection = PulseConnection::open(server, timeout);
        // `timeout` covers only the connecting; each query has its own kReplyLimit.
        const auto defaults = connection->serverDefaults();
        if (!defaults.sourceName.isEmpty() && connection->sourceByName(defaults.sourceName)) {
            return State::authorized;
        }
        // Without a usable default, any listed source is enough.
        return connection->sources().empty() ? State::notDetermined : State::authorized;
    } catch (const PulseConnectError& e) {
        return e.code() == PA_ERR_ACCESS ? State::denied : State::notDetermined;
    }
}

} // namespace ql::pulse
