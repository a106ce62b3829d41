#!/bin/sh
# Duplicate-line rate of the echo scenario, with and without the microphone's voice processing:
#
#   bench/transcription/echo_duplicates.sh <release-build-dir>
#
# Records the scenario on a private sound server (bench/capture/record-echo-scenario), transcribes
# both runs with the Whisper engine scripts/engines installs (started here) and prints, per run,
# how many of the other party's sentences come back as mic segments before and after the echo
# guard of the finished transcript, and how many of the user's own sentences are still there.
set -eu
build=${1:?release build directory}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap '"$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1; rm -rf "$work"' EXIT

"$root/bench/capture/record-echo-scenario" "$work/echo" "$build" >/dev/null 2>&1
"$root/scripts/engines" start "$work/engines" speech >/dev/null
export QL_SPEECH_ENDPOINTS="$(sed 's|^http://||' "$work/engines/speech.url")"
for run in vp-off vp-on; do
    "$build/bench/transcription/transcription_bench" run "$work/echo/$run/mic.m4a" \
        "$work/echo/$run/system.m4a" "$work/echo/$run/transcript" en-US >/dev/null 2>&1
done
cd "$root/bench/transcription"
for run in vp-off vp-on; do
    python3 echo_duplicates.py "$work/echo/script.txt" "$(cat "$work/echo/$run/playback-start.txt")" \
        "$work/echo/$run/transcript.segments.tsv" | sed "s|$work/echo/||"
done
