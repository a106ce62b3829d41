/*
 * Feeds a stream of audio pieces to one speech engine and passes its results to the first
 * transcriber's sink. analyzeSequence() makes the recognizer, then turns each piece into 16-bit
 * mono and feeds it, counting samples as the clock. finalizeAndFinish() comes after that, flushes
 * the recognizer and closes the sink. Two stop sources run through it all: the caller's token ends
 * in CancellationError, the analyzer's own cancel in a PlatformError.
 */
#include "SpeechAnalyzer.h"

#include "CancellationError.h"
#include "PocketSphinxRecognizer.h"
#include "SpeechLog.h"
#include "WhisperRecognizer.h"

#include "contracts/QuorumError.h"

#include <algorithm>
#include <cmath>

namespace ql {
namespace {

constexpr double kSampleRate = 16000.0;

// Reads one sample on the int16 scale, whatever the layout. Interleaved audio sits in plane 0, so
// channel 1 of frame 3 in stereo is index 3 * 2 + 1 = 7; otherwise each channel has its own plane,
// indexed by frame.
double sampleAt(const PcmBuffer& b, uint32_t channel, uint32_t frame)
{
    const AudioFormat& f = b.format();
    const uint32_t plane = f.isInterleaved() ? 0 : channel;
    const size_t index = f.isInterleaved() ? size_t(frame) * f.channelCount() + channel : frame;
    const std::byte* p = b.plane(plane);
    switch (f.commonFormat()) {
    case SampleFormat::int16:
        return reinterpret_cast<const int16_t*>(p)[index];
    case SampleFormat::int32:
        // Dividing by 2^16 drops full-scale 32-bit values to the 16-bit range: 2^30 becomes 16384.
        return reinterpret_cast<const int32_t*>(p)[index] / 65536.0;
    case SampleFormat::float32:
        return reinterpret_cast<const float*>(p)[index] * 32767.0;
    case SampleFormat::float64:
        return reinterpret_cast<const double*>(p)[index] * 32767.0;
    case SampleFormat::other:
        break;
    }
    return 0;
}

PlatformError analyzerCancelledError()
{
    return PlatformError(QStringLiteral("The speech analyzer was cancelled."));
}

} // namespace

SpeechAnalyzer::SpeechAnalyzer(std::vector<std::shared_ptr<SpeechTranscriber>> modules,
                               std::optional<Options> options)
    : m_transcriber(modules.empty() ? nullptr : modules.front()),
      m_options(options.value_or(Options{}))
{}

SpeechAnalyzer::~SpeechAnalyzer() = default;

// One usable engine is enough for an answer, and the format is the same for each kind; without an
// engine there is none.
std::optional<AudioFormat> SpeechAnalyzer::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith)
{
    for (const auto& t : compatibleWith) {
        if (t && t->engine()) {
            return AudioFormat(SampleFormat::int16, kSampleRate, 1, true);
        }
    }
    return std::nullopt;
}

// Runs once per analyzer; later sequences go on with the same recognizer and its state.
void SpeechAnalyzer::ensureRecognizer()
{
    if (m_recognizer) {
        return;
    }
    if (!m_transcriber || !m_transcriber->engine()) {
        throw PlatformError(QStringLiteral("No speech engine for %1")
                                .arg(m_transcriber ? m_transcriber->locale().identifier()
                                                   : QStringLiteral("(no transcriber)")));
    }
    const SpeechEngineChoice& engine = *m_transcriber->engine();
    // The lambda holds its own shared pointer, so the sink stays alive as long as the recognizer
    // can report.
    auto report = [transcriber = m_transcriber](const SpeechTranscriptionResult& result) {
        transcriber->resultSink().yield(result);
    };
    if (engine.kind == SpeechEngineChoice::Kind::whisper && engine.whisper) {
        // Volatile results are an option of the PocketSphinx branch only; this one takes the two
        // time limits instead.
        m_recognizer = std::make_unique<detail::WhisperRecognizer>(
            *engine.whisper, engine.locale.languageCode(), std::move(report),
            WhisperClient::Policy{}, m_options.settlesWithin, m_options.onlyWithin);
    } else if (engine.model) {
        m_recognizer = std::make_unique<detail::PocketSphinxRecognizer>(
            *engine.model, m_options.reportsVolatileResults, std::move(report));
    } else {
        throw PlatformError(
            QStringLiteral("No speech engine for %1").arg(engine.locale.identifier()));
    }
}

