/*
 * A small HTTP server on the local machine that plays the transcription engine for tests. Bytes
 * gather per socket until a request is complete; serve() then parses the upload into form fields
 * and samples, records it, and lets the test's handler choose to answer, hang or drop the
 * connection. The measuring methods of Request tell where sound lies in the audio received, and
 * the static builders make replies in the engine's JSON form. Everything runs from Qt signals, so
 * the owning thread needs a running event loop.
 */
#include "SpeechEngineStandIn.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QtEndian>

#include <optional>

namespace ql::test {
namespace {

// `name` must be given in lower case, since only the header's own name is folded. Trimming also
// removes the carriage return left by splitting at line feeds.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name)
{
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return {};
}

// The samples of a 16-bit PCM WAV file (its "data" chunk).
std::vector<int16_t> wavSamples(const QByteArray& wav)
{
    // The search starts after the 12 bytes of the RIFF header. The chunk's name and its length
    // take four bytes each, so samples begin 8 bytes after the match.
    const qsizetype data = wav.indexOf("data", 12);
    if (data < 0 || data + 8 > wav.size()) {
        return {};
    }
    const auto bytes = qFromLittleEndian<quint32>(wav.constData() + data + 4);
    // The smaller of the declared length and the bytes present is used: a chunk declaring 1000
    // bytes with 600 left gives 300 samples, and nothing past the end is read.
    const qsizetype count = std::min<qsizetype>(bytes, wav.size() - data - 8) / 2;
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        samples[size_t(i)] = qFromLittleEndian<qint16>(wav.constData() + data + 8 + 2 * i);
    }
    return samples;
}

SpeechEngineStandIn::Request parseUpload(const QByteArray& contentType, const QByteArray& body)
{
    SpeechEngineStandIn::Request request;
    const qsizetype at = contentType.indexOf("boundary=");
    if (at < 0) {
        // Without a boundary the request comes back empty, and serve() still records it.
        return request;
    }
    // In the body each delimiter is the boundary with two hyphens in front; the header may also
    // have it in quotes, which are removed.
    const QByteArray boundary = "--" + contentType.mid(at + 9).replace('"', "");
    qsizetype from = body.indexOf(boundary);
    while (from >= 0) {
        from += boundary.size();
        // Two more hyphens after a delimiter mark the end of the form.
        if (body.mid(from, 2) == "--") {
            break;
        }
        const qsizetype next = body.indexOf(boundary, from);
        if (next < 0) {
            break;
        }
        // With `from` at 40 and the next delimiter at 100, the part starts at 42 and is 56 bytes
        // long, ending at 98 where the closing line break begins.
        const QByteArray part = body.mid(from + 2, next - from - 4); // past CRLF, before CRLF
        const qsizetype headEnd = part.indexOf("\r\n\r\n");
        const QList<QByteArray> head = part.left(headEnd).split('\n');
        const QByteArray content = part.mid(headEnd + 4);
        const QByteArray disposition = headerValue(head, "content-disposition");
        // The first match is taken, so the field's name has to stand before the file name in this
        // header.
        const qsizetype nameAt = disposition.indexOf("name=\"");
        const QByteArray name =
            disposition.mid(nameAt + 6, disposition.indexOf('"', nameAt + 6) - nameAt - 6);
        // A part with a file name is taken as the recording; its bytes are decoded to samples and
        // not kept among the fields.
        if (disposition.contains("filename=")) {
            request.samples = wavSamples(content);
        } else {
            request.fields.insert(name, content);
        }
        from = next;
    }
    return request;
}

} // namespace

double SpeechEngineStandIn::Request::firstLoud(int threshold) const
{
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) > threshold) {
            // Seconds assume 16 kHz, as the rate in the WAV header is not read: index 8000 gives
            // 0.5. A result of 0 can also mean that nothing was loud.
            return double(i) / 16000;
        }
    }
    return 0;
}

double SpeechEngineStandIn::Request::lastLoud(int threshold) const
{
    // `i` stays one past the sample examined, because an unsigned index cannot go below zero. It
    // also makes the result the sample's end: loud sample 15999 gives 1.0.
    for (size_t i = samples.size(); i > 0; --i) {
        if (std::abs(int(samples[i - 1])) > threshold) {
            return double(i) / 16000;
        }
    }
    return 0;
}

