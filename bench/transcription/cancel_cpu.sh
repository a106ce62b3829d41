#!/bin/bash
# What the speech engine does once a transcription is abandoned (a recording deleted while one
# of its pieces was being transcribed): the application aborts the upload in flight, which closes
# its connection, and sends no further piece.
#
#   bench/transcription/cancel_cpu.sh
#
# Starts the engine scripts/engines starts and uploads one 28-second piece of English speech
# twice: once to the end (the reference: its wall time and the engine's CPU meanwhile), once
# abandoned two seconds in by closing the connection. Prints the engine's CPU share in
# half-second steps after the abandon and how long it stayed busy (above 10 % of one core),
# beside the reference piece's time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap '"$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1; rm -rf "$work"' EXIT

text="The quarterly report is due next week and the team still needs the figures from sales.
We agreed to move the launch to the second week of March so that testing can finish.
Please send the updated budget to finance before Friday and copy the project lead."
flite -t "$text $text $text" -o "$work/speech.wav"
sox -R "$work/speech.wav" -r 16000 -c 1 -b 16 "$work/piece.wav" trim 0 28

"$root/scripts/engines" start "$work/engines" speech >/dev/null
engine=$(cat "$work/engines/speech.pid")
url="$(cat "$work/engines/speech.url")/v1/audio/transcriptions"

ticks() { # user + system clock ticks of the engine's process group
    local sum=0 pid
    for pid in $(pgrep -g "$engine"); do
        # shellcheck disable=SC2046
        set -- $(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null || echo)
        [ $# -ge 13 ] && sum=$((sum + ${12} + ${13}))
    done
    echo "$sum"
}
hz=$(getconf CLK_TCK)
upload() {
    curl -s -o /dev/null -F "file=@$work/piece.wav" -F model=whisper-1 -F language=en \
        -F response_format=verbose_json "$url"
}

start_ticks=$(ticks)
start=$(date +%s.%N)
upload
reference=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
reference_cpu=$(awk -v t="$(($(ticks) - start_ticks))" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz }')

upload 2>/dev/null &
client=$!
sleep 2
kill -KILL "$client"
wait "$client" 2>/dev/null || true
after=()
for ((i = 0; i < 60; i++)); do
    before=$(ticks)
    sleep 0.5
    after+=($((($(ticks) - before) * 200 / hz)))
done
last_busy=-1
for i in "${!after[@]}"; do
    [ "${after[$i]}" -gt 10 ] && last_busy=$i
done

echo "reference_piece_seconds $reference (engine CPU seconds meanwhile: $reference_cpu)"
echo "engine_cpu_after_abandon_percent_per_half_second ${after[*]}"
awk -v n="$last_busy" -v r="$reference" \
    'BEGIN { printf "busy_after_abandon_seconds %.1f (%.2f of the reference piece)\n", (n + 1) / 2, (n + 1) / 2 / r }'
