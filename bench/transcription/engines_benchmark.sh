#!/bin/sh
# The Whisper-class engine against PocketSphinx, on the same audio in one run:
#
#   bench/transcription/engines_benchmark.sh <release-build-dir> [minutes] [japanese-minutes]
#
# For an English two-file recording of <minutes> (default 10) of flite speech per file, each
# engine transcribes through SpeechAnalyzerService as the application does (both files in
# parallel): wall seconds, real-time factor (wall / audio seconds of both files), CPU seconds (the
# client's, plus the engine process's for Whisper) and WER. For a Japanese two-file recording of
# <japanese-minutes> (default 2; two Kokoro voices) the Whisper engine's CER (PocketSphinx has
# no Japanese model). Memory: the client's peak RSS for a 2-minute cut and the whole recording,
# and the engine's peak RSS. The engine is the one scripts/engines installs, started here.
set -eu
build=${1:?release build directory}
minutes=${2:-10}
ja_minutes=${3:-2}
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/transcription"
tool="$build/bench/transcription/transcription_bench"
work=$(mktemp -d)
trap '"$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1; rm -rf "$work"' EXIT

"$here/make_english_recording.sh" "$tool" "$minutes" "$work"
sox -R "$work/mic.48k.wav" "$work/mic.cut.wav" trim 0 120
sox -R "$work/system.48k.wav" "$work/system.cut.wav" trim 0 120
mkdir -p "$work/cut" && "$tool" prepare "$work/mic.cut.wav" "$work/system.cut.wav" "$work/cut"

eval "$("$root/scripts/engines" env "$work/engines" 2>/dev/null || true)"
export KOKORO_JA_CACHE="${KOKORO_JA_CACHE:-$HOME/.cache/quorumLedger/engines/kokoro}"
python="${QL_ENGINES_PYTHON:-$HOME/.cache/quorumLedger/engines/venv/bin/python}"
"$python" "$here/make_japanese_recording.py" "$ja_minutes" "$work" "$root/tests/rig/speak_ja.py"
mkdir -p "$work/ja" && "$tool" prepare "$work/ja.mic.48k.wav" "$work/ja.system.48k.wav" "$work/ja"

"$root/scripts/engines" start "$work/engines" speech >/dev/null
engine_pid=$(cat "$work/engines/speech.pid")
whisper=$(sed 's|^http://||' "$work/engines/speech.url")

engine_cpu() { awk '{print ($14 + $15) / 100}' "/proc/$engine_pid/stat"; }

# run NAME ENDPOINTS MIC SYSTEM LOCALE: times one transcription; "wall user sys maxrss_kb
# engine_cpu_s" into $work/NAME.time
run() {
    before=$(engine_cpu)
    QL_SPEECH_ENDPOINTS=$2 /usr/bin/time -f "%e %U %S %M" -o "$work/$1.time" \
        "$tool" run "$3" "$4" "$work/$1" "$5" >/dev/null
    after=$(engine_cpu)
    echo " $(awk -v a="$after" -v b="$before" 'BEGIN {print a - b}')" >>"$work/$1.time"
}

run whisper.warmup "$whisper" "$work/cut/mic.m4a" "$work/cut/system.m4a" en-US
run whisper "$whisper" "$work/mic.m4a" "$work/system.m4a" en-US
run whisper.cut "$whisper" "$work/cut/mic.m4a" "$work/cut/system.m4a" en-US
run pocketsphinx 127.0.0.1:9 "$work/mic.m4a" "$work/system.m4a" en-US
run whisper.ja "$whisper" "$work/ja/mic.m4a" "$work/ja/system.m4a" ja-JP
engine_peak=$(awk '/VmHWM/ {print $2}' "/proc/$engine_pid/status")

python3 "$here/score_engines.py" "$work" "$(soxi -D "$work/mic.48k.wav")" \
    "$(soxi -D "$work/system.48k.wav")" "$(soxi -D "$work/ja.mic.48k.wav")" \
    "$(soxi -D "$work/ja.system.48k.wav")" "$engine_peak"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
