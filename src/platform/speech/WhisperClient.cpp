/*
 * Sends a piece of audio to a speech engine over loopback HTTP and turns its JSON answer into
 * timed segments and words. transcribe() runs the whole path: it builds the upload once, then
 * repeats attempt() until one gives an answer, fails in a way a repeat would not mend, or uses up
 * the policy's pauses. attempt() returns engine failures as data, so the loop alone decides
 * between retrying and throwing. Cancellation is checked before each attempt and throughout each
 * pause. Nothing is kept between calls except the fixed table of language names.
 */
#include "WhisperClient.h"

#include "CancellationError.h"
#include "SpeechLog.h"

#include "contracts/QuorumError.h"
#include "platform/loopback/EnginesInUse.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtEndian>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace ql::WhisperClient {
namespace {

// WAV numbers are little-endian whatever the host's byte order: 16000 (0x3E80) is written as 80
// 3E.
void appendLE16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void appendLE32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// A missing or non-numeric value reads as 0, so callers cannot tell it from a reported 0.
double number(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toDouble(0.0);
}

// Timed words as both engine families give them: {"word", "start", "end"}.
QList<WhisperWord> wordsOf(const QJsonValue& value)
{
    QList<WhisperWord> words;
    for (const QJsonValue& item : value.toArray()) {
        const QJsonObject w = item.toObject();
        const QJsonValue text = w.value(QLatin1String("word"));
        // Checked before number() is used, because a word without times would otherwise be placed
        // at 0 as if it had been spoken there.
        if (!text.isString() || !w.value(QLatin1String("start")).isDouble() ||
            !w.value(QLatin1String("end")).isDouble()) {
            continue;
        }
        words.append(WhisperWord{number(w, "start"), number(w, "end"), text.toString()});
    }
    return words;
}

// Words given beside the segments go to the segment their middle lies in (or, between two, the
// nearer one).
void assignWords(QList<WhisperSegment>& segments, const QList<WhisperWord>& words)
{
    if (segments.isEmpty()) {
        return;
    }
    for (const WhisperWord& word : words) {
        // With segments 0 to 2 and 3 to 5, a word from 1.8 to 2.4 has its middle at 2.1: 0.1 from
        // the first and 0.9 from the second, so it joins the first. The distance is 0 inside a
        // segment, and on a tie the earlier segment keeps the word.
        const double middle = (word.start + word.end) / 2;
        qsizetype best = 0;
        double bestDistance = std::numeric_limits<double>::infinity();
        for (qsizetype i = 0; i < segments.size(); ++i) {
            const double distance =
                std::max({0.0, segments[i].start - middle, middle - segments[i].end});
            if (distance < bestDistance) {
                best = i;
                bestDistance = distance;
            }
        }
        segments[best].words.append(word);
    }
}

} // namespace

// Writes the 44-byte header of a plain PCM file, then the samples. One second at 16 kHz gives
// 32000 data bytes, a RIFF size of 32036 and 32044 bytes in all.
QByteArray encodeWav(const std::vector<int16_t>& samples)
{
    const quint32 dataBytes = quint32(samples.size() * sizeof(int16_t));
    QByteArray out;
    out.reserve(int(44 + dataBytes));
    out += "RIFF";
    // The RIFF size counts what follows this field: the 36 remaining header bytes and the data.
    appendLE32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    // The length of the format block: the six fields from here to the "data" tag, 16 bytes
    // together.
    appendLE32(out, 16);
    appendLE16(out, 1); // PCM
    appendLE16(out, 1); // mono
    appendLE32(out, kSampleRate);
    // Bytes per second, then bytes per sample frame and bits per sample; all three follow from
    // 16-bit mono and must change with it.
    appendLE32(out, kSampleRate * 2);
    appendLE16(out, 2);
    appendLE16(out, 16);
    out += "data";
    appendLE32(out, dataBytes);
    for (int16_t s : samples) {
        // The cast keeps the bit pattern, so -1 is written as FF FF.
        appendLE16(out, quint16(s));
    }
    return out;
}

