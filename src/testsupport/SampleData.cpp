/*
 * Builds one meeting, its transcript and its minutes as function-local statics. The segments and
 * the summary take their recording id from recording(), so using either one first also creates the
 * recording, and the three fit together whatever the order of use.
 */
#include "SampleData.h"

#include <QDir>

namespace ql::SampleData {

const Recording& recording()
{
    static const Recording value = [] {
        // One reading of the clock serves both start and end, which makes the length exactly 1800
        // seconds.
        const QDateTime now = QDateTime::currentDateTime();
        const QString temp = QDir::tempPath();
        return Recording{QUuid(QStringLiteral("11111111-1111-1111-1111-111111111111")),
                         QStringLiteral("Sample Meeting"),
                         now.addSecs(-1800),
                         now,
                         QUrl::fromLocalFile(temp + QStringLiteral("/sample_mic.wav")),
                         QUrl::fromLocalFile(temp + QStringLiteral("/sample_sys.wav")),
                         QDateTime::currentDateTime()};
    }();
    return value;
}

const QList<TranscriptSegment>& segments()
{
    static const QList<TranscriptSegment> value = [] {
        const QUuid id = recording().id;
        using Source = TranscriptSegment::Source;
        // The segment ids are random: steady within a process, different in the next run. The
        // segments alternate between the two sources without overlapping, with short pauses such
        // as 3.2 s to 3.5 s.
        return QList<TranscriptSegment>{
            {QUuid::createUuid(), id, Source::mic, 0.0, 3.2,
             QStringLiteral("では、本日のアジェンダから確認していきます。"), true},
            {QUuid::createUuid(), id, Source::system, 3.5, 7.4,
             QStringLiteral("了解しました。まず Phase 0 の進捗からお願いできますか。"), true},
            {QUuid::createUuid(), id, Source::mic, 7.8, 14.2,
             QStringLiteral(
                 "Process tap の検証は完了し、2ch を分離したファイルが取得できています。"),
             true},
        };
    }();
    return value;
}

const SummaryDocument& summary()
{
    static const SummaryDocument value = [] {
        // One action item fills an optional field and the other leaves both empty, so code reading
        // the sample meets both cases.
        return SummaryDocument{
            recording().id,
            QStringLiteral("Phase 0 の進捗確認と Phase 1 の方針議論を実施。"),
            {QStringLiteral("Phase 0 PoC は今週中に完了させる"),
             QStringLiteral("Phase 1 は小さなチームで段階的に進める")},
            {ActionItem{QStringLiteral("PoC の発見事項を docs にまとめる"),
                        QStringLiteral("Hoshio"), std::nullopt},
             ActionItem{QStringLiteral("Contracts のレビュー依頼を出す"), std::nullopt,
                        std::nullopt}},
            {QStringLiteral("保存データのアプリレベル暗号化の要否")},
            {QStringLiteral("entitlements の最終確認"), QStringLiteral("TCC ダイアログのコピー")},
            QDateTime::currentDateTime(),
        };
    }();
    return value;
}

} // namespace ql::SampleData
