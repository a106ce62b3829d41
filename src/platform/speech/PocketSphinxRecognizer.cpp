#include "PocketSphinxRecognizer.h"

#include "CancellationError.h"
#include "SpeechLog.h"

#include "contracts/QuorumError.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ql::detail {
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

} // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(SpeechModel model, bool volatileResults,
                                               Report report, double maxUtteranceSeconds)
    : m_model(std::move(model)), m_volatileResults(volatileResults), m_report(std::move(report)),
      m_maxUtteranceSamples(uint64_t(maxUtteranceSeconds * kSampleRate))
{}

PocketSphinxRecognizer::~PocketSphinxRecognizer()
{
    if (m_decoder) {
        std::lock_guard lock(decoderLifecycleMutex());
        ps_free(m_decoder);
    }
}

void PocketSphinxRecognizer::ensureDecoder()
{
    if (m_decoder) {
        return;
    }
    const SpeechModel& model = m_model;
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

void PocketSphinxRecognizer::feed(const int16_t* samples, size_t count, uint64_t,
                                  const CancelCheck& cancelled)
{
    if (!m_decoder) {
        ensureDecoder();
        if (ps_start_stream(m_decoder) < 0 || ps_start_utt(m_decoder) < 0) {
            throw PlatformError(QStringLiteral("PocketSphinx could not start an utterance"));
        }
    }
    m_pending.insert(m_pending.end(), samples, samples + count);
    m_samplesTaken += count;
    // The decoder always gets whole chunks, so what it finds does not depend on how the input
    // was cut into buffers; the rest waits for the next buffer or the end.
    const size_t whole = m_pending.size() / kChunkSamples * kChunkSamples;
    decodeChunks(m_pending.data(), whole, cancelled);
    m_pending.erase(m_pending.begin(), m_pending.begin() + long(whole));
    if (m_volatileResults && m_inSpeech &&
        m_samplesDecoded - m_partialAt >= kPartialIntervalSamples) {
        m_partialAt = m_samplesDecoded;
        reportHypothesis(false, double(m_samplesTaken) / kSampleRate);
    }
}

void PocketSphinxRecognizer::decodeChunks(const int16_t* samples, size_t count,
                                          const CancelCheck& cancelled)
{
    for (size_t offset = 0; offset < count; offset += kChunkSamples) {
        if (cancelled && cancelled()) {
            throw CancellationError();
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
            m_utteranceAt = m_samplesDecoded - n;
        } else if (m_inSpeech &&
                   (!inSpeech || m_samplesDecoded - m_utteranceAt >= m_maxUtteranceSamples)) {
            // The voice-activity detector found the end of the utterance, or it is too long.
            endUtterance(double(m_samplesTaken) / kSampleRate);
            if (ps_start_utt(m_decoder) < 0) {
                throw PlatformError(QStringLiteral("PocketSphinx could not start an utterance"));
            }
        }
    }
}

void PocketSphinxRecognizer::endUtterance(double limit)
{
    ps_end_utt(m_decoder);
    reportHypothesis(true, limit);
    m_inSpeech = false;
    m_lastPartial.clear();
}

void PocketSphinxRecognizer::reportHypothesis(bool isFinal, double limit)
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
    m_report(SpeechTranscriptionResult{start, end - start, text, isFinal});
}

void PocketSphinxRecognizer::finish(double through, const CancelCheck& cancelled)
{
    if (!m_decoder) {
        return;
    }
    decodeChunks(m_pending.data(), m_pending.size(), cancelled);
    m_pending.clear();
    if (m_inSpeech) {
        endUtterance(std::min(through, double(m_samplesTaken) / kSampleRate));
    } else {
        ps_end_utt(m_decoder);
    }
}

} // namespace ql::detail
