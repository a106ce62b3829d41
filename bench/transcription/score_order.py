"""Scores the order benchmark: whether the product's transcript of a two-party call reads in the
order it was held, and at the times it was said.

    python score_order.py <dir> <lang>.<condition>...

For each run it reads <dir>/<lang>.script.tsv (make_dialogue.py) and the product's
<dir>/<lang>.<condition>.run.segments.tsv (transcription_bench) and reports:
  - segments that cross the other party's turn: a segment whose span holds a whole sentence of
    the other side (target 0);
  - where each sentence begins in the transcript: each side's text is aligned with its script
    (words for English, characters for Japanese), and a sentence whose first unit begins a
    segment is timed by that segment's start; the error is that start less the script's. A
    sentence that the engine joined to the one before it in the same turn has no start of its
    own (counted apart), one joined across the other party's turn is a wrong transcript;
  - sentences whose start is more than 0.5 s off (target 0 on clean speech), the median and the
    worst error;
  - each side's error rate (CER for Japanese, WER for English) against the script.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from error_rates import characters, edit_distance, words  # noqa: E402

TOLERANCE = 0.5


def units(language, text):
    return words(text) if language == "en" else characters(text)


def alignment(ref, hyp):
    """For each unit of `ref`, the index of the unit of `hyp` it is matched or substituted with
    (None when deleted)."""
    n, m = len(ref), len(hyp)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i][j] = min(cost[i - 1][j] + 1, cost[i][j - 1] + 1,
                             cost[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]))
    matched = [None] * n
    i, j = n, m
    while i > 0 and j > 0:
        if cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] != hyp[j - 1]):
            matched[i - 1] = j - 1
            i, j = i - 1, j - 1
        elif cost[i][j] == cost[i - 1][j] + 1:
            i -= 1
        else:
            j -= 1
    return matched


def score(work, run):
    language = run.split(".")[0]
    script = []
    with open(f"{work}/{language}.script.tsv") as f:
        for line in f:
            source, start, end, text = line.rstrip("\n").split("\t")
            script.append((source, float(start), float(end), text))
    segments = []
    with open(f"{work}/{run}.run.segments.tsv") as f:
        for line in f:
            source, start, end, text, kept = line.rstrip("\n").split("\t")
            if kept == "1":
                segments.append((source, float(start), float(end), text))

    crossing = sum(
        1 for source, start, end, _ in segments
        if any(other != source and start <= s and e <= end for other, s, e, _ in script))

    errors, joined_in_turn, joined_across, missing = [], 0, 0, 0
    reference_units, error_units = 0, 0
    for side in ("mic", "system"):
        sentences = [s for s in script if s[0] == side]
        mine = sorted((s for s in segments if s[0] == side), key=lambda s: s[1])
        ref, ref_sentence = [], []
        for k, (_, _, _, text) in enumerate(sentences):
            u = units(language, text)
            ref += u
            ref_sentence += [k] * len(u)
        hyp, hyp_segment, segment_first = [], [], []
        for k, (_, _, _, text) in enumerate(mine):
            u = units(language, text)
            segment_first.append(len(hyp))
            hyp += u
            hyp_segment += [k] * len(u)
        reference_units += len(ref)
        error_units += edit_distance(ref, hyp)
        matched = alignment(ref, hyp)
        for k, (_, start, _, _) in enumerate(sentences):
            at = [matched[i] for i in range(len(ref)) if ref_sentence[i] == k and
                  matched[i] is not None]
            if not at:
                missing += 1
                continue
            first = at[0]
            segment = hyp_segment[first]
            if first - segment_first[segment] > 1:
                # Joined to what the segment began with: in the same turn, or across the other's.
                begun_by = ref_sentence[next(i for i in range(len(ref))
                                             if matched[i] is not None and
                                             hyp_segment[matched[i]] == segment)]
                between = [s for s in script if s[0] != side and
                           sentences[begun_by][2] <= s[1] and s[2] <= start]
                if between:
                    joined_across += 1
                else:
                    joined_in_turn += 1
                continue
            errors.append(mine[segment][1] - start)

    off = [e for e in errors if abs(e) > TOLERANCE]
    absolute = [abs(e) for e in errors]
    rate = "WER" if language == "en" else "CER"
    print(f"{run:10s} segments {len(segments):3d}  crossing the other's turn {crossing}  "
          f"sentences {len(script)}: timed {len(errors)}, joined in their turn {joined_in_turn}, "
          f"joined across the other's turn {joined_across}, not found {missing}")
    if errors:
        print(f"{'':10s} start off by more than {TOLERANCE} s: {len(off)}  "
              f"median error {statistics.median(absolute):.2f} s  worst {max(absolute):.2f} s  "
              f"(mean signed {statistics.mean(errors):+.2f} s)  "
              f"{rate} {100.0 * error_units / max(1, reference_units):.2f}%")
    return crossing, len(off), joined_across


def main():
    work = sys.argv[1]
    totals = [0, 0, 0]
    for run in sys.argv[2:]:
        for i, value in enumerate(score(work, run)):
            totals[i] += value
    print(f"all runs: crossing {totals[0]} (target 0), starts off {totals[1]}, "
          f"joined across the other's turn {totals[2]} (target 0)")


if __name__ == "__main__":
    main()
