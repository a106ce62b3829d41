// CPU cost of the capture objects while they record, against the bare sound-server client
// cost measured in the same run.
//
//   reference   a PulseRecordStream on the default sink's monitor whose sink only counts bytes
//   tap         SystemAudioTap (read callback + ring + 20 ms consumer), its stream drained
//   mic         MicCapture (read callback + ring + 4096-frame delivery with private copies)
//
// Each runs for a few seconds against a private daemon started with scripts/pulse-rig
// (silence: cost does not depend on the signal). Output: process CPU milliseconds per second of
// audio, and each as a ratio of the reference.
#include "audiotapkit/MicCapture.h"
#include "audiotapkit/SystemAudioTap.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseRecordStream.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr auto kRun = 4s;

double processCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// CPU milliseconds per second of wall-clock recording.
double measure(const std::function<void()>& runFor)
{
    const double cpu0 = processCpuMs();
    const auto wall0 = std::chrono::steady_clock::now();
    runFor();
    const double cpu = processCpuMs() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return cpu / wall;
}

class CountingSink : public ql::pulse::PulseRecordSink
{
public:
    void fragment(const void*, size_t bytes) noexcept override
    {
        total.fetch_add(int64_t(bytes), std::memory_order_relaxed);
    }
    std::atomic<int64_t> total{0};
};

void drain(ql::AsyncStream<ql::PcmBufferPtr> stream, std::stop_token stop)
{
    auto reader = stream.reader();
    while (reader.next(stop)) {
    }
}

} // namespace

int main()
{
    QTemporaryDir dir;
    const std::string rig = std::string(QL_SOURCE_DIR) + "/scripts/pulse-rig";
    const std::string rigDir = dir.path().toStdString() + "/rig";
    if (std::system((rig + " start " + rigDir + " >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "could not start the private sound server\n");
        return 1;
    }
    qputenv("PULSE_SERVER", QByteArray("unix:") + QByteArray::fromStdString(rigDir) + "/native");

    int status = 0;
    try {
        const double reference = measure([] {
            auto connection = ql::pulse::PulseConnection::shared();
            auto source = connection->sourceByName(connection->serverDefaults().sinkName +
                                                   QStringLiteral(".monitor"));
            CountingSink sink;
            auto stream = ql::pulse::PulseRecordStream::open(connection, *source,
                                                             QStringLiteral("bench"), sink);
            std::this_thread::sleep_for(kRun);
        });
        const double tap = measure([] {
            ql::SystemAudioTap tap;
            std::jthread reader(
                [stream = tap.start()](std::stop_token stop) { drain(stream, stop); });
            std::this_thread::sleep_for(kRun);
            tap.stop();
        });
        const double mic = measure([] {
            ql::MicCapture mic(4096, true);
            std::jthread reader(
                [stream = mic.start()](std::stop_token stop) { drain(stream, stop); });
            std::this_thread::sleep_for(kRun);
            mic.stop();
        });
        std::printf(
            "CPU ms per second of recording (48000 Hz stereo float, %lld s each)\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRun).count()));
        std::printf("  reference (bare record stream)  %.2f  ratio 1.00\n", reference);
        std::printf("  SystemAudioTap                  %.2f  ratio %.2f\n", tap, tap / reference);
        std::printf("  MicCapture                      %.2f  ratio %.2f\n", mic, mic / reference);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture failed: %s\n", e.what());
        status = 1;
    }
    std::system((rig + " stop " + rigDir + " >/dev/null").c_str());
    return status;
}
