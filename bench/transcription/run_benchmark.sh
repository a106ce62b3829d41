#!/bin/sh
# Real-time factor and word error rate of file transcription against the reference command.
#
#   bench/transcription/run_benchmark.sh <build-dir> [minutes]
#
# Makes a recording of two files (mic: mono, system: stereo; 48 kHz ALAC written by the
# application's own writer) of about <minutes> (default 10) of flite speech each, then in this
# one script times
#   - the service: SpeechAnalyzerService transcribing both files (in parallel), and
#   - the reference: pocketsphinx_continuous -infile on each file in turn (16 kHz mono 16-bit
#     WAV converted from the same samples with sox),
# and reports wall times, their ratio (target <= 0.6) and the word error rate of each against
# the text flite spoke (target: service no worse than the reference by more than 2 points).
# sox runs in its repeatable mode (-R): the same minutes give the same samples on every run.
set -eu
build=${1:?build directory}
minutes=${2:-10}
tool="$build/bench/transcription/transcription_bench"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
model=/usr/share/pocketsphinx/model/en-us

"$here/make_english_recording.sh" "$tool" "$minutes" "$work"
duration=$(soxi -D "$work/mic.48k.wav")
duration_system=$(soxi -D "$work/system.48k.wav")

# Wall and CPU seconds of each side (GNU time: elapsed, user, system). The machine's load from
# other processes shows in the wall times; the CPU seconds show the work each side did.
/usr/bin/time -f "%e %U %S" -o "$work/service.time" \
    "$tool" run "$work/mic.m4a" "$work/system.m4a" "$work/service" > /dev/null
export work model
/usr/bin/time -f "%e %U %S" -o "$work/reference.time" sh -c '
    for source in mic system; do
        pocketsphinx_continuous -infile "$work/$source.16k.wav" -hmm "$model/en-us" \
            -lm "$model/en-us.lm.bin" -dict "$model/cmudict-en-us.dict" \
            > "$work/reference.$source.txt" 2> /dev/null
    done'

python3 "$here/score.py" "$work" "$duration" "$duration_system" \
    $(cat "$work/service.time") $(cat "$work/reference.time")
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
