// Writes the test signal into an .m4a in real time, 20 ms per buffer, until it is killed.
// Usage: audio_kill_writer <path> <seconds>. Prints "started" once the file exists and
// "written <frames>" about every second.

#include "platform/audio/AudioFile.h"
#include "TestSignal.h"

#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <path> <seconds>\n", argv[0]);
        return 2;
    }
    const ql::AudioFormat format(ql::SampleFormat::float32, 48000, 2, false);
    auto file = ql::AudioFile::openForWriting(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])),
                                              {}, format);
    std::printf("started\n");
    std::fflush(stdout);
    const int64_t total = int64_t(std::atof(argv[2]) * 48000);
    auto buffer = ql::PcmBuffer::make(format, 960);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t at = 0; at < total; at += 960) {
        ql::test::fillSignal(*buffer, at, 24);
        file->write(*buffer);
        if ((at / 960) % 50 == 49) {
            std::printf("written %lld\n", static_cast<long long>(at + 960));
            std::fflush(stdout);
        }
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds((at + 960) * 1000000 / 48000));
    }
    return 0;
}
