#!/usr/bin/env bash
# A launch from the desktop menu, as a new user session makes it: the engines run from the user
# units that "scripts/engines install-units" writes, started with the unit's own ExecStartPre,
# ExecStart, Environment and Nice lines (the way systemd runs them), and the program is started
# from its desktop entry's Exec line with a session's bare environment: no QL_* variables, no
# scripts/run. A Japanese recording left in the library folder (as a crash leaves one) must be
# found, transcribed by the speech engine of the unit and stored.
#
#   bench/app/desktop_launch.sh <directory holding the quorumledger binary> [seconds to wait]
#
# For machines without a user instance of systemd (containers); where one runs, "scripts/engines
# enable" and a launch from the menu do the same. Uses the unit ports (8000, 1234): run it where
# nothing else listens there.
set -euo pipefail
bindir=$(cd "${1:?directory holding the quorumledger binary}" && pwd)
wait_seconds=${2:-300}
root=$(cd "$(dirname "$0")/../.." && pwd)
engines_home=${QL_ENGINES_HOME:-$HOME/.cache/quorumLedger/engines}
python="$engines_home/venv/bin/python"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config" "$work/data" "$work/cache" "$work/runtime" "$work/home/Documents"
chmod 700 "$work/runtime"
XDG_CONFIG_HOME="$work/config" QL_ENGINES_HOME="$engines_home" "$root/scripts/engines" \
    install-units >/dev/null

# One unit's service lines run as systemd runs them: the model check first, then the engine with
# the unit's environment and niceness, in its own process group.
run_unit() {
    local file=$1
    "$python" - "$file" "$work/${file##*/}.sh" <<'EOF'
import shlex, sys
unit, out = sys.argv[1], sys.argv[2]
lines = dict()
for line in open(unit, encoding="utf-8"):
    if "=" in line and not line.startswith("#"):
        key, value = line.rstrip("\n").split("=", 1)
        lines.setdefault(key, []).append(value)
def words(value):
    return [w.replace("$$", "$").replace("%%", "%") for w in shlex.split(value)]
env = [shlex.quote(e) for e in lines.get("Environment", [])]
with open(out, "w", encoding="utf-8") as f:
    f.write("set -e\n")
    for pre in lines.get("ExecStartPre", []):
        f.write(" ".join(shlex.quote(w) for w in words(pre)) + "\n")
    f.write("exec env %s nice -n %s %s\n" % (" ".join(env), lines["Nice"][0],
            " ".join(shlex.quote(w) for w in words(lines["ExecStart"][0]))))
EOF
    setsid bash "$work/${file##*/}.sh" >"$work/${file##*/}.log" 2>&1 &
    pids+=($!)
}
for unit in "$work"/config/systemd/user/quorumledger-*.service; do run_unit "$unit"; done

answers() { curl -s -o /dev/null -m 2 "$1"; }
for _ in $(seq 120); do
    answers http://127.0.0.1:8000/health && answers http://127.0.0.1:1234/v1/models && break
    sleep 1
done
answers http://127.0.0.1:8000/health || { echo "speech unit did not start"; cat "$work"/*.log; exit 1; }

# A recording the last session left behind: the other party speaks, the microphone is silent.
folder="$work/data/quorumLedger/Recordings/$(cat /proc/sys/kernel/random/uuid | tr a-z A-Z)"
mkdir -p "$folder"
KOKORO_JA_CACHE="$engines_home/kokoro" "$python" "$root/tests/rig/speak_ja.py" "$work/a.wav" \
    jm_kumo "本日は展示会の準備について相談します。来週の火曜日までに資料をまとめてください。"
sox "$work/a.wav" -r 48000 -c 1 "$work/theirs.wav" pad 1 1
sox "$work/theirs.wav" "$work/mine.wav" vol 0
ffmpeg -loglevel error -i "$work/theirs.wav" -c:a alac "$folder/system.m4a"
ffmpeg -loglevel error -i "$work/mine.wav" -c:a alac "$folder/mic.m4a"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 >/dev/null 2>&1 &
pids+=($!)
exec_line=$(sed -n 's/^Exec=//p' "$root/src/app/org.quorumledger.QuorumLedger.desktop")
env -i HOME="$work/home" PATH="$bindir:/usr/bin:/bin" DISPLAY="$display" LANG=ja_JP.UTF-8 \
    XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_RUNTIME_DIR="$work/runtime" setsid $exec_line >"$work/app.log" 2>&1 &
pids+=($!)

store="$work/data/quorumLedger/Store.sqlite"
started=$(date +%s)
while [ $(($(date +%s) - started)) -lt "$wait_seconds" ]; do
    if [ -f "$store" ] && [ "$(sqlite3 "$store" 'SELECT count(*) FROM segments' 2>/dev/null || echo 0)" -gt 0 ]; then
        sleep 5
        echo "transcribed $(($(date +%s) - started)) s after the launch:"
        sqlite3 "$store" "SELECT r.title, s.sourceRaw, round(s.startSec, 1), s.text FROM segments s JOIN recordings r ON r.pk = s.recording ORDER BY s.startSec"
        grep -iE "whisper|speech engine|engine" "$work/app.log" | head -5 || true
        exit 0
    fi
    sleep 2
done
echo "no transcript after $wait_seconds s"
tail -30 "$work/app.log"
exit 1
