#include "LogCategories.h"

#include "AppIdentity.h"

namespace ql {

// Debug lines are off unless enabled with QT_LOGGING_RULES; info and above are on.
Q_LOGGING_CATEGORY(lcAudio, QL_APPLICATION_ID ".audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAudioWrite, QL_APPLICATION_ID ".audio.write", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSystem, QL_APPLICATION_ID ".system", QtInfoMsg)

namespace logging {

void installMessagePattern()
{
    qSetMessagePattern(QStringLiteral(
        "%{time yyyy-MM-ddThh:mm:ss.zzz} %{if-debug}debug%{endif}%{if-info}info%{endif}"
        "%{if-warning}warning%{endif}%{if-critical}error%{endif}%{if-fatal}fatal%{endif} "
        "[%{category}] %{message}"));
}

} // namespace logging
} // namespace ql
