/*
 * Pairs the microphone and system-audio permission states as one comparable, hashable value that
 * starts out undetermined on both sides.
 */
#pragma once

#include <QHashFunctions>
#include <QString>

namespace ql {

// Microphone and system-audio permission states.
struct AudioAuthorizationStatus
{
    enum class State
    {
        authorized,
        denied,
        notDetermined
    };

    State microphone = State::notDetermined;
    State systemAudio = State::notDetermined;

    bool allAuthorized() const
    {
        // One authorized source is not enough: authorized microphone with notDetermined system
        // audio gives false, just as denied does.
        return microphone == State::authorized && systemAudio == State::authorized;
    }

    friend bool operator==(const AudioAuthorizationStatus&,
                           const AudioAuthorizationStatus&) = default;
};

QString caseName(AudioAuthorizationStatus::State state);

inline size_t qHash(const AudioAuthorizationStatus& s, size_t seed = 0)
{
    return qHashMulti(seed, int(s.microphone), int(s.systemAudio));
}

} // namespace ql
