/*
 * Turns a meeting's transcript into one draft of minutes, choosing the route by what is known of
 * the engine's context. An unknown context gets one request with a shortened transcript; a known
 * one gets the whole transcript if it fits, else one request per part and then merging requests.
 * The Reader is built first, because it measures the fixed text of a request and derives the
 * budget that the later steps compare against. Its methods send the requests and count them, and
 * that count and the share of text read are returned with the draft.
 */
#include "WholeMeeting.h"

#include "SummaryPrompt.h"
#include "TranscriptParts.h"

#include "contracts/GraphemeText.h"
#include "platform/languagemodel/GenerationError.h"
#include "platform/languagemodel/LanguageModelLog.h"

#include <cmath>

namespace ql::wholemeeting {
namespace {

// Parts smaller than this many tokens would cut sentences apart and take a request each.
constexpr int kSmallestPart = 256;

// Keeps what all requests of one summary share: the session, the token figures and the request
// counter. It holds references, so the session, engine, capacity and cancel check must outlive it.
// The budget stays 0 when the engine tells no context, so toldContext() has to be asked before
// budget() is used.
class Reader
{
public:
    Reader(lm::LanguageModelSession& session, const lm::Engine& engine,
           const lm::EngineCapacity& capacity, int answerTokens, const lm::CancelCheck& cancelled)
        : m_session(session), m_engine(engine), m_capacity(capacity), m_answerTokens(answerTokens),
          m_cancelled(cancelled)
    {
        if (!m_capacity.contextTokens() && !m_capacity.sizedPerRequest()) {
            return; // nothing to size: no request to the engine's tokeniser
        }
        // Everything a request carries besides the transcript: the instructions, the prompt around
        // an empty transcript, and the schema with its lead. A hint is not part of this count.
        const QString frame =
            m_session.instructions() + summaryprompt::prompt({}, std::nullopt) +
            lm::kSchemaInPromptLead +
            QString::fromUtf8(MeetingSummaryDraft::generationSchema().jsonSchema());
        m_frameTokens = m_capacity.countTokens(frame, m_cancelled);
        if (const auto context = m_capacity.contextTokens()) {
            // Room for the chat template and for the counts' error.
            const int margin = *context / 20 + 64;
            // With a context of 4096, an answer of 1000 and a frame of 600 tokens, the margin is
            // 204 + 64 = 268 and the budget 2228. The result can be negative for a small context;
            // summarize() rejects that before any request.
            m_budget = *context - m_answerTokens - m_frameTokens - margin;
        }
    }

    bool toldContext() const { return m_capacity.contextTokens().has_value(); }
    int budget() const { return m_budget; }

    int tokens(const QString& text) const { return m_capacity.countTokens(text, m_cancelled); }

    // promptTokens matters only for an engine sized per request; otherwise the options keep their
    // default context.
    MeetingSummaryDraft ask(const QString& prompt, int promptTokens)
    {
        lm::GenerationOptions options;
        if (m_capacity.sizedPerRequest()) {
            const int needed = m_frameTokens + promptTokens + m_answerTokens;
            // A tenth and 256 tokens are added for counting errors, but never beyond a context the
            // engine told. For 3828 needed tokens that is 3828 + 382 + 256 = 4466, cut to 4096 if
            // that is the context.
            const int generous = needed + needed / 10 + 256;
            options.contextTokens = m_capacity.contextTokens()
                                        ? std::min(generous, *m_capacity.contextTokens())
                                        : generous;
        }
        ++m_requests;
        return MeetingSummaryDraft::fromGeneratedContent(
            m_session.respond(m_engine, prompt, MeetingSummaryDraft::generationSchema(),
                              /*includeSchemaInPrompt=*/true, options, m_cancelled));
    }

    // One draft of all `drafts`, merged by the model in requests that each fit.
    MeetingSummaryDraft merge(const QList<MeetingSummaryDraft>& drafts,
                              const std::optional<QString>& hint)
    {
        const QString prompt = transcriptparts::mergePrompt(drafts, hint);
        const int promptTokens = tokens(prompt);
        if (promptTokens <= m_budget) {
            return transcriptparts::withoutDuplicates(ask(prompt, promptTokens));
        }
        if (drafts.size() <= 2) {
            // Even two parts' minutes do not fit: keep every item, without the model's merge.
            qCWarning(lm::lcLanguageModel) << "parts' minutes too long to merge; concatenated";
            return transcriptparts::concatenated(drafts);
        }
        // Each half has fewer drafts than the whole, and the outer call gets just two, so the
        // recursion ends. Five drafts split into 2 and 3, and the 3 into 1 and 2; a half with a
        // single draft still goes through merge(). The halves keep the meeting's order.
        const qsizetype half = drafts.size() / 2;
        return merge({merge(drafts.mid(0, half), hint), merge(drafts.mid(half), hint)}, hint);
    }

