#pragma once

#include <QLoggingCategory>

namespace ql {

// Capture: services, taps and supervision ("org.quorumledger.QuorumLedger.audio").
Q_DECLARE_LOGGING_CATEGORY(lcAudio)
// Writer sinks ("org.quorumledger.QuorumLedger.audio.write").
Q_DECLARE_LOGGING_CATEGORY(lcAudioWrite)
// Desktop stand-ins: sleep/wake subscription, workspace actions
// ("org.quorumledger.QuorumLedger.system").
Q_DECLARE_LOGGING_CATEGORY(lcSystem)

namespace logging {

// Installs the process-wide message pattern: time, level, category (which carries the
// application id) and the message. Call once from main() before logging starts.
void installMessagePattern();

} // namespace logging
} // namespace ql
