#pragma once

#include <QString>

// The user-facing messages of the view model. A prefix is followed by the error's textual form.
namespace ql::texts {

inline QString microphoneDenied()
{
    return QStringLiteral(
        "マイク権限が拒否されています。診断パネルから設定を開いて許可してください。");
}
inline QString startFailedPrefix()
{
    return QStringLiteral("録音開始に失敗しました: ");
}
inline QString stopFailedPrefix()
{
    return QStringLiteral("録音停止に失敗しました: ");
}
inline QString pauseFailedPrefix()
{
    return QStringLiteral("一時停止に失敗しました: ");
}
inline QString resumeFailedPrefix()
{
    return QStringLiteral("再開に失敗しました: ");
}
inline QString transcriptionFailedPrefix()
{
    return QStringLiteral("文字起こしに失敗しました: ");
}
// Follows a failure prefix when the work was stopped rather than failed.
inline QString cancelledReason()
{
    return QStringLiteral("中止されました。");
}
inline QString summaryUnavailable()
{
    return QStringLiteral("要約サービスが利用できません");
}
inline QString summaryFailedPrefix()
{
    return QStringLiteral("要約の生成に失敗しました: ");
}
inline QString noTranscriptYet()
{
    return QStringLiteral("文字起こしがまだありません。先に文字起こしを実行してください。");
}
inline QString regenerationFailedPrefix()
{
    return QStringLiteral("要約の再生成に失敗しました: ");
}
inline QString listFailedPrefix()
{
    return QStringLiteral("一覧の読み込みに失敗しました: ");
}
inline QString searchFailedPrefix()
{
    return QStringLiteral("検索に失敗しました: ");
}
// The library list when a search found nothing.
inline QString noSearchMatches()
{
    return QStringLiteral("一致する録音はありません");
}
inline QString detailFailedPrefix()
{
    return QStringLiteral("詳細の読み込みに失敗しました: ");
}
inline QString openActionsFailedPrefix()
{
    return QStringLiteral("未完了のアクションの読み込みに失敗しました: ");
}
inline QString markDoneFailedPrefix()
{
    return QStringLiteral("アクションを完了にできませんでした: ");
}
inline QString deleteFailedPrefix()
{
    return QStringLiteral("削除に失敗しました: ");
}

inline QString deleteWhileRecording()
{
    return QStringLiteral("録音中の録音は削除できません。停止してから削除してください。");
}
// Shown by the export section of the detail view.
inline QString exportPreparationFailedPrefix()
{
    return QStringLiteral("エクスポート用データの生成に失敗しました: ");
}
inline QString exportFailedPrefix()
{
    return QStringLiteral("エクスポートに失敗しました: ");
}
// Shown once, at the start that found the library damaged: how many recordings were read back
// from it, how many were rebuilt from their folders, and where the damaged file was kept.
inline QString libraryRepaired(int recovered, int rebuilt, const QString& damagedFile)
{
    return QStringLiteral(
               "ライブラリが破損していたため修復しました: %1 件を復元、%2 件を録音フォルダから"
               "再構築。破損したファイルは %3 に残してあります。")
        .arg(recovered)
        .arg(rebuilt)
        .arg(damagedFile);
}

} // namespace ql::texts
