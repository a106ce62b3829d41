"""Writes the recordings of the conditions benchmark into <dir>, for one language:

    python make_conditions.py <en|ja> <sentences-per-voice> <dir> <speak_ja.py>

Three voices (flite's kal16, awb and slt for English; Kokoro's jf_alpha, jm_kumo and jf_nezumi for
Japanese) each say <sentences-per-voice> sentences in turn, with pauses of 0.7 to 1.6 s. From that
one take (48 kHz mono, 16-bit):
  <lang>.clean.wav        speech at an active level of -20 dBFS;
  <lang>.room.wav         the same with room reverberation and pink noise at 10 dB SNR;
  <lang>.quiet.wav        the other party played quietly: speech at -50 dBFS;
  <lang>.noisymic.wav     speech at -20 dBFS over a steady noise floor at -35 dBFS (a fan);
and once per directory: music.wav (30 s of synthetic music, no speech) and silence.wav (30 s at
the level of a quiet room). <lang>.txt holds the spoken text, one sentence per line.
Every random choice is seeded: the same arguments give the same files.
"""
import os
import random
import subprocess
import sys
import wave

import numpy as np

RATE = 48000
ENGLISH = [
    "Please open the door.", "We need a new budget for the project.",
    "The meeting starts at nine.", "Send the report to the team.",
    "We will finish the work next week.", "The price of the house is too high.",
    "Please check the results again.", "Our sales grew last year.",
    "The company hired ten people.", "Let us talk about the schedule.",
    "I would like a cup of coffee.", "The train leaves at seven.",
    "The new office opens in March.", "Can you share the slides after lunch?",
    "The client asked for a lower price.", "We should test the app on older phones.",
    "My flight was delayed by two hours.", "The printer on the second floor is broken.",
    "Please book a room for the workshop.", "Sales in Europe were better than expected.",
    "We hired a designer for the website.", "The contract ends at the end of June.",
    "I will call the supplier this afternoon.", "The weather was cold and windy today.",
]
JAPANESE = [
    "本日の会議を始めます。", "まず、来月の予算について確認しましょう。",
    "資料は昨日の夜に共有しました。", "新しい製品の発売日が決まりました。",
    "次回の会議は金曜日の午後に行います。", "お客様からの問い合わせが増えています。",
    "この件は来週までに検討します。", "品質の確認に少し時間がかかりそうです。",
    "広告の予算を見直す必要があります。", "担当者を決めてから進めましょう。",
    "今月の売り上げは目標を上回りました。", "展示会の準備は順調に進んでいます。",
    "新しい事務所は三月に開きます。", "昼休みの後で資料を送ってください。",
    "取引先から値下げの相談がありました。", "古い端末でも動作を確認しましょう。",
    "出張の予定が二日ほど遅れました。", "二階の印刷機が故障しています。",
    "研修用の会議室を予約してください。", "海外の売り上げは予想より好調でした。",
    "ホームページのデザインを外部に頼みました。", "契約は六月末で終了します。",
    "午後に仕入れ先へ電話をかけます。", "今日は朝から風が強くて寒いです。",
]


