#include "SpeechLog.h"

namespace ql {
Q_LOGGING_CATEGORY(lcSpeech, "speech", QtInfoMsg)
} // namespace ql
