# Shared by the bench scripts: a private network namespace (the program's
# ports are fixed) and the program running inside it.

# Re-executes the calling script under `unshare --net`, then brings up lo and
# a veth pair carrying 10.77.0.2/24, which the program takes as its LAN address.
# Usage: bench_namespace "$0" "$@"
bench_namespace() {
  if [ -z "${LQ_BENCH_NS:-}" ]; then
    exec unshare --net -- env LQ_BENCH_NS=1 "$@"
  fi
  ip link set lo up
  ip link add lqbench0 type veth peer name lqbench1
  ip addr add 10.77.0.2/24 dev lqbench0
  ip link set lqbench0 up
  ip link set lqbench1 up
}

# Starts the program ($LQ_BINARY, else the release build) with its data in
# $work (which must exist), stdin held open, and waits for its servers. The
# program and $work are cleaned up when the script exits; the script ends
# with the program's output when its servers do not come up.
bench_start_program() {
  local bin=${LQ_BINARY:-build/release/lanternquill}
  mkfifo "$work/in"
  sleep infinity >"$work/in" &
  bench_holder=$!
  LOCALAPPDATA="$work" HTTPS_PROXY=http://127.0.0.1:9 "$bin" <"$work/in" >"$work/out" 2>"$work/err" &
  bench_pid=$!
  trap 'kill "$bench_pid" "$bench_holder" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 100); do grep -q '^\[3/5\] Servers OK$' "$work/out" && return 0; sleep 0.1; done
  cat "$work/out" "$work/err" >&2
  echo "bench: the program did not start its servers" >&2
  exit 1
}
