"""Writes a two-party call with known times into <dir>, for one language:

    python make_dialogue.py <en|ja> <turns> <dir> <speak_ja.py>

The user (mic) speaks with one voice, the other side (system) with two that take turns, as on a
call with two colleagues (flite's kal16, awb and slt for English; Kokoro's jf_alpha, jm_kumo and
jf_nezumi for Japanese). The parties alternate for <turns> turns; a turn holds one to three
sentences (a short answer alone is a turn of about a second, three long sentences about twenty),
0.3 to 0.9 s apart, and the pause before the next turn is 0.3 to 5 s. Each file is silent while
the other party speaks. Written, at 48 kHz mono 16-bit:
  <lang>.clean.mic.wav, <lang>.clean.system.wav  speech at an active level of -20 dBFS;
  <lang>.room.mic.wav, <lang>.room.system.wav    the same with room reverberation and pink noise
                                                 at 10 dB SNR;
  <lang>.script.tsv     one sentence a line: source, start, end (seconds where its voice begins
                        and ends in the files) and text;
  <lang>.mic.txt, <lang>.system.txt  each side's sentences, one a line.
Every random choice is seeded: the same arguments give the same files.
"""
import os
import random
import subprocess
import sys

import numpy as np

from make_conditions import (ENGLISH, JAPANESE, RATE, active_rms, at_level, db, pink_noise,
                             read_wav, reverberated, write_wav)

SHORT = {
    "en": ["Yes.", "I see.", "Sounds good.", "No problem.", "Right.", "Okay, thanks."],
    "ja": ["はい。", "なるほど。", "いいですね。", "分かりました。", "そうですね。", "了解です。"],
}
VOICES = {
    "en": ("kal16", ("awb", "slt")),
    "ja": ("jf_alpha", ("jm_kumo", "jf_nezumi")),
}


def voice_bounds(samples):
    """First and last sample within 40 dB of the loudest: where the voice begins and ends."""
    loud = np.flatnonzero(np.abs(samples) > np.abs(samples).max() * db(-40))
    return int(loud[0]), int(loud[-1]) + 1


def render(language, voice, line, path, speak_ja):
    if language == "en":
        subprocess.run(["flite", "-voice", voice, "-t", line, "-o", path], check=True)
    else:
        subprocess.run([sys.executable, speak_ja, path, voice, line], check=True)
    return at_level(read_wav(path), -20)


def main():
    language, turns, out, speak_ja = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    work = os.path.join(out, "parts")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(23)
    long_lines = rng.sample(ENGLISH if language == "en" else JAPANESE,
                            len(ENGLISH if language == "en" else JAPANESE))
    user_voice, other_voices = VOICES[language]

    tracks = {"mic": [np.zeros(RATE)], "system": [np.zeros(RATE)]}
    at = RATE
    script = []
    drawn = 0
    for turn in range(turns):
        source = "mic" if turn % 2 == 0 else "system"
        voice = user_voice if source == "mic" else other_voices[(turn // 2) % 2]
        short = rng.random() < 0.3
        count = 1 if short else rng.randint(1, 3)
        for n in range(count):
            if short:
                line = rng.choice(SHORT[language])
            else:
                line = long_lines[drawn % len(long_lines)]
                drawn += 1
            spoken = render(language, voice, line,
                            os.path.join(work, f"{language}.{turn}.{n}.wav"), speak_ja)
            begin, end = voice_bounds(spoken)
            script.append((source, (at + begin) / RATE, (at + end) / RATE, line))
            within_turn = n + 1 < count
            pause = np.zeros(int(rng.uniform(0.3, 0.9 if within_turn else 5.0) * RATE))
            for name, track in tracks.items():
                track.append(spoken if name == source else np.zeros(len(spoken)))
                track.append(pause)
            at += len(spoken) + len(pause)
    for track in tracks.values():
        track.append(np.zeros(RATE))

    np_rng = np.random.default_rng(5)
    for name, track in tracks.items():
        clean = np.concatenate(track)
        write_wav(os.path.join(out, f"{language}.clean.{name}.wav"), clean)
        room = reverberated(clean, work)
        noise = pink_noise(len(room), np_rng) * active_rms(room) * db(-10)
        write_wav(os.path.join(out, f"{language}.room.{name}.wav"), room + noise)
        with open(os.path.join(out, f"{language}.{name}.txt"), "w") as f:
            f.write("".join(line + "\n" for source, _, _, line in script if source == name))
    with open(os.path.join(out, f"{language}.script.tsv"), "w") as f:
        for source, start, end, line in script:
            f.write(f"{source}\t{start:.3f}\t{end:.3f}\t{line}\n")


if __name__ == "__main__":
    main()
