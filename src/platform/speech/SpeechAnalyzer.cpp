#include "SpeechAnalyzer.h"

#include "CancellationError.h"
#include "SpeechLog.h"

#include "contracts/QuorumError.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace ql {
namespace {

constexpr double kSampleRate = 16000.0;
// Samples per decoder call: 128 ms, small enough to find utterance ends promptly.
constexpr size_t kChunkSamples = 2048;
// Decoded samples between two partial hypotheses (0.25 s): asking the decoder for one walks its
// back-pointer table, so small live buffers must not ask once each.
constexpr uint64_t kPartialIntervalSamples = 4000;

// Model loading touches sphinxbase's process-wide state (logging, command-line tables), so
// decoders are made and freed one at a time. Decoding itself runs without this lock.
std::mutex& decoderLifecycleMutex()
{
    static std::mutex m;
    return m;
}

void forwardSphinxLog(void*, err_lvl_t level, const char* format, ...)
{
    const bool problem = level >= ERR_WARN;
    if (problem ? !lcSpeech().isWarningEnabled() : !lcSpeech().isDebugEnabled()) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty()) {
        return;
    }
    if (problem) {
        qCWarning(lcSpeech) << "PocketSphinx:" << text;
    } else {
        qCDebug(lcSpeech) << "PocketSphinx:" << text;
    }
}

bool isFiller(const char* word)
{
    return word == nullptr || word[0] == '<' || word[0] == '[' || word[0] == '+';
}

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
                               std::optional<Options>)
    : m_transcriber(modules.empty() ? nullptr : modules.front())
{}

SpeechAnalyzer::~SpeechAnalyzer()
{
    if (m_decoder) {
        std::lock_guard lock(decoderLifecycleMutex());
        ps_free(m_decoder);
    }
}

std::optional<AudioFormat> SpeechAnalyzer::bestAvailableAudioFormat(
    const std::vector<std::shared_ptr<SpeechTranscriber>>& compatibleWith)
{
    for (const auto& t : compatibleWith) {
        if (t && t->model()) {
            return AudioFormat(SampleFormat::int16, kSampleRate, 1, true);
        }
    }
    return std::nullopt;
}

void SpeechAnalyzer::ensureDecoder()
{
    if (m_decoder) {
        return;
    }
    if (!m_transcriber || !m_transcriber->model()) {
        throw PlatformError(QStringLiteral("No speech model for %1")
                                .arg(m_transcriber ? m_transcriber->locale().identifier()
                                                   : QStringLiteral("(no transcriber)")));
    }
    const SpeechModel& model = *m_transcriber->model();
    std::lock_guard lock(decoderLifecycleMutex());
    static std::once_flag logRouting;
    std::call_once(logRouting, [] {
        // No file output (it would dump the whole configuration to stderr); every message goes
        // through the callback into our log category instead.
        err_set_logfp(nullptr);
        err_set_callback(forwardSphinxLog, nullptr);
    });

    const QByteArray hmm = model.acousticModelDir.toUtf8();
    const QByteArray lm = model.languageModel.toUtf8();
    const QByteArray dict = model.dictionary.toUtf8();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm",
                                   lm.constData(), "-dict", dict.constData(), nullptr);
    if (!config) {
        throw PlatformError(QStringLiteral("PocketSphinx rejected the configuration for %1")
                                .arg(model.locale.identifier()));
    }
    ps_default_search_args(config);
    m_decoder = ps_init(config);
    if (m_decoder) {
        m_frameRate = std::max(1, int(cmd_ln_int32_r(ps_get_config(m_decoder), "-frate")));
    }
    cmd_ln_free_r(config); // the decoder keeps its own reference
    if (!m_decoder) {
        throw PlatformError(
            QStringLiteral("PocketSphinx could not load the speech model for %1 from %2")
                .arg(model.locale.identifier(), model.acousticModelDir));
    }
    qCDebug(lcSpeech) << "decoder ready for" << model.locale.identifier();
}

std::optional<double> SpeechAnalyzer::analyzeSequence(AsyncStream<AnalyzerInput> input,
                                                      std::stop_token stop)
{
    if (m_cancel.stop_requested()) {
        throw analyzerCancelledError();
    }
    ensureDecoder();
    if (!m_streamStarted) {
        if (ps_start_stream(m_decoder) < 0 || ps_start_utt(m_decoder) < 0) {
            throw PlatformError(QStringLiteral("PocketSphinx could not start an utterance"));
        }
        m_streamStarted = true;
    }

    auto reader = input.reader();
    std::stop_source wake;
    std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    std::stop_callback onCancel(m_cancel.get_token(), [&wake] { wake.request_stop(); });
    for (;;) {
        std::optional<AnalyzerInput> item = reader.next(wake.get_token());
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (m_cancel.stop_requested()) {
            throw analyzerCancelledError();
        }
        if (!item) {
            break;
        }
        decode(*item);
    }
    if (m_samplesTaken == 0) {
        return std::nullopt;
    }
    return double(m_samplesTaken) / kSampleRate;
}

