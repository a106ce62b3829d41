#pragma once

#include "contracts/PcmBuffer.h"

namespace ql {

// One piece of audio handed to a SpeechAnalyzer, in the analyzer's proposed format. The analyzer
// counts time from the first sample it receives; pieces carry no time stamps of their own.
struct AnalyzerInput
{
    PcmBufferPtr buffer;
};

} // namespace ql