    int requests() const { return m_requests; }

private:
    lm::LanguageModelSession& m_session;
    const lm::Engine& m_engine;
    const lm::EngineCapacity& m_capacity;
    int m_answerTokens;
    const lm::CancelCheck& m_cancelled;
    int m_frameTokens = 0;
    int m_budget = 0;
    int m_requests = 0;
};

// An empty total counts as fully read, which also avoids dividing by zero.
double share(qsizetype read, qsizetype total)
{
    return total == 0 ? 1.0 : double(read) / double(total);
}

} // namespace

Minutes summarize(lm::LanguageModelSession& session, const lm::Engine& engine,
                  const lm::EngineCapacity& capacity, int answerTokens,
                  const QList<TranscriptSegment>& segments, const std::optional<QString>& hint,
                  const lm::CancelCheck& cancelled)
{
    Reader reader(session, engine, capacity, answerTokens, cancelled);
    const QString transcript = summaryprompt::renderTranscript(segments);

    if (!reader.toldContext()) {
        // Nothing known of the engine's context: the start and the end, as before.
        const QString shortened = summaryprompt::shortenTranscript(transcript);
        // The omission is counted in graphemes, from the two kept ends and without the marker. If
        // 3000 were kept on each side, 10000 graphemes would omit 4000 and give a coverage of 0.6.
        const qsizetype omitted = shortened == transcript ? 0
                                                          : text::graphemeCount(transcript) -
                                                                2 * summaryprompt::kKeptEachSide;
        const QString prompt = summaryprompt::prompt(shortened, hint);
        const int promptTokens = capacity.sizedPerRequest() ? reader.tokens(prompt) : 0;
        Minutes minutes{reader.ask(prompt, promptTokens), 1, 0};
        // The minimum of 1 matters for an empty transcript: share(0, 0) would be 1 and turn the
        // coverage into 0.
        minutes.coverage =
            1.0 - share(omitted, std::max<qsizetype>(1, text::graphemeCount(transcript)));
        minutes.requests = reader.requests();
        return minutes;
    }

    // This applies even to a transcript short enough for the small budget, and comes before its
    // tokens are counted.
    if (reader.budget() < kSmallestPart) {
        throw lm::GenerationError(
            lm::GenerationError::Kind::exceededContextWindowSize,
            QStringLiteral("The engine's context of %1 tokens leaves no room for the transcript.")
                .arg(*capacity.contextTokens()));
    }
    const int transcriptTokens = reader.tokens(transcript);
    if (transcriptTokens <= reader.budget()) {
        const QString prompt = summaryprompt::prompt(transcript, hint);
        Minutes minutes{reader.ask(prompt, transcriptTokens), 1, 0};
        minutes.requests = reader.requests();
        return minutes;
    }

    // Lines are priced by the estimate, scaled to the engine's own count of the whole.
    const int estimated = std::max(1, lm::EngineCapacity::estimateTokens(transcript));
    // The scale is at least 1.1. If the engine counts 12000 tokens where the estimate says 10000,
    // it is 1.2 * 1.1 = 1.32, and a line estimated at 10 costs 14 after rounding up.
    const double scale = std::max(1.0, double(transcriptTokens) / estimated) * 1.1;
    const auto cost = [scale](const QString& line) {
        return int(std::ceil(lm::EngineCapacity::estimateTokens(line) * scale));
    };
    const transcriptparts::Split split =
        transcriptparts::split(transcript.split(QLatin1Char('\n')), reader.budget(), cost);
    qCInfo(lm::lcLanguageModel).noquote()
        << "transcript of about" << transcriptTokens << "tokens read in" << split.parts.size()
        << "parts of at most" << reader.budget();
    QList<MeetingSummaryDraft> drafts;
    // The parts are asked one after the other; an exception from any request discards the drafts
    // made so far.
    for (qsizetype i = 0; i < split.parts.size(); ++i) {
        const QString prompt = transcriptparts::partPrompt(split.parts.at(i), int(i + 1),
                                                           int(split.parts.size()), hint);
        drafts.append(reader.ask(prompt, cost(prompt)));
    }
    Minutes minutes;
    // One part is possible although the transcript exceeded the budget, for instance when it is a
    // single line that was cut to fit. No merging request is spent on it.
    minutes.draft = drafts.size() == 1 ? drafts.first() : reader.merge(drafts, hint);
    minutes.coverage = share(split.readChars, split.totalChars);
    minutes.requests = reader.requests();
    return minutes;
}

} // namespace ql::wholemeeting
