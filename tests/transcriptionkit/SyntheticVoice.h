#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ql::test {

constexpr int kVoiceRate = 16000;

// A voice stand-in at 16 kHz: harmonics of 140 Hz under a syllable-rate envelope, so that its
// frame levels rise and fall as speech does (a steady tone is as flat as a hum). `dbfs` is the
// RMS level of the whole stretch.
inline void appendVoice(std::vector<int16_t>& out, double seconds, double dbfs)
{
    const auto n = size_t(seconds * kVoiceRate);
    std::vector<double> wave(n);
    double energy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / kVoiceRate;
        const double envelope = 0.25 + 0.75 * std::abs(std::sin(M_PI * 3.5 * t));
        double carrier = 0;
        for (int h = 1; h <= 6; ++h) {
            carrier += std::sin(2 * M_PI * 140 * h * t + h) / h;
        }
        wave[i] = envelope * carrier;
        energy += wave[i] * wave[i];
    }
    const double rms = n > 0 ? std::sqrt(energy / double(n)) : 1;
    const double gain = std::pow(10.0, dbfs / 20.0) / rms;
    for (const double w : wave) {
        out.push_back(int16_t(std::lround(std::clamp(w * gain, -1.0, 1.0) * 32767)));
    }
}

inline void appendSilence(std::vector<int16_t>& out, double seconds)
{
    out.insert(out.end(), size_t(seconds * kVoiceRate), int16_t(0));
}

// Adds white noise of the given RMS level (dBFS) to `samples`, the same on every run.
inline void addNoise(std::vector<int16_t>& samples, double dbfs, unsigned seed = 7)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, std::pow(10.0, dbfs / 20.0));
    for (int16_t& s : samples) {
        const double mixed = s / 32768.0 + noise(random);
        s = int16_t(std::lround(std::clamp(mixed, -1.0, 32767.0 / 32768.0) * 32768));
    }
}

// Scales `samples` so that their RMS over the non-silent samples is `dbfs`.
inline void scaleTo(std::vector<int16_t>& samples, double dbfs)
{
    double energy = 0;
    size_t counted = 0;
    for (const int16_t s : samples) {
        if (s != 0) {
            energy += double(s) * s;
            ++counted;
        }
    }
    if (counted == 0) {
        return;
    }
    const double rms = std::sqrt(energy / double(counted)) / 32768.0;
    const double gain = std::pow(10.0, dbfs / 20.0) / rms;
    for (int16_t& s : samples) {
        s = int16_t(std::lround(std::clamp(s * gain, -32768.0, 32767.0)));
    }
}

} // namespace ql::test
