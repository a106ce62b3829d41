"""Scores the conditions benchmark: for each condition the product's and the bare model's error
rate (WER for English, CER for Japanese) against the spoken text, their difference, and the
wall seconds of each; for music and silence the characters each made up.

    python score_conditions.py <dir> <language>...
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from error_rates import characters, edit_distance, words  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


def times(path):
    out = {}
    if os.path.exists(path):
        for line in read(path).split("\n"):
            if line.strip():
                name, seconds = line.split()
                out[name] = float(seconds)
    return out


work = sys.argv[1]
product_times, bare_times = times(f"{work}/product.times"), times(f"{work}/bare.times")
print(f"{'condition':<16}{'product':>10}{'bare':>10}{'diff':>8}{'product s':>11}{'bare s':>9}")
for language in sys.argv[2:]:
    split = words if language == "en" else characters
    unit = "WER" if language == "en" else "CER"
    reference = split(read(f"{work}/{language}.txt"))
    for condition in ("clean", "room", "quiet", "noisymic"):
        name = f"{language}.{condition}"
        rates = []
        for side in ("product", "bare"):
            hypothesis = split(read(f"{work}/{name}.{side}.txt"))
            rates.append(100.0 * edit_distance(reference, hypothesis) / len(reference))
        print(f"{name + ' ' + unit:<16}{rates[0]:>9.1f}%{rates[1]:>9.1f}%{rates[0] - rates[1]:>+7.1f}"
              f"{product_times.get(name, 0):>11.1f}{bare_times.get(name, 0):>9.1f}")
for name in ("music", "silence"):
    made_up = [len(characters(read(f"{work}/{name}.{side}.txt"))) for side in ("product", "bare")]
    print(f"{name + ' chars':<16}{made_up[0]:>10}{made_up[1]:>10}")
