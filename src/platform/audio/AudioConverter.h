#pragma once

#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

struct SwrContext;

namespace ql {

// Sample-rate, channel-count and sample-format conversion over libswresample, pulling its input
// through a callback.
//
// Channel changes mix with normalised gains (stereo to mono is the mean of both channels).
//
// Threading: not safe for concurrent use; one thread at a time. convert() calls the input block
// on the calling thread. Allocates when the internal buffers grow; not for real-time threads.
class AudioConverter
{
public:
    enum class InputStatus
    {
        haveData,
        noDataNow,
        endOfStream
    };
    enum class OutputStatus
    {
        haveData,
        inputRanDry,
        endOfStream,
        error
    };

    // Asked for input: returns a buffer in the converter's input format (or null) and sets
    // `status`. `framesNeeded` is a hint; a larger buffer is kept inside and used by later output.
    // haveData with a null or empty buffer counts as noDataNow.
    using InputBlock = std::function<PcmBufferPtr(uint32_t framesNeeded, InputStatus& status)>;

    // Null when either format is invalid or the conversion is not supported.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return m_from; }
    const AudioFormat& outputFormat() const { return m_to; }

    // Drops buffered input and the resampler's history; the next convert() starts a new stream.
    void reset();

    // Fills `output` (which must be in outputFormat()) from frame 0 and sets its frameLength.
    // Pulls input until the output is full (haveData), the input answers noDataNow (inputRanDry,
    // or haveData when some frames were produced), or the input answers endOfStream: then the
    // resampler's delay is flushed into the output and the result is endOfStream once everything
    // has been delivered (the last frames may come with it; a later call gives endOfStream and 0
    // frames until reset()). When the output fills up before the flush is complete the result is
    // haveData and the next call goes on flushing without asking for input.
    // error: a conversion failure or an input buffer of the wrong format; `error` gets the text.
    OutputStatus convert(PcmBuffer& output, const InputBlock& input, QString* error = nullptr);

private:
    AudioConverter(const AudioFormat& from, const AudioFormat& to, SwrContext* swr);
    bool reinitialise();

    AudioFormat m_from;
    AudioFormat m_to;
    SwrContext* m_swr = nullptr;
    bool m_inputEnded = false;
    bool m_flushed = false;
};

} // namespace ql
