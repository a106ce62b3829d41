/*
 * Writes the JSON requests for chat engines and turns their HTTP responses into the one JSON
 * object the model was asked to generate. Both request builders share the message list and paste
 * the schema in as text. Both response readers first sort out engine errors, then gather the text
 * and finish reason into an Answer, which a common last step checks and parses. Failures leave as
 * GenerationError where the cause is recognised, otherwise as PlatformError.
 */
#include "ChatCompletion.h"

#include "GenerationError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace ql::lm {

const QString kSchemaInPromptLead =
    QStringLiteral("\nRespond with one JSON object that conforms to this JSON Schema:\n");

namespace {

// `schemaText` is inserted byte for byte and must already be valid JSON. Passing it through a
// QJsonObject instead would sort its keys.
QByteArray responseFormat(EngineFamily family, const GenerationSchema& schema,
                          const QByteArray& schemaText)
{
    switch (family) {
    case EngineFamily::llamaCppServer:
    case EngineFamily::llamaCppPython:
        // llama-cpp-python refuses OpenAI's "json_schema" type; llama-server takes both forms.
        return "{\"type\":\"json_object\",\"schema\":" + schemaText + '}';
    case EngineFamily::ollama:
    case EngineFamily::lmStudio:
    case EngineFamily::openAICompatible:
        break;
    }
    return "{\"type\":\"json_schema\",\"json_schema\":{\"name\":" + jsonQuoted(schema.typeName) +
           ",\"strict\":true,\"schema\":" + schemaText + "}}";
}

// The schema, when wanted, goes at the end of the user message and leaves the system message as it
// was. Both builders call this, so the wording is the same for each engine.
QJsonArray chatMessages(const QString& instructions, const QString& prompt,
                        const QByteArray& schemaText, bool includeSchemaInPrompt)
{
    QString userContent = prompt;
    if (includeSchemaInPrompt) {
        userContent += kSchemaInPromptLead + QString::fromUtf8(schemaText);
    }
    return QJsonArray{
        QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                    {QStringLiteral("content"), instructions}},
        QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                    {QStringLiteral("content"), userContent}},
    };
}

} // namespace

QByteArray ollamaChatBody(const QString& modelID, const QString& instructions,
                          const QString& prompt, const GenerationSchema& schema,
                          bool includeSchemaInPrompt, const GenerationOptions& options)
{
    const QByteArray schemaText = schema.jsonSchema();
    const QJsonArray messages =
        chatMessages(instructions, prompt, schemaText, includeSchemaInPrompt);
    QByteArray ollamaOptions;
    // Adds one member to the options object, with a comma before all but the first. The value is
    // not quoted, so it must be a JSON literal: a context of 8192 and a temperature of 0.5 give
    // "num_ctx":8192,"temperature":0.5.
    const auto add = [&](const char* key, const QByteArray& value) {
        ollamaOptions +=
            (ollamaOptions.isEmpty() ? "" : ",") + QByteArray("\"") + key + "\":" + value;
    };
    // An option that is not set is left out, which leaves the choice to the engine. The test is
    // for presence, so a temperature set to 0 is still sent.
    if (options.contextTokens) {
        add("num_ctx", QByteArray::number(*options.contextTokens));
    }
    if (options.maximumResponseTokens) {
        add("num_predict", QByteArray::number(*options.maximumResponseTokens));
    }
    if (options.temperature) {
        // 17 significant digits are enough to bring back exactly the same double; 0.1 is written
        // as 0.10000000000000001.
        add("temperature", QByteArray::number(*options.temperature, 'g', 17));
    }
    // Here the schema is the value of "format" itself, without the wrapper that responseFormat()
    // adds. Streaming is turned off because ollamaGeneratedContent() parses the body as a single
    // JSON document.
    return "{\"model\":" + jsonQuoted(modelID) +
           ",\"messages\":" + QJsonDocument(messages).toJson(QJsonDocument::Compact) +
           ",\"format\":" + schemaText + ",\"stream\":false,\"options\":{" + ollamaOptions + "}}";
}

QByteArray chatRequestBody(EngineFamily family, const QString& modelID, const QString& instructions,
                           const QString& prompt, const GenerationSchema& schema,
                           bool includeSchemaInPrompt, const GenerationOptions& options)
{
    const QByteArray schemaText = schema.jsonSchema();
    const QJsonArray messages =
        chatMessages(instructions, prompt, schemaText, includeSchemaInPrompt);
    // The object stays open until the optional members are appended, so each of them brings its
    // own leading comma. Streaming is requested here; generatedContent() reads the resulting
    // events.
    QByteArray body = "{\"model\":" + jsonQuoted(modelID) +
                      ",\"messages\":" + QJsonDocument(messages).toJson(QJsonDocument::Compact) +
                      ",\"response_format\":" + responseFormat(family, schema, schemaText) +
                      ",\"stream\":true";
    if (options.temperature) {
        body += ",\"temperature\":" + QByteArray::number(*options.temperature, 'g', 17);
    }
    if (options.maximumResponseTokens) {
        body += ",\"max_tokens\":" + QByteArray::number(*options.maximumResponseTokens);
    }
    body += '}';
    return body;
}

