"""Edit distance and the word and character splits the benchmarks' error rates are made of."""
import re
import unicodedata


def edit_distance(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        cur = [i] + [0] * len(hyp)
        for j, h in enumerate(hyp, 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r != h))
        prev = cur
    return prev[-1]


def words(text):
    return re.findall(r"[a-z0-9']+", text.lower())


def characters(text):
    text = unicodedata.normalize("NFKC", text)
    return [c for c in text if not (c.isspace() or unicodedata.category(c)[0] in "PS")]
