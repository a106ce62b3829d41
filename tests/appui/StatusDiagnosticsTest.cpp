// List statuses from stored flags and running work, status(for:), and the diagnostics snapshot.
#include "ViewModelFixture.h"

using namespace ql;
using namespace ql::test;

namespace {

class StatusDiagnostics : public ViewModelFixture
{};

// The first two rows have the same stored flags as the last one, so only the running work can make
// them read differently. All six are set up together and checked after a single refresh.
TEST_F(StatusDiagnostics, ListStatusesPutRunningWorkBeforeStoredFlags)
{
    // The flags say what is put into the store for the row; the work that sets some rows apart is
    // started by name further down.
    struct Row
    {
        const char* name;
        bool segments, summary;
        RecordingStatus expected;
    };
    const std::vector<Row> rows{
        {"transcribing", true, true, RecordingStatus::transcribing},
        {"summarizing", true, true, RecordingStatus::summarizing},
        {"empty", false, false, RecordingStatus::emptyTranscript},
        {"pending", false, false, RecordingStatus::pending},
        {"transcribed", true, false, RecordingStatus::transcribed},
        {"completed", true, true, RecordingStatus::completed},
    };
    QHash<QString, Recording> byName;
    for (const Row& row : rows) {
        const Recording r = recording(row.name);
        byName.insert(row.name, r);
        store(r);
        if (row.segments) {
            storeSegments(r, {segment(r.id, 0, "x")});
        }
        if (row.summary) {
            storeSummary(r);
        }
    }
    // An empty script ends at once without segments. That finished run is all that separates this
    // row from \"pending\", which has the same flags but was never transcribed.
    transcription->script(byName["empty"].id, {});
    await(vm->transcribeRecording(byName["empty"]));
    auto transcribing = vm->transcribeRecording(byName["transcribing"]); // stays open
    // Set before the summary is asked for, so that the generation is still running when the
    // statuses are read.
    summary->holdGenerations = true;
    auto summarizing = vm->summarizeRecording(byName["summarizing"],
                                              QList<TranscriptSegment>{segment({}, 0, "x")});
    // Summarizing reaches the service asynchronously. Going on before the generation is held could
    // check the row too early.
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));

    await(vm->refreshList());

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vm->recordingStatuses().value(byName[row.name].id), row.expected);
        EXPECT_EQ(vm->status(byName[row.name].id), row.expected);
    }

    // The re-run ends without a segment, yet the status becomes completed further down, because
    // the stored segment and summary are still there.
    transcription->feed(byName["transcribing"].id).finish();
    await(std::move(transcribing));
    summary->releaseAll();
    await(std::move(summarizing));
    await(vm->refreshList());
    EXPECT_EQ(vm->status(byName["transcribing"].id), RecordingStatus::completed);
    EXPECT_EQ(vm->status(byName["summarizing"].id), RecordingStatus::completed);
}

TEST_F(StatusDiagnostics, StatusesFollowThePipelineThroughSelectDeselectAndReselect)
{
    const Recording r = recording("会議");
    store(r);
    await(vm->refreshList());
    // Reads the status both ways each time, so a list that lags behind status() fails at the step
    // where it happens.
    const auto shown = [&] {
        EXPECT_EQ(vm->recordingStatuses().value(r.id), vm->status(r.id))
            << "the list and status() agree";
        return vm->status(r.id);
    };

    await(vm->select(r)); // nothing stored: the pipeline starts
    // Also waits until the pipeline has asked for its stream, so the status below is read during
    // the run.
    auto feed = transcription->feed(r.id);
    EXPECT_EQ(shown(), RecordingStatus::transcribing);
    feed.yield(segment(r.id, 0, "一つ目"));
    ASSERT_TRUE(waitUntil([&] { return vm->segments().size() == 1; }));

    vm->clearSelection();
    EXPECT_EQ(shown(), RecordingStatus::transcribing);
    feed.yield(segment(r.id, 2, "二つ目"));
    // Nothing is selected, so there is no visible list to wait for. Turning the event loop gives
    // the second segment time to arrive.
    spin(std::chrono::milliseconds(20));

    // Selected again while it runs: what arrived is there at once, nothing new starts.
    auto reselect = vm->select(r);
    // Checked before select() is awaited: both segments, the one that came while deselected
    // included, must be shown by the call itself and not by a later load.
    EXPECT_EQ(vm->segments().size(), 2);
    await(std::move(reselect));
    EXPECT_EQ(vm->segments().size(), 2) << "the store's empty transcript does not replace it";
    EXPECT_TRUE(vm->isTranscribingSelected());
    // Still the one request from the first selection, so reselecting joined the running
    // transcription.
    EXPECT_EQ(transcription->requestCount(r.id), 1);
    feed.yield(segment(r.id, 4, "三つ目"));
    ASSERT_TRUE(waitUntil([&] { return vm->segments().size() == 3; }));

    // The end of the transcription starts the summary, so the hold has to be in place before
    // finish() for the summarizing status to be observable.
    summary->holdGenerations = true;
    feed.finish();
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    EXPECT_EQ(shown(), RecordingStatus::summarizing);
    EXPECT_EQ(vm->segments().size(), 3);

    summary->releaseAll();
    ASSERT_TRUE(waitUntil([&] { return vm->summarizingIDs().isEmpty(); }));
    EXPECT_EQ(shown(), RecordingStatus::completed);
    EXPECT_TRUE(vm->summaryDocument());
}

