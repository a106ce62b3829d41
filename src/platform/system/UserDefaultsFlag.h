#pragma once

#include <QString>

namespace ql {

// One Boolean preference of the user, kept across runs in QSettings
// ($XDG_CONFIG_HOME/quorumLedger/quorumLedger.conf). An absent key reads as false.
// Any thread: every call opens its own QSettings, which Qt allows concurrently.
class UserDefaultsFlag
{
public:
    explicit UserDefaultsFlag(QString key) : m_key(std::move(key)) {}

    // Set once audible system audio has been captured; never cleared by the program.
    // Key: the application id followed by ".systemAudio.everCaptured".
    static UserDefaultsFlag systemAudioEverCaptured();

    // Whether a capture is transcribed while it runs. Key: the application id followed by
    // ".transcription.whileRecording"; absent: on.
    static UserDefaultsFlag transcribeWhileRecording();

    const QString& key() const { return m_key; }
    bool value() const { return value(false); }
    // The value, or `absent` when the key was never written.
    bool value(bool absent) const;
    // Writes the value and flushes it to disk; a failing write is not reported.
    void set(bool value) const;

private:
    QString m_key;
};

} // namespace ql
