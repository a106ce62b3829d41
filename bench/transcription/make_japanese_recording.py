"""Writes the Japanese benchmark recording into <dir>: ja.mic.txt / ja.system.txt (one sentence
per line) and ja.mic.48k.wav (mono) / ja.system.48k.wav (stereo), about <minutes> each, spoken by
two Kokoro voices through the test rig's speak_ja.py (renderings are cached).

    python make_japanese_recording.py <minutes> <dir> <speak_ja.py>
"""
import random
import subprocess
import sys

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

minutes, out, speak = float(sys.argv[1]), sys.argv[2], sys.argv[3]
count = int(minutes * 60 / 4.0) + 1
for name, voice, seed, channels in (("mic", "jf_alpha", 1, 1), ("system", "jm_kumo", 2, 2)):
    rng = random.Random(seed)
    lines = [rng.choice(SENTENCES) for _ in range(count)]
    with open(f"{out}/ja.{name}.txt", "w") as f:
        f.write("\n".join(lines) + "\n")
    parts = []
    for i, line in enumerate(lines):
        wav = f"{out}/ja.{name}.{i}.wav"
        subprocess.run([sys.executable, speak, wav, voice, line], check=True)
        parts += [wav, f"{out}/ja.gap.wav"]
    subprocess.run(["sox", "-R", "-n", "-r", "24000", "-c", "1", "-b", "16",
                    f"{out}/ja.gap.wav", "trim", "0", "0.8"], check=True)
    subprocess.run(["sox", "-R", *parts, "-r", "48000", "-c", str(channels), "-b", "16",
                    f"{out}/ja.{name}.48k.wav"], check=True)
