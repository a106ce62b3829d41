// The decision tables behind the views: what each state shows and what is enabled.
#include "appui/views/DetailRules.h"
#include "appui/views/DiagnosticsRules.h"
#include "appui/views/ListRules.h"
#include "appui/views/MenuBarRules.h"
#include "appui/views/SummarySection.h"
#include "appui/views/WaveformGeometry.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace ql::views {
namespace {

using Kind = CaptureState::Kind;
// Calls the functions behind the menu bar, the list, the detail page, the diagnostics and the
// waveforms with plain values and compares what they return, without building a widget. Larger
// tests put input and expected output side by side in a table and run one loop over it, so
// covering a new state usually means adding a row. Expected texts are the exact Japanese strings,
// so a change of wording has to be made here too. The tests share no mutable state; this start
// time has non-zero seconds so that their presence in a text can be checked.
const QDateTime kStart(QDate(2026, 3, 2), QTime(10, 0, 5));

// Capture state outranks background processing: recording and interrupted keep their own icon with
// processing on, and only in the idle rows does the flag choose between two looks.
TEST(MenuBarRules, TrayIconFollowsStateAndProcessing)
{
    struct Case
    {
        Kind state;
        bool processing;
        QString symbol;
        Tint tint;
        bool pulses;
        QString text;
    };
    const Case cases[] = {
        {Kind::recording, true, "record.circle.fill", Tint::red, true, "録音中"},
        {Kind::paused, false, "pause.circle.fill", Tint::orange, false, "一時停止中"},
        {Kind::failed, false, "exclamationmark.circle.fill", Tint::red, false, "録音エラー"},
        {Kind::interrupted, true, "exclamationmark.triangle.fill", Tint::orange, false, "録音中断"},
        {Kind::preparing, false, "mic.circle", Tint::standard, false, "準備中"},
        {Kind::finalizing, false, "arrow.down.circle", Tint::standard, false, "保存中"},
        {Kind::idle, true, "waveform.badge.magnifyingglass", Tint::standard, true, "処理中"},
        {Kind::idle, false, "MenubarMark", Tint::standard, false, "quorumLedger"},
    };
    for (const Case& c : cases) {
        const TrayLabelSpec spec = trayLabel(c.state, c.processing);
        EXPECT_EQ(spec.symbol, c.symbol) << int(c.state);
        EXPECT_EQ(spec.tint, c.tint) << int(c.state);
        EXPECT_EQ(spec.pulses, c.pulses) << int(c.state);
        EXPECT_EQ(spec.accessibleText, c.text) << int(c.state);
    }
}

// The badge is looked up from the kind alone, while the status line needs the whole state for its
// start time, interruption reason or error.
TEST(MenuBarRules, BadgeAndStatusLinePerState)
{
    struct Case
    {
        CaptureState state;
        QString badge;
        Tint badgeTint;
        QString status;
        Tint statusTint;
    };
    // The formatted time is taken from startTimeText instead of being spelt out, so the table does
    // not depend on the exact format; the checks after the loop pin down what the text must
    // contain.
    const QString time = startTimeText(kStart);
    const Case cases[] = {
        {CaptureState::idle(), "待機中", Tint::secondary, "トレイから録音を開始できます",
         Tint::secondary},
        {CaptureState::preparing(), "準備中", Tint::secondary, "ハードウェアを準備しています…",
         Tint::secondary},
        {CaptureState::recording(kStart), "録音中", Tint::red, "開始: " + time, Tint::secondary},
        {CaptureState::paused(kStart, kStart.addSecs(60)), "一時停止", Tint::orange,
         "一時停止中（開始: " + time + "）", Tint::orange},
        {CaptureState::interrupted(InterruptionReason::systemWillSleep, kStart, kStart), "中断",
         Tint::orange, "録音が中断されました (スリープ)。停止してから再度開始してください。",
         Tint::orange},
        {CaptureState::interrupted(InterruptionReason::audioFlowStalled, kStart, kStart), "中断",
         Tint::orange, "録音が中断されました (信号停止)。停止してから再度開始してください。",
         Tint::orange},
        {CaptureState::interrupted(InterruptionReason::engineConfigurationChanged, kStart, kStart),
         "中断", Tint::orange,
         "録音が中断されました (オーディオ機器の変更)。停止してから再度開始してください。",
         Tint::orange},
        {CaptureState::finalizing(), "保存中", Tint::secondary, "ファイルを保存しています…",
         Tint::secondary},
        // The failure shows the case name and payload, not a localised message.
        {CaptureState::failed(AudioCaptureError::alreadyRecording()), "エラー", Tint::red,
         "失敗: alreadyRecording", Tint::red},
        {CaptureState::failed(AudioCaptureError::engineStartFailed("no device")), "エラー",
         Tint::red, "失敗: engineStartFailed(message: \"no device\")", Tint::red},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stateBadge(c.state.kind()).text, c.badge);
        EXPECT_EQ(stateBadge(c.state.kind()).tint, c.badgeTint);
        EXPECT_EQ(statusLine(c.state).text, c.status);
        EXPECT_EQ(statusLine(c.state).tint, c.statusTint);
        // Without a tray the panel is the program's window: only the idle line changes.
        if (c.state.kind() == CaptureState::Kind::idle) {
            EXPECT_EQ(statusLine(c.state, false).text, "このウィンドウから録音を開始できます");
            EXPECT_EQ(statusLine(c.state, false).tint, Tint::secondary);
        } else {
            EXPECT_EQ(statusLine(c.state, false), statusLine(c.state, true))
                << c.status.toStdString();
        }
    }
    // In 10:00:05 on 2 March 2026 the digits 05 can come from the seconds alone, so a format that
    // drops them fails here.
    EXPECT_TRUE(time.contains("05")) << "the start time carries seconds: " << time.toStdString();
    EXPECT_FALSE(time.contains("2026")) << "the start time carries no date";
}

