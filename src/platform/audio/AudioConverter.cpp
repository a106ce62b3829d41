/*
 * Wraps one libswresample context as a pull-driven stream. make() checks the formats and builds
 * the context; convert() then loops, first draining frames the context already holds and asking
 * the callback for more only when it yields none. Two flags carry the end of the stream across
 * calls: m_inputEnded switches the loop from pulling to flushing, and m_flushed marks the tail as
 * delivered. Only reset() clears them.
 */
#include "AudioConverter.h"

#include "FfmpegUtil_p.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>

namespace ql {

namespace {

SwrContext* makeSwr(const AudioFormat& from, const AudioFormat& to)
{
    AVChannelLayout inLayout = detail::defaultLayout(from.channelCount());
    AVChannelLayout outLayout = detail::defaultLayout(to.channelCount());
    SwrContext* swr = nullptr;
    // The output side comes before the input side in this call. On failure it frees the context
    // itself, so the early return leaks nothing.
    int err = swr_alloc_set_opts2(&swr, &outLayout, detail::toAvSampleFormat(to),
                                  int(to.sampleRate()), &inLayout, detail::toAvSampleFormat(from),
                                  int(from.sampleRate()), 0, nullptr);
    if (err < 0) {
        return nullptr;
    }
    // Mixes never gain: stereo to mono is the mean of the two channels.
    av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
    // Initialising fixes the mixing matrix, so the gain limit has to be set before this.
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return swr;
}

// The resampler takes integer rates, so a fractional one such as 44100.5 would be cut to 44100 and
// drift. NaN fails the comparisons and is refused too.
bool isWholeRate(double rate)
{
    return rate >= 1 && rate <= 768000 && rate == std::floor(rate);
}

} // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to)
{
    if (!from.isValid() || !to.isValid() || !isWholeRate(from.sampleRate()) ||
        !isWholeRate(to.sampleRate())) {
        return nullptr;
    }
    detail::installFfmpegLogging();
    SwrContext* swr = makeSwr(from, to);
    if (!swr) {
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique; the new object owns swr and
    // frees it in its destructor.
    return std::unique_ptr<AudioConverter>(new AudioConverter(from, to, swr));
}

AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to, SwrContext* swr)
    : m_from(from), m_to(to), m_swr(swr)
{}

AudioConverter::~AudioConverter()
{
    swr_free(&m_swr);
}

// Closing drops the buffered samples and filter history but keeps the options, so the init that
// follows rebuilds the same conversion.
bool AudioConverter::reinitialise()
{
    swr_close(m_swr);
    return swr_init(m_swr) >= 0;
}

void AudioConverter::reset()
{
    reinitialise();
    m_inputEnded = false;
    m_flushed = false;
}

AudioConverter::OutputStatus AudioConverter::convert(PcmBuffer& output, const InputBlock& input,
                                                     QString* error)
{
    auto fail = [&](const QString& text) {
        if (error) {
            *error = text;
        }
        return OutputStatus::error;
    };
    // Cleared before any check, so an early error or end of stream leaves no old frames in the
    // buffer.
    output.setFrameLength(0);
    if (!(output.format() == m_to)) {
        return fail(QStringLiteral("output buffer format (%1) differs from the converter's (%2)")
                        .arg(output.format().description(), m_to.description()));
    }
    if (m_flushed) {
        return OutputStatus::endOfStream;
    }
    const int capacity = int(output.frameCapacity());
    int produced = 0;
    // A non-null array with a count of 0 asks only for buffered output; passing nullptr instead
    // tells libswresample that the input is over and starts the flush.
    const uint8_t* noInput[64] = {};
    while (produced < capacity) {
        auto out = detail::planePointers(output, uint32_t(produced));
        const int room = capacity - produced;
        // Frames already inside the converter come first.
        int got = swr_convert(m_swr, out.data(), room, m_inputEnded ? nullptr : noInput, 0);
        if (got < 0) {
            output.setFrameLength(uint32_t(produced));
            return fail(QStringLiteral("conversion failed: ") + detail::avErrorText(got));
        }
        if (got > 0) {
            produced += got;
            continue;
        }
        if (m_inputEnded) {
            // The resampler's tail has been delivered.
            m_flushed = true;
            output.setFrameLength(uint32_t(produced));
            return OutputStatus::endOfStream;
        }
        const double ratio = m_from.sampleRate() / m_to.sampleRate();
        // Scales the free room to input frames: from 48000 to 16000 Hz with room for 1600 frames,
        // the ratio is 3 and the hint 4800.
        const auto needed = uint32_t(std::max(1.0, std::ceil(room * ratio)));
        InputStatus status = InputStatus::noDataNow;
        PcmBufferPtr block = input(needed, status);
        // A block returned together with endOfStream is ignored. The next round flushes, and later
        // calls no longer invoke the callback.
        if (status == InputStatus::endOfStream) {
            m_inputEnded = true;
            continue;
        }
        // Not final: the flags stay unset, so the next convert() asks the callback again.
        if (status == InputStatus::noDataNow || !block || block->frameLength() == 0) {
            output.setFrameLength(uint32_t(produced));
            return produced > 0 ? OutputStatus::haveData : OutputStatus::inputRanDry;
        }
        if (!(block->format() == m_from)) {
            output.setFrameLength(uint32_t(produced));
            return fail(QStringLiteral("input buffer format (%1) differs from the converter's (%2)")
                            .arg(block->format().description(), m_from.description()));
        }
        auto in = detail::planePointers(std::as_const(*block));
        // The whole block is handed over even if its output exceeds the room; the surplus stays
        // inside for the next round. A result of 0 is normal while the filter fills, and the loop
        // then pulls again.
        got = swr_convert(m_swr, out.data(), room, in.data(), int(block->frameLength()));
        if (got < 0) {
            output.setFrameLength(uint32_t(produced));
            return fail(QStringLiteral("conversion failed: ") + detail::avErrorText(got));
        }
        produced += got;
    }
    output.setFrameLength(uint32_t(produced));
    return OutputStatus::haveData;
}

} // namespace ql
