#!/usr/bin/env bash
# Memory and threads of the program holding N idle TLS keep-alive
# connections, beside the comparison harness's Go peer when BENCH_HARNESS is
# set (its setup builds the peer). Inside a private network namespace.
# Usage: [BENCH_HARNESS=<harness folder>] bench/idle/run.sh [N...]
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/lib.sh
bench_namespace "$0" "$@"
counts=${*:-64 512}
work=$(mktemp -d)
bench_start_program
peer_pid=
if [ -n "${BENCH_HARNESS:-}" ]; then
  t=${BENCH_TMP:-/tmp/lqbench}
  mkdir -p "$work/static" "$work/vendor"
  "$t/bin/lqpeer" -http 47651 -https 47652 -cert "$t/tls/cert.pem" -key "$t/tls/key.pem" \
    -static "$work/static" -vendor "$work/vendor" >"$work/peer.out" 2>&1 &
  peer_pid=$!
  trap 'kill "$bench_pid" "$bench_holder" $peer_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  sleep 0.5
fi
for n in $counts; do
  echo "program: $(python3 bench/idle/hold.py 8766 "$bench_pid" "$n")"
  [ -z "$peer_pid" ] || echo "Go peer: $(python3 bench/idle/hold.py 47652 "$peer_pid" "$n")"
done
