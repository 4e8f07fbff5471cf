#!/usr/bin/env bash
# Load figures for the plain hot paths: GET /health and /frame/status over
# HTTP, and GET /health over HTTPS keep-alive. Runs the release binary and
# wrk inside a private network namespace (the ports are fixed).
# Usage: bench/http.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_namespace "$0" "$@"
secs=${1:-10}
conns=${2:-8}

work=$(mktemp -d)
bench_start_program

run() {
  echo "== $1 ($conns connections, ${secs}s)"
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$2" | grep -E 'Requests/sec|Latency|50%|90%|99%'
}
run "GET /health, HTTP" http://127.0.0.1:8765/health
run "GET /frame/status, HTTP" http://127.0.0.1:8765/frame/status
run "GET /health, HTTPS keep-alive" https://127.0.0.1:8766/health
