#!/usr/bin/env bash
# Load figures for the frame relay: POST /frame over HTTPS with a ~100 KB
# JPEG on 1 and 8 keep-alive connections, and GET /frame.jpg and
# /frame/status over HTTP on 1, 8 and 64 connections. Runs the release binary
# and wrk inside a private network namespace (the ports are fixed).
# Usage: bench/frame/run.sh [SECONDS] [all|post|get]
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${LQ_BENCH_NS:-}" ]; then
  exec unshare --net -- env LQ_BENCH_NS=1 "$0" "$@"
fi
secs=${1:-10}
what=${2:-all}
bin=${LQ_BINARY:-build/release/lanternquill}

ip link set lo up
ip link add lqbench0 type veth peer name lqbench1
ip addr add 10.77.0.2/24 dev lqbench0
ip link set lqbench0 up
ip link set lqbench1 up

work=$(mktemp -d)
# A camera-like frame: 960x720, noisy test pattern, about 100 KB.
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=960x720:rate=1,noise=alls=20:allf=t" \
  -frames:v 1 -q:v 9 "$work/frame.jpg"
echo "frame: $(stat -c %s "$work/frame.jpg") bytes"

mkfifo "$work/in"
sleep infinity >"$work/in" &
holder=$!
LOCALAPPDATA="$work" HTTPS_PROXY=http://127.0.0.1:9 "$bin" <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
cleanup() { kill "$pid" "$holder" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q '^\[3/5\] Servers OK$' "$work/out" && break; sleep 0.1; done

run() {  # title connections url [wrk args...]
  local title=$1 conns=$2 url=$3
  shift 3
  local threads=$(( conns < 2 ? 1 : 2 ))
  echo "== $title ($conns connections, ${secs}s)"
  LQ_FRAME="$work/frame.jpg" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" |
    grep -E 'Requests/sec|Latency|50%|90%|99%|non-200|Non-2xx|errors'
}

post=bench/frame/post.lua
if [ "$what" != get ]; then
  run "POST /frame, HTTPS" 1 https://127.0.0.1:8766/frame -s "$post"
  run "POST /frame, HTTPS" 8 https://127.0.0.1:8766/frame -s "$post"
fi
[ "$what" = post ] && exit 0
# /frame.jpg needs a frame to serve.
curl -sk -o /dev/null -H 'Content-Type: image/jpeg' --data-binary @"$work/frame.jpg" https://127.0.0.1:8766/frame
for c in 1 8 64; do
  run "GET /frame.jpg, HTTP" "$c" http://127.0.0.1:8765/frame.jpg
done
for c in 1 8 64; do
  run "GET /frame/status, HTTP" "$c" http://127.0.0.1:8765/frame/status
done