std::optional<double> SpeechAnalyzer::analyzeSequence(AsyncStream<AnalyzerInput> input,
                                                      std::stop_token stop)
{
    if (m_cancel.stop_requested()) {
        throw analyzerCancelledError();
    }
    ensureRecognizer();

    auto reader = input.reader();
    // The reader waits on a single token, so both stop sources are funnelled into this one. The
    // callbacks are declared after it and so are destroyed first, while it still exists.
    std::stop_source wake;
    std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    std::stop_callback onCancel(m_cancel.get_token(), [&wake] { wake.request_stop(); });
    for (;;) {
        std::optional<AnalyzerInput> item = reader.next(wake.get_token());
        // An empty item may mean a stop as well as the end of input, so both sources are checked
        // before it is read as the end. If both have fired, the caller's stop wins.
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (m_cancel.stop_requested()) {
            throw analyzerCancelledError();
        }
        if (!item) {
            break;
        }
        decode(*item, stop);
    }
    // Without a single sample there is no end time to give. Otherwise it is counted over all
    // sequences so far: 40000 samples give 2.5 s.
    if (m_samplesTaken == 0) {
        return std::nullopt;
    }
    return double(m_samplesTaken) / kSampleRate;
}

void SpeechAnalyzer::decode(const AnalyzerInput& input, const std::stop_token& stop)
{
    if (!input.buffer || input.buffer->frameLength() == 0) {
        return;
    }
    const PcmBuffer& b = *input.buffer;
    const AudioFormat& f = b.format();
    // There is no resampling here, so another rate would shift every result time; half a hertz of
    // tolerance absorbs rounding in the stated rate.
    if (std::abs(f.sampleRate() - kSampleRate) > 0.5 || f.commonFormat() == SampleFormat::other) {
        throw PlatformError(QStringLiteral("The speech analyzer takes 16000 Hz audio, got %1")
                                .arg(f.description()));
    }
    const uint32_t frames = b.frameLength();
    const uint32_t channels = f.channelCount();
    m_converted.resize(frames);
    if (f.commonFormat() == SampleFormat::int16 && channels == 1) {
        const auto* samples = reinterpret_cast<const int16_t*>(b.plane(0));
        std::copy(samples, samples + frames, m_converted.begin());
    } else {
        for (uint32_t i = 0; i < frames; ++i) {
            double sum = 0;
            for (uint32_t c = 0; c < channels; ++c) {
                sum += sampleAt(b, c, i);
            }
            // Channels are averaged, then rounded and clamped, as float input beyond full scale
            // would not fit: 100 and 201 give 150.5, stored as 151, and a float of 1.5 ends at
            // 32767.
            m_converted[i] = int16_t(std::clamp(std::lround(sum / channels), -32768L, 32767L));
        }
    }
    // The recognizer is told how many samples came before this piece, so the old count is kept
    // before the total moves on.
    const uint64_t before = m_samplesTaken;
    m_samplesTaken += frames;
    const auto cancel = m_cancel.get_token();
    try {
        m_recognizer->feed(m_converted.data(), frames, before,
                           [&] { return stop.stop_requested() || cancel.stop_requested(); });
    } catch (...) {
        // Whatever the engine made of being stopped, the caller learns who stopped it.
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (cancel.stop_requested()) {
            throw analyzerCancelledError();
        }
        throw;
    }
}

void SpeechAnalyzer::finalizeAndFinish(double through)
{
    // Closes the sink on every way out, early return and exception included, so a reader of the
    // results is not left waiting. It runs after the recognizer's finish(), which lets the last
    // results through first.
    struct FinishOnExit
    {
        SpeechAnalyzer* analyzer;
        ~FinishOnExit() { analyzer->finish(); }
    } finishOnExit{this};
    if (m_cancel.stop_requested() || !m_recognizer || m_finished) {
        return;
    }
    const auto cancel = m_cancel.get_token();
    try {
        // The end can't lie beyond the audio received: with 80000 samples taken, a `through` of 12
        // becomes 5 s.
        m_recognizer->finish(std::min(through, double(m_samplesTaken) / kSampleRate),
                             [&] { return cancel.stop_requested(); });
    } catch (...) {
        if (cancel.stop_requested()) {
            throw analyzerCancelledError();
        }
        throw;
    }
}

void SpeechAnalyzer::finalizeAndFinishThroughEndOfInput()
{
    finalizeAndFinish(double(m_samplesTaken) / kSampleRate);
}

// Closes the sink at once without waiting for a running decode, which notices the stop at its next
// check. The request is never reset, so a later analyzeSequence() throws straight away.
void SpeechAnalyzer::cancelAndFinishNow()
{
    m_cancel.request_stop();
    if (m_transcriber) {
        m_transcriber->resultSink().finish();
    }
}

void SpeechAnalyzer::finish()
{
    // Makes a second finalizeAndFinish() skip the recognizer, whose utterance has already been
    // ended.
    m_finished = true;
    if (m_transcriber) {
        m_transcriber->resultSink().finish();
    }
}

} // namespace ql
