#pragma once

#include "contracts/DetachedThreads.h"
#include "contracts/SerialExecutor.h"
#include "contracts/TranscriptionService.h"

#include <QUuid>

#include <map>
#include <memory>
#include <stop_token>

namespace ql {

class SpeechAnalyzer;
namespace detail {
struct LiveBufferBox;
struct ResultOutput;
using SegmentSink = AsyncStream<TranscriptSegment>::Continuation;
} // namespace detail

// On-device transcription over PocketSphinx (platform/speech).
//
// An actor: installedLocales(), cancelAll(), installAsset() and every set-up step run as jobs on
// the service's own serial executor, as does every change of the two registries. transcribe()
// and transcribeLive() are immediate (any thread, never block). Recognition runs on background
// threads: per file transcription one thread per file decodes (so the two files of a recording
// decode in parallel), with a feeder and a results reader beside each; a live transcription
// has one decoding thread with its feeder and reader. Background tasks hold the service weakly.
//
// Make it with make() (or TranscriptionKitModule::makeService()): it must be owned by a
// shared_ptr.
class SpeechAnalyzerService final : public TranscriptionService,
                                    public std::enable_shared_from_this<SpeechAnalyzerService>
{
public:
    static std::shared_ptr<SpeechAnalyzerService> make();
    ~SpeechAnalyzerService() override;

    // The locales with an installed PocketSphinx model, after the current locale when a
    // Whisper-class engine serves it.
    QFuture<QList<Locale>> installedLocales() override;
    QFuture<TranscriptionEngineStatus> engineStatus() override;
    AsyncStream<TranscriptSegment>
    transcribe(const Recording& recording, const std::optional<Locale>& locale,
               const std::optional<TranscriptionScope>& scope = std::nullopt) override;
    AsyncStream<TranscriptUpdate>
    transcribeWhileRecording(const Recording& recording, const std::optional<Locale>& locale,
                             std::shared_ptr<const RecordingGrowth> growth) override;
    QFuture<void> cancel(const QUuid& recordingID) override;
    QFuture<void> cancelAll() override;
    AsyncStream<TranscriptSegment> transcribeLive(AsyncStream<PcmBufferPtr> buffers,
                                                  const AudioFormat& inputFormat,
                                                  const QUuid& recordingID,
                                                  TranscriptSegment::Source source,
                                                  const std::optional<Locale>& locale) override;

    // Makes sure the model for `locale` (none: the current locale) is installed. Models are never
    // downloaded: a supported locale is installed by definition. Throws
    // TranscriptionError::unsupportedLocale or assetInstallationFailed.
    QFuture<void> installAsset(const std::optional<Locale>& locale);

    // The locale used when none is given: QLocale::system() by its name ("ja_JP"); the C/POSIX
    // locale counts as "en_US_POSIX".
    static Locale currentLocale();

    struct RegistrySizes
    {
        int tasks = 0;
        int analyzers = 0;
    };
    // How many transcription tasks and analyzers are registered now (diagnostics, tests).
    QFuture<RegistrySizes> registrySizes();

    // Waits, at most `limit`, until no recognition thread runs (after cancelAll(), they end
    // within one request to the engine); true when none does. For the end of the program.
    bool waitForRecognitions(std::chrono::milliseconds limit) const
    {
        return m_threads.waitUntilNone(limit);
    }

private:
    struct TaskHandle
    {
        std::stop_source stop;
        QUuid recordingID; // null for live transcriptions
        QList<QUuid> analyzerIDs;
    };

    SpeechAnalyzerService();
    // A file transcription into `sink`, set up on the executor.
    template <typename T>
    void postFileTranscription(const typename AsyncStream<T>::Continuation& sink,
                               detail::ResultOutput output, const Recording& recording,
                               const std::optional<Locale>& locale,
                               const std::optional<TranscriptionScope>& scope,
                               std::shared_ptr<const RecordingGrowth> growth);
    // Executor only: the set-up steps; they call `finish` themselves on every failure.
    void setUpFileTranscription(const std::weak_ptr<SpeechAnalyzerService>& weak,
                                const detail::ResultOutput& output,
                                const std::function<void(std::exception_ptr)>& finish,
                                const std::stop_source& setUpStop, const Recording& recording,
                                const std::optional<Locale>& locale,
                                const std::optional<TranscriptionScope>& scope,
                                const std::shared_ptr<const RecordingGrowth>& growth);
    // Executor only: the set-up steps; they finish `out` themselves on every failure.
    void setUpLiveTranscription(const std::weak_ptr<SpeechAnalyzerService>& weak,
                                const detail::SegmentSink& out, const std::stop_source& setUpStop,
                                const std::shared_ptr<detail::LiveBufferBox>& box,
                                const AudioFormat& inputFormat, const QUuid& recordingID,
                                TranscriptSegment::Source source,
                                const std::optional<Locale>& locale);
    // Executor only: remove what a finished task registered.
    void unregister(const QUuid& taskID, const QList<QUuid>& analyzerIDs);
    // Executor only: stops the task and its analyzers and forgets them.
    void stopTask(const TaskHandle& task);

    // Registries, touched only on m_executor.
    std::map<QUuid, std::shared_ptr<TaskHandle>> m_activeTasks;
    std::map<QUuid, std::shared_ptr<SpeechAnalyzer>> m_activeAnalyzers;
    // The recognition threads; each holds the service weakly.
    DetachedThreads m_threads;
    // Declared last so that it is joined first: jobs may use the registries until then.
    SerialExecutor m_executor;
};

} // namespace ql