Upload makeUpload(const std::vector<int16_t>& samples, const QString& language,
                  const QString& model)
{
    Upload upload;
    upload.fields.append({"file", encodeWav(samples), "piece.wav", "audio/wav"});
    // An engine without a model name still gets this field, filled with a general name, whereas an
    // empty language leaves its field out altogether.
    upload.fields.append({"model", model.isEmpty() ? "whisper-1" : model.toUtf8(), {}, {}});
    if (!language.isEmpty()) {
        upload.fields.append({"language", language.toUtf8(), {}, {}});
    }
    // The verbose form is what carries the segments and their times, which parseAnswer() looks
    // for. The granularity field is repeated under one name because a form sends a list that way.
    upload.fields.append({"response_format", "verbose_json", {}, {}});
    upload.fields.append({"timestamp_granularities[]", "segment", {}, {}});
    upload.fields.append({"timestamp_granularities[]", "word", {}, {}});
    return upload;
}

WhisperAnswer parseAnswer(const QByteArray& body, double pieceSeconds)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Reading the object before the error check is harmless: a failed parse gives an empty object,
    // which the check below turns into the exception.
    const QJsonObject root = document.object();
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !root.contains(QLatin1String("text"))) {
        throw PlatformError(QStringLiteral("The speech engine's answer is not a transcript: %1")
                                .arg(QString::fromUtf8(body.left(200))));
    }
    WhisperAnswer answer;
    answer.language = languageCode(root.value(QLatin1String("language")).toString());
    // An engine may give only the text. It then becomes one segment over the whole piece, for
    // example 0 to 12.5 for 12.5 seconds of audio, with no word times; blank text gives no segment
    // at all.
    if (!root.value(QLatin1String("segments")).isArray()) {
        const QString text = root.value(QLatin1String("text")).toString().trimmed();
        if (!text.isEmpty()) {
            answer.segments.append(WhisperSegment{0.0, pieceSeconds, text});
        }
        return answer;
    }
    for (const QJsonValue& value : root.value(QLatin1String("segments")).toArray()) {
        const QJsonObject s = value.toObject();
        WhisperSegment segment;
        segment.start = number(s, "start");
        segment.end = number(s, "end");
        segment.text = s.value(QLatin1String("text")).toString().trimmed();
        segment.noSpeechProbability = number(s, "no_speech_prob");
        segment.averageLogProbability = number(s, "avg_logprob");
        segment.compressionRatio = number(s, "compression_ratio");
        segment.words = wordsOf(s.value(QLatin1String("words")));
        answer.hasWordTimes = answer.hasWordTimes || !segment.words.isEmpty();
        answer.segments.append(segment);
    }
    // Words beside the segments are used only when no segment had its own, so that an answer
    // giving both does not list each word twice.
    if (!answer.hasWordTimes) {
        const QList<WhisperWord> words = wordsOf(root.value(QLatin1String("words")));
        assignWords(answer.segments, words);
        answer.hasWordTimes = !words.isEmpty();
    }
    return answer;
}

// The limit grows with the audio. With a base of 30 s and 2 s per second of piece, a 10 s piece
// would get 50 s; a negative length counts as 0.
std::chrono::milliseconds Policy::stallLimit(double pieceSeconds) const
{
    return stallBase + std::chrono::milliseconds(
                           std::llround(std::max(0.0, pieceSeconds) * stallPerPieceSecond * 1000));
}