namespace {

// What an engine said about a failure. `text` ends up in the exception, while `typeCode` is only
// searched for signs of a full context.
struct EngineMessage
{
    QString text;     // the engine's message, or the body itself
    QString typeCode; // error type and code, when given
};

// Copes with the different shapes of an error: a plain string, an object with message, type and
// code, or none at all. A missing or empty message is replaced by the first 500 bytes of the body,
// so the exception still says something.
EngineMessage engineMessage(const QJsonValue& error, const QByteArray& rawBody)
{
    if (error.isString() && !error.toString().isEmpty()) {
        return {error.toString(), {}};
    }
    const QJsonObject object = error.toObject();
    EngineMessage message;
    message.text = object.value(QLatin1String("message")).toString();
    // The code may be a number or a string. Going through a variant turns 400 into "400", where
    // QJsonValue::toString() would give an empty string for a number.
    message.typeCode = object.value(QLatin1String("type")).toString() + QLatin1Char(' ') +
                       object.value(QLatin1String("code")).toVariant().toString();
    if (message.text.isEmpty()) {
        message.text = QString::fromUtf8(rawBody.left(500)).trimmed();
    }
    return message;
}

// Judges by wording, in the message as well as in type and code. "context" alone is not enough:
// "context_length_exceeded" matches through "exceed", while "context canceled" does not match.
bool saysContextIsFull(const EngineMessage& message)
{
    const QString all = (message.text + QLatin1Char(' ') + message.typeCode).toLower();
    if (all.contains(QLatin1String("context"))) {
        for (const char* word :
             {"exceed", "length", "too long", "too large", "size", "window", "overflow"}) {
            if (all.contains(QLatin1String(word))) {
                return true;
            }
        }
    }
    return all.contains(QLatin1String("input is too large")) ||
           all.contains(QLatin1String("too many tokens"));
}

[[noreturn]] void throwEngineError(int status, const EngineMessage& message)
{
    using K = GenerationError::Kind;
    // The wording is tested before the other statuses, so a full context is recognised whatever
    // status carries it. A 400 saying "context length exceeded" becomes exceededContextWindowSize
    // and not a plain HTTP error.
    if (status == 413 || saysContextIsFull(message)) {
        throw GenerationError(K::exceededContextWindowSize, message.text);
    }
    if (status == 429) {
        throw GenerationError(K::rateLimited, message.text);
    }
    if (status == 404 || status == 503) {
        // The model is missing or still loading.
        throw GenerationError(K::assetsUnavailable, message.text);
    }
    throw PlatformError(QStringLiteral("HTTP %1: %2").arg(status).arg(message.text),
                        EngineFault::httpStatus);
}

// Collects the first choice of a response, whether it came whole or in pieces.
struct Answer
{
    QString content;
    QString refusal;
    QString finishReason;
};

// Appends, so that calling it for one event after another joins the pieces: "{\"a\"" and ":1}"
// become one object's text. A chunk without choices, or with null members, adds nothing.
void takeChoice(const QJsonObject& chunk, Answer& answer, bool streamed)
{
    const QJsonArray choices = chunk.value(QLatin1String("choices")).toArray();
    const QJsonObject choice = choices.isEmpty() ? QJsonObject() : choices.at(0).toObject();
    const QJsonObject message =
        choice.value(QLatin1String(streamed ? "delta" : "message")).toObject();
    answer.content += message.value(QLatin1String("content")).toString();
    answer.refusal += message.value(QLatin1String("refusal")).toString();
    const QString finish = choice.value(QLatin1String("finish_reason")).toString();
    // Chunks before the last usually carry a null reason, which must not wipe out one already
    // seen.
    if (!finish.isEmpty()) {
        answer.finishReason = finish;
    }
}

[[noreturn]] void throwUndecodable(const QString& why)
{
    throw GenerationError(GenerationError::Kind::decodingFailure, why);
}

// Works on the complete body and expects each event's JSON on a single "data:" line. Blank lines,
// comments and other fields are skipped. Reading ends at "[DONE]" or, without it, at the end of
// the body.
Answer parseEventStream(const QByteArray& body, int status)
{
    Answer answer;
    for (QByteArray line : body.split('\n')) {
        // Also removes the carriage return when lines end in CRLF.
        line = line.trimmed();
        if (!line.startsWith("data:")) {
            continue;
        }
        const QByteArray data = line.mid(5).trimmed();
        if (data == "[DONE]") {
            break;
        }
        QJsonParseError parseError{};
        const QJsonDocument event = QJsonDocument::fromJson(data, &parseError);
        if (parseError.error != QJsonParseError::NoError || !event.isObject()) {
            throwUndecodable(QStringLiteral("The engine sent an unreadable event: %1")
                                 .arg(QString::fromUtf8(data.left(200))));
        }
        const QJsonObject object = event.object();
        // The success status is sent before generation ends, so a later failure can only arrive as
        // an event.
        if (object.contains(QLatin1String("error"))) {
            const QJsonValue error = object.value(QLatin1String("error"));
            // `status` is a success status here, so an error without a numeric code is raised as
            // 500. A code of 429 is kept and becomes rateLimited.
            const int code = error.toObject().value(QLatin1String("code")).toInt(status);
            throwEngineError(code >= 400 ? code : 500, engineMessage(error, data));
        }
        takeChoice(object, answer, true);
    }
    return answer;
}

// Models often wrap JSON in a Markdown fence despite the requested format. The whole first line
// goes, including a language tag such as "json", then the closing fence if there is one. A fence
// without a line break leaves an empty text, which decodedAnswer() rejects as undecodable.
QString withoutCodeFence(QString text)
{
    text = text.trimmed();
    if (text.startsWith(QLatin1String("```"))) {
        const qsizetype firstLineEnd = text.indexOf(QLatin1Char('\n'));
        text = firstLineEnd < 0 ? QString() : text.mid(firstLineEnd + 1);
        if (text.endsWith(QLatin1String("```"))) {
            text.chop(3);
        }
    }
    return text.trimmed();
}

QJsonObject decodedAnswer(const Answer& answer)
{
    // The refusal and the finish reason come before parsing: such an answer is often empty or cut
    // off, and parsing first would report a decodingFailure in place of the real cause.
    if (!answer.refusal.isEmpty()) {
        throw GenerationError(GenerationError::Kind::refusal, answer.refusal);
    }
    if (answer.finishReason == QLatin1String("content_filter")) {
        throw GenerationError(GenerationError::Kind::guardrailViolation,
                              QStringLiteral("The engine's content filter stopped the answer."));
    }
    if (answer.finishReason == QLatin1String("length")) {
        // The model went on past the answer's length limit: its answer is unfinished, which
        // says nothing about the prompt's size.
        throw GenerationError(GenerationError::Kind::incompleteAnswer,
                              QStringLiteral("The answer did not finish within its length limit."));
    }
    const QString content = withoutCodeFence(answer.content);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(content.toUtf8(), &parseError);
    // An array parses without error too, so the object test is separate and needs its own wording
    // in the message.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        throwUndecodable(QStringLiteral("The generated text is not one JSON object (%1): %2")
                             .arg(parseError.error != QJsonParseError::NoError
                                      ? parseError.errorString()
                                      : QStringLiteral("not an object"),
                                  content.left(200)));
    }
    return document.object();
}

} // namespace