std::vector<std::pair<double, double>> SpeechEngineStandIn::Request::loudRuns(int threshold,
                                                                              double minGap) const
{
    std::vector<std::pair<double, double>> runs;
    const auto gap = size_t(minGap * 16000);
    std::optional<size_t> lastLoudSample;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) <= threshold) {
            continue;
        }
        // A new run needs a distance above the gap. With minGap 0.5 (8000 samples), loud samples
        // at 100 and 8100 share a run, while 100 and 8101 do not. The end stored as 0.0 is
        // replaced at once below.
        if (!lastLoudSample || i - *lastLoudSample > gap) {
            runs.emplace_back(double(i) / 16000, 0.0);
        }
        runs.back().second = double(i + 1) / 16000;
        lastLoudSample = i;
    }
    return runs;
}

SpeechEngineStandIn::SpeechEngineStandIn()
{
    // Port 0 lets the system pick a free port, which engine() reads back for its URL.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One signal can stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this,
                             [this, socket] { serve(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                // Only a hanging reply sets "held", so a disconnect here means that the client
                // gave up waiting.
                if (socket->property("held").toBool()) {
                    ++m_abandonedByClient;
                }
                // Deletion is put off because the socket is still emitting the signal being
                // handled.
                socket->deleteLater();
            });
        }
    });
}

SpeechEngineStandIn::~SpeechEngineStandIn()
{
    m_server.close();
}

WhisperEngine SpeechEngineStandIn::engine(const QString& model) const
{
    return WhisperEngine{QUrl(QStringLiteral("http://127.0.0.1:%1/v1/audio/transcriptions")
                                  .arg(m_server.serverPort())),
                         model, false};
}

void SpeechEngineStandIn::serve(QTcpSocket* socket)
{
    // Called whenever bytes arrive, so a large upload comes in pieces; they are kept on the socket
    // until the headers and the declared body length are complete.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        return;
    }
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const qsizetype length = headerValue(lines, "content-length").toLongLong();
    if (buffer.size() < headerEnd + 4 + length) {
        return;
    }
    // Cleared so that a later signal from this socket does not serve the same request again.
    socket->setProperty("buffer", QByteArray());
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');

    // Stays the answer for another method or path, and for a valid upload when no handler is set.
    Reply reply = status(404, R"({"detail":"Not Found"})");
    if (requestLine.value(0) == "POST" && requestLine.value(1) == "/v1/audio/transcriptions") {
        m_requests.append(
            parseUpload(headerValue(lines, "content-type"), buffer.mid(headerEnd + 4, length)));
        if (m_handler) {
            // The request is recorded first, so the handler gets its zero-based position and can,
            // say, fail number 0 and answer number 1.
            reply = m_handler(m_requests.back(), int(m_requests.size() - 1));
        }
    }
    switch (reply.mode) {
    case Reply::Mode::hang:
        // Nothing is written and the socket stays open, so the client has to time out or cancel.
        socket->setProperty("held", true);
        return;
    case Reply::Mode::drop:
        socket->abort();
        return;
    case Reply::Mode::answer:
        break;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Stand-in\r\n";
    head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head + reply.body);
    // Closes after the pending bytes have been written, unlike abort(), which discards them.
    socket->disconnectFromHost();
}

SpeechEngineStandIn::Reply SpeechEngineStandIn::transcript(const QJsonArray& segments,
                                                           const QString& language)
{
    QString text;
    for (const QJsonValue& s : segments) {
        // Texts are joined without a separator, so segments must bring their own spaces.
        text += s.toObject().value(QLatin1String("text")).toString();
    }
    const QJsonObject answer{{"task", "transcribe"},
                             {"language", language},
                             {"duration", 0.0},
                             {"text", text},
                             {"segments", segments}};
    return Reply{Reply::Mode::answer, 200, QJsonDocument(answer).toJson(QJsonDocument::Compact)};
}

QJsonObject SpeechEngineStandIn::segment(double start, double end, const QString& text,
                                         double noSpeech, double logProbability, double compression)
{
    return QJsonObject{{"start", start},
                       {"end", end},
                       {"text", text},
                       {"no_speech_prob", noSpeech},
                       {"avg_logprob", logProbability},
                       {"compression_ratio", compression}};
}

// Also serves for error replies: the code goes out as given, with the body labelled as JSON
// whatever it holds.
SpeechEngineStandIn::Reply SpeechEngineStandIn::status(int code, const QByteArray& body)
{
    return Reply{Reply::Mode::answer, code, body};
}

} // namespace ql::test
