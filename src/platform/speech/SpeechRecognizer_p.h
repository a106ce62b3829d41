#pragma once

#include "SpeechTranscriber.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ql::detail {

// The engine behind a SpeechAnalyzer. It takes 16 kHz mono samples in order, reports final (and,
// when asked, volatile) results through `report`, with times in seconds from the first sample.
// Calls come from the analyzer's thread, one at a time, and may block it; `cancelled` is polled
// during long work and makes the call throw.
class SpeechRecognizer
{
public:
    using Report = std::function<void(const SpeechTranscriptionResult&)>;
    using CancelCheck = std::function<bool()>;

    virtual ~SpeechRecognizer() = default;

    // `samplesBefore`: how many samples came before these (the stream position of the first).
    virtual void feed(const int16_t* samples, size_t count, uint64_t samplesBefore,
                      const CancelCheck& cancelled) = 0;
    // The input has ended at `through` seconds: report what is left, bounded by that time.
    virtual void finish(double through, const CancelCheck& cancelled) = 0;
};

} // namespace ql::detail