namespace {

// The outcome of one request: either `answer` is set, or `failure`, `fault` and `worthRetrying`
// describe what went wrong.
struct Attempt
{
    std::optional<WhisperAnswer> answer;
    QString failure;
    bool worthRetrying = false;
    EngineFault fault = EngineFault::none;
};

bool isPassingTrouble(int status)
{
    // Timeouts, too many requests and server errors may clear up by themselves. Other statuses,
    // such as 400 or 404, would most likely meet the same request again, so they end the retries.
    return status == 408 || status == 429 || status >= 500;
}

// Only a PlatformError becomes a failed outcome here; other exceptions pass through to the caller
// of transcribe().
Attempt attempt(const WhisperEngine& engine, const Upload& upload, double pieceSeconds,
                const loopback::HttpLimits& limits, const CancelCheck& cancelled)
{
    loopback::HttpResponse response;
    try {
        loopback::EngineUse inUse(engine.address());
        response =
            loopback::postFormToLoopback(engine.transcriptionURL, upload.fields, limits, cancelled);
        // Reached once the request has returned, whatever its HTTP status, since the status is
        // looked at only after this block has released `inUse`.
        inUse.answered();
    } catch (const PlatformError& e) {
        return {
            std::nullopt,
            QStringLiteral("Speech engine at %1 failed: %2").arg(engine.address(), e.describe()),
            true, e.engineFault()};
    }
    if (response.status != 200) {
        return {std::nullopt,
                QStringLiteral("Speech engine at %1 answered HTTP %2: %3")
                    .arg(engine.address())
                    .arg(response.status)
                    .arg(QString::fromUtf8(response.body.left(300))),
                isPassingTrouble(response.status), EngineFault::httpStatus};
    }
    // A 200 with a body that is no transcript is retried as well, but keeps its own fault so the
    // caller can tell it from a failed connection.
    try {
        return {parseAnswer(response.body, pieceSeconds), {}, false};
    } catch (const PlatformError& e) {
        return {std::nullopt,
                QStringLiteral("Speech engine at %1: %2").arg(engine.address(), e.describe()), true,
                EngineFault::malformed};
    }
}

// Sleeps for `pause` in short steps; throws CancellationError as soon as `cancelled` holds.
void pauseUnlessCancelled(std::chrono::milliseconds pause, const CancelCheck& cancelled)
{
    // A fixed deadline on the steady clock: steps that oversleep do not add up, and changes to the
    // wall clock have no effect.
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (cancelled && cancelled()) {
            throw CancellationError();
        }
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        // The upper bound of 20 ms keeps the wait for a cancellation short. The lower bound
        // matters when less than a millisecond is left, which the cast turns into 0 and the loop
        // would spin on.
        QThread::msleep(ulong(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count(), 1, 20)));
    }
}

} // namespace

WhisperAnswer transcribe(const WhisperEngine& engine, const std::vector<int16_t>& samples,
                         const QString& language, const CancelCheck& cancelled,
                         const Policy& policy)
{
    const double seconds = double(samples.size()) / kSampleRate;
    const Upload upload = makeUpload(samples, language, engine.modelID);
    loopback::HttpLimits limits;
    limits.stall = policy.stallLimit(seconds);
    // One attempt more than there are pauses: two pauses allow three attempts, and an empty list
    // allows one. Pause n - 1 follows attempt n, and throwing at the last attempt keeps that index
    // in range.
    const size_t attempts = policy.retryPauses.size() + 1;
    for (size_t n = 1;; ++n) {
        if (cancelled && cancelled()) {
            throw CancellationError();
        }
        Attempt outcome = attempt(engine, upload, seconds, limits, cancelled);
        if (outcome.answer) {
            return std::move(*outcome.answer);
        }
        if (!outcome.worthRetrying || n == attempts) {
            throw PlatformError(outcome.failure, outcome.fault);
        }
        const std::chrono::milliseconds pause = policy.retryPauses[n - 1];
        qCWarning(lcSpeech).noquote() << QStringLiteral("Attempt %1 of %2 failed; trying again in "
                                                        "%3 ms: %4")
                                             .arg(n)
                                             .arg(attempts)
                                             .arg(pause.count())
                                             .arg(outcome.failure);
        pauseUnlessCancelled(pause, cancelled);
    }
}

