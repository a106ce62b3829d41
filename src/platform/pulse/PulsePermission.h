#pragma once

#include "contracts/AudioAuthorizationStatus.h"

#include <QString>

#include <chrono>

namespace ql::pulse {

// The microphone "permission" of a desktop without permission prompts: `authorized` when the
// sound server accepts a connection and offers a capture source, `denied` when it refuses
// access (authentication failed), `notDetermined` when no server can be reached or it has no
// source at all. `server` empty = libpulse's default server. Opens and closes a connection of
// its own; blocks up to about `timeout`. Any thread.
AudioAuthorizationStatus::State
probeMicrophoneAuthorization(const QString& server = QString(),
                             std::chrono::milliseconds timeout = std::chrono::seconds(3));

} // namespace ql::pulse