// In these rows start can be pressed only from idle or failed, and busy turns it off in both.
// While preparing or finalizing the button stays in place but disabled, and an interrupted capture
// can be stopped but not resumed.
TEST(MenuBarRules, CaptureButtonsAndTheirEnabledState)
{
    // texts and enabled run in parallel, one entry per button in the order captureButtons returns
    // them, so a swapped pair fails as well as a wrong label.
    struct Case
    {
        Kind state;
        bool busy;
        QStringList texts;
        QList<bool> enabled;
    };
    const Case cases[] = {
        {Kind::recording, false, {"一時停止", "停止"}, {true, true}},
        {Kind::paused, false, {"再開", "停止"}, {true, true}},
        {Kind::interrupted, false, {"停止"}, {true}},
        {Kind::idle, false, {"録音開始"}, {true}},
        {Kind::idle, true, {"録音開始"}, {false}},
        {Kind::failed, false, {"録音開始"}, {true}},
        {Kind::failed, true, {"録音開始"}, {false}},
        {Kind::preparing, false, {"録音開始"}, {false}},
        {Kind::finalizing, false, {"録音開始"}, {false}},
    };
    for (const Case& c : cases) {
        QStringList texts;
        QList<bool> enabled;
        for (const CaptureButtonSpec& b : captureButtons(c.state, c.busy)) {
            texts << b.text;
            enabled << b.enabled;
        }
        EXPECT_EQ(texts, c.texts) << int(c.state);
        EXPECT_EQ(enabled, c.enabled) << int(c.state) << " busy " << c.busy;
    }
    // Stop is prominent and red while recording, bordered while paused.
    EXPECT_TRUE(captureButtons(Kind::recording, false)[1].prominent);
    EXPECT_EQ(captureButtons(Kind::recording, false)[1].tint, Tint::red);
    EXPECT_FALSE(captureButtons(Kind::paused, false)[1].prominent);
    // Index 0 is the resume button here, which takes over the emphasis that stop has while
    // recording.
    EXPECT_TRUE(captureButtons(Kind::paused, false)[0].prominent);
}

