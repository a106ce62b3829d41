#!/bin/bash
# A Japanese two-party meeting through the whole program that loses its speech engine and then
# the program itself, against the same files transcribed after the fact:
#
#   bench/app/engine_outage_run.sh <build-dir> [minutes] [engine-killed-at] [engine-back-at]
#                                  [program-killed-at]
#
# Defaults: a 10-minute meeting; the speech engine is killed (SIGKILL) 240 s in and started
# again on the same port at 300 s, as its user unit would; the program is killed (SIGKILL) at
# 480 s. The next start must complete the recording on its own: the script then compares its
# transcript with the program's transcription of the same files after the fact (count, texts,
# times within 0.1 s) and says how often minutes were asked for. The build holds the benchmarks
# (bench/app/bench_engine_outage). The work folder is left in $QL_BENCH_KEEP when it is set.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
minutes=${2:-10}
kill_engine_at=${3:-240}
engine_back_at=${4:-300}
kill_program_at=${5:-480}
root=$(cd "$(dirname "$0")/../.." && pwd)
program="$build/bench/app/bench_engine_outage"
export QL_ENGINES_HOME="${QL_ENGINES_HOME:-$HOME/.cache/quorumLedger/engines}"
export KOKORO_JA_CACHE="${KOKORO_JA_CACHE:-$QL_ENGINES_HOME/kokoro}"
work=$(mktemp -d)
port=""
cleanup() {
    "$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1 || true
    # The engine the run started again is not in the script's record.
    if [ -n "${port:-}" ]; then
        pkill -f "ql-speech-server.* --port ${port}\$" 2>/dev/null || true
    fi
    "$root/scripts/pulse-rig" stop "$work/rig" >/dev/null 2>&1 || true
    if [ -n "${QL_BENCH_KEEP:-}" ]; then
        mkdir -p "$QL_BENCH_KEEP" && cp -r "$work"/*.tsv "$work"/*.log "$work"/*.out \
            "$QL_BENCH_KEEP/" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM HUP

echo "== making a ${minutes}-minute meeting"
# About 6.7 s of conversation per turn, where the script reckons 8.
"$QL_ENGINES_HOME/venv/bin/python" "$root/bench/transcription/make_japanese_recording.py" \
    "$(echo "$minutes * 1.19" | bc)" "$work" "$root/tests/rig/speak_ja.py" two-party >/dev/null
"$root/scripts/pulse-rig" start "$work/rig" pulseaudio >/dev/null
eval "$("$root/scripts/pulse-rig" env "$work/rig")"
"$root/scripts/engines" start "$work/engines" speech llm >/dev/null
eval "$("$root/scripts/engines" app-env "$work/engines")"
port=$(sed 's|.*:||' "$work/engines/speech.url")

home="$work/home"
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
unset LC_ALL LC_MESSAGES
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    QT_QPA_PLATFORM=offscreen LANG=ja_JP.UTF-8 LANGUAGE=ja HF_HUB_OFFLINE=1

echo "== recording; engine killed at ${kill_engine_at} s, back at ${engine_back_at} s;" \
    "program killed at ${kill_program_at} s"
"$program" record "$work/ja.system.48k.wav" "$work/ja.mic.48k.wav" \
    "$(cat "$work/engines/speech.pid")" "$kill_engine_at" "$engine_back_at" \
    >"$work/record.out" 2>"$work/record.log" &
recorder=$!
sleep "$kill_program_at"
kill -KILL "$recorder"
wait "$recorder" 2>/dev/null || true
cat "$work/record.out"

echo "== the next start"
"$program" complete "$work/completed.tsv" 2>"$work/complete.log" | tee "$work/complete.out"
mic=$(sed -n '1s/^# //p' "$work/completed.tsv")
system=$(sed -n '2s/^# //p' "$work/completed.tsv")

echo "== the same files after the fact"
"$program" after "$mic" "$system" "$work/after.tsv" 2>"$work/after.log"

python3 - "$work/completed.tsv" "$work/after.tsv" <<'EOF'
import sys

def rows(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]

completed, after = rows(sys.argv[1]), rows(sys.argv[2])
print(f"segments: {len(completed)} completed after the outages, {len(after)} after the fact")
texts_equal = sum(1 for a, b in zip(completed, after) if a[0] == b[0] and a[3] == b[3])
timed = sum(1 for a, b in zip(completed, after)
            if abs(float(a[1]) - float(b[1])) <= 0.1 and abs(float(a[2]) - float(b[2])) <= 0.1)
print(f"same source and text: {texts_equal} of {min(len(completed), len(after))}; "
      f"times within 0.1 s: {timed}")
shown = 0
for i, (a, b) in enumerate(zip(completed, after)):
    if a[0] != b[0] or a[3] != b[3] or abs(float(a[1]) - float(b[1])) > 0.1:
        print(f"  first difference at {i}:\n    completed {a}\n    after     {b}")
        shown += 1
        if shown == 3:
            break
same = len(completed) == len(after) and texts_equal == len(after) and timed == len(after)
print("the transcript equals the one made after the fact" if same else
      "the transcript differs from the one made after the fact")
EOF
