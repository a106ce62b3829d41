/*
 * Maps two flags to keys under the application id and keeps their values in the user's native
 * settings store, with no copy in memory.
 */
#include "UserDefaultsFlag.h"

#include "AppIdentity.h"

#include <QSettings>

namespace ql {

namespace {
QSettings openDefaults()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("quorumLedger"),
                     QStringLiteral("quorumLedger"));
}
} // namespace

UserDefaultsFlag UserDefaultsFlag::systemAudioEverCaptured()
{
    return UserDefaultsFlag(QStringLiteral(QL_APPLICATION_ID ".systemAudio.everCaptured"));
}

UserDefaultsFlag UserDefaultsFlag::transcribeWhileRecording()
{
    return UserDefaultsFlag(QStringLiteral(QL_APPLICATION_ID ".transcription.whileRecording"));
}

bool UserDefaultsFlag::value(bool absent) const
{
    // The native format on Linux is a text file, so the value comes back as a string; toBool()
    // takes "false" and "0" as false and other non-empty text as true.
    return openDefaults().value(m_key, absent).toBool();
}

void UserDefaultsFlag::set(bool value) const
{
    QSettings settings = openDefaults();
    settings.setValue(m_key, value);
    settings.sync();
}

} // namespace ql
