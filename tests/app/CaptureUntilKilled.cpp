// Records the rig's microphone and system output into the directory given as the only argument
// with the real capture service, says "recording" on stdout, and waits to be killed.
#include "audiocapture/AudioCaptureServiceImpl.h"

#include <QCoreApplication>
#include <QUrl>

#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    ql::AudioCaptureServiceImpl service;
    auto started =
        service.start(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1])), std::nullopt);
    started.waitForFinished();
    try {
        started.result();
    } catch (...) {
        std::fprintf(stderr, "capture did not start\n");
        return 1;
    }
    std::printf("recording\n");
    std::fflush(stdout);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
