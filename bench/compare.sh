#!/usr/bin/env bash
# The program side by side with the reference peers of a comparison harness
# (a Go standard-library server and nginx), in one run, inside a private
# network namespace: the program's ports are fixed, and nothing of the run
# reaches another address.
# Usage: BENCH_HARNESS=<harness folder> bench/compare.sh [harness knobs as
#        environment: QUICK=1 ONLY=regex SKIP=regex ROUNDS=n ...]
# The harness's own README lists its knobs; its results land under
# $BENCH_TMP (default /tmp/lqbench).
set -euo pipefail
cd "$(dirname "$0")/.."
: "${BENCH_HARNESS:?set BENCH_HARNESS to the comparison harness folder}"
BENCH_HARNESS=$(cd "$BENCH_HARNESS" && pwd)
. bench/lib.sh
# Tools, data and certificate first, outside the namespace (it may install
# packages).
if [ -z "${LQ_BENCH_NS:-}" ]; then "$BENCH_HARNESS/setup.sh"; fi
bench_namespace "$0" "$@"

work=$(mktemp -d)
bench_start_program
TARGET_PID=$bench_pid TARGET_VENDOR_DIR="$work/Lanternquill/vendor-v9" "$BENCH_HARNESS/run.sh" 8765 8766
