/*
 * Puts an AppViewModel on top of scripted doubles for capture, storage, transcription and summary,
 * so a test can drive the view model and steer or inspect what lies behind it. The storing and
 * reading helpers go through the scripted repository's inner one, so data can be put in place
 * before the view model is asked for it. A test stores its data, acts on the view model and waits;
 * the teardown then ends the view model before the doubles go.
 */
#pragma once

#include "ScriptedCapture.h"
#include "ScriptedDoubles.h"
#include "TestUtil.h"

#include "appui/model/AppViewModel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

// Readable QString values in assertion messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace ql::test {

// Every value lastError took while the recorder lived.
struct ErrorLog
{
    // The slot captures this, so the log has to stay at its address. Having context as receiver
    // ends the connection together with the log.
    explicit ErrorLog(AppViewModel& vm)
    {
        QObject::connect(&vm, &AppViewModel::lastErrorChanged, &context, [this, &vm] {
            // A change back to no error is skipped, so clearing leaves no entry.
            if (vm.lastError()) {
                messages.append(*vm.lastError());
            }
        });
    }
    QObject context;
    QStringList messages;
};

// A view model over the scripted doubles, with helpers to make recordings and segments.
class ViewModelFixture : public ::testing::Test
{
public:
    void SetUp() override { makeViewModel(); }
    void TearDown() override
    {
        vm.reset();
        spin(std::chrono::milliseconds(20)); // lets ended consumers unwind
    }

    void makeViewModel()
    {
        // Calling this again in a test replaces the view model over the same doubles, so what they
        // hold carries over.
        vm = std::make_unique<AppViewModel>(capture, repository, transcription, summary);
    }

    static Recording recording(const QString& title, int minutesAgo = 0)
    {
        // The fixed start keeps dates predictable: minutesAgo 5 gives 09:55, so a larger value is
        // an older recording.
        const QDateTime start =
            QDateTime(QDate(2026, 3, 2), QTime(10, 0)).addSecs(-60 * minutesAgo);
        return {QUuid::createUuid(),
                title,
                start,
                start.addSecs(1800),
                QUrl::fromLocalFile("/tmp/x/mic.m4a"),
                QUrl::fromLocalFile("/tmp/x/system.m4a"),
                start};
    }
    static TranscriptSegment
    segment(const QUuid& recordingID, double start, const QString& text, bool isFinal = true,
            TranscriptSegment::Source source = TranscriptSegment::Source::mic)
    {
        return {QUuid::createUuid(), recordingID, source, start, start + 1.0, text, isFinal};
    }

    // The texts of the segments, in their order.
    static QList<QString> textsOf(const QList<TranscriptSegment>& segments)
    {
        QList<QString> out;
        for (const auto& s : segments) {
            out.append(s.text);
        }
        return out;
    }
    QList<TranscriptGap> storedGaps(const QUuid& id)
    {
        return await(repository->inner()->loadTranscriptGaps(id));
    }

    void store(const Recording& r) { await(repository->inner()->create(r)); }
    void storeSegments(const Recording& r, const QList<TranscriptSegment>& s)
    {
        await(repository->inner()->saveSegments(s, r.id));
    }
    void storeSummary(const Recording& r)
    {
        await(repository->inner()->saveSummary(ScriptedSummary::documentFor(r.id, 0)));
    }
    QList<TranscriptSegment> storedSegments(const Recording& r)
    {
        return await(repository->inner()->loadSegments(r.id));
    }

    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();
    std::shared_ptr<ScriptedRepository> repository = std::make_shared<ScriptedRepository>();
    std::shared_ptr<ScriptedTranscription> transcription =
        std::make_shared<ScriptedTranscription>();
    std::shared_ptr<ScriptedSummary> summary = std::make_shared<ScriptedSummary>();
    // Declared after the doubles, so it is destroyed before them.
    std::unique_ptr<AppViewModel> vm;
};

inline QString text(const OptionalText& t)
{
    return t ? *t : QStringLiteral("<none>");
}

} // namespace ql::test
