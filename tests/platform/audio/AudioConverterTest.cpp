/*
 * Feeds generated tones through the converter and checks what comes out by frame count, level,
 * pitch and status. The converter pulls its input: each convert call fills one output buffer and
 * asks an input block for more, and the block answers with data, nothing for now, or end of
 * stream. Frames may be held back between calls, so the tests add up the output of the last call
 * too, and a converter that has reached the end gives nothing more until it is reset. Resampled
 * lengths are checked within four frames, while a change of layout at the same rate must be exact.
 */
#include "platform/audio/AudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace ql {
namespace {

using InputStatus = AudioConverter::InputStatus;
using OutputStatus = AudioConverter::OutputStatus;

// One plane of floats per channel. Its rate is exactly three times that of the speech format, so
// every expected length below is the input's frames divided by 3.
const AudioFormat kCapture(SampleFormat::float32, 48000, 2, false);
const AudioFormat kSpeech(SampleFormat::int16, 16000, 1, true);

// A 440 Hz tone of amplitude 0.5 on both channels (left and right identical).
PcmBufferPtr tone(const AudioFormat& format, uint32_t frames, int64_t firstFrame)
{
    auto buffer = PcmBuffer::make(format, frames);
    for (uint32_t c = 0; c < format.channelCount(); ++c) {
        float* data = buffer->floatChannelData(c);
        for (uint32_t i = 0; i < frames; ++i) {
            // The phase is counted from firstFrame, so chunks made one after another join into one
            // wave without a jump at the seams.
            data[i] = float(
                0.5 * std::sin(2 * M_PI * 440 * double(firstFrame + i) / format.sampleRate()));
        }
    }
    // The buffer was made with room for this many frames; this marks them as filled.
    buffer->setFrameLength(frames);
    return buffer;
}

// The one-shot pattern of the transcription feed: the buffer once, then end of stream.
AudioConverter::InputBlock oneShot(PcmBufferPtr buffer)
{
    // The flag is shared because the lambda holds its captures as constants and may be copied;
    // every copy has to see that the buffer was already handed out.
    auto supplied = std::make_shared<bool>(false);
    return [buffer, supplied](uint32_t, InputStatus& status) -> PcmBufferPtr {
        if (*supplied) {
            status = InputStatus::endOfStream;
            return nullptr;
        }
        *supplied = true;
        status = InputStatus::haveData;
        return buffer;
    };
}

TEST(AudioConverter, downmixesAndResamplesAPieceAndFlushesItsTail)
{
    auto converter = AudioConverter::make(kCapture, kSpeech);
    ASSERT_TRUE(converter);
    // Half a second at 48 kHz, the output sized as the transcription feed sizes it.
    auto output = PcmBuffer::make(kSpeech, 8000 + 1024);
    QString error;
    EXPECT_EQ(converter->convert(*output, oneShot(tone(kCapture, 24000, 0)), &error),
              OutputStatus::endOfStream);
    EXPECT_TRUE(error.isEmpty());
    // 24000 / 3 = 8000 frames. The output has room for 9024, so a single call can deliver
    // everything, the tail included, and report the end.
    EXPECT_NEAR(double(output->frameLength()), 8000.0, 4.0);

    // The mean of two identical channels keeps the amplitude: 0.5 of full scale, at 440 Hz.
    const int16_t* samples = output->int16ChannelData(0);
    int peak = 0;
    int crossings = 0;
    // Leaves out 200 samples at each end, where the start and the end of the tone disturb the
    // filtered signal. Adding 200 to i, not subtracting it from the length, keeps the unsigned
    // comparison from wrapping on a short output.
    for (uint32_t i = 200; i + 200 < output->frameLength(); ++i) {
        peak = std::max(peak, std::abs(int(samples[i])));
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    }
    // Half of full scale is 0.5 * 32768 = 16384.
    EXPECT_NEAR(peak, 16384, 400);
    const double seconds = (output->frameLength() - 400) / 16000.0;
    // A sine changes sign twice per cycle, hence the division by 2. With 8000 frames the window is
    // 7600 / 16000 = 0.475 s, and about 418 crossings give 418 / 0.475 / 2 = 440.
    EXPECT_NEAR(crossings / seconds / 2, 440, 10);

    // The stream has ended: nothing more until reset; after reset the next piece converts alike.
    EXPECT_EQ(converter->convert(*output, oneShot(tone(kCapture, 24000, 0))),
              OutputStatus::endOfStream);
    // The buffer still held the previous result, so the call must also set its length back to 0.
    EXPECT_EQ(output->frameLength(), 0u);
    converter->reset();
    EXPECT_EQ(converter->convert(*output, oneShot(tone(kCapture, 4800, 0))),
              OutputStatus::endOfStream);
    EXPECT_NEAR(double(output->frameLength()), 1600.0, 4.0);
}

TEST(AudioConverter, streamsSmallInputsIntoSmallOutputsWithStatuses)
{
    auto converter = AudioConverter::make(kCapture, kSpeech);
    ASSERT_TRUE(converter);
    std::deque<PcmBufferPtr> queue;
    bool ended = false;
    int64_t fed = 0;
    // Captures by reference: the same block reports a pause while the queue is empty and, once
    // ended is set, the end of the stream.
    auto input = [&](uint32_t framesNeeded, InputStatus& status) -> PcmBufferPtr {
        EXPECT_GT(framesNeeded, 0u);
        if (queue.empty()) {
            status = ended ? InputStatus::endOfStream : InputStatus::noDataNow;
            return nullptr;
        }
        status = InputStatus::haveData;
        auto b = queue.front();
        queue.pop_front();
        return b;
    };
    // Each round brings 4800 frames, about 1600 after conversion, so a buffer of 700 has to be
    // filled more than once per round.
    auto output = PcmBuffer::make(kSpeech, 700);
    int64_t produced = 0;
    int fullOutputs = 0;
    // 100 chunks of 20 ms arrive five at a time; the consumer drains until the input runs dry.
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            queue.push_back(tone(kCapture, 960, fed));
            fed += 960;
        }
        for (;;) {
            const OutputStatus status = converter->convert(*output, input);
            // Counted before the status is looked at, because a call that runs dry can still
            // deliver a partly filled buffer.
            produced += output->frameLength();
            if (status == OutputStatus::haveData) {
                fullOutputs += output->frameLength() == output->frameCapacity();
                continue;
            }
            ASSERT_EQ(status, OutputStatus::inputRanDry);
            break;
        }
    }
    // Makes sure that the small output really was the limit at times.
    EXPECT_GT(fullOutputs, 0);
    // From here an empty queue means the end, so the loop below drains what the converter still
    // holds.
    ended = true;
    OutputStatus status;
    do {
        status = converter->convert(*output, input);
        produced += output->frameLength();
    } while (status == OutputStatus::haveData);
    EXPECT_EQ(status, OutputStatus::endOfStream);
    // 100 chunks of 960 frames are 96000 in and 32000 out. Frames lost at each pause would add up
    // past the tolerance.
    EXPECT_NEAR(double(produced), double(fed) / 3, 4.0);
}

