#pragma once

#include "contracts/Recording.h"
#include "contracts/SummaryDocument.h"
#include "contracts/TranscriptSegment.h"

#include <QList>

// A fixed sample meeting for previews and tests. Each value is made once, at its first use
// (thread-safe), and is the same on every later use; "now" is the moment of that first use.
namespace ql::SampleData {

// id 11111111-1111-1111-1111-111111111111, "Sample Meeting", 30 minutes ending at first use;
// files "sample_mic.wav" and "sample_sys.wav" in the temporary directory (not created).
const Recording& recording();
// Three final segments of recording().
const QList<TranscriptSegment>& segments();
// A summary of recording() with decisions, two action items, a question and review items.
const SummaryDocument& summary();

} // namespace ql::SampleData
