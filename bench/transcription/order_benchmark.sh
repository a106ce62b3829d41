#!/bin/sh
# Whether the transcript of a call reads in the order it was held, and at the times it was said:
#
#   bench/transcription/order_benchmark.sh <release-build-dir> [turns]
#
# For English and Japanese, a two-party call of <turns> turns (default 24; make_dialogue.py:
# three voices, turns of 1 to 20 s, pauses of 0.3 to 5 s, each file silent while the other party
# speaks), clean and in a room with noise. Both files go through SpeechAnalyzerService as the
# application transcribes a recording (voice packed into full windows, the engine scripts/engines
# starts). score_order.py reports segments crossing the other party's turn, sentence starts more
# than 0.5 s off, the median and worst start error, and each side's error rate. The packing ratio
# against the model alone is packing_benchmark.sh's. QL_BENCH_KEEP=<dir> keeps the files there.
set -eu
build=${1:?release build directory}
turns=${2:-24}
. "$(dirname "$0")/bench_setup.sh"

for language in en ja; do
    (cd "$here" && "$python" make_dialogue.py "$language" "$turns" "$work" \
        "$root/tests/rig/speak_ja.py")
done
"$root/scripts/engines" start "$work/engines" speech >/dev/null
export QL_SPEECH_ENDPOINTS=$(sed 's|^http://||' "$work/engines/speech.url")
runs=""
for language in en ja; do
    case $language in ja) locale=ja_JP ;; *) locale=en_US ;; esac
    for condition in clean room; do
        run=$language.$condition
        mkdir -p "$work/$run.m4a.d"
        "$tool" prepare "$work/$run.mic.wav" "$work/$run.system.wav" "$work/$run.m4a.d" >/dev/null
        "$tool" run "$work/$run.m4a.d/mic.m4a" "$work/$run.m4a.d/system.m4a" "$work/$run.run" \
            "$locale" >/dev/null
        runs="$runs $run"
    done
done
python3 "$here/score_order.py" "$work" $runs
echo "audio: $(soxi -D "$work/en.clean.mic.wav") s (English), $(soxi -D "$work/ja.clean.mic.wav") s" \
    "(Japanese) a file; CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')," \
    "$(nproc) cores"
