"""The reference of the conditions benchmark: the engine's own model run alone over whole files,
with the options the engine script gives the server (CPU int8, beam 5, no conditioning on
previous text), and no voice detection or cutting of ours.

    python bare_whisper.py <model-dir> <language> <out-dir> <file.wav>...

Writes <out-dir>/<file-name>.bare.txt (one segment a line) and prints "<file-name> <wall s>".
"""
import os
import sys
import time

from faster_whisper import WhisperModel

model_dir, language, out = sys.argv[1], sys.argv[2], sys.argv[3]
model = WhisperModel(model_dir, device="cpu", compute_type="int8",
                     cpu_threads=max(1, len(os.sched_getaffinity(0))))
for path in sys.argv[4:]:
    started = time.monotonic()
    segments, _ = model.transcribe(path, language=language, beam_size=5,
                                   condition_on_previous_text=False)
    texts = [s.text.strip() for s in segments if s.text.strip()]
    name = os.path.splitext(os.path.basename(path))[0]
    with open(os.path.join(out, name + ".bare.txt"), "w") as f:
        f.write("\n".join(texts) + ("\n" if texts else ""))
    print(name, f"{time.monotonic() - started:.2f}", flush=True)
