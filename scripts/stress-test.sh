#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) N times while 2 x nproc busy processes compete for the
# cores, as on a loaded laptop or a shared CI runner. Stops at the first failing run.
#
#   scripts/stress-test.sh [N]        N defaults to 5; logs go to build/stress/run-<i>.log
set -uo pipefail
cd "$(dirname "$0")/.."

runs="${1:-5}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [number of runs]" >&2
    exit 2
fi

busy=()
stop_busy() {
    if ((${#busy[@]})); then
        kill "${busy[@]}" 2>/dev/null
        wait "${busy[@]}" 2>/dev/null
    fi
    busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

load=$((2 * $(nproc)))
for ((i = 0; i < load; i++)); do
    yes >/dev/null &
    busy+=("$!")
done
echo "stress: $runs run(s) of scripts/test.sh with $load busy processes on $(nproc) cores"

mkdir -p build/stress
for ((run = 1; run <= runs; run++)); do
    log="build/stress/run-$run.log"
    start=$(date +%s)
    bash scripts/test.sh >"$log" 2>&1
    status=$?
    seconds=$(($(date +%s) - start))
    summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1)
    if ((status != 0)); then
        echo "run $run/$runs: FAILED (status $status) after ${seconds}s: ${summary:-no test summary}; log: $log"
        grep -E '^\s*[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception)' "$log" || tail -n 20 "$log"
        exit 1
    fi
    echo "run $run/$runs: passed in ${seconds}s: $summary (load average $(cut -d' ' -f1-3 /proc/loadavg))"
done
echo "stress: all $runs runs passed"
