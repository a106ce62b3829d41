#pragma once

#include "MeetingSummaryDraft.h"

#include "contracts/TranscriptSegment.h"
#include "platform/languagemodel/EngineCapacity.h"
#include "platform/languagemodel/LanguageModelSession.h"

#include <optional>

namespace ql::wholemeeting {

struct Minutes
{
    MeetingSummaryDraft draft;
    double coverage = 1; // the share of the transcript's characters the model read
    int requests = 0;    // generations it took
};

// The minutes of a whole meeting from one engine.
//
// When the engine tells its context: the whole transcript in one request when it fits with the
// instructions, the schema and the answer's length; otherwise minutes for consecutive parts that
// each fit, then merging requests that write one overview and merge the lists (duplicates
// removed). An engine sized per request (Ollama) is given the context each request needs. When
// the engine tells nothing: the transcript's start and end around an omission marker. Blocks
// the (worker) thread; throws as LanguageModelSession::respond and MeetingSummaryDraft do.
Minutes summarize(lm::LanguageModelSession& session, const lm::Engine& engine,
                  const lm::EngineCapacity& capacity, int answerTokens,
                  const QList<TranscriptSegment>& segments, const std::optional<QString>& hint,
                  const lm::CancelCheck& cancelled);

} // namespace ql::wholemeeting
