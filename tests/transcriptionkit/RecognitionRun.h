/*
 * Feeds samples to a recogniser in the background and gathers what it reports for a test to check.
 * Results and settled marks are guarded by a mutex, so they can be read while the run goes on. An
 * exception is kept until rethrow(), which takes no lock and so must be called only after
 * waitDone() has returned true.
 */
#pragma once

#include "platform/speech/WhisperRecognizer.h"

#include "TestUtil.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ql::test {

using namespace std::chrono_literals;

// A WhisperRecognizer fed on a worker thread, 0.5 s at a time, while the test's thread turns
// the event loop that serves the stand-in engine.
class RecognitionRun
{
public:
    RecognitionRun(const WhisperEngine& engine, std::vector<int16_t> samples, QString language,
                   WhisperClient::Policy policy)
    {
        // Started in the body because m_worker is declared first: from the initialiser list, the
        // thread could use the mutex and lists before they exist.
        m_worker = std::thread([this, engine, samples = std::move(samples),
                                language = std::move(language), policy = std::move(policy)] {
            const auto cancelled = [this] { return m_cancel.load(); };
            try {
                ql::detail::WhisperRecognizer recognizer(
                    engine, language,
                    [this](const SpeechTranscriptionResult& r) {
                        const std::lock_guard lock(m_mutex);
                        if (r.isSettledMark) {
                            m_marks.push_back(r.rangeStart);
                        } else {
                            m_results.push_back(r);
                        }
                    },
                    policy);
                // Half a second at 16000 Hz. The last piece may be shorter: 20000 samples go in as
                // 8000, 8000 and 4000, at positions 0, 8000 and 16000.
                const size_t step = 8000;
                for (size_t at = 0; at < samples.size(); at += step) {
                    recognizer.feed(samples.data() + at, std::min(step, samples.size() - at), at,
                                    cancelled);
                }
                recognizer.finish(double(samples.size()) / 16000, cancelled);
            } catch (...) {
                m_error = std::current_exception();
            }
            // Set last, after any write to m_error, so whoever sees it true can read the error
            // without the mutex.
            m_done = true;
        });
    }
    ~RecognitionRun()
    {
        m_cancel = true;
        waitUntil([this] { return m_done.load(); }, 30s);
        m_worker.join();
    }

    bool waitDone(std::chrono::milliseconds timeout = 30s)
    {
        return waitUntil([this] { return m_done.load(); }, timeout);
    }
    void cancel() { m_cancel = true; }
    std::vector<SpeechTranscriptionResult> results()
    {
        const std::lock_guard lock(m_mutex);
        return m_results;
    }
    // Where the recogniser said it was done with the input, in order.
    std::vector<double> settledMarks()
    {
        const std::lock_guard lock(m_mutex);
        return m_marks;
    }
    // Rethrows what the recogniser threw; nothing when it finished.
    void rethrow() const
    {
        if (m_error) {
            std::rethrow_exception(m_error);
        }
    }

private:
    std::thread m_worker;
    std::atomic<bool> m_cancel = false;
    std::atomic<bool> m_done = false;
    std::exception_ptr m_error;
    std::mutex m_mutex;
    std::vector<SpeechTranscriptionResult> m_results;
    std::vector<double> m_marks;
};

} // namespace ql::test