// Each row fills either the symbol or the spinner text: work in progress shows a spinner, the
// other statuses an icon. The three descriptions are compared separately because they can differ:
// a completed recording reads 文字起こし + 要約完了 as help, 完了 for accessibility and 文字起こしと要約が完了 in the
// row.
TEST(ListRules, BadgePerStatus)
{
    struct Case
    {
        RecordingStatus status;
        QString symbol;
        QString spinner;
        Tint tint;
        QString help;
        QString accessible;
        QString rowText;
    };
    const Case cases[] = {
        {RecordingStatus::pending, "circle.dashed", "", Tint::secondary, "文字起こし未実行",
         "文字起こし未実行", "文字起こし未実行"},
        {RecordingStatus::transcribing, "", "文字起こし中", Tint::secondary, "文字起こしを実行中",
         "文字起こしを実行中", "文字起こし中"},
        {RecordingStatus::summarizing, "", "要約中", Tint::secondary, "要約を生成中",
         "要約を生成中", "要約中"},
        {RecordingStatus::transcribed, "text.bubble.fill", "", Tint::secondary,
         "文字起こし済み（要約なし）", "文字起こし済み", "文字起こし済み"},
        {RecordingStatus::completed, "checkmark.seal.fill", "", Tint::green,
         "文字起こし + 要約完了", "完了", "文字起こしと要約が完了"},
        {RecordingStatus::emptyTranscript, "speaker.slash", "", Tint::secondary,
         "音声内容が検出されませんでした", "音声未検出", "音声未検出"},
        {RecordingStatus::failed, "exclamationmark.circle.fill", "", Tint::red,
         "処理に失敗しました", "失敗", "処理失敗"},
    };
    for (const Case& c : cases) {
        const StatusBadgeSpec b = statusBadge(c.status);
        EXPECT_EQ(b.symbol, c.symbol);
        EXPECT_EQ(b.spinnerText, c.spinner);
        EXPECT_EQ(b.tint, c.tint);
        EXPECT_EQ(b.help, c.help);
        EXPECT_EQ(b.accessibleText, c.accessible);
        EXPECT_EQ(rowStatusText(c.status), c.rowText);
    }
}

// Pending, empty and failed recordings count as work to retry, and one of them in the list is
// enough. Completed, transcribed and summarizing ones do not, so a missing summary alone does not
// enable the action.
TEST(ListRules, RetryAllNeedsUnfinishedWorkAndNoRunningTranscription)
{
    const Recording a{QUuid::createUuid()}, b{QUuid::createUuid()};
    // Builds the status lookup that canRetryAll receives: recording a gets sa and any other id sb.
    // The inner lambda captures by copy because sa and sb are gone once statusOf has returned.
    auto statusOf = [&](RecordingStatus sa, RecordingStatus sb) {
        return [=](const QUuid& id) { return id == a.id ? sa : sb; };
    };
    using S = RecordingStatus;
    EXPECT_TRUE(canRetryAll({a, b}, statusOf(S::completed, S::pending), false));
    EXPECT_TRUE(canRetryAll({a, b}, statusOf(S::emptyTranscript, S::completed), false));
    EXPECT_TRUE(canRetryAll({a, b}, statusOf(S::transcribed, S::failed), false));
    // Same statuses as in the first check, so the refusal comes from the running flag alone.
    EXPECT_FALSE(canRetryAll({a, b}, statusOf(S::completed, S::pending), true));
    EXPECT_FALSE(canRetryAll({a, b}, statusOf(S::summarizing, S::transcribed), false));
    EXPECT_FALSE(canRetryAll({}, statusOf(S::pending, S::pending), false));
}

TEST(ListRules, SearchAndSelectionReactions)
{
    EXPECT_EQ(searchQueryFor(QString()), std::nullopt);
    EXPECT_EQ(searchQueryFor(QStringLiteral(" ")), std::optional<QString>(" "));
    const Recording a{QUuid::createUuid(), "a"};
    // The selection is an id that is looked up in the current list, so an id whose recording is
    // not there gives nothing, just like no selection.
    EXPECT_EQ(recordingForSelection(a.id, {a}), std::optional<Recording>(a));
    EXPECT_EQ(recordingForSelection(QUuid::createUuid(), {a}), std::nullopt);
    EXPECT_EQ(recordingForSelection(std::nullopt, {a}), std::nullopt);
}

TEST(ListRules, NearestExistingFolderClimbsToAnExistingAncestor)
{
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("a/b"));
    EXPECT_EQ(nearestExistingFolder(dir.path() + "/a/b"),
              std::optional<QString>(dir.path() + "/a/b"));
    // Neither gone nor deeper exists, so the search goes up two levels and stops at a, which
    // mkpath created on the way to a/b.
    EXPECT_EQ(nearestExistingFolder(dir.path() + "/a/gone/deeper"),
              std::optional<QString>(dir.path() + "/a"));
    EXPECT_EQ(nearestExistingFolder(QString()), std::nullopt);
}

