#!/usr/bin/env bash
# Load figures for the frame relay: POST /frame over HTTPS with a ~100 KB
# JPEG on 1 and 8 keep-alive connections, and GET /frame.jpg and
# /frame/status over HTTP on 1, 8 and 64 connections. Runs the release binary
# and wrk inside a private network namespace (the ports are fixed).
# Usage: bench/frame/run.sh [SECONDS] [all|post|get]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_namespace "$0" "$@"
secs=${1:-10}
what=${2:-all}

work=$(mktemp -d)
# A camera-like frame: 960x720, noisy test pattern, about 100 KB.
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=960x720:rate=1,noise=alls=20:allf=t" \
  -frames:v 1 -q:v 9 "$work/frame.jpg"
echo "frame: $(stat -c %s "$work/frame.jpg") bytes"

bench_start_program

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
