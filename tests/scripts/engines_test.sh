#!/usr/bin/env bash
# scripts/engines and scripts/run with stand-in engines (tests/scripts/stand_in_engine.py): which
# processes they start and stop, what they take for an engine, the user units they write.
# Nothing is installed or downloaded; every address is loopback.
#
#   engines_test.sh stop | record | probe | impostor | run | units | offline | avx2 | pins
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
# The engines' environment scripts/setup installed, which the pins test reads and never changes.
installed_home=${QL_ENGINES_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/quorumLedger/engines}
engines=$root/scripts/engines
probe=(python3 "$root/scripts/engines-probe.py")
stand_in=$root/tests/scripts/stand_in_engine.py
work=$(mktemp -d)
dir=$work/engines
own_pids=()

cleanup() {
    local pid
    for engines_dir in "$dir" "$work"/runtime/quorumLedger-engines-*; do
        [ ! -d "$engines_dir" ] || "$engines" stop "$engines_dir" >/dev/null 2>&1 || true
    done
    for pid in "${own_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# A session of its own: no systemd user instance, no units, no engine of the desktop's.
export XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config QL_ENGINES_HOME=$work/home
unset DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QL_ENGINES_SPEECH_COMMAND="python3 $stand_in speech"
export QL_ENGINES_LLM_COMMAND="python3 $stand_in llm"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

free_port() { "${probe[@]}" free-port; }

# N different free ports on one line (each is held until all are chosen).
free_ports() {
    python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"
}

# Starts a process of the test's own in the background; its PID in $last.
spawn() {
    "$@" >/dev/null 2>&1 &
    last=$!
    own_pids+=("$last")
}

# A port where nothing listens, as the usual ports of a machine without engines. It stays bound
# (not listening) for the whole test, so that no engine started meanwhile is given it.
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(3600)' >"$work/closed-port" &
own_pids+=("$!")
for _ in $(seq 1 100); do
    [ -s "$work/closed-port" ] && break
    sleep 0.05
done
closed=127.0.0.1:$(cat "$work/closed-port")
export QL_SPEECH_ENDPOINTS=$closed QL_LLM_ENDPOINTS=$closed

wait_port() {
    for _ in $(seq 1 100); do
        curl -s --noproxy '*' -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
        sleep 0.1
    done
    fail "nothing came to listen on port $1"
}

# A process that exists and is not a zombie (ended, not yet reaped).
running() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

expect_running() { running "$1" || fail "$2: pid $1 was ended"; }

expect_ended() {
    for _ in $(seq 1 50); do
        running "$1" || return 0
        sleep 0.1
    done
    fail "$2: pid $1 still runs: $(tr '\0' ' ' <"/proc/$1/cmdline")"
}

recorded_pid() { awk -v n="$1" '$1 == n { print $2 }' "$dir/started"; }

test_stop() {
    # A stale pid file whose PID now belongs to something else: without a command-line record
    # (as an older script left it) and with the record of the engine that once had that PID.
    local case victim
    for case in no-record other-command; do
        rm -rf "$dir" && mkdir -p "$dir"
        spawn sleep 300
        victim=$last
        echo "$victim" >"$dir/speech.pid"
        echo "http://127.0.0.1:1" >"$dir/speech.url"
        if [ "$case" = other-command ]; then
            printf '%s\0' python3 "$stand_in" speech --host 127.0.0.1 --port 1 \
                >"$dir/speech.cmdline"
        fi
        "$engines" stop "$dir" >/dev/null 2>&1 || fail "$case: stop failed"
        expect_running "$victim" "$case"
        [ ! -e "$dir/speech.pid" ] && [ ! -e "$dir/speech.url" ] ||
            fail "$case: the stale files were kept"
    done

    # Its own engine it does stop, and a PID that no longer exists is only cleaned up.
    rm -rf "$dir"
    "$engines" start "$dir" speech llm >/dev/null
    local speech llm
    speech=$(cat "$dir/speech.pid") llm=$(cat "$dir/llm.pid")
    [ "$(ps -o ni= -p "$speech" | tr -d ' ')" = 10 ] || fail "the engine does not run at nice 10"
    kill "$llm" && expect_ended "$llm" "the engine killed by the test"
    "$engines" stop "$dir" >/dev/null || fail "stop failed"
    expect_ended "$speech" "stop"
    [ -z "$(ls "$dir"/*.pid "$dir"/*.url 2>/dev/null)" ] || fail "stop left pid or url files"
}

test_record() {
    # Nothing on the usual ports: "up" starts both and records them; "down" stops exactly those.
    local speech llm
    "$engines" up "$dir" >/dev/null
    speech=$(recorded_pid speech) llm=$(recorded_pid llm)
    [ -n "$speech" ] && [ -n "$llm" ] || fail "up recorded: $(cat "$dir/started")"
    eval "$("$engines" app-env "$dir")"
    "${probe[@]}" speech "http://$QL_SPEECH_ENDPOINTS" 5 >/dev/null ||
        fail "app-env names no speech engine: $QL_SPEECH_ENDPOINTS"
    "${probe[@]}" llm "$QL_LLM_ENGINE_URL" 5 >/dev/null ||
        fail "app-env names no language model: $QL_LLM_ENGINE_URL"
    export QL_SPEECH_ENDPOINTS=$closed QL_LLM_ENDPOINTS=$closed

    # A second launch while the first runs uses them and, when it ends, leaves them running.
    spawn sleep 300
    QL_ENGINES_OWNER=$last "$engines" up "$dir" | grep -q started && fail "a second up started more"
    QL_ENGINES_OWNER=$last "$engines" down "$dir" >/dev/null
    expect_running "$speech" "down by another launch"

    # The first launch killed outright: the next one takes its record over, reuses the engines
    # and stops them when it ends.
    local next=$$
    sed -i "s/^owner .*/owner $last/" "$dir/started"
    kill "$last" && wait "$last" 2>/dev/null || true
    QL_ENGINES_OWNER=$next "$engines" up "$dir" | grep -q started &&
        fail "the engines were restarted"
    [ "$(recorded_pid speech)" = "$speech" ] || fail "the record was not taken over"
    QL_ENGINES_OWNER=$next "$engines" down "$dir" >/dev/null
    expect_ended "$speech" "down" && expect_ended "$llm" "down"
    [ ! -e "$dir/started" ] || fail "down kept the record"

    # An engine that already runs on a usual port is used, not recorded, and outlives "down".
    local port user_engine
    port=$(free_port)
    spawn python3 "$stand_in" speech --host 127.0.0.1 --port "$port"
    user_engine=$last
    wait_port "$port"
    QL_SPEECH_ENDPOINTS=127.0.0.1:$port "$engines" up "$dir" >/dev/null
    [ -z "$(recorded_pid speech)" ] || fail "the user's engine was recorded as ours"
    [ -n "$(recorded_pid llm)" ] || fail "the missing language model was not started"
    "$engines" down "$dir" >/dev/null
    expect_running "$user_engine" "the user's own engine"
}

test_probe() {
    # What each kind of server on a usual port is taken for: "engine" (exit 0) or not.
    local speech_port llm_port impostor_port files_port silent_port
    read -r speech_port llm_port impostor_port files_port silent_port < <(free_ports 5)
    spawn python3 "$stand_in" speech --host 127.0.0.1 --port "$speech_port"
    spawn python3 "$stand_in" llm --host 127.0.0.1 --port "$llm_port"
    spawn python3 "$stand_in" impostor --host 127.0.0.1 --port "$impostor_port"
    spawn python3 -m http.server --bind 127.0.0.1 --directory "$work" "$files_port"
    # Accepts connections (the kernel's backlog) and never answers.
    spawn python3 -c "import socket, time; s = socket.socket(); \
s.bind(('127.0.0.1', $silent_port)); s.listen(8); time.sleep(300)"
    for port in "$speech_port" "$llm_port" "$impostor_port" "$files_port"; do
        wait_port "$port"
    done
    sleep 0.3
    local kind port expected answer
    while read -r kind port expected; do
        answer=$("${probe[@]}" "$kind" "http://127.0.0.1:$port" 2) && got=engine || got=no
        [ "$got" = "$expected" ] || fail "$kind probe of port $port: $answer"
    done <<EOF
speech $speech_port engine
speech $llm_port no
speech $impostor_port no
speech $files_port no
speech $silent_port no
speech ${closed#*:} no
llm $llm_port engine
llm $impostor_port no
llm $files_port no
llm $silent_port no
EOF
    answer=$("${probe[@]}" speech "http://$closed" 2) || true
    [ "$answer" = "nothing listening" ] || fail "a closed port is not told apart: $answer"
    [ "$("${probe[@]}" endpoints "127.0.0.1:8000, [::1]:8080 example.com:80 10.0.0.1:1")" = \
        "$(printf 'http://127.0.0.1:8000\nhttp://[::1]:8080')" ] || fail "endpoint list parsing"
}

test_impostor() {
    # python3 -m http.server on the only usual port: ours starts elsewhere and is what the
    # program is pointed at.
    local port
    port=$(free_port)
    spawn python3 -m http.server --bind 127.0.0.1 --directory "$work" "$port"
    wait_port "$port"
    QL_SPEECH_ENDPOINTS=127.0.0.1:$port QL_LLM_ENDPOINTS=127.0.0.1:$port "$engines" up "$dir" \
        >"$work/up.log" || fail "up failed: $(cat "$work/up.log")"
    grep -q "^engines: started speech" "$work/up.log" || fail "ours was not started"
    grep -q "^engines: started llm" "$work/up.log" || fail "no language model was started"
    eval "$("$engines" app-env "$dir")"
    [ "${QL_SPEECH_ENDPOINTS#127.0.0.1:}" != "$port" ] || fail "pointed at the impostor"
    "${probe[@]}" speech "http://$QL_SPEECH_ENDPOINTS" 5 >/dev/null || fail "ours does not answer"
    "$engines" down "$dir" >/dev/null
}

test_run() {
    # scripts/run with a stand-in program, for each way the program can end.
    cat >"$work/program" <<'EOF'
#!/usr/bin/env bash
echo "$$ ${QL_SPEECH_ENDPOINTS:-}" >"$PROGRAM_OUT"
exec sleep "$PROGRAM_SECONDS"
EOF
    chmod +x "$work/program"
    export QL_RUN_PROGRAM=$work/program PROGRAM_OUT=$work/program.out
    # Each run in a session of its own with SIGINT as a terminal leaves it (a background job of
    # this script would ignore it), so that a Ctrl+C can be sent to its process group.
    local launch='import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])'
    local ending run_pid program_pid status speech
    for ending in quits program-killed run-terminated run-hung-up ctrl-c; do
        rm -f "$PROGRAM_OUT"
        local seconds=300
        [ "$ending" != quits ] || seconds=2
        PROGRAM_SECONDS=$seconds python3 -c "$launch" "$root/scripts/run" >"$work/run.log" 2>&1 &
        run_pid=$!
        # "up" installs and checks each engine in a process of its own: seconds on busy cores.
        for _ in $(seq 1 300); do
            [ -s "$PROGRAM_OUT" ] && break
            sleep 0.1
        done
        [ -s "$PROGRAM_OUT" ] || fail "$ending: the program was not started: $(cat "$work/run.log")"
        read -r program_pid speech_endpoint <"$PROGRAM_OUT"
        [ -n "${speech_endpoint:-}" ] || fail "$ending: the program got no engine address"
        speech=$(awk '$1 == "speech" { print $2 }' \
            "$XDG_RUNTIME_DIR"/quorumLedger-engines-*/started)
        case "$ending" in
        program-killed) kill -KILL "$program_pid" ;;
        run-terminated) kill -TERM "$run_pid" ;;
        run-hung-up) kill -HUP "$run_pid" ;;
        ctrl-c) kill -INT -- "-$run_pid" ;;
        esac
        status=0
        wait "$run_pid" || status=$?
        [ "$ending" != quits ] || [ "$status" = 0 ] || fail "quits: scripts/run exited $status"
        expect_ended "$program_pid" "$ending: the program"
        [ -z "$speech" ] || expect_ended "$speech" "$ending: the speech engine"
        [ -n "$speech" ] || [ "$ending" != quits ] || fail "quits: no engine was recorded"
        ! grep -q "left running" "$work/run.log" || fail "$ending: $(cat "$work/run.log")"
    done
}