// One title goes into the sentence itself and leaves the details empty. With two, the sentence
// gives the count and the titles move to the details, one on each line.
TEST(ListRules, DeleteNamesOneRecordingAndCountsSeveral)
{
    EXPECT_EQ(
        deleteConfirmation({"定例"}),
        (DeleteConfirmation{"「定例」を削除します。音声ファイルも削除され、元に戻せません。", {}}));
    EXPECT_EQ(
        deleteConfirmation({"a", "b"}),
        (DeleteConfirmation{"2 件の録音を削除します。音声ファイルも削除され、元に戻せません。",
                            "「a」\n「b」"}));
    QStringList many;
    // Makes three titles more than the limit. The 13 expected below ties the limit to 10, so the
    // details hold 10 titles and a closing line for the other 3, which makes 11 lines. Changing
    // the constant therefore also means changing the number in the text check.
    for (int i = 0; i < kDeleteDetailTitles + 3; ++i) {
        many << QString::number(i);
    }
    const DeleteConfirmation asked = deleteConfirmation(many);
    EXPECT_TRUE(asked.text.startsWith("13 件の録音を削除します。"));
    EXPECT_EQ(asked.details.split('\n').size(), kDeleteDetailTitles + 1);
    EXPECT_TRUE(asked.details.endsWith("ほか 3 件")) << asked.details.toStdString();
}

TEST(ListRules, SearchHitOpensAtTheEarliestMatchingLine)
{
    const QUuid rec = QUuid::createUuid();
    const auto line = [&](double start, const QString& text) {
        return TranscriptSegment{
            QUuid::createUuid(), rec, TranscriptSegment::Source::mic, start, start + 1, text, true};
    };
    // The list is out of time order on purpose: both budget lines match, and the one at 10 s must
    // win although the one at 30 s comes first in the list.
    const QList<TranscriptSegment> segments = {
        line(30, "Budget review next week"), line(10, "the BUDGET is fine"),
        line(20, "展示会の準備"), line(40, "見積もりは 来週の 金曜日まで")};
    struct Case
    {
        QString query;
        QString excerpt;
        std::optional<QUuid> expected;
    };
    // The query 来週 金曜日 is not a substring of its line, where の stands after 来週, and the excerpt
    // starts with an ellipsis that the line lacks, so the line has to be found from the excerpt's
    // text without that mark. A hit in the title or the minutes belongs to no line and gives no
    // id.
    const Case cases[] = {
        {"budget", "the BUDGET is fine", segments[1].id}, // earliest in time, any case
        {"展示会", "展示会の準備", segments[2].id},
        {"来週 金曜日", "…見積もりは 来週の 金曜日まで", segments[3].id}, // through the excerpt
        {"定例", "", std::nullopt},                                       // the title matched
        {"決定", "予算を決定した", std::nullopt},                         // the minutes matched
    };
    for (const Case& c : cases) {
        EXPECT_EQ(segmentForSearchHit(segments, c.query, c.excerpt), c.expected)
            << c.query.toStdString();
    }
}

