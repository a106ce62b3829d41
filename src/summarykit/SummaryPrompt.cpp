/*
 * Builds the Japanese text for the model: fixed instructions for the session, and a user prompt
 * with the transcript between two marker lines. The functions depend on their arguments alone.
 * prompt() takes the transcript as it is, so rendering and any shortening must come before it.
 */
#include "SummaryPrompt.h"

#include "contracts/GraphemeText.h"

#include <QStringList>

namespace ql::summaryprompt {

QString omissionMarker()
{
    return QStringLiteral("\n\n…（中略：文字起こしが長すぎたため省略）…\n\n");
}

QString instructions()
{
    static const QStringList lines{
        QStringLiteral("あなたは日本の会社で議事録作成を担当する優秀なアシスタントです。"),
        QStringLiteral(
            "与えられた会議の文字起こしを読み、決定事項・アクションアイテム・未解決の問い・"
            "次回レビュー項目を整理した"),
        QStringLiteral("構造化要約を日本語で作成してください。"),
        QStringLiteral("- overview は 2〜4 文の自然な日本語で会議の目的と結論を要約する"),
        QStringLiteral("- decisions は会議中に下された具体的な決定事項のみを列挙する"),
        QStringLiteral("- actionItems は「誰が・何を・いつまでに」を明確にする。"
                       "担当者や期日が不明な場合は空文字列を入れる"),
        QStringLiteral("- openQuestions は会議中に解決しなかった疑問点を列挙する"),
        QStringLiteral("- reviewItems は次回ミーティングで確認すべき項目を列挙する"),
        QStringLiteral(
            "ヘイトスピーチや差別的表現を含めないこと。文字起こしに無い事項を捏造しないこと。"),
    };
    return lines.join(QLatin1Char('\n'));
}

QString renderTranscript(const QList<TranscriptSegment>& segments)
{
    QStringList lines;
    for (const TranscriptSegment& segment : segments) {
        if (segment.isFinal) {
            lines.append(rawValue(segment.source) + QLatin1String(": ") + segment.text);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString shortenTranscript(const QString& rendered)
{
    // Cheap exit: a text of fewer UTF-16 units than the threshold has fewer clusters too.
    if (rendered.size() < kShortenFrom || text::graphemeCount(rendered) < kShortenFrom) {
        return rendered;
    }
    // With 16001 clusters, 8000 are kept on each side and one is dropped. A text of 16000 was
    // returned whole above, so the two sides never overlap.
    return text::graphemePrefix(rendered, kKeptEachSide) + omissionMarker() +
           text::graphemeSuffix(rendered, kKeptEachSide);
}

QString prompt(const QString& transcript, const std::optional<QString>& hint)
{
    QString text = QStringLiteral("次の会議の文字起こしを構造化要約にしてください。\n\n"
                                  "--- 文字起こし開始 ---\n") +
                   transcript + QStringLiteral("\n--- 文字起こし終了 ---\n");
    // Trimming only decides whether there is a hint; the hint itself is added as it was given.
    if (hint && !text::trimmed(*hint).isEmpty()) {
        text += QStringLiteral("\n追加の指示: ") + *hint + QLatin1Char('\n');
    }
    return text;
}

} // namespace ql::summaryprompt
