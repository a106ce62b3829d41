#pragma once

#include <QProcess>
#include <QString>

#include <chrono>
#include <memory>
#include <vector>

// Helpers for tests that run against the private PulseAudio daemon of scripts/pulse-rig
// (CTest fixture "PulseRig"). Sinks: "ql_system" (default sink; its monitor is what the
// system tap records) and "ql_mic" (its monitor "ql_mic.monitor" is the default source).
namespace ql::test::rig {

inline constexpr char kSystemSink[] = "ql_system";
inline constexpr char kMicSink[] = "ql_mic";

// True when PULSE_SERVER names a daemon that answers (pactl info succeeds).
bool available();
// The rig's directory (QL_PULSE_RIG_DIR), empty outside the fixture.
QString rigDirectory();
// The server string of the listener that refuses clients without the daemon's cookie, or
// empty when the rig has none.
QString cookieProtectedServer();

// Puts the rig back in its start state: default sink and source, both sinks and both monitors
// at 100 % and unmuted. For tests whose checks depend on levels.
void resetDevices();

// Renders `text` with flite into a WAV file at `wavPath`; false when flite fails.
bool renderSpeech(const QString& text, const QString& wavPath);
// Writes a WAV file of a sine tone (float32, `rate` Hz, `channels`) of `seconds`; amplitude 0..1.
bool writeToneWav(const QString& wavPath, double seconds, double frequency, double amplitude,
                  int rate = 48000, int channels = 2);

// Runs `pactl` with the arguments; returns its exit code (-1 when it could not run).
int pactl(const QStringList& arguments, QString* output = nullptr);

// An extra null sink (48000 Hz, rewinds off) for the life of the object: an output device that
// can be plugged in and pulled out. Unloading it puts the rig's default devices back.
class TemporarySink
{
public:
    explicit TemporarySink(const QString& name, int channels = 2);
    ~TemporarySink();
    TemporarySink(const TemporarySink&) = delete;
    TemporarySink& operator=(const TemporarySink&) = delete;

    bool loaded() const { return !m_module.isEmpty(); }
    // Pulls the device out (unloads its module); true when it was loaded.
    bool remove();

private:
    QString m_module;
};

// A module loaded with pactl for the life of the object (unloaded by the destructor).
class RigModule
{
public:
    explicit RigModule(const QStringList& arguments);
    ~RigModule();
    RigModule(const RigModule&) = delete;
    RigModule& operator=(const RigModule&) = delete;
    bool loaded() const { return !m_id.isEmpty(); }

private:
    QString m_id;
};

// Recorders asking for 2 ms on the given monitors, for the life of the object. A null sink
// renders ahead in blocks of its latency; two idle null sinks were seen 10 ms of block apart,
// which shows up as that much offset between their monitors. Tests that compare the two
// sources' timing keep the blocks small this way (a real device has no such blocks).
class SmallBlocks
{
public:
    explicit SmallBlocks(const QStringList& monitors);
    ~SmallBlocks();
    SmallBlocks(const SmallBlocks&) = delete;
    SmallBlocks& operator=(const SmallBlocks&) = delete;
    bool started() const { return m_started; }

private:
    std::vector<std::unique_ptr<QProcess>> m_recorders;
    bool m_started = true;
};

// Plays a file into a sink with paplay. The destructor stops a playback still running.
class Playback
{
public:
    Playback(const QString& file, const QString& sink);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    bool started() const;
    // Waits until paplay has finished; true when it ended normally with exit code 0.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::unique_ptr<QProcess> m_process;
};

// Interleaved float samples: root mean square and peak.
double rms(const std::vector<float>& samples);
float peak(const std::vector<float>& samples);

} // namespace ql::test::rig