TEST(DetailRules, RunButtonBodiesAndEnabledStates)
{
    DetailInputs none;
    EXPECT_FALSE(runButton(none).enabled) << "no selection";
    EXPECT_EQ(transcriptBody(none), TranscriptBody::preparing);
    EXPECT_EQ(summaryBody(none), SummaryBody::needsTranscript);
    EXPECT_FALSE(exportEnabled(none));

    // This object is changed step by step and later checks build on earlier assignments, so moving
    // one changes what the following lines test.
    DetailInputs in;
    in.hasSelection = true;
    EXPECT_EQ(runButton(in).text, "文字起こしを実行");
    EXPECT_FALSE(runButton(in).asksConfirmation);
    EXPECT_EQ(runButton(in).help, "音声認識エンジンで文字起こしを開始します");
    in.segmentsEmpty = false;
    EXPECT_EQ(runButton(in).text, "再実行");
    EXPECT_TRUE(runButton(in).asksConfirmation);
    EXPECT_EQ(transcriptBody(in), TranscriptBody::bubbles);
    EXPECT_EQ(summaryBody(in), SummaryBody::notGenerated);
    EXPECT_TRUE(regenerateEnabled(in));
    EXPECT_TRUE(generateEnabled(in));
    in.isTranscribingSelected = true;
    EXPECT_EQ(runButton(in).text, "実行中…");
    EXPECT_FALSE(runButton(in).enabled);
    EXPECT_FALSE(exportEnabled(in));

    DetailInputs empty;
    empty.hasSelection = true;
    empty.isTranscribingSelected = true;
    EXPECT_EQ(transcriptBody(empty), TranscriptBody::transcribing);
    empty.isTranscribingSelected = false;
    // With no segments, the body depends on why there are none: the transcription is still
    // running, or it has finished and found no speech.
    empty.selectedHasEmptyTranscript = true;
    EXPECT_EQ(transcriptBody(empty), TranscriptBody::noSpeech);

    DetailInputs summarizing;
    summarizing.hasSelection = true;
    summarizing.segmentsEmpty = false;
    summarizing.isSummarizingSelected = true;
    EXPECT_EQ(summaryBody(summarizing), SummaryBody::generating);
    summarizing.hasSummary = true;
    EXPECT_EQ(summaryBody(summarizing), SummaryBody::cards)
        << "the old summary stays while regenerating";
    EXPECT_FALSE(regenerateEnabled(summarizing));
    EXPECT_FALSE(generateEnabled(summarizing));
    EXPECT_FALSE(exportEnabled(summarizing));

    // Copied from in, so it has a selection and segments but also the running flag, which has to
    // be cleared to leave the availability as the only obstacle.
    DetailInputs unavailable = in;
    unavailable.isTranscribingSelected = false;
    unavailable.availability =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);
    EXPECT_FALSE(regenerateEnabled(unavailable));
    EXPECT_FALSE(generateEnabled(unavailable));
    // Export does not depend on the summary engine: segments that exist can be exported even when
    // no summary can be made.
    EXPECT_TRUE(exportEnabled(unavailable));
    unavailable.isBusy = true;
    EXPECT_FALSE(regenerateEnabled(unavailable));
}

TEST(DetailRules, BannerHintAndCopyConfirmation)
{
    using R = SummaryAvailability::UnavailableReason;
    EXPECT_EQ(availabilityBannerText(SummaryAvailability::available()), "");
    EXPECT_EQ(availabilityBannerText(SummaryAvailability::unavailable(R::deviceNotEligible)),
              "この端末では ローカル AI が利用できません");
    EXPECT_EQ(
        availabilityBannerText(SummaryAvailability::unavailable(R::appleIntelligenceNotEnabled)),
        "ローカル AI が有効になっていません");
    EXPECT_EQ(availabilityBannerText(SummaryAvailability::unavailable(R::modelNotReady)),
              "モデルの準備が完了していません");
    EXPECT_EQ(availabilityBannerText(SummaryAvailability::unavailable(R::unsupportedOS)),
              "OS バージョンが要約機能に対応していません");
    EXPECT_EQ(regenerationHint(""), std::nullopt);
    EXPECT_EQ(regenerationHint(" "), std::optional<QString>(" "));
    // With the copy made at 1000, the confirmation still shows at 2999, after 1999, and is gone at
    // 3000, after exactly 2000. Without a copy it stays hidden.
    EXPECT_TRUE(copyConfirmationVisible(1000, 2999));
    EXPECT_FALSE(copyConfirmationVisible(1000, 3000));
    EXPECT_FALSE(copyConfirmationVisible(std::nullopt, 0));
    EXPECT_EQ(detailTitle(std::nullopt), "詳細");
}

