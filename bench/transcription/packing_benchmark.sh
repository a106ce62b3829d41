#!/bin/sh
# The product's file transcription against the same model run alone over the same files, on a
# Japanese two-party meeting where each file is silent while the other party speaks:
#
#   bench/transcription/packing_benchmark.sh <build-dir> [minutes]
#
# Two Kokoro voices take turns for <minutes> (default 2; make_japanese_recording.py two-party).
# The product transcribes both files through SpeechAnalyzerService as the application does
# (voice packed into full windows, both files at once, the engine scripts/engines starts); the
# reference is the engine's model run alone over each whole file in turn (bare_whisper.py, the
# same options). The engine is stopped before the reference runs, so that each side has the
# cores to itself. Reports each side's wall seconds, their ratio (target <= 0.7), the engine's
# CPU seconds against the reference process's (model loading included: a fairer figure on a
# loaded machine) and each side's CER against the spoken text (target: the product no worse). QL_BENCH_KEEP=<dir> keeps the
# recording and the texts there.
set -eu
build=${1:?build directory}
minutes=${2:-2}
. "$(dirname "$0")/bench_setup.sh"

"$python" "$here/make_japanese_recording.py" "$minutes" "$work" "$root/tests/rig/speak_ja.py" \
    two-party
mkdir -p "$work/m4a"
"$tool" prepare "$work/ja.mic.48k.wav" "$work/ja.system.48k.wav" "$work/m4a" >/dev/null
sox -R "$work/ja.mic.48k.wav" "$work/warmup.mic.wav" trim 0 20
sox -R "$work/ja.system.48k.wav" "$work/warmup.system.wav" trim 0 20
mkdir -p "$work/warmup"
"$tool" prepare "$work/warmup.mic.wav" "$work/warmup.system.wav" "$work/warmup" >/dev/null

"$root/scripts/engines" start "$work/engines" speech >/dev/null
export QL_SPEECH_ENDPOINTS=$(sed 's|^http://||' "$work/engines/speech.url")
engine_cpu() { awk '{print ($14 + $15) / 100}' "/proc/$(cat "$work/engines/speech.pid")/stat"; }
"$tool" run "$work/warmup/mic.m4a" "$work/warmup/system.m4a" "$work/warmup" ja_JP >/dev/null
before=$(engine_cpu)
"$tool" run "$work/m4a/mic.m4a" "$work/m4a/system.m4a" "$work/product" ja_JP |
    awk '/^wall_seconds/ {print $2}' >"$work/product.times"
echo "$before $(engine_cpu)" | awk '{print $2 - $1}' >>"$work/product.times"
"$root/scripts/engines" stop "$work/engines" >/dev/null

/usr/bin/time -f "cpu %U %S" -o "$work/bare.cpu" \
    "$python" "$here/bare_whisper.py" "$engines/models/whisper-base" ja "$work" \
    "$work/ja.mic.48k.wav" "$work/ja.system.48k.wav" >"$work/bare.times"
python3 "$here/score_packing.py" "$work" "$(soxi -D "$work/ja.mic.48k.wav")"
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores;" \
    "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
