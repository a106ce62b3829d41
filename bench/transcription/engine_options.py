"""The speech engine's own options for a transcription done after the meeting, measured with the
engine's model alone over the two files of a two-party meeting:

    python engine_options.py <model-dir> <dir>

<dir> holds ja.mic.48k.wav / ja.system.48k.wav and ja.mic.txt / ja.system.txt, as
make_japanese_recording.py writes them ("two-party"). Each option set runs over both files in
turn, in one process (the model loaded once), and prints its wall seconds, the process's CPU
seconds and the CER of both files against the spoken text. The first line is what the engine
script gives the server today (beam 5, no voice detection of the engine's own).
"""
import os
import resource
import sys
import time

from faster_whisper import BatchedInferencePipeline, WhisperModel

from error_rates import characters, edit_distance

OPTION_SETS = [
    ("beam 5 (today)", dict(beam_size=5), False),
    ("beam 1", dict(beam_size=1), False),
    ("beam 5 + engine VAD", dict(beam_size=5, vad_filter=True), False),
    ("beam 1 + engine VAD", dict(beam_size=1, vad_filter=True), False),
    ("batched 8, beam 5 (VAD built in)", dict(beam_size=5, batch_size=8), True),
    ("batched 8, beam 1", dict(beam_size=1, batch_size=8), True),
]


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    model_dir, work = sys.argv[1], sys.argv[2]
    threads = max(1, len(os.sched_getaffinity(0)))
    model = WhisperModel(model_dir, device="cpu", compute_type="int8", cpu_threads=threads)
    batched = BatchedInferencePipeline(model=model)
    parties = ("mic", "system")
    spoken = {p: characters(open(os.path.join(work, f"ja.{p}.txt")).read()) for p in parties}
    for name, options, use_batched in OPTION_SETS:
        engine = batched if use_batched else model
        started, cpu_before = time.monotonic(), cpu_seconds()
        errors = total = 0
        for party in parties:
            segments, _ = engine.transcribe(os.path.join(work, f"ja.{party}.48k.wav"),
                                            language="ja", condition_on_previous_text=False,
                                            **options)
            heard = characters("".join(s.text for s in segments))
            errors += edit_distance(spoken[party], heard)
            total += len(spoken[party])
        print(f"{name:34s} wall {time.monotonic() - started:7.1f} s  "
              f"cpu {cpu_seconds() - cpu_before:7.1f} s  CER {100 * errors / total:5.2f} %",
              flush=True)


if __name__ == "__main__":
    main()
