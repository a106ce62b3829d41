#pragma once

#include "contracts/AudioFormat.h"
#include "contracts/PcmBuffer.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

namespace ql {

namespace detail {
class AudioFileReader;
} // namespace detail

// Reads an audio file while another thread or process is still writing it (a capture's
// fragmented .m4a), in order from its first frame. Reads wait for the writer; once `writerDone`
// answers true the file is complete and reads go on to its real end.
//
// The frames are exactly those AudioFile::openForReading() reads from the completed file,
// whatever the timing of the writer: while the writer works only the fragments already complete
// in the file are decoded, and once it is done a reader of the completed file takes over at the
// same frame (a writer that died counts as done: its file then reads as AudioFile reads an
// unfinished one). A file that is not fragmented MPEG-4 can only be read once its writer is done.
//
// Waiting checks the file's size every 20 ms; it wakes at once when a read's stop is requested.
// `writerDone` is called on the thread that opens or reads, often while waiting: it must be cheap
// and, once true, stay true.
//
// Threading: not safe for concurrent use; one thread at a time may call any member. Failures
// throw PlatformError.
class GrowingAudioFile
{
public:
    // Throws PlatformError when the file cannot be opened or holds no audio stream (after the
    // writer is done); waits (interruptibly) while the file has no header or no first fragment yet.
    // Only `writerDone` ends that wait: a file that does not exist yet is waited for as well.
    static std::unique_ptr<GrowingAudioFile> open(const QUrl& url,
                                                  std::function<bool()> writerDone);

    ~GrowingAudioFile();
    GrowingAudioFile(const GrowingAudioFile&) = delete;
    GrowingAudioFile& operator=(const GrowingAudioFile&) = delete;

    // float32 non-interleaved at the file's rate and channels, as AudioFile's reading.
    AudioFormat processingFormat() const { return m_processingFormat; }
    // Frames delivered so far.
    int64_t framePosition() const { return m_position; }
    QUrl url() const { return m_url; }

    // Reads exactly `frameCount` frames (<= buffer capacity) into `buffer` (frameLength set),
    // waiting for the writer as long as needed; fewer only at the end of the completed file
    // (0: the end). Returns false without reading when `stop` is requested while waiting (the
    // next read delivers the same frames). Throws PlatformError on a decode failure or a buffer
    // that is not in processingFormat().
    bool read(PcmBuffer& buffer, uint32_t frameCount, std::stop_token stop);

private:
    // Watches the file grow and makes the following reader wait for it.
    class Watch;

    GrowingAudioFile(QUrl url, std::function<bool()> writerDone);
    void start();
    // Starts reading the completed file at `frame`, in place of following it.
    void readCompleted(int64_t frame);
    // Moves held frames to the end of `buffer`, up to `frameCount` frames in it.
    void takeHeld(PcmBuffer& buffer, uint32_t frameCount);

    QUrl m_url;
    QString m_path;
    std::unique_ptr<Watch> m_watch;
    // Reads the file as it grows until the writer is done (or following fails); then
    // m_completed reads on.
    std::unique_ptr<detail::AudioFileReader> m_following;
    std::unique_ptr<detail::AudioFileReader> m_completed;
    AudioFormat m_processingFormat;
    int64_t m_position = 0;
    // Frames a stopped read had already taken from the file; the next read delivers them first.
    std::shared_ptr<PcmBuffer> m_held;
    uint32_t m_heldOffset = 0;
};

} // namespace ql
