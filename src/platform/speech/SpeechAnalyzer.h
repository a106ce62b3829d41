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

namespace ql {

namespace detail {
class SpeechRecognizer;
}

// Runs one recognition engine over a stream of AnalyzerInput buffers and reports what its
// transcriber recognises on the transcriber's results() stream, with times in seconds from the
// first input sample. The engine is the transcriber's (SpeechTranscriber::engine()):
//   - PocketSphinx decodes on this thread; each utterance its voice-activity detection ends (at
//     most 30 s long) comes as a final result, and with Options::reportsVolatileResults the
//     hypothesis of the utterance in progress comes as volatile results;
//   - a Whisper-class engine on loopback gets the audio cut at pauses into pieces of at most
//     about 30 s, each sent when it is complete; its segments come as final results.
//
// Input must be 16 kHz mono (the proposed format: 16-bit integers; 32-bit float is accepted too).
//
// Threading: one analysis per analyzer. analyzeSequence() and the finalise calls run on one
// thread (the caller's: recognition is driven from there, so two analyzers on two threads work
// in parallel) and block it. cancelAndFinishNow() may be called from any thread at any time and
// never blocks; an upload in progress is aborted within a few tens of milliseconds.
class SpeechAnalyzer
{
public:
    struct Options
    {
        // Volatile results cost decoding time and only a display of an utterance in progress
        // needs them; final results alone by default.
        bool reportsVolatileResults = false;
        // For an input followed as it is written (a capture): what is said waits at most about
        // this long (seconds of input) for more voice to go to a Whisper-class engine with it,
        // and the input is reported settled at least that often, so that a quiet party is
        // transcribed while the capture runs. Unset: the engine is sent full windows, as it
        // works best on a complete file. PocketSphinx reports each utterance as it ends anyway.
        std::optional<double> settlesWithin;
        // Stretches of the input transcribed again (seconds of input): the input is packed as a
        // whole, and only what reaches into them goes to a Whisper-class engine; only results
        // that start in them are reported.
        std::optional<std::vector<std::pair<double, double>>> onlyWithin;
    };

    SpeechAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules,
                   std::optional<Options> options = std::nullopt);
    ~SpeechAnalyzer();
    SpeechAnalyzer(const SpeechAnalyzer&) = delete;
    SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

    // 16 kHz mono 16-bit integer; nothing when no module has an engine.
    static std::optional<AudioFormat>
    bestAvailableAudioFormat(const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith);

    // Recognises every buffer of `input` until it ends. Returns the time (seconds from the first
    // sample) of the last sample taken, or nothing when no sample came. Throws CancellationError
    // when `stop` is requested, PlatformError when the transcriber has no engine, the model
    // cannot be loaded or the engine fails, a buffer has a format the analyzer cannot take, or
    // cancelAndFinishNow() was called.
    std::optional<double> analyzeSequence(AsyncStream<AnalyzerInput> input,
                                          std::stop_token stop = {});

    // Recognise what is left, report it as final and finish the results stream. `through`
    // bounds the reported times. Nothing is recognised after a cancellation. Throws PlatformError
    // when the engine fails (the results stream is finished all the same).
    void finalizeAndFinish(double through);
    void finalizeAndFinishThroughEndOfInput();

    // Stops the analysis at once: analyzeSequence() throws at its next step, the results stream
    // finishes now, nothing more is reported.
    void cancelAndFinishNow();

    bool isCancelled() const { return m_cancel.stop_requested(); }

private:
    void ensureRecognizer();
    void decode(const AnalyzerInput& input, const std::stop_token& stop);
    void finish();

    std::shared_ptr<SpeechTranscriber> m_transcriber;
    Options m_options;
    std::unique_ptr<detail::SpeechRecognizer> m_recognizer;
    bool m_finished = false;
    uint64_t m_samplesTaken = 0;
    std::vector<int16_t> m_converted; // one buffer's samples as 16-bit mono
    std::stop_source m_cancel;
};

} // namespace ql
