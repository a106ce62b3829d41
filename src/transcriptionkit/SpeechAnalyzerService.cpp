/*
 * Runs transcriptions of recorded file pairs and of live buffers, and delivers their results as
 * streams. Set-up runs as a job on m_executor: it picks the engine, installs assets and enters the
 * task and its analyzers in the registries. Recognition then runs on a thread from m_threads,
 * which posts the unregistering back to the executor. The registries have no lock and are touched
 * only in executor jobs, so they depend on those jobs running one at a time. A failure reaches the
 * consumer as the error its stream ends with.
 */
#include "SpeechAnalyzerService.h"

#include "FileTranscription.h"
#include "LiveTranscription.h"
#include "TranscriptionSupport.h"

#include "contracts/QuorumError.h"
#include "platform/speech/AssetInventory.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"

#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <thread>

namespace ql {
namespace {

using detail::FinishGuard;
using detail::SegmentSink;
using TranscriberList = std::vector<std::shared_ptr<SpeechTranscriber>>;

// The engine for the requested locale (none: the current locale), chosen once per job.
SpeechEngineChoice chooseEngine(const std::optional<Locale>& requested)
{
    const Locale wanted = requested.value_or(SpeechAnalyzerService::currentLocale());
    if (auto engine = SpeechTranscriber::engineFor(wanted)) {
        return *engine;
    }
    qCWarning(lcTranscription).noquote()
        << "no speech engine serves" << wanted.identifier()
        << "(no Whisper-class engine answers on loopback and no PocketSphinx model is installed "
           "for it)";
    // Names the locale that was looked for, which is the system's when the caller requested none.
    throw TranscriptionError::unsupportedLocale(wanted.identifier());
}

// Runs the asset request for the transcribers; failures become assetInstallationFailed.
void installAssets(const TranscriberList& transcribers)
{
    // A null request means there is nothing to install. Whatever is thrown, while building the
    // request or while installing, becomes one kind of TranscriptionError, which the set-up
    // methods catch and pass to the stream.
    std::unique_ptr<AssetInstallationRequest> request;
    try {
        request = AssetInventory::assetInstallationRequest(transcribers);
        if (request) {
            request->downloadAndInstall();
        }
    } catch (...) {
        throw TranscriptionError::assetInstallationFailed(describeError(std::current_exception()));
    }
}

// A URL that is not a local file counts as missing. Only existence is tested here; opening the
// file comes later, on the task's threads.
bool fileExists(const QUrl& url)
{
    return url.isLocalFile() && QFileInfo::exists(url.toLocalFile());
}

// Gives a new transcriber for the same engine choice on each call, so the two files of a
// recording, and each further span of a file, can have their own without choosing an engine again.
std::shared_ptr<SpeechTranscriber> makeTranscriber(const SpeechEngineChoice& engine)
{
    return std::make_shared<SpeechTranscriber>(engine, SpeechTranscriber::Preset::transcription);
}

// For the live path, whose stream carries segments. The file path has local lambdas of the same
// name instead, because its stream may carry another type.
void finishWith(const SegmentSink& sink, const TranscriptionError& error)
{
    sink.finish(std::make_exception_ptr(error));
}

} // namespace

// The service has to be owned by a shared_ptr: tasks reach it through weak_from_this, and with an
// empty weak pointer they would never leave the registries.
std::shared_ptr<SpeechAnalyzerService> SpeechAnalyzerService::make()
{
    return std::shared_ptr<SpeechAnalyzerService>(new SpeechAnalyzerService());
}

SpeechAnalyzerService::SpeechAnalyzerService() : m_executor(QStringLiteral("transcription")) {}

SpeechAnalyzerService::~SpeechAnalyzerService() = default;

Locale SpeechAnalyzerService::currentLocale()
{
    const QLocale system = QLocale::system();
    // Qt reports the C language when the environment names no real locale, and the name it would
    // then give, "C", says nothing about a language to recognise.
    if (system.language() == QLocale::C) {
        return Locale(QStringLiteral("en_US_POSIX"));
    }
    return Locale(system.name());
}

QFuture<QList<Locale>> SpeechAnalyzerService::installedLocales()
{
    return m_executor.submit([] {
        QList<Locale> locales = SpeechTranscriber::installedLocales();
        const Locale current = currentLocale();
        // The installed list may lack a locale that a Whisper-class engine serves. With de_DE
        // current, such an engine found and only en_US listed, the result is de_DE, en_US; if an
        // equivalent of de_DE is already listed, the list stays as it is.
        const auto engine = SpeechTranscriber::engineFor(current);
        if (engine && engine->kind == SpeechEngineChoice::Kind::whisper &&
            std::none_of(locales.begin(), locales.end(),
                         [&](const Locale& l) { return l.isEquivalent(current); })) {
            locales.prepend(current);
        }
        return locales;
    });
}

QFuture<TranscriptionEngineStatus> SpeechAnalyzerService::engineStatus()
{
    return m_executor.submit([] {
        const Locale current = currentLocale();
        // Without an engine only the locale identifier is filled in, and the caller still gets a
        // status rather than an error.
        TranscriptionEngineStatus status{current.identifier(), {}, {}, {}};
        if (const auto engine = SpeechTranscriber::engineFor(current)) {
            status.engine = engine->engineName();
            // `engine->whisper` is read only for this kind. The other kind has no address to show,
            // and the locale of its engine choice stands as the model.
            if (engine->kind == SpeechEngineChoice::Kind::whisper) {
                status.model = engine->modelName();
                status.address = engine->whisper->address();
                status.busy = engine->whisper->busy;
            } else {
                status.model = engine->locale.identifier();
            }
            qCInfo(lcTranscription).noquote() << "transcription engine:" << engine->describe();
        } else {
            qCWarning(lcTranscription).noquote()
                << "no transcription engine serves" << current.identifier();
        }
        return status;
    });
}

QFuture<void> SpeechAnalyzerService::installAsset(const std::optional<Locale>& locale)
{
    // The transcriber serves only to tell the asset request what is needed and is dropped when the
    // job ends.
    return m_executor.submit([locale] { installAssets({makeTranscriber(chooseEngine(locale))}); });
}

QFuture<SpeechAnalyzerService::RegistrySizes> SpeechAnalyzerService::registrySizes()
{
    // Both sizes are taken in one job, so they belong to the same moment. One file transcription
    // alone counts as 1 task and 2 analyzers, one live transcription as 1 and 1.
    return m_executor.submit([this] {
        return RegistrySizes{int(m_activeTasks.size()), int(m_activeAnalyzers.size())};
    });
}

// Signals a task but does not wait for it or end its stream: the task's own thread does that once
// it notices. Its later unregister then finds the ids already gone, which is harmless.
void SpeechAnalyzerService::stopTask(const TaskHandle& task)
{
    // Stop first, so that the task sees a cancellation rather than an aborted engine.
    task.stop.request_stop();
    // Analyzers are erased here but the task is not, because both callers are iterating over
    // m_activeTasks and remove the entry themselves.
    for (const QUuid& id : task.analyzerIDs) {
        if (const auto analyzer = m_activeAnalyzers.find(id); analyzer != m_activeAnalyzers.end()) {
            analyzer->second->cancelAndFinishNow();
            m_activeAnalyzers.erase(analyzer);
        }
    }
}

QFuture<void> SpeechAnalyzerService::cancel(const QUuid& recordingID)
{
    return m_executor.submit([this, recordingID] {
        for (auto task = m_activeTasks.begin(); task != m_activeTasks.end();) {
            // A null id matches no task. The live set-up puts no recording id in its handle, so
            // live tasks are ended through cancelAll and not from here.
            if (!recordingID.isNull() && task->second->recordingID == recordingID) {
                qCInfo(lcTranscription).noquote() << "stopping the transcription of recording"
                                                  << recordingID.toString(QUuid::WithoutBraces);
                stopTask(*task->second);
                // Taking the iterator that erase returns keeps the loop valid after the entry is
                // gone; the other branch advances by hand.
                task = m_activeTasks.erase(task);
            } else {
                ++task;
            }
        }
    });
}

QFuture<void> SpeechAnalyzerService::cancelAll()
{
    return m_executor.submit([this] {
        for (auto& [id, task] : m_activeTasks) {
            stopTask(*task);
        }
        m_activeTasks.clear();
        // stopTask has already erased the analyzers listed by the tasks, so this reaches only
        // those left without a registered task.
        for (auto& [id, analyzer] : m_activeAnalyzers) {
            analyzer->cancelAndFinishNow();
        }
        m_activeAnalyzers.clear();
    });
}

// Has to run in an executor job, like all other use of the registries. Ids that a cancel has
// already removed are simply not found.
void SpeechAnalyzerService::unregister(const QUuid& taskID, const QList<QUuid>& analyzerIDs)
{
    for (const QUuid& id : analyzerIDs) {
        m_activeAnalyzers.erase(id);
    }
    m_activeTasks.erase(taskID);
}

AsyncStream<TranscriptSegment>
SpeechAnalyzerService::transcribe(const Recording& recording, const std::optional<Locale>& locale,
                                  const std::optional<TranscriptionScope>& scope)
{
    // The buffer has no limit, so the recognising threads never wait for a slow consumer and no
    // segment is dropped.
    auto [stream, sink] = AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
    // The empty growth means that both files are complete. The output made by `into` has no
    // `settled` function, so this stream carries segments only.
    postFileTranscription<TranscriptSegment>(sink, detail::ResultOutput::into(sink), recording,
                                             locale, scope, {});
    return stream;
}

AsyncStream<TranscriptUpdate>
SpeechAnalyzerService::transcribeWhileRecording(const Recording& recording,
                                                const std::optional<Locale>& locale,
                                                std::shared_ptr<const RecordingGrowth> growth)
{
    auto [stream, sink] = AsyncStream<TranscriptUpdate>::make(BufferingPolicy::unbounded());
    // Segments and settled marks go through the same sink, so a mark reaches the consumer after
    // the segments that were yielded before it.
    detail::ResultOutput output{
        [sink](const TranscriptSegment& segment) { sink.yield(TranscriptUpdate::of(segment)); },
        [sink](TranscriptSegment::Source source, double through) {
            sink.yield(TranscriptUpdate::settled(source, through));
        }};
    // No scope is passed, since a growing file is followed whole. As transcribe passes no growth,
    // a job never has both spans and growth.
    postFileTranscription<TranscriptUpdate>(sink, std::move(output), recording, locale,
                                            std::nullopt, std::move(growth));
    return stream;
}

// T matters only for the sink. The output and the finish function hide it from here on, which lets
// setUpFileTranscription be an ordinary method for both kinds of stream.
template <typename T>
void SpeechAnalyzerService::postFileTranscription(const typename AsyncStream<T>::Continuation& sink,
                                                  detail::ResultOutput output,
                                                  const Recording& recording,
                                                  const std::optional<Locale>& locale,
                                                  const std::optional<TranscriptionScope>& scope,
                                                  std::shared_ptr<const RecordingGrowth> growth)
{
    // Carries the end of the stream to the set-up, which looks at it once before doing any work.
    // The running task has a stop source of its own, in its TaskHandle.
    auto setUpStop = std::make_shared<std::stop_source>();
    sink.setOnTermination([setUpStop](StreamTermination) { setUpStop->request_stop(); });
    // Ends the stream normally should the executor drop the job unrun (the service went away).
    struct FinishUnrun
    {
        std::function<void()> finish;
        ~FinishUnrun()
        {
            if (finish) {
                finish();
            }
        }
    };
    // Shared, so that copies of the job refer to one guard and the stream is ended when the last
    // of them goes, not with the first copy destroyed.
    auto guard = std::make_shared<FinishUnrun>();
    guard->finish = [sink] { sink.finish(); };
    std::weak_ptr<SpeechAnalyzerService> weak = weak_from_this();

    m_executor.post([this, weak, guard, sink, output = std::move(output), setUpStop, recording,
                     locale, scope, growth = std::move(growth)]() mutable {
        // From here the job is running and ends the stream itself, with an error where there is
        // one, so the guard must no longer end it normally.
        guard->finish = nullptr;
        const auto finish = [sink](const std::exception_ptr& error) { sink.finish(error); };
        try {
            setUpFileTranscription(weak, output, finish, *setUpStop, recording, locale, scope,
                                   growth);
        } catch (...) {
            // Takes what the set-up does not handle itself, such as an exception from the
            // analyzers' construction, so that the consumer is not left waiting on a stream nobody
            // ends.
            finish(
                std::make_exception_ptr(detail::mapTranscriptionError(std::current_exception())));
        }
    });
}

// Runs in an executor job and returns once the task's thread is started. Until then each failure
// ends the stream through `finish` and leaves nothing registered; after that the thread is
// responsible for ending it.
void SpeechAnalyzerService::setUpFileTranscription(
    const std::weak_ptr<SpeechAnalyzerService>& weak, const detail::ResultOutput& output,
    const std::function<void(std::exception_ptr)>& finish, const std::stop_source& setUpStop,
    const Recording& recording, const std::optional<Locale>& locale,
    const std::optional<TranscriptionScope>& scope,
    const std::shared_ptr<const RecordingGrowth>& growth)
{
    const auto finishWith = [&finish](const TranscriptionError& error) {
        finish(std::make_exception_ptr(error));
    };
    {
        const QUuid taskID = QUuid::createUuid();
        // The stream was already over before the job got its turn, so no engine is looked for and
        // nothing is installed.
        if (setUpStop.stop_requested()) {
            finishWith(TranscriptionError::cancelled());
            return;
        }
        SpeechEngineChoice engine;
        // The cheap checks come before any installation. The engine is checked first, then the mic
        // file, then the system file, so if both files are missing the error names the mic file.
        try {
            engine = chooseEngine(locale);
            if (!fileExists(recording.micAudioURL)) {
                throw TranscriptionError::fileNotReadable(recording.micAudioURL);
            }
            if (!fileExists(recording.systemAudioURL)) {
                throw TranscriptionError::fileNotReadable(recording.systemAudioURL);
            }
        } catch (const TranscriptionError& e) {
            finishWith(e);
            return;
        }
        // Both files share one engine choice and growth, but each gets its own transcriber. The
        // analyzer and target format are added further down, once the assets are installed.
        const auto fileJob = [&](const QUrl& url, TranscriptSegment::Source source) {
            detail::FileJob job;
            job.url = url;
            job.source = source;
            job.transcriber = makeTranscriber(engine);
            job.makeTranscriber = [engine] { return makeTranscriber(engine); };
            // Leaving `spans` unset means the whole file, which is different from a scope that has
            // no spans for this source.
            if (scope) {
                job.spans = scope->spansOf(source);
            }
            job.growth = growth;
            return job;
        };
        detail::FileJob mic = fileJob(recording.micAudioURL, TranscriptSegment::Source::mic);
        detail::FileJob system =
            fileJob(recording.systemAudioURL, TranscriptSegment::Source::system);
        try {
            // One request covers both transcribers, and it must succeed for both before either
            // file is started.
            installAssets({mic.transcriber, system.transcriber});
        } catch (const TranscriptionError& e) {
            finishWith(e);
            return;
        }
        qCInfo(lcTranscription).noquote()
            << "transcribing recording" << recording.id.toString(QUuid::WithoutBraces) << "with"
            << engine.describe()
            << (scope ? QStringLiteral("(%1 stretches left from before)").arg(scope->spans.size())
                : growth ? QStringLiteral("while it is recorded")
                         : QString());
        mic.targetFormat = SpeechAnalyzer::bestAvailableAudioFormat({mic.transcriber});
        system.targetFormat = SpeechAnalyzer::bestAvailableAudioFormat({system.transcriber});
        // The options are derived from the job, so `growth` has to be set in it by now: a followed
        // file is to settle within a bounded time, a complete one is not.
        mic.analyzer = std::make_shared<SpeechAnalyzer>(TranscriberList{mic.transcriber},
                                                        detail::analyzerOptions(mic));
        system.analyzer = std::make_shared<SpeechAnalyzer>(TranscriberList{system.transcriber},
                                                           detail::analyzerOptions(system));
        const QList<QUuid> analyzerIDs{QUuid::createUuid(), QUuid::createUuid()};
        // The registry and the job share each analyzer, so a cancel acts on the very object that
        // is recognising. Only the pair for the first stretch is entered; work on later spans is
        // ended through the stop token.
        m_activeAnalyzers[analyzerIDs[0]] = mic.analyzer;
        m_activeAnalyzers[analyzerIDs[1]] = system.analyzer;

        auto handle = std::make_shared<TaskHandle>();
        handle->recordingID = recording.id;
        handle->analyzerIDs = analyzerIDs;
        // The thread takes copies of all it needs and holds the service only weakly, so a long
        // transcription does not keep the service alive. The stop token shares its state with the
        // handle's source and stays valid after a cancel has erased the handle.
        m_threads.start([weak, stop = handle->stop.get_token(), output, finish, mic, system,
                         id = recording.id, taskID, analyzerIDs] {
            const auto finishWith = [&finish](const TranscriptionError& error) {
                finish(std::make_exception_ptr(error));
            };
            // An error and gaps are kept apart: an exception means the transcription as a whole
            // failed, while gaps mean it ran on and some stretches could not be recognised.
            QList<TranscriptGap> gaps;
            std::exception_ptr error;
            try {
                gaps = detail::transcribeFiles(mic, system, id, output, stop);
            } catch (...) {
                error = std::current_exception();
            }
            // Unregister before the stream ends, so that whoever sees the end finds the
            // registries already updated by the time its next call runs.
            if (auto service = weak.lock()) {
                // The job carries a plain pointer, so that a queued job does not own the service
                // on whose executor it waits.
                service->m_executor.post([raw = service.get(), taskID, analyzerIDs] {
                    raw->unregister(taskID, analyzerIDs);
                });
            }
            if (error) {
                const TranscriptionError mapped = detail::mapTranscriptionError(error);
                qCInfo(lcTranscription) << "transcription ended with" << mapped.describe();
                finishWith(mapped);
            } else if (!gaps.isEmpty()) {
                // Gaps also end the stream with an error, though the segments recognised outside
                // them were delivered. They come sorted by start, so the earliest supplies the
                // reason and fault: with a mic gap from 120 s and a system gap from 40 s, it is
                // the system one. The full list goes along, so that the caller can have those
                // stretches tried again.
                finishWith(TranscriptionError::analyzerFailed(gaps.first().reason)
                               .withGaps(gaps)
                               .withEngineFault(gaps.first().fault));
            } else {
                finish(nullptr);
            }
        });
        // The thread may have finished already, but its unregister waits on the executor behind
        // this job, so the entry is made first and then removed. Were the unregister called
        // straight from the thread, a finished task could stay listed.
        m_activeTasks[taskID] = handle;
    }
}

AsyncStream<TranscriptSegment> SpeechAnalyzerService::transcribeLive(
    AsyncStream<PcmBufferPtr> buffers, const AudioFormat& inputFormat, const QUuid& recordingID,
    TranscriptSegment::Source source, const std::optional<Locale>& locale)
{
    auto [stream, sink] = AsyncStream<TranscriptSegment>::make(BufferingPolicy::unbounded());
    auto setUpStop = std::make_shared<std::stop_source>();
    sink.setOnTermination([setUpStop](StreamTermination) { setUpStop->request_stop(); });
    // Does for the live stream what FinishUnrun does for files: the stream still ends if the
    // executor drops the job before it runs.
    auto guard = std::make_shared<FinishGuard>(sink);
    auto box = std::make_shared<detail::LiveBufferBox>(detail::LiveBufferBox{std::move(buffers)});
    std::weak_ptr<SpeechAnalyzerService> weak = weak_from_this();

    m_executor.post([this, weak, guard, setUpStop, box, inputFormat, recordingID, source, locale] {
        // Taking the sink out of the guard passes on the duty to end the stream, first to this job
        // and then to the live thread.
        const SegmentSink out = guard->release();
        try {
            setUpLiveTranscription(weak, out, *setUpStop, box, inputFormat, recordingID, source,
                                   locale);
        } catch (...) {
            finishWith(out, detail::mapTranscriptionError(std::current_exception()));
        }
    });
    return stream;
}

// The live counterpart of setUpFileTranscription, with a single transcriber and analyzer and with
// buffers instead of files. It too returns as soon as the thread is started.
void SpeechAnalyzerService::setUpLiveTranscription(
    const std::weak_ptr<SpeechAnalyzerService>& weak, const detail::SegmentSink& out,
    const std::stop_source& setUpStop, const std::shared_ptr<detail::LiveBufferBox>& box,
    const AudioFormat& inputFormat, const QUuid& recordingID, TranscriptSegment::Source source,
    const std::optional<Locale>& locale)
{
    {
        const QUuid taskID = QUuid::createUuid();
        if (setUpStop.stop_requested()) {
            finishWith(out, TranscriptionError::cancelled());
            return;
        }
        std::shared_ptr<SpeechTranscriber> transcriber;
        // Only a TranscriptionError is dealt with here; anything else goes to the handler in the
        // posted job, which maps it first.
        try {
            const SpeechEngineChoice engine = chooseEngine(locale);
            qCInfo(lcTranscription).noquote() << "live transcription with" << engine.describe();
            transcriber = makeTranscriber(engine);
            installAssets({transcriber});
        } catch (const TranscriptionError& e) {
            finishWith(out, e);
            return;
        }
        const std::optional<AudioFormat> proposed =
            SpeechAnalyzer::bestAvailableAudioFormat({transcriber});
        // Built with the default options, as there is no file job to derive them from.
        auto analyzer = std::make_shared<SpeechAnalyzer>(TranscriberList{transcriber});
        const QUuid analyzerID = QUuid::createUuid();
        m_activeAnalyzers[analyzerID] = analyzer;

        auto handle = std::make_shared<TaskHandle>();
        handle->analyzerIDs = {analyzerID};
        m_threads.start([weak, stop = handle->stop.get_token(), out, box, inputFormat, proposed,
                         transcriber, analyzer, recordingID, source, taskID, analyzerID] {
            // The group's token is what the three children watch. It is tied to the handle's stop
            // token, so a cancel reaches all of them.
            detail::TaskGroup group(stop);
            // Unbounded, unlike the file path with its PieceBudget: live audio keeps coming and
            // cannot be read more slowly, so pieces queue up here while the engine is behind.
            auto [inputStream, inputSink] =
                AsyncStream<AnalyzerInput>::make(BufferingPolicy::unbounded());
            const detail::LiveAnalyzerInputBox input{inputStream};
            // Hands a child's exception to the group instead of letting it leave the thread
            // function, where no one could catch it. The first one decides how the stream ends.
            auto guarded = [&group](auto body) {
                return [&group, body](std::stop_token s) {
                    try {
                        body(s);
                    } catch (...) {
                        group.fail(std::current_exception());
                    }
                };
            };
            {
                detail::TaskThread feeder(
                    guarded([&](std::stop_token s) {
                        // Closes the input however the feeder leaves, by the end of the buffers, a
                        // stop or an error. Otherwise the analysis would go on waiting for pieces
                        // that never come.
                        struct FinishInput
                        {
                            const AsyncStream<AnalyzerInput>::Continuation& sink;
                            ~FinishInput() { sink.finish(); }
                        } finishInput{inputSink};
                        detail::feedLive(*box, inputFormat, proposed, inputSink, s);
                    }),
                    group.token());
                // Finalising is part of this child because the reader depends on it: the results
                // end only after the analyzer has finished.
                detail::TaskThread analysis(guarded([&](std::stop_token s) {
                                                const auto last =
                                                    analyzer->analyzeSequence(input.stream, s);
                                                // With a last time, everything up to it is
                                                // finalised; without one there is no time to name,
                                                // so the analyzer finishes through the end of its
                                                // input.
                                                if (last) {
                                                    analyzer->finalizeAndFinish(*last);
                                                } else {
                                                    analyzer->finalizeAndFinishThroughEndOfInput();
                                                }
                                            }),
                                            group.token());
                // Passes `true` for finalOnly, so volatile results are dropped and each segment in
                // the stream is final.
                detail::TaskThread reader(guarded([&](std::stop_token s) {
                                              detail::readResults(
                                                  *transcriber, recordingID, source, true,
                                                  detail::ResultOutput::into(out), s);
                                          }),
                                          group.token());
                // All three have to be over before this block ends, since they use the group, the
                // input and other locals of this thread by reference. The first error can also be
                // read reliably only after that.
                feeder.join();
                analysis.join();
                reader.join();
            }
            const std::exception_ptr error = group.firstError();
            if (error) {
                // After a failure or a stop the analysis may not have reached its finalising step,
                // so the analyzer is shut down here.
                analyzer->cancelAndFinishNow();
            }
            // As for files, the unregister is posted before the stream ends, so a caller that
            // reacts to the end finds its next job queued behind it.
            if (auto service = weak.lock()) {
                service->m_executor.post([raw = service.get(), taskID, analyzerID] {
                    raw->unregister(taskID, {analyzerID});
                });
            }
            if (error) {
                finishWith(out, detail::mapTranscriptionError(error));
            } else {
                out.finish();
            }
        });
        // Entered after the thread has started, which works because the task's unregister is
        // itself an executor job and comes after this one.
        m_activeTasks[taskID] = handle;
    }
}

} // namespace ql
