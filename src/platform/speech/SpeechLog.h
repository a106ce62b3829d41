#pragma once

#include <QLoggingCategory>

namespace ql {
// Category "speech": model discovery, decoder set-up and recognition outcomes.
Q_DECLARE_LOGGING_CATEGORY(lcSpeech)
} // namespace ql