def read_wav(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
        rate = w.getframerate()
    if rate != RATE:
        resampled = path + ".48k.wav"
        subprocess.run(["sox", "-R", path, "-r", str(RATE), resampled], check=True)
        return read_wav(resampled)
    return data.astype(np.float64) / 32768.0


def write_wav(path, samples):
    clipped = np.clip(samples, -1.0, 32767 / 32768)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((clipped * 32768).astype(np.int16).tobytes())


def db(x):
    return 10 ** (x / 20)


def active_rms(samples):
    """RMS over the 20 ms frames within 30 dB of the loudest (speech, not its pauses)."""
    frames = samples[: len(samples) // 960 * 960].reshape(-1, 960)
    rms = np.sqrt(np.mean(frames ** 2, axis=1) + 1e-20)
    active = rms[rms > rms.max() * db(-30)]
    return float(np.sqrt(np.mean(active ** 2)))


def at_level(samples, dbfs):
    return samples * (db(dbfs) / active_rms(samples))


def pink_noise(count, rng):
    white = rng.standard_normal(count)
    spectrum = np.fft.rfft(white)
    spectrum /= np.sqrt(np.arange(1, len(spectrum) + 1))
    noise = np.fft.irfft(spectrum, count)
    return noise / np.sqrt(np.mean(noise ** 2))


def reverberated(samples, work):
    dry, wet = os.path.join(work, "dry.wav"), os.path.join(work, "wet.wav")
    write_wav(dry, samples * 0.5)
    # A small meeting room: moderate reverberance, some damping, the dry signal kept.
    subprocess.run(["sox", "-R", dry, wet, "reverb", "45", "50", "60"], check=True)
    return read_wav(wet)[: len(samples)] * 2.0


def music(seconds, rng):
    """Chords of plucked tones with a beat: music with no words."""
    t = np.arange(int(seconds * RATE)) / RATE
    out = np.zeros_like(t)
    roots = [220.0, 174.6, 196.0, 261.6]
    for i, start in enumerate(np.arange(0, seconds, 0.5)):
        root = roots[int(start // 2) % len(roots)]
        for ratio in (1.0, 1.26, 1.5) if i % 2 == 0 else (2.0, 1.5 * 1.26):
            begin = int(start * RATE)
            tt = t[: len(t) - begin]
            tone = np.sin(2 * np.pi * root * ratio * tt) * np.exp(-3.0 * tt)
            out[begin:] += 0.15 * tone
        beat = rng.standard_normal(int(0.05 * RATE)) * np.exp(-np.arange(int(0.05 * RATE)) / 400)
        out[int(start * RATE): int(start * RATE) + len(beat)] += 0.1 * beat
    return at_level(out, -20)


def take(language, per_voice, work, speak_ja):
    rng = random.Random(7)
    sentences = ENGLISH if language == "en" else JAPANESE
    voices = ["kal16", "awb", "slt"] if language == "en" else ["jf_alpha", "jm_kumo", "jf_nezumi"]
    # Drawn without repeats until the list is used up: a meeting rarely says one sentence twice
    # within a window of the recogniser, and a window that does compresses like a decoding loop,
    # which sends the engine into its random temperature fallback.
    order = rng.sample(sentences, len(sentences))
    parts, lines = [np.zeros(RATE)], []
    for v, voice in enumerate(voices):
        for i in range(per_voice):
            line = order[(v * per_voice + i) % len(order)]
            wav = os.path.join(work, f"{language}.{voice}.{i}.wav")
            if language == "en":
                subprocess.run(["flite", "-voice", voice, "-t", line, "-o", wav], check=True)
            else:
                subprocess.run([sys.executable, speak_ja, wav, voice, line], check=True)
            spoken = read_wav(wav)
            parts += [at_level(spoken, -20), np.zeros(int(rng.uniform(0.7, 1.6) * RATE))]
            lines.append(line)
    parts.append(np.zeros(RATE))
    return np.concatenate(parts), lines


def main():
    language, per_voice, out, speak_ja = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    work = os.path.join(out, "parts")
    os.makedirs(work, exist_ok=True)
    rng = np.random.default_rng(11)
    speech, lines = take(language, per_voice, work, speak_ja)
    with open(os.path.join(out, f"{language}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

    write_wav(os.path.join(out, f"{language}.clean.wav"), speech)
    room = reverberated(speech, work)
    noise = pink_noise(len(room), rng) * active_rms(room) * db(-10)
    write_wav(os.path.join(out, f"{language}.room.wav"), room + noise)
    write_wav(os.path.join(out, f"{language}.quiet.wav"), at_level(speech, -50))
    fan = pink_noise(len(speech), rng) * db(-35)
    write_wav(os.path.join(out, f"{language}.noisymic.wav"), speech + fan)
    write_wav(os.path.join(out, "music.wav"), music(30, rng))
    write_wav(os.path.join(out, "silence.wav"), pink_noise(30 * RATE, rng) * db(-70))


if __name__ == "__main__":
    main()