QJsonObject generatedContent(const HttpResponse& response)
{
    // The reply's form is taken from the response, not from the request, so an engine that answers
    // with one plain JSON document is understood as well. The look at the body catches events sent
    // under another content type.
    const bool streamed = response.contentType.contains("text/event-stream") ||
                          response.body.trimmed().startsWith("data:");
    if (response.status < 200 || response.status >= 300) {
        // If the body is not JSON, for example an HTML error page, the root is empty and
        // engineMessage() falls back to the raw text.
        const QJsonObject root = QJsonDocument::fromJson(response.body).object();
        throwEngineError(response.status,
                         engineMessage(root.value(QLatin1String("error")), response.body));
    }
    Answer answer;
    if (streamed) {
        answer = parseEventStream(response.body, response.status);
    } else {
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            throwUndecodable(QStringLiteral("The engine's answer is not JSON: %1")
                                 .arg(parseError.errorString()));
        }
        const QJsonObject root = document.object();
        // An error can also come with a success status. It is passed on as 500, so only the
        // wording for a full context can give it a more specific kind.
        if (root.contains(QLatin1String("error"))) {
            throwEngineError(500, engineMessage(root.value(QLatin1String("error")), response.body));
        }
        takeChoice(root, answer, false);
    }

    return decodedAnswer(answer);
}

QJsonObject ollamaGeneratedContent(const HttpResponse& response)
{
    const QJsonObject root = QJsonDocument::fromJson(response.body).object();
    if (response.status < 200 || response.status >= 300 || root.contains(QLatin1String("error"))) {
        // Statuses from 300 up are kept, so a 404 still becomes assetsUnavailable; an error
        // reported with status 200 counts as 500.
        throwEngineError(response.status >= 300 ? response.status : 500,
                         engineMessage(root.value(QLatin1String("error")), response.body));
    }
    // An empty root stands for unparseable text, a non-object and "{}" alike. Testing it after the
    // status lets a failed request with an unreadable body be reported as an HTTP failure.
    if (root.isEmpty()) {
        throwUndecodable(QStringLiteral("The engine's answer is not JSON: %1")
                             .arg(QString::fromUtf8(response.body.left(200))));
    }
    Answer answer;
    answer.content =
        root.value(QLatin1String("message")).toObject().value(QLatin1String("content")).toString();
    // Filling in the same field lets decodedAnswer() recognise a "length" stop here just as it
    // does for the other engines.
    answer.finishReason = root.value(QLatin1String("done_reason")).toString();
    return decodedAnswer(answer);
}

} // namespace ql::lm
