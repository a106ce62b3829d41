// A transcription that fails part-way keeps what it did and names what is missing; a re-run fills
// in only the missing stretches; a redo of a whole transcript keeps the old one until the new one
// is complete; deleting a recording stops its transcription and only its own.
#include "ViewModelFixture.h"

#include "contracts/TranscriptionError.h"

using namespace ql;
using namespace ql::test;
using Op = ScriptedRepository::Op;
using Source = TranscriptSegment::Source;

namespace {

// Helpers for transcripts with holes. A gap names the source, the start and end of the missing
// stretch, and the reason it is missing.
class TranscriptGaps : public ViewModelFixture
{
protected:
    QList<TranscriptGap> storedGaps(const Recording& r)
    {
        // The qualification is needed: this overload hides the fixture's function of the same
        // name, which takes an id.
        return ViewModelFixture::storedGaps(r.id);
    }
    void storeTranscript(const Recording& r, const QList<TranscriptSegment>& segments,
                         const QList<TranscriptGap>& gaps)
    {
        // Written to the inner repository, so preparing a test does not count as a call of the
        // view model.
        await(repository->inner()->saveTranscript(segments, gaps, r.id));
    }
    // The gaps travel inside the error, which is how a failed stream tells the view model what it
    // did not cover.
    static std::exception_ptr failedWith(const QList<TranscriptGap>& gaps)
    {
        return std::make_exception_ptr(
            TranscriptionError::analyzerFailed(QStringLiteral("HTTP 500")).withGaps(gaps));
    }
    static TranscriptSegment said(const QUuid& id, Source source, double start, const char* text)
    {
        return segment(id, start, QString::fromUtf8(text), true, source);
    }
};

// The text shown to the user. It leaves out the engine's own \"HTTP 500\", which stays available
// as the reason in the gap.
const QString kFailure =
    QStringLiteral("文字起こしに失敗しました: 音声認識エンジンがエラーを返しました。");

TEST_F(TranscriptGaps, AFailureKeepsTheSegmentsDoneAndStoresAndShowsWhatIsMissing)
{
    const Recording r = recording("会議");
    store(r);
    const QList<TranscriptGap> gaps{{Source::system, 750.0, 1085.0, QStringLiteral("HTTP 500")}};
    // The segments come one source after the other, at 700, 10 and 900 seconds. The store and the
    // view must both give them by start time, 10, 700, 900, whatever the source.
    transcription->script(r.id, {{said(r.id, Source::system, 700, "相手の前半"),
                                  said(r.id, Source::mic, 10, "自分の発言"),
                                  said(r.id, Source::mic, 900, "自分の後半")},
                                 failedWith(gaps)});
    await(vm->select(r)); // no segments yet: the automatic pipeline transcribes
    // The transcription runs in a pipeline task of its own, so awaiting select() is not enough to
    // see its outcome.
    ASSERT_TRUE(waitUntil([&] { return !vm->hasPipelineTask(r.id); }));

    EXPECT_EQ(textsOf(storedSegments(r)),
              (QList<QString>{"自分の発言", "相手の前半", "自分の後半"}));
    EXPECT_EQ(storedGaps(r), gaps);
    EXPECT_EQ(textsOf(vm->segments()), textsOf(storedSegments(r)));
    EXPECT_EQ(vm->transcriptGaps(), gaps);
    EXPECT_EQ(text(vm->lastError()), kFailure);
    EXPECT_FALSE(vm->emptyTranscriptIDs().contains(r.id));

    // Selected again later, the recording still shows what is missing; its minutes wait for
    // the missing stretches.
    vm->clearSelection();
    EXPECT_TRUE(vm->transcriptGaps().isEmpty());
    await(vm->select(r));
    EXPECT_EQ(vm->transcriptGaps(), gaps);
    // Time for a summary to start if one were going to. Without it the zero below could simply be
    // read too early.
    spin(std::chrono::milliseconds(50));
    EXPECT_EQ(summary->generateCalls, 0);
}

TEST_F(TranscriptGaps, ARerunTranscribesOnlyTheGapsAndMergesWithWhatWasKept)
{
    // As the store gives them back: by source, then start.
    const QList<TranscriptGap> before{{Source::mic, 1000.0, 1085.0, QStringLiteral("HTTP 500")},
                                      {Source::system, 750.0, 1085.0, QStringLiteral("HTTP 500")}};
    // A null `end` lets the re-run finish normally; otherwise it is the error that ends the stream
    // after its segments.
    struct Case
    {
        const char* name;
        std::exception_ptr end;
        QList<TranscriptGap> gapsAfter;
    };
    const std::vector<Case> cases{
        {"every gap filled", nullptr, {}},
        {"the engine fails again in one gap",
         failedWith({{Source::system, 900.0, 1085.0, QStringLiteral("HTTP 500")}}),
         {{Source::system, 900.0, 1085.0, QStringLiteral("HTTP 500")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = recording("会議");
        store(r);
        storeSummary(r);
        // A stale segment inside a gap is replaced by what the re-run finds there.
        storeTranscript(r,
                        {said(r.id, Source::mic, 10, "自分の発言"),
                         said(r.id, Source::system, 700, "相手の前半"),
                         said(r.id, Source::system, 760, "古い断片"),
                         said(r.id, Source::mic, 900, "自分の後半")},
                        before);
        await(vm->select(r));
        ASSERT_EQ(vm->transcriptGaps(), before);
        // Unlike the stored transcript, the script holds only segments that lie inside the two
        // gaps, as a run limited to them would deliver.
        transcription->script(r.id, {{said(r.id, Source::system, 760, "補った相手"),
                                      said(r.id, Source::mic, 1010, "補った自分")},
                                     c.end});

        await(vm->transcribeRecording(r));

        // Asserted, as the next line dereferences the optional.
        ASSERT_TRUE(transcription->scopes().last().has_value());
        EXPECT_EQ(*transcription->scopes().last(), TranscriptionScope::ofGaps(before));
        // Gaps count per source. The system gap 750 to 1085 covers the stale system segment at
        // 760, so the new one takes its place. The mic segment at 900 falls in the same time range
        // but lies before the mic gap, which starts at 1000, and therefore stays.
        const QList<QString> merged{"自分の発言", "相手の前半", "補った相手", "自分の後半",
                                    "補った自分"};
        EXPECT_EQ(textsOf(storedSegments(r)), merged);
        EXPECT_EQ(textsOf(vm->segments()), merged);
        // In the failing case the mic gap is closed and the system gap shrinks from 750-1085 to
        // 900-1085: the gaps reported by the re-run replace the old ones.
        EXPECT_EQ(storedGaps(r), c.gapsAfter);
        EXPECT_EQ(vm->transcriptGaps(), c.gapsAfter);
        EXPECT_EQ(vm->lastError().has_value(), c.end != nullptr)
            << text(vm->lastError()).toStdString();
    }
}

TEST_F(TranscriptGaps, AFullRedoKeepsTheOldTranscriptUntilTheNewOneIsComplete)
{
    struct Case
    {
        const char* name;
        std::exception_ptr end;
        QList<QString> after;
    };
    // The same two new segments are fed in both cases; only the way the stream ends decides which
    // transcript survives.
    const std::vector<Case> cases{
        {"completed", nullptr, {"新しい", "続き"}},
        {"failed part-way: the complete old transcript stays",
         failedWith({{Source::mic, 30.0, 60.0, QStringLiteral("HTTP 500")}}),
         {"古い"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Recording r = recording("会議");
        store(r);
        storeSummary(r);
        storeSegments(r, {segment(r.id, 0, "古い")});
        await(vm->select(r));
        auto task = vm->transcribeRecording(r);
        // The request is made asynchronously, so scopes() may have no entry for this run before
        // the stream is open.
        ASSERT_TRUE(waitUntil([&] { return transcription->isOpen(r.id); }));
        // No scope means the whole recording, as there are no gaps to limit the run to.
        EXPECT_FALSE(transcription->scopes().last().has_value());
        auto feed = transcription->feed(r.id);
        feed.yield(segment(r.id, 0, "新しい"));
        feed.yield(segment(r.id, 10, "続き"));
        // Two live update intervals are long enough for the new segments to show if they were
        // published while running. The old text must still be there, in the view and in the store.
        spin(std::chrono::milliseconds(2 * AppViewModel::kLiveSegmentsIntervalMs));
        EXPECT_EQ(textsOf(vm->segments()), QList<QString>{"古い"});
        EXPECT_EQ(textsOf(storedSegments(r)), QList<QString>{"古い"});

        c.end ? feed.finish(c.end) : feed.finish();
        await(std::move(task));
        EXPECT_EQ(textsOf(vm->segments()), c.after);
        EXPECT_EQ(textsOf(storedSegments(r)), c.after);
        // Also after the failure: its gap from 30 to 60 belongs to the discarded attempt, and the
        // old transcript that stays has no hole.
        EXPECT_TRUE(storedGaps(r).isEmpty());
        EXPECT_TRUE(vm->transcriptGaps().isEmpty());
        EXPECT_EQ(vm->lastError().has_value(), c.end != nullptr);
    }
}

TEST_F(TranscriptGaps, DeletingARecordingBeingTranscribedStopsItsTranscriptionOnly)
{
    // Collects the errors reported from here on, so that the cancellation caused by the deletion
    // can be shown not to surface as one.
    ErrorLog errors(*vm);
    const Recording deleted = recording("削除する会議"), kept = recording("残す会議", 5);
    for (const Recording& r : {deleted, kept}) {
        store(r);
        storeSummary(r);
    }
    auto deletedRun = vm->transcribeRecording(deleted);
    auto keptRun = vm->transcribeRecording(kept);
    // Both streams must be open before the deletion, so that there is one to cancel and one that
    // could be cancelled by mistake.
    ASSERT_TRUE(waitUntil(
        [&] { return transcription->isOpen(deleted.id) && transcription->isOpen(kept.id); }));
    // Given before the deletion, so there is text in flight that must not reach the store
    // afterwards.
    transcription->feed(deleted.id).yield(segment(deleted.id, 0, "機密の発言"));

    await(vm->deleteRecording(deleted));
    EXPECT_EQ(transcription->cancels(), QList<QUuid>{deleted.id});
    EXPECT_FALSE(transcription->isOpen(deleted.id));
    // The cancelled stream has to end the run, or this wait would not return normally.
    await(std::move(deletedRun));
    EXPECT_FALSE(vm->transcribingIDs().contains(deleted.id));

    EXPECT_TRUE(transcription->isOpen(kept.id));
    EXPECT_TRUE(vm->transcribingIDs().contains(kept.id));
    auto feed = transcription->feed(kept.id);
    feed.yield(segment(kept.id, 0, "続く会議"));
    feed.finish();
    await(std::move(keptRun));
    EXPECT_EQ(textsOf(storedSegments(kept)), QList<QString>{"続く会議"});
    // The segment fed before the deletion was not saved by the run as it ended.
    EXPECT_TRUE(storedSegments(deleted).isEmpty());
    EXPECT_TRUE(errors.messages.isEmpty()) << errors.messages.join(" | ").toStdString();

    // A recording that is not being transcribed is deleted without telling the service.
    await(vm->deleteRecording(kept));
    // Still the single entry from the first deletion, as the second recording's run had already
    // finished.
    EXPECT_EQ(transcription->cancels(), QList<QUuid>{deleted.id});
}

} // namespace
