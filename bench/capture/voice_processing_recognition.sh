#!/bin/sh
# What the microphone's voice processing does to the user's words, on a two-voice Japanese
# meeting where both parties often speak at once:
#
#   bench/capture/voice_processing_recognition.sh <release-build-dir> [minutes]
#
# The user's voice is recorded clean, and echoed (the other party through the speakers back into
# the microphone, 60 ms later at -10 dB); each is transcribed by the Whisper engine as it is and
# after the voice processing (bench_voice_processing_file). Prints the character error rate of
# the user's transcript (all final segments, and the ones the echo guard keeps) per case.
set -eu
build=$(cd "${1:?release build directory}" && pwd)
minutes=${2:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
tool="$build/bench/transcription/transcription_bench"
process="$build/bench/capture/bench_voice_processing_file"
work=$(mktemp -d)
trap '"$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1; rm -rf "$work"' EXIT

python="${QL_ENGINES_PYTHON:-$HOME/.cache/quorumLedger/engines/venv/bin/python}"
export KOKORO_JA_CACHE="${KOKORO_JA_CACHE:-$HOME/.cache/quorumLedger/engines/kokoro}"
"$python" "$root/bench/transcription/make_japanese_recording.py" "$minutes" "$work" \
    "$root/tests/rig/speak_ja.py" >/dev/null 2>&1
cd "$work"
sox -R ja.system.48k.wav -c 1 far.wav remix 1,2
sox -R ja.mic.48k.wav -c 1 clean.wav
sox -R far.wav echo.wav pad 0.06 0 gain -10
sox -R -m -v 1 clean.wav -v 1 echo.wav echoed.wav
for name in far clean echoed; do sox -R "$name.wav" -t f32 -e floating-point "$name.f32"; done

"$root/scripts/engines" start "$work/engines" speech >/dev/null
export QL_SPEECH_ENDPOINTS="$(sed 's|^http://||' "$work/engines/speech.url")"
for input in clean echoed; do
    for mode in raw processed; do
        case=$input-$mode
        mkdir -p "$case"
        if [ $mode = processed ]; then
            "$process" "$input.f32" far.f32 "$case/mic.f32" >"$case/cpu.txt"
            sox -t f32 -r 48000 -c 1 -e floating-point "$case/mic.f32" "$case/mic.wav"
        else
            cp "$input.wav" "$case/mic.wav"
        fi
        "$tool" prepare "$case/mic.wav" far.wav "$case" >/dev/null 2>&1
        "$tool" run "$case/mic.m4a" "$case/system.m4a" "$case/transcript" ja_JP >/dev/null 2>&1
    done
done

PYTHONPATH="$root/bench/transcription" python3 - <<'PY'
from error_rates import characters, edit_distance

reference = characters("".join(open("ja.mic.txt", encoding="utf-8").read().split()))
for case in ("clean-raw", "clean-processed", "echoed-raw", "echoed-processed"):
    rows = [line.rstrip("\n").split("\t") for line in open(f"{case}/transcript.segments.tsv", encoding="utf-8")]
    mic = sorted((r for r in rows if r[0] == "mic"), key=lambda r: float(r[1]))

    def cer(segments):
        text = characters("".join(r[3] for r in segments))
        return 100.0 * edit_distance(reference, text) / len(reference)

    kept = [r for r in mic if r[4] == "1"]
    print(f"{case:17s} user's CER {cer(mic):5.1f} % (after the echo guard {cer(kept):5.1f} %), "
          f"mic segments {len(mic)}, kept {len(kept)}")
PY
cat echoed-processed/cpu.txt