TEST_F(StatusDiagnostics, AnAutomaticSummaryEndsAsCompletedWithoutARefresh)
{
    // The summary started by selecting a transcribed recording refreshes nothing at its end.
    const Recording r = recording("会議");
    store(r);
    storeSegments(r, {segment(r.id, 0, "発言")});
    await(vm->refreshList());
    EXPECT_EQ(vm->recordingStatuses().value(r.id), RecordingStatus::transcribed);
    // Without the hold the summary could be over before the summarizing status is read.
    summary->holdGenerations = true;
    await(vm->select(r));
    ASSERT_TRUE(waitUntil([&] { return summary->hasHeld(); }));
    EXPECT_EQ(vm->recordingStatuses().value(r.id), RecordingStatus::summarizing);
    summary->releaseAll();
    ASSERT_TRUE(waitUntil([&] { return vm->summarizingIDs().isEmpty(); }));
    EXPECT_EQ(vm->recordingStatuses().value(r.id), RecordingStatus::completed);
    EXPECT_EQ(vm->status(r.id), RecordingStatus::completed);
}

TEST_F(StatusDiagnostics, StatusForUsesTheEntryOnceOneExists)
{
    // An id that was never stored or transcribed falls back to pending.
    EXPECT_EQ(vm->status(QUuid::createUuid()), RecordingStatus::pending);

    const Recording r = recording("earlier transcript");
    store(r);
    storeSegments(r, {segment(r.id, 0, "x")});
    transcription->script(r.id, {});
    await(vm->transcribeRecording(r)); // nothing found this time
    // No list refresh has been asked for yet, so the outcome of the last run decides. After the
    // refresh below the stored segment \"x\" counts, and the same recording reads transcribed.
    EXPECT_EQ(vm->status(r.id), RecordingStatus::emptyTranscript);
    await(vm->refreshList());
    EXPECT_EQ(vm->status(r.id), RecordingStatus::transcribed);

    // After a restart (fresh sets) the same stored row without segments reads pending.
    const Recording silent = recording("silent");
    store(silent);
    transcription->script(silent.id, {});
    await(vm->transcribeRecording(silent));
    await(vm->refreshList());
    EXPECT_EQ(vm->status(silent.id), RecordingStatus::emptyTranscript);
    // A new view model has no memory of the silent run, and the store holds no segments to tell it
    // apart from a recording never transcribed.
    makeViewModel();
    await(vm->refreshList());
    EXPECT_EQ(vm->status(silent.id), RecordingStatus::pending);
}

TEST_F(StatusDiagnostics, DiagnosticsReportLocalesInServiceOrderAndNotifyOnlyOnChange)
{
    EXPECT_EQ(vm->diagnostics(), DiagnosticsInfo::empty());
    QSignalSpy spy(vm.get(), &AppViewModel::diagnosticsChanged);
    // The two states differ on purpose: swapped fields would fail the comparison below.
    capture->status = {AudioAuthorizationStatus::State::authorized,
                       AudioAuthorizationStatus::State::denied};
    // Sorting would put en-US first, so this order shows that the service's own order is kept.
    transcription->setLocales({Locale("ja-JP"), Locale("en-US")});
    summary->availabilityAnswer =
        SummaryAvailability::unavailable(SummaryAvailability::UnavailableReason::modelNotReady);
    const SummaryAvailability shownBefore = vm->summaryAvailability();

    await(vm->refreshDiagnostics());
    const DiagnosticsInfo expected{AudioAuthorizationStatus::State::authorized,
                                   AudioAuthorizationStatus::State::denied,
                                   {"ja-JP", "en-US"},
                                   summary->availabilityAnswer};
    EXPECT_EQ(vm->diagnostics(), expected);
    EXPECT_EQ(vm->summaryAvailability(), shownBefore); // a separate field
    await(vm->refreshDiagnostics());
    // Two refreshes with equal answers give one signal, from the first. Clearing the locales
    // afterwards gives the second.
    EXPECT_EQ(spy.count(), 1);

    transcription->setLocales({});
    await(vm->refreshDiagnostics());
    EXPECT_TRUE(vm->diagnostics().installedLocales.isEmpty());
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(StatusDiagnostics, FieldSignalsFireOnlyOnRealChange)
{
    QSignalSpy error(vm.get(), &AppViewModel::lastErrorChanged);
    vm->setLastError(QStringLiteral("x"));
    vm->setLastError(QStringLiteral("x"));
    vm->setLastError(std::nullopt);
    // Three calls but two changes: to \"x\" and back to none. Setting \"x\" again is silent.
    EXPECT_EQ(error.count(), 2);

    const Recording r = recording("a");
    store(r);
    QSignalSpy list(vm.get(), &AppViewModel::recordingsChanged);
    QSignalSpy statuses(vm.get(), &AppViewModel::recordingStatusesChanged);
    await(vm->refreshList());
    await(vm->refreshList());
    // The first refresh brings in the recording and its status; the second finds the same content
    // and signals nothing.
    EXPECT_EQ(list.count(), 1);
    EXPECT_EQ(statuses.count(), 1);

    QSignalSpy transcribingFlag(vm.get(), &AppViewModel::isTranscribingChanged);
    QSignalSpy selectedFlag(vm.get(), &AppViewModel::isTranscribingSelectedChanged);
    auto task = vm->transcribeRecording(r);
    // Read without turning the event loop, so the flag has to go up inside the call itself.
    EXPECT_EQ(transcribingFlag.count(), 1);
    EXPECT_EQ(selectedFlag.count(), 0); // not selected
    transcription->feed(r.id).finish();
    await(std::move(task));
    // Once on and once off.
    EXPECT_EQ(transcribingFlag.count(), 2);
}

} // namespace
