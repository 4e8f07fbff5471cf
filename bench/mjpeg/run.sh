#!/usr/bin/env bash
# MJPEG stream figures: frames of about 100 KB posted to /frame over HTTPS at
# 10 and 30 per second while 0, 1, 4, 8 and 16 clients read /stream.mjpg (at
# most 8 streams are served at once; the others are refused). Reports the
# program's CPU time per second and the delay from the start of each post to
# the end of its part at each reader. Runs the release binary inside a
# private network namespace (the ports are fixed).
# Usage: bench/mjpeg/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_namespace "$0" "$@"
secs=${1:-10}

work=$(mktemp -d)
# A camera-like frame: 960x720, noisy test pattern, about 100 KB.
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=size=960x720:rate=1,noise=alls=20:allf=t" \
  -frames:v 1 -q:v 9 "$work/frame.jpg"
echo "frame: $(stat -c %s "$work/frame.jpg") bytes"

bench_start_program
python3 bench/mjpeg/stream.py "$bench_pid" "$work/frame.jpg" "$secs"
