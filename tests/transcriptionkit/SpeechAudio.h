#pragma once

#include "contracts/PcmBuffer.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace ql::test {

// Speech and silence made with command-line tools (flite for the voice, sox for resampling).
// Every function throws std::runtime_error when a tool fails.

// Renders `text` with flite into a WAV file at `wavPath` (8 kHz mono, flite's own rate).
void synthesize(const QString& text, const QString& wavPath);
// Converts any audio file sox reads into raw signed 16-bit little-endian samples at `rate` and
// `channels`, returning the interleaved samples. `padSeconds` of silence go before and after.
std::vector<int16_t> loadSamples(const QString& path, int rate, int channels,
                                 double padSeconds = 0);
// Runs sox with the given arguments in its repeatable mode (the same dither on every run).
void runSox(const QStringList& arguments);

// Speech rendered by flite, resampled to `rate` and `channels` with `pad` seconds of silence
// around it; the text is spoken once per entry of `sentences`, with a short pause between.
std::vector<int16_t> speech(const QStringList& sentences, int rate, int channels, double pad = 0.5);

// Interleaved 16-bit samples to one buffer of the given format (float32 or int16, interleaved or
// not); channel c of every frame comes from sample frame*channels + c.
PcmBufferPtr toBuffer(const std::vector<int16_t>& interleaved, const AudioFormat& format);

// True when `text` contains `word` as a whole word, ignoring case.
bool containsWord(const QString& text, const QString& word);

// How many of `words` occur in `text` as whole words, ignoring case.
int countWords(const QString& text, const QStringList& words);

// Japanese speech rendered by the rig's offline voice (Kokoro, in the engines' environment: the
// variables QL_ENGINES_PYTHON and QL_SPEAK_JA name it) into a WAV file (24 kHz mono). Voices:
// "jf_alpha", "jf_gongitsune", "jf_nezumi", "jf_tebukuro" (female), "jm_kumo" (male).
void speakJapanese(const QString& voice, const QString& text, const QString& wavPath);
// Japanese speech for each sentence, resampled like speech(): `pad` seconds of silence around
// the whole and 0.6 s between sentences.
std::vector<int16_t> japaneseSpeech(const QString& voice, const QStringList& sentences, int rate,
                                    int channels, double pad = 0.5);

// Character error rate of `hypothesis` against `reference`: edit distance over characters,
// divided by the reference's length, after dropping white space and punctuation and folding
// full-width forms (NFKC).
double characterErrorRate(const QString& reference, const QString& hypothesis);
// Word error rate: edit distance over lower-case words (punctuation dropped) divided by the
// reference's word count.
double wordErrorRate(const QString& reference, const QString& hypothesis);

} // namespace ql::test