# The words of a unit's KEY= command line as systemd reads them (quotes, "%%", "$$"), one a line;
# only the program's word with --program.
unit_command() {
    python3 -c 'import shlex, sys
key, path = sys.argv[1] + "=", sys.argv[2]
line = next(l for l in open(path) if l.startswith(key))
words = [w.replace("%%", "%") for w in shlex.split(line[len(key):])]
words = words[:1] + [w.replace("$$", "$") for w in words[1:]]
print("\n".join(words[:1] if "--program" in sys.argv else words))' "$@"
}

exec_start_program() { unit_command ExecStart "$1" --program; }

# Runs a unit's ExecStartPre= command line as systemd would.
run_exec_start_pre() {
    local words
    mapfile -t words < <(unit_command ExecStartPre "$1")
    "${words[@]}" >/dev/null 2>&1
}

test_units() {
    # The files are written without a systemd user instance; systemctl is only a warning. The
    # environment's path holds characters that systemd would otherwise split or expand.
    export QL_ENGINES_HOME="$work/engines home 100%\$USER"
    mkdir -p "$QL_ENGINES_HOME/venv/bin"
    ln -s "$(command -v python3)" "$QL_ENGINES_HOME/venv/bin/python"
    unset QL_ENGINES_SPEECH_COMMAND QL_ENGINES_LLM_COMMAND
    "$engines" install-units >"$work/units.log" 2>&1 ||
        fail "install-units: $(cat "$work/units.log")"
    local units=$XDG_CONFIG_HOME/systemd/user name port
    while read -r name port; do
        local file=$units/quorumledger-$name.service
        [ -f "$file" ] || fail "no $file"
        grep -Eq "^ExecStart=.* --host 127\.0\.0\.1 --port $port( |$)" "$file" ||
            fail "$name: $(grep ExecStart "$file")"
        [ "$(exec_start_program "$file")" = "$QL_ENGINES_HOME/venv/bin/python" ] ||
            fail "$name: the interpreter is read as $(exec_start_program "$file")"
        for line in Environment=HF_HUB_OFFLINE=1 Nice=10 CPUSchedulingPolicy=batch \
            Restart=on-failure StartLimitBurst=5 WantedBy=default.target; do
            grep -qx "$line" "$file" || fail "$name: no $line"
        done
    done <<EOF
speech 8000
llm 1234
EOF
    # Before each start the unit checks the model files against their checksums, from a list
    # under the environment's path.
    local file=$units/quorumledger-speech.service models=$QL_ENGINES_HOME/models/whisper-base
    run_exec_start_pre "$file" && fail "the unit would start without its model files"
    [ "$(cut -d' ' -f3- "$QL_ENGINES_HOME/speech-models.sha256" | LC_ALL=C sort)" = \
        "$(printf '%s\n' "$models"/{config.json,model.bin,tokenizer.json,vocabulary.txt})" ] ||
        fail "the unit's checksums name: $(cat "$QL_ENGINES_HOME/speech-models.sha256")"
    mkdir -p "$models"
    for name in model.bin config.json tokenizer.json vocabulary.txt; do
        echo "$name" >"$models/$name"
    done
    (cd "$models" && sha256sum ./*) | sed "s|  \./|  $models/|" >"$QL_ENGINES_HOME/speech-models.sha256"
    run_exec_start_pre "$file" || fail "the unit does not read its checksums: $(grep Pre "$file")"
    echo changed >>"$models/tokenizer.json"
    run_exec_start_pre "$file" && fail "the unit would start with a changed tokenizer"

    if command -v systemd-analyze >/dev/null; then
        systemd-analyze verify --user "$units"/quorumledger-*.service >"$work/verify.log" 2>&1 ||
            fail "systemd-analyze: $(cat "$work/verify.log")"
        ! grep -q quorumledger "$work/verify.log" ||
            fail "systemd-analyze: $(cat "$work/verify.log")"
    fi
    for command in enable disable; do
        "$engines" "$command" >"$work/units.log" 2>&1 || fail "$command without a user instance"
        grep -q "warning: systemctl" "$work/units.log" || fail "$command: no warning"
    done
    "$engines" remove-units >/dev/null 2>&1 || fail "remove-units without a user instance"
    [ -z "$(ls "$units" 2>/dev/null)" ] || fail "remove-units left $(ls "$units")"
}

# No network: every HTTP(S) request goes to a proxy on a closed loopback port and fails at once.
offline() {
    export https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 no_proxy=
    export HTTPS_PROXY=$https_proxy HTTP_PROXY=$http_proxy NO_PROXY=
    export PIP_RETRIES=0 PIP_TIMEOUT=5 PIP_NO_CACHE_DIR=1 PIP_CONFIG_FILE=/dev/null
}

test_offline() {
    # Installing without a network is a warning for each engine; what needs an engine fails.
    unset QL_ENGINES_SPEECH_COMMAND QL_ENGINES_LLM_COMMAND
    offline
    "$engines" install >"$work/install.log" 2>&1 ||
        fail "install failed outright: $(cat "$work/install.log")"
    for what in "speech engine" "language model"; do
        grep -q "^engines: warning: the $what could not be installed; " "$work/install.log" ||
            fail "no warning for the $what: $(cat "$work/install.log")"
    done
    [ ! -e "$QL_ENGINES_HOME/venv/.ql-stamp" ] && [ ! -e "$QL_ENGINES_HOME/venv/.ql-llm-stamp" ] ||
        fail "a failed install was stamped as done"
    if "$engines" start "$dir" speech >"$work/start.log" 2>&1; then
        fail "start succeeded without an installed engine"
    fi
    ! grep -q "did not start" "$work/start.log" || fail "start tried to run a missing engine"

    # scripts/run warns and starts the program, with no engine to point it at.
    printf '#!/usr/bin/env bash\necho "started ${QL_SPEECH_ENDPOINTS:-none} %s" >"$PROGRAM_OUT"\n' \
        '${QL_LLM_ENGINE_URL:-none}' >"$work/program"
    chmod +x "$work/program"
    QL_RUN_PROGRAM=$work/program PROGRAM_OUT=$work/program.out "$root/scripts/run" \
        >"$work/run.log" 2>&1 || fail "scripts/run failed: $(cat "$work/run.log")"
    [ "$(cat "$work/program.out" 2>/dev/null)" = "started $closed none" ] ||
        fail "the program was not started as expected: $(cat "$work/run.log")"
    grep -q "warning: the speech engine is not installed" "$work/run.log" ||
        fail "scripts/run gave no warning: $(cat "$work/run.log")"
}

test_avx2() {
    # A processor without AVX2 (other AVX extensions do not count) is told before anything of the
    # language model is installed or started; a stand-in engine needs no AVX2.
    local message="engines: this processor lacks AVX2: the bundled language model cannot run;"
    message+=" install an engine built for it, see README"
    printf 'processor\t: 0\nflags\t\t: fpu sse2 avx f16c fma avx512f avx_vnni\n' >"$work/cpuinfo"
    export QL_ENGINES_CPUINFO=$work/cpuinfo
    local command
    for command in "start $dir llm" install-llm; do
        # shellcheck disable=SC2086
        if QL_ENGINES_LLM_COMMAND="" "$engines" $command >"$work/avx2.log" 2>&1; then
            fail "$command succeeded without AVX2"
        fi
        [ "$(cat "$work/avx2.log")" = "$message" ] ||
            fail "$command without AVX2 said: $(cat "$work/avx2.log")"
    done
    [ ! -e "$QL_ENGINES_HOME/venv" ] || fail "an environment was made for a model that cannot run"
    "$engines" start "$dir" llm >/dev/null || fail "the stand-in needed AVX2"
    "$engines" stop "$dir" >/dev/null
}

# The speech install's stamp as scripts/engines computes it from the scripts in $1 for home $2.
speech_stamp() {
    # shellcheck disable=SC2016
    bash -c 'here=$1 home=$2 venv=$2/venv models=$2/models
source "$here/engines-install"
stamp_text' _ "$1" "$2"
}

test_pins() {
    # The installed environment matches its pins: each package at a pinned version with a hash,
    # each model file at its checksum.
    [ -x "$installed_home/venv/bin/python" ] ||
        fail "the engines are not installed in $installed_home (scripts/engines install)"
    "$installed_home/venv/bin/python" -m pip freeze --all --disable-pip-version-check |
        python3 "$root/tests/scripts/unpinned.py" "$root/scripts/engines-constraints.txt" ||
        fail "the environment differs from its pins"
    (cd "$installed_home" && sha256sum --quiet --strict -c "$root/scripts/engines-models.sha256") ||
        fail "an installed model file differs from its checksum"

    # A copy of the speech model (the weights linked, the small files copied) in a home whose
    # stamp says installed: it is used without any download while every file matches; a changed
    # tokenizer stops the start; a changed pin list makes install check the environment again.
    local scripts=$work/scripts home=$work/pinned model=$work/pinned/models/whisper-base
    mkdir -p "$scripts" "$home/venv" "$model"
    cp "$root"/scripts/engines* "$scripts/"
    ln -s "$installed_home/models/whisper-base/model.bin" "$model/model.bin"
    cp "$installed_home"/models/whisper-base/{config.json,tokenizer.json,vocabulary.txt} "$model/"
    speech_stamp "$scripts" "$home" >"$home/venv/.ql-stamp"
    unset QL_ENGINES_SPEECH_COMMAND
    offline
    export QL_ENGINES_HOME=$home
    "$scripts/engines" install-speech >"$work/pins.log" 2>&1 ||
        fail "an intact install was not accepted: $(cat "$work/pins.log")"
    echo " " >>"$model/tokenizer.json"
    if "$scripts/engines" start "$dir" speech >"$work/pins.log" 2>&1; then
        fail "started with a changed tokenizer"
    fi
    grep -q "models/whisper-base/ do not match their checksums" "$work/pins.log" ||
        fail "a changed tokenizer was not named: $(cat "$work/pins.log")"
    [ ! -e "$dir/speech.pid" ] || fail "an engine was started with a changed tokenizer"
    cp "$installed_home/models/whisper-base/tokenizer.json" "$model/"
    echo "# a changed pin list" >>"$scripts/engines-constraints.txt"
    [ "$(speech_stamp "$scripts" "$home")" != "$(cat "$home/venv/.ql-stamp")" ] ||
        fail "the stamp does not follow the pin list"
}

[ $# -eq 1 ] && declare -F "test_$1" >/dev/null || {
    echo "usage: $0 stop|record|probe|impostor|run|units|offline|avx2|pins" >&2
    exit 2
}
"test_$1"
echo "engines $1: passed"
