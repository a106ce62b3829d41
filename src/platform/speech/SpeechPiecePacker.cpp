/*
 * Lays the voiced part of each piece end to end in one open pack and queues that pack once it is
 * full, too old or the input ends. add() fills the pack, reached() ages it, and take() and flush()
 * hand packs out in the order they were completed. They share two stream positions in samples: how
 * far the stream has been cut and how far it is settled, the second moving on when a pack closes.
 * Age is judged only against pieces already added, so pieces that have been cut must be added
 * before reached() is called.
 */
#include "SpeechPiecePacker.h"

#include <algorithm>
#include <cmath>

namespace ql {
namespace {

double toSeconds(size_t samples)
{
    return double(samples) / SpeechPiecePacker::kSampleRate;
}

} // namespace

double SpeechPiecePacker::Pack::voicedSeconds(double from, double to) const
{
    double total = 0;
    for (const auto& [begin, end] : voiced) {
        total += std::max(0.0, std::min(end, to) - std::max(begin, from));
    }
    return total;
}

SpeechPiecePacker::SpeechPiecePacker(Settings settings)
    : m_settings(settings), m_windowSamples(size_t(std::lround(settings.window * kSampleRate)))
{
    // Zero means no limit in m_maxAgeSamples, so a limit that rounds to nothing is raised to one
    // sample.
    if (settings.maxAge) {
        m_maxAgeSamples = uint64_t(std::max(1L, std::lround(*settings.maxAge * kSampleRate)));
    }
}

void SpeechPiecePacker::add(const SpeechPieceCutter::Piece& piece)
{
    // This moves on for voiceless pieces too; otherwise reached() could not settle a stretch of
    // silence.
    m_cutThrough = std::max<uint64_t>(m_cutThrough, piece.firstSample + piece.samples.size());
    if (!piece.hasVoice || piece.samples.empty()) {
        return;
    }
    const auto air = size_t(std::lround(m_settings.air * kSampleRate));
    // The positions are unsigned: a voice at sample 1000 with 3200 samples of air must start at 0,
    // not wrap.
    const size_t begin = piece.voiceBegin > air ? piece.voiceBegin - air : 0;
    const size_t end = std::min(piece.samples.size(), piece.voiceEnd + air);
    if (end <= begin) {
        return;
    }
    const size_t length = end - begin;
    if (!m_open.samples.empty() && m_open.samples.size() + length > m_windowSamples) {
        close();
    }

    // Read only after a possible close(), which puts the next stretch back at 0.
    const double packStart = m_open.seconds();
    const uint64_t firstSample = piece.firstSample + begin;
    const double voiceStart = packStart + toSeconds(piece.voiceBegin - begin);
    const double voiceEnd = packStart + toSeconds(piece.voiceEnd - begin);
    if (!m_open.stretches.empty() &&
        m_open.stretches.back().firstSample + m_open.stretches.back().length == firstSample) {
        // The piece goes on where the last one was cut without a pause: one stretch.
        Stretch& last = m_open.stretches.back();
        last.length += length;
        last.voiceEnd = voiceEnd;
    } else {
        m_open.stretches.push_back(Stretch{packStart, firstSample, length, voiceStart, voiceEnd});
    }
    m_open.samples.insert(m_open.samples.end(), piece.samples.begin() + long(begin),
                          piece.samples.begin() + long(end));

    for (size_t frame = 0; frame < piece.voicedFrames.size(); ++frame) {
        if (!piece.voicedFrames[frame]) {
            continue;
        }
        const size_t from = std::max(begin, frame * SpeechPieceCutter::kFrame);
        const size_t to = std::min(end, (frame + 1) * SpeechPieceCutter::kFrame);
        if (to <= from) {
            continue;
        }
        const double runStart = packStart + toSeconds(from - begin);
        const double runEnd = packStart + toSeconds(to - begin);
        // The two times come from separate floating-point sums, so adjoining frames may differ in
        // the last digits; the tolerance still joins them.
        if (!m_open.voiced.empty() && m_open.voiced.back().second >= runStart - 1e-9) {
            m_open.voiced.back().second = runEnd;
        } else {
            m_open.voiced.emplace_back(runStart, runEnd);
        }
    }

    if (m_open.samples.size() >= m_windowSamples) {
        close();
    }
}

void SpeechPiecePacker::reached(uint64_t sample)
{
    if (m_maxAgeSamples == 0) {
        return;
    }
    // With no open stretch, something must have been cut since the last settling, or the same
    // silence would give an empty pack on each call.
    const bool old = m_open.stretches.empty()
                         ? m_cutThrough > m_settled && sample >= m_settled + m_maxAgeSamples
                         : sample >= m_open.stretches.front().firstSample + m_maxAgeSamples;
    if (old) {
        closeByAge();
    }
}

void SpeechPiecePacker::close()
{
    if (m_open.samples.empty()) {
        return;
    }
    const Stretch& last = m_open.stretches.back();
    m_open.settledThrough = last.streamEnd();
    m_settled = last.firstSample + last.length;
    m_complete.push_back(std::move(m_open));
    // Moving leaves the flag and the plain numbers behind, so a fresh pack is needed.
    m_open = Pack{};
}

void SpeechPiecePacker::closeByAge()
{
    // Every piece cut so far is in this pack or an earlier one: the stream is settled through
    // the end of the last piece, not only of the last stretch.
    m_open.closedByAge = true;
    m_open.settledThrough = double(m_cutThrough) / kSampleRate;
    m_settled = m_cutThrough;
    m_complete.push_back(std::move(m_open));
    m_open = Pack{};
}

std::optional<SpeechPiecePacker::Pack> SpeechPiecePacker::take()
{
    if (m_complete.empty()) {
        return std::nullopt;
    }
    Pack pack = std::move(m_complete.front());
    m_complete.pop_front();
    return pack;
}

std::optional<SpeechPiecePacker::Pack> SpeechPiecePacker::flush()
{
    // Queued packs go first, which keeps stream order; repeated calls drain everything.
    if (m_complete.empty()) {
        close();
    }
    return take();
}

} // namespace ql
