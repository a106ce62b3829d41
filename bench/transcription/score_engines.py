"""Summary of engines_benchmark.sh. Arguments: work dir, English mic and system seconds, Japanese
mic and system seconds, the engine's peak RSS in kB."""
import sys

from error_rates import characters, edit_distance, words


def rate(work, prefix, result, split):
    errors = total = 0
    for source in ("mic", "system"):
        ref = split(open(f"{work}/{prefix}{source}.txt").read())
        hyp = split(open(f"{work}/{result}.{source}.txt").read())
        errors += edit_distance(ref, hyp)
        total += len(ref)
    return 100.0 * errors / total


def timing(work, name):
    wall, user, system, rss, engine = open(f"{work}/{name}.time").read().split()
    return float(wall), float(user) + float(system), int(rss), float(engine)


work = sys.argv[1]
en_audio = float(sys.argv[2]) + float(sys.argv[3])
ja_audio = float(sys.argv[4]) + float(sys.argv[5])
engine_peak_mb = int(sys.argv[6]) / 1024

print(f"English recording: {en_audio:.0f} s of audio in two files")
wers = {}
for name in ("whisper", "pocketsphinx"):
    wall, cpu, rss, engine = timing(work, name)
    wers[name] = rate(work, "", name, words)
    print(f"  {name:12s} wall {wall:7.1f} s  RTF {wall / en_audio:.3f}  CPU {cpu + engine:7.1f} s "
          f"(client {cpu:.1f} + engine {engine:.1f})  WER {wers[name]:5.2f}%  client peak RSS "
          f"{rss / 1024:.0f} MB")
ratio = wers["pocketsphinx"] / max(wers["whisper"], 1e-9)
print(f"  WER PocketSphinx / Whisper: {ratio:.1f}x (target >= 3x)")
wall = timing(work, "whisper")[0]
projection = wall / en_audio * 7200 / 60
print(f"  a 60-minute two-file meeting through Whisper, projected: {projection:.1f} min "
      f"(target <= 20)")
cut_rss = timing(work, "whisper.cut")[2]
full_rss = timing(work, "whisper")[2]
print(f"  Whisper client peak RSS: 2-minute cut {cut_rss / 1024:.0f} MB, whole {full_rss / 1024:.0f}"
      f" MB (ratio {full_rss / cut_rss:.2f}); engine peak RSS {engine_peak_mb:.0f} MB")
wall, cpu, rss, engine = timing(work, "whisper.ja")
cer = rate(work, "ja.", "whisper.ja", characters)
print(f"Japanese recording: {ja_audio:.0f} s of audio; Whisper wall {wall:.1f} s RTF "
      f"{wall / ja_audio:.3f} CPU {cpu + engine:.1f} s CER {cer:.2f}% (PocketSphinx: no Japanese "
      f"model)")
