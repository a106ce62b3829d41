/*
 * Turns a snapshot of page state into what the detail page shows: button specs, which transcript
 * or summary body to draw, enabled flags and display strings. Nothing is stored between calls, so
 * a caller has to ask again after an input changes. The two body choosers are ordered chains in
 * which the first match wins, so moving a test changes the result when several flags are set.
 */
#include "DetailRules.h"

#include "appui/model/Formatting.h"

namespace ql::views {

RunButtonSpec runButton(const DetailInputs& in)
{
    RunButtonSpec spec;
    if (in.isTranscribingSelected) {
        spec.text = QStringLiteral("実行中…");
        spec.symbol = QStringLiteral("ellipsis");
    } else if (in.segmentsEmpty) {
        spec.text = QStringLiteral("文字起こしを実行");
        spec.symbol = QStringLiteral("waveform.badge.plus");
    } else {
        spec.text = QStringLiteral("再実行");
        spec.symbol = QStringLiteral("arrow.triangle.2.circlepath");
    }
    // The help text depends on the segments alone, so during a repeat run the label says running
    // while the help still describes replacing the transcript.
    spec.help = in.segmentsEmpty ? QStringLiteral("音声認識エンジンで文字起こしを開始します")
                                 : QStringLiteral("既存の文字起こしを破棄して再実行します");
    spec.enabled = in.hasSelection && !in.isTranscribingSelected;
    spec.asksConfirmation = !in.segmentsEmpty;
    return spec;
}

TranscriptBody transcriptBody(const DetailInputs& in)
{
    if (in.isTranscribingSelected && in.segmentsEmpty) {
        return TranscriptBody::transcribing;
    }
    // Tested before the failure case, so a recording with both flags set reads as having no
    // speech.
    if (in.segmentsEmpty && in.selectedHasEmptyTranscript) {
        return TranscriptBody::noSpeech;
    }
    if (in.segmentsEmpty && in.transcriptionFailed && !in.isTranscribingSelected) {
        return TranscriptBody::failed;
    }
    if (in.segmentsEmpty) {
        return TranscriptBody::preparing;
    }
    return TranscriptBody::bubbles;
}

SummaryBody summaryBody(const DetailInputs& in)
{
    if (in.isSummarizingSelected && !in.hasSummary) {
        return SummaryBody::generating;
    }
    // An existing summary outranks the remaining cases, so it stays on screen while a new one is
    // generated and even when there are no segments.
    if (in.hasSummary) {
        return SummaryBody::cards;
    }
    if (in.segmentsEmpty) {
        return SummaryBody::needsTranscript;
    }
    return SummaryBody::notGenerated;
}

bool regenerateEnabled(const DetailInputs& in)
{
    return !in.isBusy && !in.isSummarizingSelected && !in.segmentsEmpty &&
           in.availability.isAvailable();
}

QString regenerateHelp(bool showHintField)
{
    return showHintField ? QStringLiteral("ヒントを使って要約を再生成します")
                         : QStringLiteral("要約を再生成します（任意でヒントを与えられます）");
}

bool generateEnabled(const DetailInputs& in)
{
    return !in.isSummarizingSelected && in.availability.isAvailable();
}

bool exportEnabled(const DetailInputs& in)
{
    return in.hasSelection && !in.isPreparingExport && !in.isTranscribingSelected &&
           !in.isSummarizingSelected;
}

QString availabilityBannerText(const SummaryAvailability& availability)
{
    if (availability.isAvailable()) {
        return {};
    }
    using R = SummaryAvailability::UnavailableReason;
    switch (availability.reason) {
    case R::deviceNotEligible:
        return QStringLiteral("この端末では ローカル AI が利用できません");
    case R::appleIntelligenceNotEnabled:
        return QStringLiteral("ローカル AI が有効になっていません");
    case R::modelNotReady:
        return QStringLiteral("モデルの準備が完了していません");
    case R::unsupportedOS:
        return QStringLiteral("OS バージョンが要約機能に対応していません");
    }
    // Reached only by a reason outside the listed values; the caller then gets the same empty text
    // as for an available model.
    return {};
}

std::optional<QString> regenerationHint(const QString& text)
{
    // Only zero-length text counts as no hint; a single space is passed on.
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

QString speakerName(TranscriptSegment::Source source)
{
    return source == TranscriptSegment::Source::system ? QStringLiteral("相手")
                                                       : QStringLiteral("自分");
}

QString bubbleAccessibleText(const TranscriptSegment& segment)
{
    return speakerName(segment.source) + QLatin1Char(' ') +
           format::bubbleStartTimeText(segment.startSec) + QStringLiteral(": ") + segment.text;
}

QString detailTitle(const std::optional<QString>& selectedTitle)
{
    return selectedTitle ? *selectedTitle : QStringLiteral("詳細");
}

bool copyConfirmationVisible(std::optional<qint64> confirmedAtMs, qint64 nowMs)
{
    // The empty optional is tested first, so it is never dereferenced. Confirmed at 10000, the
    // result is true at 11999 and false at 12000.
    return confirmedAtMs && nowMs - *confirmedAtMs < kCopyConfirmationMs;
}

} // namespace ql::views
