#pragma once

namespace ql::StartupClock {

// Milliseconds since this process was started (from /proc), or -1 when unknown.
double millisecondsSinceProcessStart();

} // namespace ql::StartupClock