TEST(DiagnosticsRules, ValuesWarningsAndBlocks)
{
    using S = AudioAuthorizationStatus::State;
    // The flag beside each text marks a row that needs attention. A permission that has not been
    // asked for yet warns just as a refused one does.
    EXPECT_EQ(permissionValue(S::authorized), (StatusValue{"許可済み", false}));
    EXPECT_EQ(permissionValue(S::denied), (StatusValue{"拒否", true}));
    EXPECT_EQ(permissionValue(S::notDetermined), (StatusValue{"未要求", true}));
    EXPECT_EQ(localesValue({}), (StatusValue{"未インストール", true}));
    EXPECT_EQ(localesValue({"ja-JP", "en-US"}), (StatusValue{"ja-JP, en-US", false}));

    // The engine row names engine, model, address and locale, and warns when none serves it,
    // with a second line that tells how to install the local engines.
    const QString installHint =
        "quorumledger-engines install（ソースでは scripts/engines install）を実行してください";
    // A status holds locale, engine, model, address and a busy flag. An empty status means not
    // checked yet and raises no warning, whereas a locale without an engine does. The brackets
    // hold whichever of model and address is known and vanish when both are empty, as in Whisper ·
    // en_US.
    const std::pair<TranscriptionEngineStatus, StatusValue> engines[] = {
        {{}, {"未確認", false}},
        {{"ja_JP", {}, {}, {}},
         {"ja_JP に対応する音声認識エンジンがありません\n" + installHint, true}},
        {{"ja_JP", "Whisper", "whisper-base", "127.0.0.1:8000"},
         {"Whisper (whisper-base, 127.0.0.1:8000) · ja_JP", false}},
        {{"en_US", "PocketSphinx", "en-US", {}}, {"PocketSphinx (en-US) · en_US", false}},
        {{"en_US", "Whisper", {}, {}}, {"Whisper · en_US", false}},
        {{"ja_JP", "Whisper", "whisper-base", "127.0.0.1:8000", true},
         {"Whisper (whisper-base, 127.0.0.1:8000) · ja_JP · 使用中", false}},
    };
    for (const auto& [status, expected] : engines) {
        EXPECT_EQ(engineValue(status), expected) << expected.text.toStdString();
    }
    // The minutes' engine row: which engine and model made the latest minutes, or would.
    using ES = SummaryEngineStatus::State;
    // The state picks the closing words, and noEngine and failedLast also set the warning. The
    // error of failedLast, here HTTP 500, goes on a second line, which leaves the first for the
    // engine and its outcome.
    const std::pair<SummaryEngineStatus, StatusValue> summaryEngines[] = {
        {{}, {"未確認", false}},
        {{ES::noEngine, {}, {}, {}},
         {"応答する言語モデルのエンジンがありません\n" + installHint, true}},
        {{ES::reachable, "LM Studio", "qwen2.5-1.5b-instruct", "127.0.0.1:1234"},
         {"LM Studio (qwen2.5-1.5b-instruct, 127.0.0.1:1234) · 接続可能", false}},
        {{ES::answeredLast, "llama.cpp server", "gemma-3-1b-it", "[::1]:8080"},
         {"llama.cpp server (gemma-3-1b-it, [::1]:8080) · 前回の要約を生成", false}},
        {{ES::busy, "llama-cpp-python", "gemma-3-270m", "127.0.0.1:8080"},
         {"llama-cpp-python (gemma-3-270m, 127.0.0.1:8080) · 使用中", false}},
        {{ES::failedLast, "Ollama", "qwen2.5:7b-instruct", "127.0.0.1:11434", "HTTP 500"},
         {"Ollama (qwen2.5:7b-instruct, 127.0.0.1:11434) · 前回の要約に失敗しました\n詳細: HTTP "
          "500",
          true}},
    };
    for (const auto& [status, expected] : summaryEngines) {
        EXPECT_EQ(summaryEngineValue(status), expected) << expected.text.toStdString();
    }
    // What the program last saw of an engine wins over what the engine says of itself: a busy
    // engine whose latest minutes failed reads as that failure, in the detail's sentence, with
    // the raw error only on the second line.
    using PF = ProcessingFailure;
    const PF minutesFailed{{},
                           PF::Stage::minutes,
                           PF::Kind::minutesEngineFailed,
                           "generationFailed(message: \"HTTP 500\")"};
    const PF speechFailed{{},
                          PF::Stage::transcription,
                          PF::Kind::speechEngineNoAnswer,
                          "analyzerFailed(message: \"timed out\")"};
    const SummaryEngineStatus busyLlama{ES::busy, "llama-cpp-python", "gemma-3-270m",
                                        "127.0.0.1:8080"};
    const TranscriptionEngineStatus whisper{"ja_JP", "Whisper", "whisper-base", "127.0.0.1:8000"};
    const QString llama = "llama-cpp-python (gemma-3-270m, 127.0.0.1:8080)";
    const QString whisperText = "Whisper (whisper-base, 127.0.0.1:8000) · ja_JP";
    struct OutcomeCase
    {
        const char* what;
        StatusValue value;
        StatusValue expected;
    };
    // The braces after a status say whether work is running now and what failed last. Running work
    // hides an older failure: {true, minutesFailed} reads 使用中 without a warning, while {false,
    // minutesFailed} reads as the failure even though the engine reports itself busy.
    const OutcomeCase outcomes[] = {
        {"minutes failed, engine still busy",
         summaryEngineValue(busyLlama, {false, minutesFailed}),
         {llama + " · " + minutesFailed.message() + "\n詳細: " + minutesFailed.detail, true}},
        {"minutes being made again",
         summaryEngineValue(busyLlama, {true, minutesFailed}),
         {llama + " · 使用中", false}},
        {"minutes made since",
         summaryEngineValue(
             {ES::answeredLast, busyLlama.engine, busyLlama.model, busyLlama.address},
             {false, std::nullopt}),
         {llama + " · 前回の要約を生成", false}},
        {"transcription failed",
         engineValue(whisper, {false, speechFailed}),
         {whisperText + " · " + speechFailed.message() + "\n詳細: " + speechFailed.detail, true}},
        {"transcribing",
         engineValue(whisper, {true, speechFailed}),
         {whisperText + " · 使用中", false}},
        {"a recording's failure",
         failureValue(minutesFailed),
         {minutesFailed.message() + "\n詳細: " + minutesFailed.detail, true}},
    };
    for (const OutcomeCase& c : outcomes) {
        EXPECT_EQ(c.value, c.expected) << c.what << ": " << c.value.text.toStdString();
        // The raw errors above, generationFailed( and analyzerFailed(, both contain this piece of
        // text, so it finds either one leaking into the first line.
        EXPECT_FALSE(c.value.text.section('\n', 0, 0).contains("Failed(")) << c.what;
    }
    // The minutes' coverage line: all of the transcript, or a share never shown as all of it.
    const std::pair<std::optional<double>, QString> coverages[] = {
        {std::nullopt, ""},
        {1.0, "全体を要約"},
        {0.999, "文字起こしの約 99% を要約"},
        {0.394, "文字起こしの約 39% を要約"},
        {0.0, "文字起こしの約 0% を要約"},
    };
    for (const auto& [coverage, expected] : coverages) {
        EXPECT_EQ(summaryCoverageText(coverage), expected) << expected.toStdString();
    }
    EXPECT_EQ(availabilityValue(SummaryAvailability::unavailable(
                  SummaryAvailability::UnavailableReason::appleIntelligenceNotEnabled)),
              (StatusValue{"AI 無効", true}));
    EXPECT_EQ(statusRowAccessibleText("マイク", permissionValue(S::denied)),
              "マイク: 拒否（要確認）");
    // In the spoken form the line break is replaced by a full stop, and the warning goes between
    // the first line and the hint.
    EXPECT_EQ(statusRowAccessibleText("エンジン", summaryEngineValue({ES::noEngine, {}, {}, {}})),
              "エンジン: 応答する言語モデルのエンジンがありません（要確認）。" + installHint)
        << "the hint is read after the warning";

    struct Case
    {
        S mic, sys;
        PermissionBlocks blocks;
    };
    // The expected flags follow a pattern in these rows: the first is set when system audio is
    // undetermined, the second when either permission is, and the third when either is denied. A
    // denied microphone with undetermined system audio therefore sets all three.
    const Case cases[] = {
        {S::authorized, S::notDetermined, {true, true, false}},
        {S::denied, S::notDetermined, {true, true, true}},
        {S::authorized, S::authorized, {false, false, false}},
        {S::notDetermined, S::authorized, {false, true, false}},
        {S::authorized, S::denied, {false, false, true}},
    };
    for (const Case& c : cases) {
        DiagnosticsInfo info;
        info.micAuthorization = c.mic;
        info.systemAudioAuthorization = c.sys;
        EXPECT_EQ(permissionBlocks(info), c.blocks) << int(c.mic) << "/" << int(c.sys);
    }
}

