"""Duplicate-line rate of a recording with speaker echo in the microphone.

    echo_duplicates.py <script.txt> <offset-seconds> <segments.tsv> [<segments.tsv> ...]

script.txt holds what was played (bench/capture/record-echo-scenario writes it):
"start<TAB>who<TAB>text" per sentence, start in seconds from the playback's start, who "system"
(the other party, into the speakers and from there, delayed and attenuated, into the
microphone) or "mic" (the user, into the microphone only). The playback starts offset-seconds
into the files. A sentence lasts until the next one starts, at most 6 s. Each segments.tsv is
transcription_bench's table of one transcription ("source<TAB>start<TAB>end<TAB>text<TAB>kept").

A system sentence is duplicated when a mic segment within a second of its time holds at least half
of its words (English) or characters (other scripts) in order. This measure is independent of
the application's own echo matching. For each table it prints the rate over all final mic
segments and over the ones the finished transcript keeps, and how many of the user's sentences are
still found in the kept mic segments.
"""
import sys

from error_rates import characters, words


def tokens(text):
    w = words(text)
    return w if w else characters(text)


def covered(sentence, hypothesis):
    """Share of the sentence's tokens found in order in the hypothesis (LCS over tokens)."""
    ref, hyp = tokens(sentence), tokens(hypothesis)
    if not ref:
        return 0.0
    prev = [0] * (len(hyp) + 1)
    for r in ref:
        cur = [0]
        for j, h in enumerate(hyp, 1):
            cur.append(prev[j - 1] + 1 if r == h else max(prev[j], cur[j - 1]))
        prev = cur
    return prev[-1] / len(ref)


def read_table(path, columns):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) >= columns:
                rows.append(parts)
    return rows


def read_script(path, offset):
    """(who, start, end, text) per sentence, times in the files' seconds."""
    rows = sorted((float(r[0]) + offset, r[1], r[2]) for r in read_table(path, 3))
    sentences = []
    for i, (start, who, text) in enumerate(rows):
        following = rows[i + 1][0] if i + 1 < len(rows) else start + 6.0
        sentences.append((who, start, min(following, start + 6.0), text))
    return sentences


def found(sentence, mic_segments):
    _, start, end, text = sentence
    near = [m for m in mic_segments if float(m[1]) <= end + 1.0 and float(m[2]) >= start - 1.0]
    return covered(text, " ".join(m[3] for m in near)) >= 0.5


def main():
    script = read_script(sys.argv[1], float(sys.argv[2]))
    far = [s for s in script if s[0] == "system"]
    near = [s for s in script if s[0] == "mic"]
    for path in sys.argv[3:]:
        segments = read_table(path, 5)
        mic = [s for s in segments if s[0] == "mic"]
        kept = [s for s in mic if s[4] == "1"]
        dup_all = sum(found(s, mic) for s in far)
        dup_kept = sum(found(s, kept) for s in far)
        near_found = sum(found(s, kept) for s in near)
        print(f"{path}: system sentences {len(far)}, duplicated in mic segments "
              f"{dup_all} ({100.0 * dup_all / max(1, len(far)):.1f} %), after the echo guard "
              f"{dup_kept} ({100.0 * dup_kept / max(1, len(far)):.1f} %); user's sentences found "
              f"{near_found}/{len(near)}; mic segments {len(mic)}, kept {len(kept)}")


if __name__ == "__main__":
    main()
