/*
 * Drives the PulseAudio command-line tools as child processes so that tests can shape the rig's
 * devices and play known sound into them. Short commands go through one helper with time limits,
 * while recorders and playbacks are processes owned by objects that stop them in their
 * destructors. Modules work the same way: the index printed at loading is kept and used to unload,
 * and an empty index means there is nothing to undo. The WAV writer and the level functions need
 * no daemon.
 */
#include "PulseRigSupport.h"

#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ql::test::rig {

namespace {

// Runs a tool to its end, with 5 s to start and 30 s to finish. When either limit passes, `output`
// and `exitCode` are left untouched, so callers set them beforehand. After a normal or failed run
// both are filled in, and the output includes stderr because the channels are merged.
bool runTool(const QString& program, const QStringList& arguments, QString* output = nullptr,
             int* exitCode = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return false;
    }
    if (!process.waitForFinished(30000)) {
        process.kill();
        // kill() only sends the signal. The wait collects the process before the QProcess goes out
        // of scope.
        process.waitForFinished(2000);
        return false;
    }
    if (output) {
        *output = QString::fromUtf8(process.readAll());
    }
    if (exitCode) {
        *exitCode = process.exitCode();
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Writes the value's raw bytes. Callers name T because its width sets the field's size:
// append<uint16_t>(out, 3) adds two bytes, where a deduced int would add four.
template <typename T> void append(QByteArray& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

} // namespace

bool available()
{
    // Without PULSE_SERVER, pactl would look for the user's own daemon, and the tests would then
    // change real devices.
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        return false;
    }
    return runTool(QStringLiteral("pactl"), {QStringLiteral("info")});
}

QString rigDirectory()
{
    return qEnvironmentVariable("QL_PULSE_RIG_DIR");
}

QString cookieProtectedServer()
{
    QFile file(rigDirectory() + QStringLiteral("/auth-server"));
    // With no rig directory the path would be "/auth-server" at the file system's root, so the
    // directory is checked before the file is opened.
    if (rigDirectory().isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll()).trimmed();
}

void resetDevices()
{
    pactl({QStringLiteral("set-default-sink"), QString::fromLatin1(kSystemSink)});
    pactl({QStringLiteral("set-default-source"),
           QString::fromLatin1(kMicSink) + QStringLiteral(".monitor")});
    // A monitor is a source of its own with its own volume and mute, so it is reset apart from its
    // sink. Exit codes are not looked at: one failed command does not hold back the rest.
    for (const char* sink : {kSystemSink, kMicSink}) {
        const QString name = QString::fromLatin1(sink);
        const QString monitor = name + QStringLiteral(".monitor");
        pactl({QStringLiteral("set-sink-volume"), name, QStringLiteral("100%")});
        pactl({QStringLiteral("set-sink-mute"), name, QStringLiteral("0")});
        pactl({QStringLiteral("set-source-volume"), monitor, QStringLiteral("100%")});
        pactl({QStringLiteral("set-source-mute"), monitor, QStringLiteral("0")});
    }
}

bool renderSpeech(const QString& text, const QString& wavPath)
{
    return runTool(QStringLiteral("flite"),
                   {QStringLiteral("-t"), text, QStringLiteral("-o"), wavPath}) &&
           QFile::exists(wavPath);
}

bool writeToneWav(const QString& wavPath, double seconds, double frequency, double amplitude,
                  int rate, int channels)
{
    const auto frames = static_cast<uint32_t>(seconds * rate);
    // Four bytes per float sample. One second at 48000 Hz in stereo is 48000 frames of 8 bytes, or
    // 384000 data bytes.
    const uint32_t dataBytes = frames * uint32_t(channels) * 4;
    QByteArray out;
    out.append("RIFF");
    // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk and
    // 8 of the data chunk's header make 36, plus the samples.
    append<uint32_t>(out, 36 + dataBytes);
    out.append("WAVEfmt ");
    append<uint32_t>(out, 16);
    append<uint16_t>(out, 3); // IEEE float
    append<uint16_t>(out, uint16_t(channels));
    append<uint32_t>(out, uint32_t(rate));
    // Bytes per second, then bytes per frame, then bits per sample: 384000, 8 and 32 for the
    // stereo example.
    append<uint32_t>(out, uint32_t(rate * channels * 4));
    append<uint16_t>(out, uint16_t(channels * 4));
    append<uint16_t>(out, 32);
    out.append("data");
    append<uint32_t>(out, dataBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        // The phase is worked out anew from the frame number, so rounding errors don't build up
        // over a long tone. Each channel gets the same value.
        const auto v = float(amplitude * std::sin(2.0 * M_PI * frequency * double(i) / rate));
        for (int c = 0; c < channels; ++c) {
            append<float>(out, v);
        }
    }
    QFile file(wavPath);
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

int pactl(const QStringList& arguments, QString* output)
{
    // The value stays -1 unless runTool() gets as far as reading an exit code, so a missing or
    // hanging pactl can be told from one that failed.
    int code = -1;
    runTool(QStringLiteral("pactl"), arguments, output, &code);
    return code;
}

RigModule::RigModule(const QStringList& arguments)
{
    QString output;
    if (pactl(QStringList{QStringLiteral("load-module")} + arguments, &output) == 0) {
        // pactl prints the index of the new module, and it is kept only on success. It stays empty
        // otherwise, and then the destructor unloads nothing.
        m_id = output.trimmed();
    }
}

RigModule::~RigModule()
{
    if (!m_id.isEmpty()) {
        pactl({QStringLiteral("unload-module"), m_id});
    }
}

SmallBlocks::SmallBlocks(const QStringList& monitors)
{
    for (const QString& monitor : monitors) {
        auto recorder = std::make_unique<QProcess>();
        recorder->start(QStringLiteral("parecord"),
                        {QStringLiteral("--device=") + monitor, QStringLiteral("--latency-msec=2"),
                         QStringLiteral("/dev/null")});
        // The wait stands before && so that it happens for each recorder, even after an earlier
        // one has failed. One failure leaves the flag false.
        m_started = recorder->waitForStarted(5000) && m_started;
        m_recorders.push_back(std::move(recorder));
    }
}

SmallBlocks::~SmallBlocks()
{
    for (auto& recorder : m_recorders) {
        // terminate() lets parecord close its stream by itself. One that has not ended after 5 s
        // is killed.
        recorder->terminate();
        if (!recorder->waitForFinished(5000)) {
            recorder->kill();
            recorder->waitForFinished(2000);
        }
    }
}

TemporarySink::TemporarySink(const QString& name, int channels)
{
    QString output;
    QStringList arguments{QStringLiteral("load-module"),
                          QStringLiteral("module-null-sink"),
                          QStringLiteral("sink_name=") + name,
                          QStringLiteral("rate=48000"),
                          QStringLiteral("channels=%1").arg(channels),
                          QStringLiteral("norewinds=1")};
    if (channels == 6) {
        arguments << QStringLiteral("channel_map=surround-51");
    }
    if (pactl(arguments, &output) == 0) {
        m_module = output.trimmed();
    }
}

TemporarySink::~TemporarySink()
{
    // The sink goes first and the defaults are set afterwards, so the reset has the last word on
    // which devices are the default.
    remove();
    resetDevices();
}

bool TemporarySink::remove()
{
    if (m_module.isEmpty()) {
        return false;
    }
    const bool ok = pactl({QStringLiteral("unload-module"), m_module}) == 0;
    // The index is dropped even when unloading failed, so a second remove() or the destructor
    // doesn't try it again.
    m_module.clear();
    return ok;
}

Playback::Playback(const QString& file, const QString& sink)
    : m_process(std::make_unique<QProcess>())
{
    m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    m_process->start(QStringLiteral("paplay"), {QStringLiteral("--device=") + sink, file});
    m_process->waitForStarted(5000);
}

Playback::~Playback()
{
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

bool Playback::started() const
{
    return m_process->state() != QProcess::NotRunning ||
           m_process->exitStatus() == QProcess::NormalExit;
}

bool Playback::wait(std::chrono::milliseconds timeout)
{
    // waitForFinished() returns false for a process that has already ended, so the state is asked
    // first. A timeout leaves paplay running, and wait() can be called again.
    if (m_process->state() != QProcess::NotRunning &&
        !m_process->waitForFinished(int(timeout.count()))) {
        return false;
    }
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

double rms(const std::vector<float>& samples)
{
    // No samples count as silence. The division below would otherwise give NaN.
    if (samples.empty()) {
        return 0.0;
    }
    // The sum is kept in double so that small squares still count in a long recording. The samples
    // 0.5 and -0.5 give 0.5 / 2 = 0.25, whose root is 0.5.
    double sum = 0.0;
    for (float s : samples) {
        sum += double(s) * double(s);
    }
    return std::sqrt(sum / double(samples.size()));
}

// Takes the largest absolute value, so 0.2 and -0.7 give 0.7. An empty list gives 0.
float peak(const std::vector<float>& samples)
{
    float p = 0.0f;
    for (float s : samples) {
        p = std::max(p, std::fabs(s));
    }
    return p;
}

} // namespace ql::test::rig
