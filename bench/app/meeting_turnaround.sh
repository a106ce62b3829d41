#!/bin/bash
# Stop-to-transcript and stop-to-minutes of a Japanese two-party meeting through the whole
# program, with 録音中に文字起こしする on and then off, and what the capture costs meanwhile
# (the program's and the speech engine's CPU, the taps' drop counters):
#
#   bench/app/meeting_turnaround.sh <release-build-dir> [minutes]
#
# The build holds the benchmarks (bench/app/bench_meeting_turnaround). Two Kokoro voices take
# turns for about <minutes> (default 10; make_japanese_recording.py two-party: each file is
# silent while the other party speaks). A private sound server (scripts/pulse-rig) stands in for
# the desktop's; each run has a fresh home and store and gets its engines from scripts/run, as
# the program does. Each run's log is left in $QL_BENCH_KEEP when it is set.
set -euo pipefail
build=$(cd "${1:?release build directory}" && pwd)
minutes=${2:-10}
root=$(cd "$(dirname "$0")/../.." && pwd)
export QL_ENGINES_HOME="${QL_ENGINES_HOME:-$HOME/.cache/quorumLedger/engines}"
export KOKORO_JA_CACHE="${KOKORO_JA_CACHE:-$QL_ENGINES_HOME/kokoro}"
work=$(mktemp -d)
trap '"$root/scripts/pulse-rig" stop "$work/rig" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# About 6.7 s of conversation per turn, where the script reckons 8.
"$QL_ENGINES_HOME/venv/bin/python" "$root/bench/transcription/make_japanese_recording.py" \
    "$(echo "$minutes * 1.19" | bc)" "$work" "$root/tests/rig/speak_ja.py" two-party >/dev/null
"$root/scripts/pulse-rig" start "$work/rig" pulseaudio >/dev/null
eval "$("$root/scripts/pulse-rig" env "$work/rig")"

for setting in on off; do
    home="$work/home-$setting"
    mkdir -p "$home/runtime"
    chmod 700 "$home/runtime"
    (
        unset LC_ALL LC_MESSAGES
        export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
            XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
            QT_QPA_PLATFORM=offscreen LANG=ja_JP.UTF-8 LANGUAGE=ja \
            QL_RUN_PROGRAM="$build/bench/app/bench_meeting_turnaround"
        "$root/scripts/run" "$work/ja.system.48k.wav" "$work/ja.mic.48k.wav" "$setting" \
            2>"$work/$setting.log"
    )
    if [ -n "${QL_BENCH_KEEP:-}" ]; then
        mkdir -p "$QL_BENCH_KEEP" && cp "$work/$setting.log" "$QL_BENCH_KEEP/"
    fi
    echo
done
