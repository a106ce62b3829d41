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


NUMBER_WORDS = ("zero one two three four five six seven eight nine ten eleven twelve thirteen "
                "fourteen fifteen sixteen seventeen eighteen nineteen twenty").split()


def words(text):
    """Lower-case words; a number up to twenty written in digits counts as its word ("9" is
    "nine"), as Whisper's own English normaliser counts it."""
    out = []
    for word in re.findall(r"[a-z0-9']+", text.lower()):
        out.append(NUMBER_WORDS[int(word)] if word.isdigit() and int(word) <= 20 else word)
    return out


def characters(text):
    text = unicodedata.normalize("NFKC", text)
    return [c for c in text if not (c.isspace() or unicodedata.category(c)[0] in "PS")]
