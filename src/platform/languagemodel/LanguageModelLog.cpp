/*
 * Defines the shared log category, with debug messages off by default.
 */
#include "LanguageModelLog.h"

namespace ql::lm {
Q_LOGGING_CATEGORY(lcLanguageModel, "org.quorumledger.QuorumLedger.languagemodel", QtInfoMsg)
} // namespace ql::lm
