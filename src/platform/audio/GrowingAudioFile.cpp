#include "GrowingAudioFile.h"

#include "AudioFileReader_p.h"
#include "contracts/QuorumError.h"
#include "FfmpegUtil_p.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ql {

namespace {

// The writer adds a fragment about once a second: looking at the file 50 times a second costs
// next to nothing and delays a read by 20 ms at most.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

uint64_t bigEndian(const unsigned char* bytes, int count)
{
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

} // namespace

// Follows the top-level boxes of the growing MPEG-4 file (ftyp, moov, then a moof and an mdat
// for every fragment) and lets the demuxer go on only over complete fragments. So the waiting
// happens here, outside FFmpeg, where a stop leaves the demuxer intact; FFmpeg's own waiting
// at the end of the file (polling every millisecond) is not reached.
class GrowingAudioFile::Watch final : public detail::FileFollower
{
public:
    Watch(QString path, std::function<bool()> writerDone)
        : m_path(std::move(path)), m_writerDone(std::move(writerDone))
    {}
    ~Watch() override
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool writerDone() const { return m_writerDone(); }
    // The stop of the read in progress (none while opening).
    void setStop(std::stop_token stop) { m_stop = std::move(stop); }

    // Waits until the file holds its header and a first complete fragment (true) or the writer
    // is done (false). Throws PlatformError when the file cannot be opened or is no MPEG-4 file.
    bool waitForFirstFragment()
    {
        for (;;) {
            if (writerDone()) {
                return false;
            }
            scan();
            if (m_notMpeg4) {
                throw PlatformError(
                    QStringLiteral("cannot read a file that is not fragmented MPEG-4 while it "
                                   "is being written"));
            }
            if (m_dataEnd > 0) {
                return true;
            }
            pause();
        }
    }

    // Waits until the writer is done (true) or the stop is requested (false).
    bool waitForWriter()
    {
        while (!writerDone()) {
            if (!pause()) {
                return false;
            }
        }
        return true;
    }

    bool waitForData(int64_t position) override
    {
        // The demuxer stands either inside a complete fragment or at its end, where it reads
        // the next fragment's header and packets: whatever it reads lies before the end of the
        // next complete media data box.
        for (;;) {
            if (m_dataEnd > position) {
                return true;
            }
            if (m_stop.stop_requested() || writerDone()) {
                return false;
            }
            scan();
            if (m_dataEnd > position) {
                return true;
            }
            if (!pause()) {
                return false;
            }
        }
    }

    bool interruptRead() override
    {
        // Not on a stop: FFmpeg asks before every read, and the demuxer cut off in the middle of
        // a fragment could not go on. Called from inside FFmpeg: nothing may be thrown through.
        try {
            return writerDone();
        } catch (...) {
            return true;
        }
    }

private:
    // Reads the headers of the top-level boxes completed since the last scan.
    void scan()
    {
        if (m_fd < 0) {
            const QByteArray path = m_path.toUtf8();
            m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            if (m_fd < 0) {
                if (errno == ENOENT) {
                    return; // not created yet
                }
                throw PlatformError(QStringLiteral("cannot open the file: ") +
                                    QString::fromStdString(std::generic_category().message(errno)));
            }
        }
        struct stat info = {};
        if (::fstat(m_fd, &info) != 0) {
            return;
        }
        const int64_t size = info.st_size;
        while (size - m_scanned >= 8) {
            unsigned char header[16];
            const ssize_t got = ::pread(m_fd, header, sizeof header, m_scanned);
            if (got < 8) {
                return;
            }
            const bool first = m_scanned == 0;
            if (first && std::memcmp(header + 4, "ftyp", 4) != 0) {
                m_notMpeg4 = true;
                return;
            }
            uint64_t boxSize = bigEndian(header, 4);
            uint64_t headerSize = 8;
            if (boxSize == 1) {
                if (got < 16) {
                    return;
                }
                boxSize = bigEndian(header + 8, 8);
                headerSize = 16;
            }
            // A size of 0 (up to the end of the file) is complete only when the writer is.
            if (boxSize < headerSize || boxSize > uint64_t(size - m_scanned)) {
                return;
            }
            if (std::memcmp(header + 4, "moov", 4) == 0) {
                m_sawMoov = true;
            } else if (m_sawMoov && std::memcmp(header + 4, "mdat", 4) == 0) {
                m_dataEnd = m_scanned + int64_t(boxSize);
            }
            m_scanned += int64_t(boxSize);
        }
    }

    // Sleeps for one poll interval; false (at once) when the stop is requested.
    bool pause()
    {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, m_stop, kPollInterval, [] { return false; });
        return !m_stop.stop_requested();
    }

