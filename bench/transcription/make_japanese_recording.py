"""Writes the Japanese benchmark recording into <dir>: ja.mic.txt / ja.system.txt (one sentence
per line) and ja.mic.48k.wav (mono) / ja.system.48k.wav (stereo), about <minutes> each, spoken by
two Kokoro voices through the test rig's speak_ja.py (renderings are cached).

    python make_japanese_recording.py <minutes> <dir> <speak_ja.py> [two-party]

By default each file is one voice speaking all the time, with 0.8 s between sentences. With
"two-party" the voices take turns as in a conversation: each file holds its own sentences and is
silent while the other party speaks, about half the time.
"""
import random
import subprocess
import sys
import wave

SENTENCES = [
    "本日の会議を始めます。", "まず、来月の予算について確認しましょう。",
    "資料は昨日の夜に共有しました。", "新しい製品の発売日が決まりました。",
    "次回の会議は金曜日の午後に行います。", "お客様からの問い合わせが増えています。",
    "営業部の報告をお願いします。", "この件は来週までに検討します。",
    "開発の進み具合はいかがですか。", "品質の確認に少し時間がかかりそうです。",
    "広告の予算を見直す必要があります。", "担当者を決めてから進めましょう。",
    "会議室の予約をお願いできますか。", "今月の売り上げは目標を上回りました。",
    "新しいメンバーを紹介します。", "質問があれば遠慮なくどうぞ。",
]
PARTIES = (("mic", "jf_alpha", 1, 1), ("system", "jm_kumo", 2, 2))
GAP = 0.8


def read_pcm(path):
    with wave.open(path) as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return w.getframerate(), w.readframes(w.getnframes())


def write_pcm(path, rate, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames)


minutes, out, speak = float(sys.argv[1]), sys.argv[2], sys.argv[3]
two_party = len(sys.argv) > 4 and sys.argv[4] == "two-party"
# A turn of the conversation holds a sentence of each party.
count = int(minutes * 60 / (8.0 if two_party else 4.0)) + 1
rendered = {}
for name, voice, seed, _ in PARTIES:
    rng = random.Random(seed)
    lines = [rng.choice(SENTENCES) for _ in range(count)]
    with open(f"{out}/ja.{name}.txt", "w") as f:
        f.write("\n".join(lines) + "\n")
    rendered[name] = []
    for i, line in enumerate(lines):
        wav = f"{out}/ja.{name}.{i}.wav"
        subprocess.run([sys.executable, speak, wav, voice, line], check=True)
        rendered[name].append(read_pcm(wav))

rate = rendered["mic"][0][0]
gap = bytes(2 * int(GAP * rate))
tracks = {"mic": bytearray(), "system": bytearray()}
for i in range(count):
    for name, _, _, _ in PARTIES:
        assert rendered[name][i][0] == rate
        speech = rendered[name][i][1]
        if two_party:
            for other in tracks:
                tracks[other] += (speech if other == name else bytes(len(speech))) + gap
        else:
            tracks[name] += speech + gap
for name, _, _, channels in PARTIES:
    joined = f"{out}/ja.{name}.joined.wav"
    write_pcm(joined, rate, bytes(tracks[name]))
    subprocess.run(["sox", "-R", joined, "-r", "48000", "-c", str(channels), "-b", "16",
                    f"{out}/ja.{name}.48k.wav"], check=True)
