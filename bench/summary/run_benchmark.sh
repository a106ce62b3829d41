#!/bin/sh
# Time to minutes for a 10- and a 60-minute Japanese meeting with the engine of scripts/engines
# (llama-cpp-python's server with Gemma 3 270M) on this machine.
#
#   bench/summary/run_benchmark.sh <build-dir> [minutes...]   (default: 10 60)
#
# Starts a private engine, then for each length runs summary_bench (the service as the
# application uses it) and reports its wall time beside the engine's own timings of that
# request: prompt reading ("prompt eval") and generation ("eval"), from the engine's log. Ends
# with the engine's peak resident memory (VmHWM) and stops it. QL_ENGINES_LLM_CONTEXT starts the
# engine with a smaller context than its 16384 tokens, so that a transcript that would fit is
# summarised in parts and merged.
set -eu
build=${1:?build directory}
shift
[ $# -gt 0 ] || set -- 10 60
here=$(cd "$(dirname "$0")" && pwd)
engines="$here/../../scripts/engines"
work=$(mktemp -d)
trap '"$engines" stop "$work" >/dev/null; rm -rf "$work"' EXIT
"$engines" start "$work" llm >/dev/null
# The engine and its context as the program is told them (llama-cpp-python does not say its
# context): a transcript longer than it is summarised in parts and merged, as in the program.
eval "$("$engines" app-env "$work")"
pid=$(cat "$work/llm.pid")
for minutes in "$@"; do
    lines=$(wc -l <"$work/llm.log")
    echo "== $minutes-minute transcript"
    "$build/bench/summary/summary_bench" "$minutes" | grep -v '^overview'
    tail -n +"$((lines + 1))" "$work/llm.log" | grep -E 'prompt eval time|[^t] eval time|total time' |
        sed 's/^llama_perf_context_print: */engine /'
done
echo "engine peak memory: $(grep VmHWM /proc/"$pid"/status | awk '{print $2, $3}')"
