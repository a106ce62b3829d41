#pragma once

#include "SpeechRecognizer_p.h"

#include "SpeechModelCatalog.h"

#include <QString>

#include <vector>

struct ps_decoder_s;

namespace ql::detail {

// PocketSphinx over one locale model:
//   - when the decoder's voice-activity detection finds an utterance's end (or at the end of the
//     input), the utterance comes as a final result; an utterance that goes on for 30 s
//     (`maxUtteranceSeconds`) of continuous speech or noise is ended there, so one result never
//     spans minutes;
//   - with `volatileResults`, the partial hypothesis of an utterance in progress is looked at
//     every quarter second of decoded audio and each change comes as a volatile result;
//   - result times are the decoder's frame counts (100 per second) from the first sample.
// Utterances whose hypothesis is empty (noise only) give no result. The decoder is made on the
// first feed (loading the model takes about a second).
class PocketSphinxRecognizer final : public SpeechRecognizer
{
public:
    PocketSphinxRecognizer(SpeechModel model, bool volatileResults, Report report,
                           double maxUtteranceSeconds = 30.0);
    ~PocketSphinxRecognizer() override;

    void feed(const int16_t* samples, size_t count, uint64_t samplesBefore,
              const CancelCheck& cancelled) override;
    void finish(double through, const CancelCheck& cancelled) override;

private:
    void ensureDecoder();
    void decodeChunks(const int16_t* samples, size_t count, const CancelCheck& cancelled);
    void endUtterance(double limit);
    void reportHypothesis(bool isFinal, double limit);

    SpeechModel m_model;
    bool m_volatileResults;
    Report m_report;
    uint64_t m_maxUtteranceSamples;
    ps_decoder_s* m_decoder = nullptr;
    int m_frameRate = 100;
    bool m_inSpeech = false;
    uint64_t m_samplesTaken = 0;
    uint64_t m_samplesDecoded = 0; // handed to the decoder (m_samplesTaken less m_pending)
    uint64_t m_partialAt = 0;      // m_samplesDecoded when the last partial was asked for
    uint64_t m_utteranceAt = 0;    // m_samplesDecoded when the utterance in progress began
    QString m_lastPartial;
    std::vector<int16_t> m_pending; // samples not yet decoded (less than one chunk)
};

} // namespace ql::detail
