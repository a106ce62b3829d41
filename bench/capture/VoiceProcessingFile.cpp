// Runs the microphone's voice processing over files, the way the capture feeds it (the far end
// kFarEndLead ahead of the microphone on one timeline), for voice_processing_recognition.sh:
//
//   bench_voice_processing_file <mic.f32> <far.f32> <out.f32>
//
// Each file is raw 32-bit float mono at 48 kHz; the output has the microphone's length (rounded
// down to whole 10 ms frames). Prints the processing's CPU seconds per second of audio.
#include "audiotapkit/MicDelivery.h"
#include "audiotapkit/VoiceProcessor.h"

#include <algorithm>
#include <cstdio>
#include <time.h>
#include <vector>

namespace {

constexpr int kRate = 48000;

bool readAll(const char* path, std::vector<float>& samples)
{
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        return false;
    }
    float block[4800];
    size_t count = 0;
    while ((count = std::fread(block, sizeof(float), 4800, file)) > 0) {
        samples.insert(samples.end(), block, block + count);
    }
    std::fclose(file);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<float> mic;
    std::vector<float> far;
    if (argc != 4 || !readAll(argv[1], mic) || !readAll(argv[2], far)) {
        std::fprintf(stderr, "usage: bench_voice_processing_file <mic.f32> <far.f32> <out.f32>\n");
        return 2;
    }
    QString error;
    auto processor = ql::VoiceProcessor::create(kRate, &error);
    if (!processor) {
        std::fprintf(stderr, "voice processing refused: %s\n", qPrintable(error));
        return 1;
    }
    const size_t frame = size_t(processor->frameSize());
    const size_t lead = size_t(ql::MicDelivery::kFarEndLead.count()) * kRate / 1000;
    far.resize(std::max(far.size(), mic.size()) + lead, 0.0f);
    const size_t frames = mic.size() / frame;
    mic.resize(frames * frame);

    timespec begin{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &begin);
    for (size_t i = 0; i < frames; ++i) {
        processor->analyzeFarEnd(far.data() + i * frame + lead, kRate);
        processor->processNearEnd(mic.data() + i * frame);
    }
    timespec end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);

    FILE* out = std::fopen(argv[3], "wb");
    if (!out || std::fwrite(mic.data(), sizeof(float), mic.size(), out) != mic.size()) {
        return 1;
    }
    std::fclose(out);
    const double cpu =
        double(end.tv_sec - begin.tv_sec) + double(end.tv_nsec - begin.tv_nsec) / 1e9;
    std::printf("cpu_seconds_per_audio_second %.4f\n", cpu / (double(mic.size()) / kRate));
    return processor->errorCount() == 0 ? 0 : 1;
}