TEST(WaveformGeometry, LiveSlotsBarsAndReadout)
{
    // The three cases are 400 / 40 = 10 for a short history, 200 / 400 = 0.5 raised to 1, and 400
    // / 100 = 4 with no limit reached.
    EXPECT_DOUBLE_EQ(liveSlotWidth(3, 400), 10.0) << "fewer than 40 snapshots keep W/40";
    EXPECT_DOUBLE_EQ(liveSlotWidth(400, 200), 1.0) << "never narrower than one point";
    EXPECT_DOUBLE_EQ(liveSlotWidth(100, 400), 4.0);
    EXPECT_TRUE(liveBars({}, LiveSource::mic, 400, 80, 4.0).isEmpty());
    const LiveReadout empty = liveReadout({});
    EXPECT_TRUE(empty.micSilent && empty.systemSilent);

    // After the time come the microphone's RMS and peak, then those of the system audio. The
    // second snapshot goes over 1 for the microphone in order to reach the clamp.
    const QList<AudioLevelSnapshot> history{{0.0, 0.5f, 0.8f, 0.0f, 0.0f},
                                            {4.0, 2.0f, 1.5f, 0.2f, 0.5f}};
    const QList<LiveBar> mic = liveBars(history, LiveSource::mic, 400, 80, 4.0);
    // Two snapshots give two bars each, the peak before the RMS, so indexes 0 and 2 are peaks and
    // 1 and 3 are RMS values.
    ASSERT_EQ(mic.size(), 4);
    // First snapshot at the left edge, last at the right edge, centred on x.
    EXPECT_DOUBLE_EQ(mic[0].rect.x(), -5.0);
    EXPECT_DOUBLE_EQ(mic[2].rect.x(), 395.0);
    EXPECT_DOUBLE_EQ(mic[0].rect.width(), 9.0);
    // Peak bar: mid × p, standing on the centre line; RMS over 1 is clamped to mid.
    EXPECT_NEAR(mic[0].rect.height(), 32.0, 1e-5);
    EXPECT_DOUBLE_EQ(mic[0].rect.bottom(), 40.0);
    EXPECT_DOUBLE_EQ(mic[3].rect.height(), 40.0);
    const QList<LiveBar> sys = liveBars(history, LiveSource::system, 400, 80, 4.0);
    EXPECT_TRUE(sys[0].isSilent);
    EXPECT_DOUBLE_EQ(sys[2].rect.top(), 40.0) << "system bars hang from the centre line";
    EXPECT_NEAR(sys[3].rect.height(), 8.0, 1e-5);
    const LiveReadout r = liveReadout(history);
    // The readout takes the latest snapshot and, unlike the bars, does not clamp its level to 1.
    EXPECT_FLOAT_EQ(r.micLevel, 2.0f);
    EXPECT_FALSE(r.micSilent);
    EXPECT_FALSE(r.systemSilent);
}

TEST(WaveformGeometry, StaticBars)
{
    EXPECT_TRUE(staticBars({}, 240, 60).isEmpty());
    EXPECT_DOUBLE_EQ(staticLevel(0), 0);
    EXPECT_DOUBLE_EQ(staticLevel(-1), 0);
    EXPECT_DOUBLE_EQ(staticLevel(4), 1);
    const QList<StaticBar> one = staticBars({1.0f}, 240, 60);
    ASSERT_EQ(one.size(), 1);
    // The bar takes 204 of 240 points, or 85 %, and a full level takes 57 of 60, or 95 %, so
    // neither direction is filled completely.
    EXPECT_DOUBLE_EQ(one[0].rect.width(), 204.0) << "one bar across the width";
    EXPECT_DOUBLE_EQ(one[0].rect.height(), 57.0);
    const QList<StaticBar> many = staticBars(QList<float>(1000, 0.5f), 240, 60);
    // 240 / 1000 leaves 0.24 points for each bar, so the minimum width applies.
    EXPECT_DOUBLE_EQ(many[0].rect.width(), 1.0) << "bars are at least one point wide";
    EXPECT_DOUBLE_EQ(many[0].rect.center().y(), 30.0);
}

} // namespace
} // namespace ql::views
