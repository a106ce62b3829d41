#pragma once

// Decoded recordings and the measures the echo tests and benchmarks take of them. Header-only
// and free of the test framework, so that benchmarks can use it too.
#include "platform/audio/AudioFile.h"

#include <QUrl>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace ql::test {

// A decoded audio file: its format and interleaved samples.
struct DecodedAudio
{
    double sampleRate = 0;
    uint32_t channels = 0;
    std::vector<float> samples; // interleaved
    double seconds() const { return channels ? double(samples.size()) / channels / sampleRate : 0; }
    // Peak of the frames in [from, to) seconds.
    float peak(double from = 0, double to = 1e9) const
    {
        float p = 0;
        const auto first = size_t(std::max(0.0, from) * sampleRate) * channels;
        const auto last =
            std::min(samples.size(), size_t(std::max(0.0, to) * sampleRate) * channels);
        for (size_t i = first; i < last; ++i) {
            p = std::max(p, std::abs(samples[i]));
        }
        return p;
    }
};

inline DecodedAudio decode(const QUrl& url)
{
    auto file = AudioFile::openForReading(url);
    DecodedAudio out;
    const AudioFormat format = file->processingFormat();
    out.sampleRate = format.sampleRate();
    out.channels = format.channelCount();
    auto buffer = PcmBuffer::make(format, 4096);
    for (;;) {
        file->read(*buffer);
        if (buffer->frameLength() == 0) {
            break;
        }
        for (uint32_t f = 0; f < buffer->frameLength(); ++f) {
            for (uint32_t c = 0; c < out.channels; ++c) {
                out.samples.push_back(buffer->floatChannelData(c)[f]);
            }
        }
    }
    return out;
}

// First frame of `audio` louder than `threshold` on any channel, in seconds; -1 when none.
inline double firstLoud(const DecodedAudio& audio, float threshold)
{
    const size_t frames = audio.samples.size() / audio.channels;
    for (size_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < audio.channels; ++c) {
            if (std::abs(audio.samples[f * audio.channels + c]) > threshold) {
                return double(f) / audio.sampleRate;
            }
        }
    }
    return -1;
}

// Energies of both files over the stretches where only the far end plays: 20 ms windows where
// system.m4a is audible, with 300 ms after each (the echo's delay and tail); only from
// `fromSeconds` into the files on when given.
struct FarOnlyEnergy
{
    double mic = 0;
    double system = 0;
    double seconds = 0;
    std::vector<std::pair<double, double>> perSecond; // (mic, system) per second of the file
};

inline FarOnlyEnergy farOnlyEnergy(const DecodedAudio& mic, const DecodedAudio& system,
                                   double fromSeconds = 0)
{
    const size_t window = size_t(system.sampleRate / 50);
    const size_t frames =
        std::min(mic.samples.size() / mic.channels, system.samples.size() / system.channels);
    const size_t windows = frames / window;
    std::vector<bool> farActive(windows, false);
    for (size_t w = 0; w < windows; ++w) {
        double sum = 0;
        for (size_t i = w * window * system.channels; i < (w + 1) * window * system.channels; ++i) {
            sum += double(system.samples[i]) * system.samples[i];
        }
        if (std::sqrt(sum / double(window * system.channels)) > 0.01) {
            for (size_t t = w; t < std::min(windows, w + 16); ++t) {
                farActive[t] = true;
            }
        }
    }
    FarOnlyEnergy e;
    for (size_t w = 0; w < windows; ++w) {
        if (!farActive[w] || double(w * window) < fromSeconds * system.sampleRate) {
            continue;
        }
        e.seconds += double(window) / system.sampleRate;
        const size_t second = w / 50;
        if (e.perSecond.size() <= second) {
            e.perSecond.resize(second + 1);
        }
        for (size_t i = w * window * mic.channels; i < (w + 1) * window * mic.channels; ++i) {
            e.mic += double(mic.samples[i]) * mic.samples[i];
            e.perSecond[second].first += double(mic.samples[i]) * mic.samples[i];
        }
        for (size_t i = w * window * system.channels; i < (w + 1) * window * system.channels; ++i) {
            e.system += double(system.samples[i]) * system.samples[i];
            e.perSecond[second].second += double(system.samples[i]) * system.samples[i];
        }
    }
    return e;
}

} // namespace ql::test
