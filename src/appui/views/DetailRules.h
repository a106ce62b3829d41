#pragma once

#include "contracts/SummaryAvailability.h"
#include "contracts/TranscriptSegment.h"

#include <QString>

// What the detail page shows and enables. Pure functions of the view-model fields they read.
namespace ql::views {

// The fields of the view model (and the page's own state) that the decisions below read.
struct DetailInputs
{
    bool hasSelection = false;
    bool segmentsEmpty = true;
    bool hasSummary = false;
    bool isBusy = false;
    bool isTranscribingSelected = false;
    bool isSummarizingSelected = false;
    bool selectedHasEmptyTranscript = false; // the selected id is in emptyTranscriptIDs
    bool transcriptionFailed = false;        // the selected recording's transcription failed
    SummaryAvailability availability = SummaryAvailability::available();
    bool isPreparingExport = false;
    bool showHintField = false;
};

struct RunButtonSpec
{
    QString text;
    QString symbol;
    QString help;
    bool enabled = false;
    bool asksConfirmation = false; // an existing transcript is replaced only after confirming
    friend bool operator==(const RunButtonSpec&, const RunButtonSpec&) = default;
};
RunButtonSpec runButton(const DetailInputs& in);

enum class TranscriptBody
{
    transcribing,
    noSpeech,
    failed,
    preparing,
    bubbles
};
TranscriptBody transcriptBody(const DetailInputs& in);

enum class SummaryBody
{
    generating,
    cards,
    needsTranscript,
    notGenerated
};
SummaryBody summaryBody(const DetailInputs& in);

bool regenerateEnabled(const DetailInputs& in);
QString regenerateHelp(bool showHintField);
bool generateEnabled(const DetailInputs& in);
bool exportEnabled(const DetailInputs& in);

// The banner text for an unavailable model; empty when the model is available.
QString availabilityBannerText(const SummaryAvailability& availability);

// The hint handed to regeneration: none for empty text, the text unchanged otherwise.
std::optional<QString> regenerationHint(const QString& text);

// Bubble texts.
QString speakerName(TranscriptSegment::Source source);
QString bubbleAccessibleText(const TranscriptSegment& segment);

// The page title: the selected recording's title, or "詳細".
QString detailTitle(const std::optional<QString>& selectedTitle);

// Whether a copy confirmation set at `confirmedAtMs` still shows at `nowMs` (less than 2 s old).
bool copyConfirmationVisible(std::optional<qint64> confirmedAtMs, qint64 nowMs);
inline constexpr qint64 kCopyConfirmationMs = 2000;

} // namespace ql::views
