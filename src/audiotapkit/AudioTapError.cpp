/*
 * Builds the readable text of a capture error from its kind and its payload, which is a status
 * number, a text or both. Status kinds print the number twice, once in decimal and once through
 * fourCC(), since some codes are four packed characters.
 */
#include "AudioTapError.h"

namespace ql {

QString AudioTapError::fourCC(int32_t status)
{
    // Unsigned, so that the shifts below bring in zeros for a negative status.
    const auto value = uint32_t(status);
    char chars[4];
    for (int i = 0; i < 4; ++i) {
        const auto byte = uint8_t(value >> (24 - 8 * i));
        // One unprintable byte rejects the whole code: 0x77686174 gives 'what', while 6 starts
        // with a zero byte and gives raw=6.
        if (byte < 32 || byte > 126) {
            return QStringLiteral("raw=") + QString::number(status);
        }
        chars[i] = char(byte);
    }
    return QLatin1Char('\'') + QString::fromLatin1(chars, 4) + QLatin1Char('\'');
}

QString AudioTapError::describe() const
{
    // Shared by the kinds whose call name is fixed; status 6 from a device start reads
    // "AudioDeviceStart failed: OSStatus=6 (raw=6)".
    auto withStatus = [this](const char* call) -> QString {
        return QLatin1String(call) + QStringLiteral(" failed: OSStatus=") +
               QString::number(m_status) + QStringLiteral(" (") + fourCC(m_status) +
               QLatin1Char(')');
    };
    switch (m_kind) {
    case Kind::osStatus:
        return m_text + QStringLiteral(" failed: OSStatus=") + QString::number(m_status) +
               QStringLiteral(" (") + fourCC(m_status) + QLatin1Char(')');
    case Kind::tapCreationFailed:
        return withStatus("AudioHardwareCreateProcessTap");
    case Kind::aggregateDeviceCreationFailed:
        return withStatus("AudioHardwareCreateAggregateDevice");
    case Kind::ioProcCreationFailed:
        return withStatus("AudioDeviceCreateIOProcID");
    case Kind::deviceStartFailed:
        return withStatus("AudioDeviceStart");
    case Kind::engineStartFailed:
        return QStringLiteral("AVAudioEngine.start failed: ") + m_text;
    case Kind::tapUIDUnavailable:
        return withStatus("Tap UID property read");
    case Kind::streamFormatUnavailable:
        return withStatus("Stream format property read");
    case Kind::fileCreationFailed:
        return QStringLiteral("WAV file creation failed: ") + m_text;
    case Kind::alreadyRunning:
        return QStringLiteral("Capture is already running");
    case Kind::notRunning:
        return QStringLiteral("Capture is not running");
    }
    // Reached only if m_kind holds a value outside the listed cases.
    return QString();
}

} // namespace ql
