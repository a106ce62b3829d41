#pragma once

#include "AnalyzerInput.h"
#include "SpeechTranscriber.h"

#include "contracts/AsyncStream.h"
#include "contracts/AudioFormat.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

struct ps_decoder_s;

namespace ql {

// Runs one PocketSphinx decoder over a stream of AnalyzerInput buffers and reports what its
// transcriber recognises on the transcriber's results() stream:
//   - while an utterance is being spoken, the partial hypothesis is looked at every quarter of a
//     second of decoded audio, and each change comes as a volatile result (isFinal false);
//   - when the decoder's voice-activity detection finds the utterance's end (or at
//     finalisation), the utterance comes as a final result;
//   - result times are the decoder's frame counts (100 per second) from the first input sample.
// Utterances whose hypothesis is empty (noise only) give no result.
//
// Input must be 16 kHz mono (the proposed format: 16-bit integers; 32-bit float is accepted too).
//
// Threading: one analysis per analyzer. analyzeSequence() and the finalise calls run on one
// thread (the caller's: decoding is done there, so two analyzers on two threads decode in
// parallel) and block it. cancelAndFinishNow() may be called from any thread at any time and
// never blocks. The decoder is created on first use (loading the model takes about a second).
class SpeechAnalyzer
{
public:
    struct Options
    {};

    SpeechAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules,
                   std::optional<Options> options = std::nullopt);
    ~SpeechAnalyzer();
    SpeechAnalyzer(const SpeechAnalyzer&) = delete;
    SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

    // 16 kHz mono 16-bit integer; nothing when no module has a model.
    static std::optional<AudioFormat>
    bestAvailableAudioFormat(const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith);

    // Decodes every buffer of `input` until it ends. Returns the time (seconds from the first
    // sample) of the last sample taken, or nothing when no sample came. Throws CancellationError
    // when `stop` is requested, PlatformError when the model cannot be loaded, a buffer has a
    // format the decoder cannot take, the decoder fails, or cancelAndFinishNow() was called.
    std::optional<double> analyzeSequence(AsyncStream<AnalyzerInput> input,
                                          std::stop_token stop = {});

    // End the utterance in progress, report it as final and finish the results stream. `through`
    // bounds the reported times. Nothing is decoded after a cancellation.
    void finalizeAndFinish(double through);
    void finalizeAndFinishThroughEndOfInput();

    // Stops the analysis at once: analyzeSequence() throws at its next step, the results stream
    // finishes now, nothing more is reported.
    void cancelAndFinishNow();

    bool isCancelled() const { return m_cancel.stop_requested(); }

private:
    void ensureDecoder();
    void decode(const AnalyzerInput& input);
    void feedSamples(const int16_t* samples, size_t count);
    void reportHypothesis(bool isFinal, double limit);
    void finish();

    std::shared_ptr<SpeechTranscriber> m_transcriber;
    ps_decoder_s* m_decoder = nullptr;
    int m_frameRate = 100;
    bool m_streamStarted = false;
    bool m_inSpeech = false;
    bool m_finished = false;
    uint64_t m_samplesTaken = 0;
    uint64_t m_samplesDecoded = 0; // handed to the decoder (m_samplesTaken less m_pending)
    uint64_t m_partialAt = 0;      // m_samplesDecoded when the last partial was asked for
    QString m_lastPartial;
    std::vector<int16_t> m_pending; // converted samples not yet decoded (< one chunk)
    std::stop_source m_cancel;
};

} // namespace ql
