#!/bin/sh
# Makes the benchmarks' English two-file recording in <dir>:
#   make_english_recording.sh <transcription_bench> <minutes> <dir>
# mic.txt / system.txt (the spoken sentences), mic.m4a (mono) and system.m4a (stereo) at 48 kHz
# written by the application's own writer, and mic.16k.wav / system.16k.wav (16 kHz mono) for
# reference commands. flite speaks; sox runs in its repeatable mode (-R), so the same minutes
# give the same samples on every run.
set -eu
tool=$1
minutes=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/make_script.py" "$minutes" "$work"
sox -R -n -r 8000 -c 1 -b 16 "$work/gap.wav" trim 0 0.8
for source in mic system; do
    set --
    i=0
    while IFS= read -r line; do
        i=$((i + 1))
        flite -t "$line" -o "$work/$source.$i.wav"
        set -- "$@" "$work/$source.$i.wav" "$work/gap.wav"
    done < "$work/$source.txt"
    sox -R "$@" "$work/$source.8k.wav"
done
sox -R "$work/mic.8k.wav" -r 48000 -c 1 -b 16 "$work/mic.48k.wav"
sox -R "$work/system.8k.wav" -r 48000 -c 2 -b 16 "$work/system.48k.wav"
"$tool" prepare "$work/mic.48k.wav" "$work/system.48k.wav" "$work"
for source in mic system; do
    sox -R "$work/$source.48k.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/$source.16k.wav"
done