void SpeechAnalyzer::decode(const AnalyzerInput& input)
{
    if (!input.buffer || input.buffer->frameLength() == 0) {
        return;
    }
    const PcmBuffer& b = *input.buffer;
    const AudioFormat& f = b.format();
    if (std::abs(f.sampleRate() - kSampleRate) > 0.5 || f.commonFormat() == SampleFormat::other) {
        throw PlatformError(QStringLiteral("The speech analyzer takes 16000 Hz audio, got %1")
                                .arg(f.description()));
    }
    const uint32_t frames = b.frameLength();
    const uint32_t channels = f.channelCount();
    const size_t pending = m_pending.size();
    m_pending.resize(pending + frames);
    if (f.commonFormat() == SampleFormat::int16 && channels == 1) {
        const auto* samples = reinterpret_cast<const int16_t*>(b.plane(0));
        std::copy(samples, samples + frames, m_pending.begin() + long(pending));
    } else {
        for (uint32_t i = 0; i < frames; ++i) {
            double sum = 0;
            for (uint32_t c = 0; c < channels; ++c) {
                sum += sampleAt(b, c, i);
            }
            m_pending[pending + i] =
                int16_t(std::clamp(std::lround(sum / channels), -32768L, 32767L));
        }
    }
    m_samplesTaken += frames;
    // The decoder always gets whole chunks, so what it finds does not depend on how the input
    // was cut into buffers; the rest waits for the next buffer or the finalisation.
    const size_t whole = m_pending.size() / kChunkSamples * kChunkSamples;
    feedSamples(m_pending.data(), whole);
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(whole));
    if (m_inSpeech && m_samplesDecoded - m_partialAt >= kPartialIntervalSamples) {
        m_partialAt = m_samplesDecoded;
        reportHypothesis(false, double(m_samplesTaken) / kSampleRate);
    }
}

void SpeechAnalyzer::feedSamples(const int16_t* samples, size_t count)
{
    for (size_t offset = 0; offset < count; offset += kChunkSamples) {
        if (m_cancel.stop_requested()) {
            throw analyzerCancelledError();
        }
        const size_t n = std::min(kChunkSamples, count - offset);
        if (ps_process_raw(m_decoder, samples + offset, n, FALSE, FALSE) < 0) {
            throw PlatformError(QStringLiteral("PocketSphinx failed to decode audio"));
        }
        m_samplesDecoded += n;
        const bool inSpeech = ps_get_in_speech(m_decoder) != 0;
        if (inSpeech && !m_inSpeech) {
            m_inSpeech = true;
            m_partialAt = m_samplesDecoded - n;
        } else if (!inSpeech && m_inSpeech) {
            // The voice-activity detector found the end of the utterance.
            ps_end_utt(m_decoder);
            reportHypothesis(true, double(m_samplesTaken) / kSampleRate);
            m_inSpeech = false;
            m_lastPartial.clear();
            if (ps_start_utt(m_decoder) < 0) {
                throw PlatformError(QStringLiteral("PocketSphinx could not start an utterance"));
            }
        }
    }
}

void SpeechAnalyzer::reportHypothesis(bool isFinal, double limit)
{
    int32 score = 0;
    const char* hyp = ps_get_hyp(m_decoder, &score);
    const QString text = hyp ? QString::fromUtf8(hyp).trimmed() : QString();
    if (text.isEmpty() || (!isFinal && text == m_lastPartial)) {
        return;
    }
    int first = -1;
    int last = -1;
    for (ps_seg_t* seg = ps_seg_iter(m_decoder); seg; seg = ps_seg_next(seg)) {
        if (isFiller(ps_seg_word(seg))) {
            continue;
        }
        int sf = 0;
        int ef = 0;
        ps_seg_frames(seg, &sf, &ef);
        if (first < 0) {
            first = sf;
        }
        last = ef;
    }
    double end = last >= 0 ? double(last + 1) / m_frameRate : limit;
    end = std::min(end, limit);
    double start = first >= 0 ? double(first) / m_frameRate : end;
    start = std::clamp(start, 0.0, end);
    if (!isFinal) {
        m_lastPartial = text;
    }
    m_transcriber->resultSink().yield(SpeechTranscriptionResult{start, end - start, text, isFinal});
}

void SpeechAnalyzer::finalizeAndFinish(double through)
{
    if (!m_cancel.stop_requested() && m_decoder && m_streamStarted && !m_finished) {
        feedSamples(m_pending.data(), m_pending.size());
        m_pending.clear();
        ps_end_utt(m_decoder);
        if (m_inSpeech) {
            reportHypothesis(true, std::min(through, double(m_samplesTaken) / kSampleRate));
        }
        m_inSpeech = false;
        m_streamStarted = false;
    }
    finish();
}

void SpeechAnalyzer::finalizeAndFinishThroughEndOfInput()
{
    finalizeAndFinish(double(m_samplesTaken) / kSampleRate);
}

void SpeechAnalyzer::cancelAndFinishNow()
{
    m_cancel.request_stop();
    if (m_transcriber) {
        m_transcriber->resultSink().finish();
    }
}

void SpeechAnalyzer::finish()
{
    m_finished = true;
    if (m_transcriber) {
        m_transcriber->resultSink().finish();
    }
}

} // namespace ql
