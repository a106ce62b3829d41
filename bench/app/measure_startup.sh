#!/usr/bin/env bash
# Usage: measure_startup.sh QUORUMLEDGER REFERENCE [RUNS]
# Starts the program and a bare Qt window RUNS times each on the offscreen platform with a
# private data/config/runtime home, reads how long after process start each was shown, and the
# program's resident memory after 3 s of idling. Prints medians and the ratios to the reference.
set -euo pipefail
app=$1
ref=$2
runs=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/run QT_LOGGING_RULES="org.quorumledger.*.info=true"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# Runs a program until it prints its "shown" line; echoes the milliseconds (and, for the
# program, its RSS in KiB after idling).
measure() {
    local program=$1 with_rss=$2 log=$work/log.$RANDOM
    "$program" >"$log" 2>&1 &
    local pid=$!
    for _ in $(seq 200); do
        grep -q "shown .* ms after process start" "$log" && break
        sleep 0.05
    done
    local ms
    ms=$(grep -o "shown [0-9.]* ms" "$log" | head -1 | awk '{print $2}')
    local rss=""
    if [ "$with_rss" = yes ]; then
        sleep 3
        rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$ms $rss"
}

app_ms=() ref_ms=() app_rss=() ref_rss=()
for _ in $(seq "$runs"); do
    read -r ms rss < <(measure "$ref" yes); ref_ms+=("$ms"); ref_rss+=("$rss")
    read -r ms rss < <(measure "$app" yes); app_ms+=("$ms"); app_rss+=("$rss")
done
a=$(printf '%s\n' "${app_ms[@]}" | median)
r=$(printf '%s\n' "${ref_ms[@]}" | median)
am=$(printf '%s\n' "${app_rss[@]}" | median)
rm_=$(printf '%s\n' "${ref_rss[@]}" | median)
echo "start-up to first shown (median of $runs): program ${a} ms, bare Qt window ${r} ms, ratio $(awk "BEGIN {printf \"%.2f\", $a/$r}")"
echo "resident memory at idle (median): program ${am} KiB, bare Qt window ${rm_} KiB, ratio $(awk "BEGIN {printf \"%.2f\", $am/$rm_}")"
