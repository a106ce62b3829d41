#!/bin/sh
# The product's transcription against the same model run alone, in conditions nearer a real
# meeting than clean synthetic speech:
#
#   bench/transcription/conditions_benchmark.sh <release-build-dir> [sentences-per-voice]
#
# For English and Japanese, three voices each (make_conditions.py), four conditions: clean; room
# reverberation with pink noise at 10 dB SNR; the other party at -50 dBFS; a noisy microphone
# (steady noise at -35 dBFS); plus music with no speech and the near-silence of a quiet room.
# Each file goes through SpeechAnalyzerService as the application transcribes a recording's
# system file (cut at pauses, voice gate, filters, the engine scripts/engines starts), and through
# the engine's model run alone over the whole file (bare_whisper.py, same options). Reports each
# side's error rate and wall seconds; the product should lose at most one point to its cutting,
# and music and silence should give no text.
set -eu
build=${1:?release build directory}
per_voice=${2:-4}
. "$(dirname "$0")/bench_setup.sh"

for language in en ja; do
    "$python" "$here/make_conditions.py" "$language" "$per_voice" "$work" "$root/tests/rig/speak_ja.py"
done
files="en.clean en.room en.quiet en.noisymic ja.clean ja.room ja.quiet ja.noisymic music silence"

"$root/scripts/engines" start "$work/engines" speech >/dev/null
export QL_SPEECH_ENDPOINTS=$(sed 's|^http://||' "$work/engines/speech.url")
for name in $files; do
    case $name in ja.*) locale=ja_JP ;; *) locale=en_US ;; esac
    sox -R "$work/$name.wav" "$work/$name.mute.wav" vol 0
    mkdir -p "$work/$name.m4a.d"
    "$tool" prepare "$work/$name.mute.wav" "$work/$name.wav" "$work/$name.m4a.d" >/dev/null
    wall=$("$tool" run "$work/$name.m4a.d/mic.m4a" "$work/$name.m4a.d/system.m4a" \
        "$work/$name.run" "$locale" | awk '/^wall_seconds/ {print $2}')
    cp "$work/$name.run.system.txt" "$work/$name.product.txt"
    echo "$name $wall" >> "$work/product.times"
done
# The engine is stopped before the reference runs, so that each side has the cores to itself.
"$root/scripts/engines" stop "$work/engines" >/dev/null
model="$engines/models/whisper-base"
for language in en ja; do
    set --
    for condition in clean room quiet noisymic; do set -- "$@" "$work/$language.$condition.wav"; done
    [ $language = en ] && set -- "$@" "$work/music.wav" "$work/silence.wav"
    "$python" "$here/bare_whisper.py" "$model" $language "$work" "$@" >> "$work/bare.times"
done
python3 "$here/score_conditions.py" "$work" en ja
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //');" \
    "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