    QString m_path;
    std::function<bool()> m_writerDone;
    std::stop_token m_stop;
    int m_fd = -1;
    // Where the first box not yet known to be complete starts.
    int64_t m_scanned = 0;
    // Where the last complete media data box after the header ends (0: none yet).
    int64_t m_dataEnd = 0;
    bool m_sawMoov = false;
    bool m_notMpeg4 = false;
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
};

GrowingAudioFile::GrowingAudioFile(QUrl url, std::function<bool()> writerDone)
    : m_url(std::move(url)), m_path(m_url.toLocalFile()),
      m_watch(std::make_unique<Watch>(m_path, std::move(writerDone)))
{}

GrowingAudioFile::~GrowingAudioFile() = default;

std::unique_ptr<GrowingAudioFile> GrowingAudioFile::open(const QUrl& url,
                                                         std::function<bool()> writerDone)
{
    if (!url.isLocalFile()) {
        throw PlatformError(QStringLiteral("not a local file: ") + url.toString());
    }
    if (!writerDone) {
        throw PlatformError(QStringLiteral("no way to learn when the writer is done"));
    }
    detail::installFfmpegLogging();
    std::unique_ptr<GrowingAudioFile> file(new GrowingAudioFile(url, std::move(writerDone)));
    file->start();
    return file;
}

void GrowingAudioFile::start()
{
    if (m_watch->waitForFirstFragment()) {
        try {
            m_following = std::make_unique<detail::AudioFileReader>(m_path, *m_watch);
            m_processingFormat = m_following->processingFormat();
            return;
        } catch (const PlatformError&) {
            // The end of the writing interrupts the opening; the completed file is read instead.
            if (!m_watch->writerDone()) {
                throw;
            }
        }
    }
    readCompleted(0);
}

void GrowingAudioFile::readCompleted(int64_t frame)
{
    m_following.reset();
    auto completed = std::make_unique<detail::AudioFileReader>(m_path);
    if (m_processingFormat.isValid() && !(completed->processingFormat() == m_processingFormat)) {
        throw PlatformError(QStringLiteral("the file changed while it was read"));
    }
    completed->setFramePosition(frame);
    if (completed->framePosition() != frame) {
        throw PlatformError(QStringLiteral("the completed file holds fewer frames than were read"));
    }
    m_processingFormat = completed->processingFormat();
    m_completed = std::move(completed);
}

void GrowingAudioFile::takeHeld(PcmBuffer& buffer, uint32_t frameCount)
{
    if (!m_held) {
        return;
    }
    const uint32_t at = buffer.frameLength();
    const uint32_t n = std::min(m_held->frameLength() - m_heldOffset, frameCount - at);
    for (uint32_t c = 0; c < m_processingFormat.channelCount(); ++c) {
        std::memcpy(buffer.floatChannelData(c) + at, m_held->floatChannelData(c) + m_heldOffset,
                    n * sizeof(float));
    }
    buffer.setFrameLength(at + n);
    m_heldOffset += n;
    if (m_heldOffset == m_held->frameLength()) {
        m_held.reset();
        m_heldOffset = 0;
    }
}

bool GrowingAudioFile::read(PcmBuffer& buffer, uint32_t frameCount, std::stop_token stop)
{
    detail::checkReadBuffer(buffer, m_processingFormat);
    const uint32_t want = std::min(frameCount, buffer.frameCapacity());
    buffer.setFrameLength(0);
    takeHeld(buffer, want);
    m_watch->setStop(stop);
    while (buffer.frameLength() < want) {
        const uint32_t missing = want - buffer.frameLength();
        if (m_completed) {
            m_completed->append(buffer, missing);
            break;
        }
        if (m_following && m_following->append(buffer, missing) == missing) {
            break;
        }
        // The follower stopped waiting: the writer is done, the stop is requested, or following
        // failed.
        if (m_watch->writerDone()) {
            readCompleted(m_position + buffer.frameLength());
            continue;
        }
        if (m_following && m_following->failed()) {
            qCWarning(lcPlatformAudio)
                << "following" << m_path << "failed (" << m_following->failure()
                << "); reading on once it is complete";
            m_following.reset();
        }
        if (stop.stop_requested() || (!m_following && !m_watch->waitForWriter())) {
            if (buffer.frameLength() > 0) {
                m_held = buffer.copy();
                m_heldOffset = 0;
            }
            buffer.setFrameLength(0);
            return false;
        }
    }
    m_position += buffer.frameLength();
    return true;
}

} // namespace ql