// Brings what an engine reports to a short code: "English" and "en_US" both give "en". A name not
// in the table comes back trimmed and in lower case, which is also how a plain code such as "en"
// gets through.
QString languageCode(const QString& reported)
{
    // Whisper's languages by the names its engines report, and a few other names for them.
    static const QHash<QString, QString> codes = [] {
        // The hash is built on the first call, and the language makes that initialisation
        // thread-safe. Names must be in lower case here, because the lookup lowers its input;
        // several may share a code, as "burmese" and "myanmar" do.
        const char* const table[][2] = {
            {"english", "en"},     {"chinese", "zh"},    {"german", "de"},
            {"spanish", "es"},     {"russian", "ru"},    {"korean", "ko"},
            {"french", "fr"},      {"japanese", "ja"},   {"portuguese", "pt"},
            {"turkish", "tr"},     {"polish", "pl"},     {"catalan", "ca"},
            {"dutch", "nl"},       {"arabic", "ar"},     {"swedish", "sv"},
            {"italian", "it"},     {"indonesian", "id"}, {"hindi", "hi"},
            {"finnish", "fi"},     {"vietnamese", "vi"}, {"hebrew", "he"},
            {"ukrainian", "uk"},   {"greek", "el"},      {"malay", "ms"},
            {"czech", "cs"},       {"romanian", "ro"},   {"danish", "da"},
            {"hungarian", "hu"},   {"tamil", "ta"},      {"norwegian", "no"},
            {"thai", "th"},        {"urdu", "ur"},       {"croatian", "hr"},
            {"bulgarian", "bg"},   {"lithuanian", "lt"}, {"latin", "la"},
            {"maori", "mi"},       {"malayalam", "ml"},  {"welsh", "cy"},
            {"slovak", "sk"},      {"telugu", "te"},     {"persian", "fa"},
            {"latvian", "lv"},     {"bengali", "bn"},    {"serbian", "sr"},
            {"azerbaijani", "az"}, {"slovenian", "sl"},  {"kannada", "kn"},
            {"estonian", "et"},    {"macedonian", "mk"}, {"breton", "br"},
            {"basque", "eu"},      {"icelandic", "is"},  {"armenian", "hy"},
            {"nepali", "ne"},      {"mongolian", "mn"},  {"bosnian", "bs"},
            {"kazakh", "kk"},      {"albanian", "sq"},   {"swahili", "sw"},
            {"galician", "gl"},    {"marathi", "mr"},    {"punjabi", "pa"},
            {"sinhala", "si"},     {"khmer", "km"},      {"shona", "sn"},
            {"yoruba", "yo"},      {"somali", "so"},     {"afrikaans", "af"},
            {"occitan", "oc"},     {"georgian", "ka"},   {"belarusian", "be"},
            {"tajik", "tg"},       {"sindhi", "sd"},     {"gujarati", "gu"},
            {"amharic", "am"},     {"yiddish", "yi"},    {"lao", "lo"},
            {"uzbek", "uz"},       {"faroese", "fo"},    {"haitian creole", "ht"},
            {"pashto", "ps"},      {"turkmen", "tk"},    {"nynorsk", "nn"},
            {"maltese", "mt"},     {"sanskrit", "sa"},   {"luxembourgish", "lb"},
            {"myanmar", "my"},     {"tibetan", "bo"},    {"tagalog", "tl"},
            {"malagasy", "mg"},    {"assamese", "as"},   {"tatar", "tt"},
            {"hawaiian", "haw"},   {"lingala", "ln"},    {"hausa", "ha"},
            {"bashkir", "ba"},     {"javanese", "jw"},   {"sundanese", "su"},
            {"cantonese", "yue"},  {"burmese", "my"},    {"valencian", "ca"},
            {"flemish", "nl"},     {"haitian", "ht"},    {"letzeburgesch", "lb"},
            {"pushto", "ps"},      {"panjabi", "pa"},    {"moldavian", "ro"},
            {"moldovan", "ro"},    {"sinhalese", "si"},  {"castilian", "es"},
            {"mandarin", "zh"},
        };
        QHash<QString, QString> byName;
        for (const auto& [name, code] : table) {
            byName.insert(QString::fromLatin1(name), QString::fromLatin1(code));
        }
        return byName;
    }();
    QString name = reported.trimmed().toLower();
    const qsizetype region = name.indexOf(QRegularExpression(QStringLiteral("[-_]")));
    // Only a separator after one to three characters marks a region, so "yue-HK" becomes "yue"
    // while a longer hyphenated name stays whole.
    if (region > 0 && region <= 3) {
        name.truncate(region); // "ja-JP", "en_US"
    }
    return codes.value(name, name);
}

} // namespace ql::WhisperClient
