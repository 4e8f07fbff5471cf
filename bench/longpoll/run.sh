#!/usr/bin/env bash
# The program's memory, threads and CPU while N clients wait on its long polls
# (marker state over TLS, as phones wait; next frame over HTTP, as viewers
# wait), and how soon all of them have their answer after one change. Inside
# a private network namespace.
# Usage: bench/longpoll/run.sh [N...]   (default 64)
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_namespace "$0" "$@"
counts=${*:-64}
work=$(mktemp -d)
bench_start_program
for n in $counts; do
  python3 bench/longpoll/wait.py marker "$bench_pid" "$n"
  python3 bench/longpoll/wait.py frame "$bench_pid" "$n"
done
