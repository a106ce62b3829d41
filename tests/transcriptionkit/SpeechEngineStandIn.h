#pragma once

#include "platform/speech/SpeechEngine.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTcpServer>

#include <cstdint>
#include <functional>
#include <vector>

class QTcpSocket;

namespace ql::test {

// A Whisper-class engine on a loopback port, served by the GUI thread's event loop (tests turn
// it while a recogniser works on a worker thread). POST /v1/audio/transcriptions takes the
// multipart upload and is answered by the test's handler; everything else is a 404.
class SpeechEngineStandIn : public QObject
{
public:
    struct Request
    {
        QHash<QByteArray, QByteArray> fields; // the form's fields other than the file
        std::vector<int16_t> samples;         // the uploaded WAV's samples (16 kHz mono)

        double seconds() const { return double(samples.size()) / 16000; }
        // Seconds from the upload's start to its first and past its last sample louder than
        // `threshold`; both 0 when none is.
        double firstLoud(int threshold = 1000) const;
        double lastLoud(int threshold = 1000) const;
        // The stretches of the upload louder than `threshold`, [start, end) in seconds from its
        // start, split where it stays at or below the threshold for at least `minGap` seconds.
        std::vector<std::pair<double, double>> loudRuns(int threshold = 200,
                                                        double minGap = 0.3) const;
    };

    struct Reply
    {
        enum class Mode
        {
            answer, // status line, headers, body, then close
            hang,   // read the request, never answer, keep the connection open
            drop,   // close the connection without a word
        };
        Mode mode = Mode::answer;
        int status = 200;
        QByteArray body;
    };

    // Called with the request and its number (0 for the first upload).
    using Handler = std::function<Reply(const Request&, int)>;

    SpeechEngineStandIn();
    ~SpeechEngineStandIn() override;

    // The engine as discovery would describe this stand-in.
    WhisperEngine engine(const QString& model = QStringLiteral("stand-in-whisper")) const;
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    const QList<Request>& requests() const { return m_requests; }
    // Connections the client closed while the engine still held them unanswered.
    int abandonedByClient() const { return m_abandonedByClient; }

    // A verbose_json answer.
    static Reply transcript(const QJsonArray& segments, const QString& language = "english");
    static QJsonObject segment(double start, double end, const QString& text,
                               double noSpeech = 0.01, double logProbability = -0.2,
                               double compression = 1.3);
    static Reply status(int code, const QByteArray& body = R"({"detail":"stand-in failure"})");
    static Reply hang() { return Reply{Reply::Mode::hang, 0, {}}; }
    static Reply drop() { return Reply{Reply::Mode::drop, 0, {}}; }

private:
    void serve(QTcpSocket* socket);

    QTcpServer m_server;
    Handler m_handler;
    QList<Request> m_requests;
    int m_abandonedByClient = 0;
};

} // namespace ql::test
