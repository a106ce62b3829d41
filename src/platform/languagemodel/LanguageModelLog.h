/*
 * Declares the log category that the language-model sources write to.
 */
#pragma once

#include <QLoggingCategory>

namespace ql::lm {
Q_DECLARE_LOGGING_CATEGORY(lcLanguageModel)
} // namespace ql::lm
