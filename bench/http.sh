#!/usr/bin/env bash
# Load figures for the plain hot paths: GET /health and /frame/status over
# HTTP, and GET /health over HTTPS keep-alive. Runs the release binary and
# wrk inside a private network namespace (the ports are fixed).
# Usage: bench/http.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${LQ_BENCH_NS:-}" ]; then
  exec unshare --net -- env LQ_BENCH_NS=1 "$0" "$@"
fi
secs=${1:-10}
conns=${2:-8}
bin=${LQ_BINARY:-build/release/lanternquill}

ip link set lo up
ip link add lqbench0 type veth peer name lqbench1
ip addr add 10.77.0.2/24 dev lqbench0
ip link set lqbench0 up
ip link set lqbench1 up

work=$(mktemp -d)
mkfifo "$work/in"
sleep infinity >"$work/in" &
holder=$!
LOCALAPPDATA="$work" HTTPS_PROXY=http://127.0.0.1:9 "$bin" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
cleanup() { kill "$pid" "$holder" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^\[3/5\] Servers OK$' "$work/out" && break; sleep 0.1; done

run() {
  echo "== $1 ($conns connections, ${secs}s)"
  wrk -t2 -c"$conns" -d"${secs}s" --latency "$2" | grep -E 'Requests/sec|Latency|50%|90%|99%'
}
run "GET /health, HTTP" http://127.0.0.1:8765/health
run "GET /frame/status, HTTP" http://127.0.0.1:8765/frame/status
run "GET /health, HTTPS keep-alive" https://127.0.0.1:8766/health