TEST(AudioConverter, aTinyOutputTakesTheFlushOverSeveralCalls)
{
    auto converter = AudioConverter::make(kCapture, kSpeech);
    auto output = PcmBuffer::make(kSpeech, 100);
    auto input = oneShot(tone(kCapture, 4800, 0));
    int64_t produced = 0;
    int calls = 0;
    OutputStatus status;
    while ((status = converter->convert(*output, input)) == OutputStatus::haveData) {
        // While more is to come, every buffer must be full; only the last may be short.
        EXPECT_EQ(output->frameLength(), 100u);
        produced += output->frameLength();
        ++calls;
    }
    EXPECT_EQ(status, OutputStatus::endOfStream);
    produced += output->frameLength();
    // At the lower limit of 1596 frames there are 15 full buffers, and the remaining 96 frames
    // come with the end status.
    EXPECT_GE(calls, 15);
    EXPECT_NEAR(double(produced), 1600.0, 4.0);
}

TEST(AudioConverter, sameRateFormatChangeIsExact)
{
    const AudioFormat interleaved(SampleFormat::float32, 48000, 2, true);
    auto converter = AudioConverter::make(kCapture, interleaved);
    ASSERT_TRUE(converter);
    auto input = tone(kCapture, 1000, 0);
    // Both channels of the tone are identical, so one sample is changed to make swapped or
    // duplicated channels show.
    input->floatChannelData(1)[3] = -0.25f;
    auto output = PcmBuffer::make(interleaved, 1000);
    // The 1000 input frames fill the output exactly, so the call returns with data and not with
    // the end of the stream.
    EXPECT_EQ(converter->convert(*output, oneShot(input)), OutputStatus::haveData);
    ASSERT_EQ(output->frameLength(), 1000u);
    const float* out = output->floatChannelData(0);
    for (uint32_t i = 0; i < 1000; ++i) {
        // Interleaved samples all lie behind channel 0: frame i has its left sample at 2 * i and
        // its right one at 2 * i + 1.
        ASSERT_EQ(out[2 * i], input->floatChannelData(0)[i]) << i;
        ASSERT_EQ(out[2 * i + 1], input->floatChannelData(1)[i]) << i;
    }
}

TEST(AudioConverter, refusesInvalidFormatsAndReportsMismatchedBuffers)
{
    // Formats that cannot be converted are refused when the converter is made: an empty format, an
    // unsupported sample type and a fractional rate.
    EXPECT_FALSE(AudioConverter::make(AudioFormat(), kSpeech));
    EXPECT_FALSE(AudioConverter::make(kCapture, AudioFormat(SampleFormat::other, 16000, 1, true)));
    EXPECT_FALSE(
        AudioConverter::make(kCapture, AudioFormat(SampleFormat::int16, 16000.5, 1, true)));

    auto converter = AudioConverter::make(kCapture, kSpeech);
    auto output = PcmBuffer::make(kSpeech, 2000);
    QString error;
    // The converter was made for 48000 Hz but the block supplies 44100 Hz, which can only come to
    // light during the call.
    EXPECT_EQ(converter->convert(
                  *output,
                  oneShot(tone(AudioFormat(SampleFormat::float32, 44100, 2, false), 100, 0)),
                  &error),
              OutputStatus::error);
    EXPECT_TRUE(error.contains(QStringLiteral("input buffer format"))) << error.toStdString();
    auto wrongOutput = PcmBuffer::make(kCapture, 2000);
    EXPECT_EQ(converter->convert(*wrongOutput, oneShot(tone(kCapture, 100, 0)), &error),
              OutputStatus::error);
    EXPECT_TRUE(error.contains(QStringLiteral("output buffer format"))) << error.toStdString();
}

} // namespace
} // namespace ql
