# Sourced by the transcription benchmarks after they set `build`: where the project, this folder,
# the benchmark tool and the engines' Python are, and a working folder for the run, removed at
# the end unless QL_BENCH_KEEP names one to keep. Any engine started under "$work/engines" is
# stopped at the end.
root=$(cd "$(dirname "$0")/../.." && pwd)
here="$root/bench/transcription"
tool="$build/bench/transcription/transcription_bench"
engines="${QL_ENGINES_HOME:-$HOME/.cache/quorumLedger/engines}"
python="$engines/venv/bin/python"
if [ -n "${QL_BENCH_KEEP:-}" ]; then
    work=$QL_BENCH_KEEP
    mkdir -p "$work"
    trap '"$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1' EXIT
else
    work=$(mktemp -d)
    trap '"$root/scripts/engines" stop "$work/engines" >/dev/null 2>&1; rm -rf "$work"' EXIT
fi
export KOKORO_JA_CACHE="${KOKORO_JA_CACHE:-$engines/kokoro}"
