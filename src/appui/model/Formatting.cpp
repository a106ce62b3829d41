/*
 * Turns times, gaps, due dates, levels and segment lists into display text. Durations and bubble
 * times are rounded to whole seconds first and split into units afterwards, so 59.6 s reads as one
 * minute and never as 60 seconds. Gap texts widen outwards instead of rounding. The full
 * transcript drops marked echoes, sorts what is left by start and writes one line per segment. The
 * two level texts share one decibel conversion and differ only in the unit.
 */
#include "Formatting.h"

#include "contracts/GraphemeText.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ql::format {
namespace {

const QLocale& japaneseLocale()
{
    static const QLocale locale(QLocale::Japanese, QLocale::Japan);
    return locale;
}

QString twoDigits(long long value)
{
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

} // namespace

long long roundedWholeSeconds(double seconds)
{
    // NaN compares false with everything, so without its own test it would slip past the zero
    // check and reach the integer cast.
    if (std::isnan(seconds) || seconds <= 0) {
        return 0;
    }
    // Far beyond any recording; keeps the conversion defined.
    constexpr double kLimit = 1e15;
    // The limit is applied before the cast, so infinity becomes 1e15 as well.
    return static_cast<long long>(std::round(std::min(seconds, kLimit)));
}

QString listDateText(const QDateTime& instant)
{
    return japaneseLocale().toString(instant.toLocalTime(), QStringLiteral("yyyy/MM/dd HH:mm"));
}

QString spokenDurationText(double seconds)
{
    const long long n = roundedWholeSeconds(seconds);
    // Minutes left after whole hours: 3725 s gives 3725 % 3600 = 125, hence 2 minutes, with 1 hour
    // and 5 seconds beside them.
    const long long minutes = (n % 3600) / 60;
    const long long secs = n % 60;
    if (n >= 3600) {
        return QString::number(n / 3600) + QStringLiteral("時間") + QString::number(minutes) +
               QStringLiteral("分") + QString::number(secs) + QStringLiteral("秒");
    }
    if (n < 60) {
        return QString::number(n) + QStringLiteral("秒");
    }
    return QString::number(minutes) + QStringLiteral("分") + QString::number(secs) +
           QStringLiteral("秒");
}

QString bubbleStartTimeText(double startSec)
{
    const long long s = roundedWholeSeconds(startSec);
    return twoDigits(s / 60) + QLatin1Char(':') + twoDigits(s % 60);
}

QString transcriptGapText(const TranscriptGap& gap)
{
    // Whole seconds that cover the stretch: its start rounded down, its end up.
    const auto clock = [](double seconds) -> QString {
        // A start that is not finite shows as 00:00, and a negative one is raised to zero.
        const long long s = std::isfinite(seconds) ? std::max(0LL, (long long)seconds) : 0;
        return twoDigits(s / 60) + QLatin1Char(':') + twoDigits(s % 60);
    };
    const QString speaker = gap.source == TranscriptSegment::Source::system
                                ? QStringLiteral("相手")
                                : QStringLiteral("自分");
    // A stretch stored while its recording still grew ends past any recording: it runs to the
    // end, whatever number stands for that.
    constexpr double kPastAnyRecording = 1e8; // more than three years
    // The comparison is negated so that NaN, which is less than nothing, takes the open-ended
    // branch together with infinity and huge values.
    if (!(gap.endSec < kPastAnyRecording)) {
        return speaker + QStringLiteral("の ") + clock(std::floor(gap.startSec)) +
               QStringLiteral(" 以降は文字起こしできませんでした（再実行で補えます）");
    }
    // A gap from 750.4 s to 1084.2 s is floored to 750 and raised to 1085, giving 12:30〜18:05.
    return speaker + QStringLiteral("の ") + clock(std::floor(gap.startSec)) +
           QStringLiteral("〜") + clock(std::ceil(gap.endSec)) +
           QStringLiteral(" は文字起こしできませんでした（再実行で補えます）");
}

QDate dueCalendarDate(const QDateTime& dueDate)
{
    return dueDate.toUTC().date();
}

QString dueDateText(const QDateTime& dueDate)
{
    return QLocale().toString(dueCalendarDate(dueDate), QLocale::ShortFormat);
}

QList<TranscriptSegment> sortedByStart(QList<TranscriptSegment> segments)
{
    // Stability matters when both sources start a segment at the same second: their given order
    // survives.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TranscriptSegment& a, const TranscriptSegment& b) {
                         return a.startSec < b.startSec;
                     });
    return segments;
}

QString fullTranscriptPlaceholder()
{
    return QStringLiteral("（文字起こし結果がここに表示されます）");
}

QString fullTranscriptText(const QList<TranscriptSegment>& segments)
{
    // Echoes are removed before the empty check, so a transcript made only of marked echoes also
    // yields the placeholder.
    const QList<TranscriptSegment> spoken = withoutMarkedEchoes(segments);
    if (spoken.isEmpty()) {
        return fullTranscriptPlaceholder();
    }
    QString out;
    for (const TranscriptSegment& segment : sortedByStart(spoken)) {
        out += QLatin1Char('[') + bubbleStartTimeText(segment.startSec) + QStringLiteral("] ") +
               rawValue(segment.source) + QStringLiteral(": ") + text::trimmed(segment.text) +
               QLatin1Char('\n');
    }
    return out;
}

double decibels(float linear)
{
    // NaN counts as silence; std::max would otherwise hand it on to the logarithm.
    const double value = std::isnan(linear) ? 0.0 : double(linear);
    // The floor keeps zero and negative input away from log10 and makes the lowest result -140 dB.
    return 20.0 * std::log10(std::max(value, 1e-7));
}

namespace {
QString levelText(float linear, const QString& unit)
{
    const double db = decibels(linear);
    // Silence sits at -140 dB and so lands here, while a level of 0.5 goes on to print as -6.0.
    if (db < -90.0) {
        return QStringLiteral("-∞ ") + unit;
    }
    return QString::asprintf("%.1f ", db) + unit;
}
} // namespace

QString liveLevelText(float linear)
{
    return levelText(linear, QStringLiteral("dB"));
}

QString peakLevelText(float linear)
{
    return levelText(linear, QStringLiteral("dBFS"));
}

} // namespace ql::format
