#!/usr/bin/env bash
# Host-variant figures at the two exponents the targets name, in one run: the start of a
# test with no wisdom file and with one, the iteration against GMP on an idle machine,
# and the iteration again while busy loops keep half of the processors occupied.
# Usage: tools/benchmark.sh [q ...]   (default: 57885161 20996011)
#   BENCH_ITERATIONS (200), BENCH_GMP_ITERATIONS (3): timed iterations of each side
#   BENCH_MODES=1: also the wall time of -r 0 and of -cufftbench 1 64 1, cold and warm
#   BENCH_BASELINE=<build folder of an older version>: its iteration too, idle and busy,
#     measured in the same run beside this one's
# The processors are the ones this script may run on (taskset -c 0-7 tools/benchmark.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh" >/dev/null
build=${PRYMORA_BUILD_DIR:-$here/build}
prymora=$build/Prymora
bench=$build/prymora_bench
[ $# -gt 0 ] || set -- 57885161 20996011

# The processors of this process, one number a line.
cpus() {
  local list range
  list=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  for range in ${list//,/ }; do
    if [[ $range == *-* ]]; then seq "${range%-*}" "${range#*-}"; else echo "$range"; fi
  done
}
mapfile -t processors < <(cpus)
half=$(( ${#processors[@]} / 2 ))
busy_cpus=("${processors[@]:0:$half}")

work=$(mktemp -d)
loops=()
stop_loops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
trap 'stop_loops; rm -rf "$work"' EXIT
start_loops() {
  local cpu
  for cpu in "${busy_cpus[@]}"; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    loops+=($!)
  done
  sleep 0.5
}

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Seconds from the start of `Prymora q` in folder $1 to its first iteration (the careful
# round-off test announces it and flushes); the test is then stopped.
start_time() {
  local dir=$1 q=$2 start line
  (
    cd "$dir"
    start=$(now)
    coproc test_run { exec "$prymora" "$q" 2>/dev/null; }
    while IFS= read -r line <&"${test_run[0]}"; do
      [[ $line == *"Running careful round off test"* ]] && break
    done
    seconds "$start" "$(now)"
    kill -9 "$test_run_PID" 2>/dev/null || true
    wait "$test_run_PID" 2>/dev/null || true
    rm -f "c$q" "t$q"
  )
}

model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
echo "$model: ${#processors[@]} of $(nproc --all) processors ($(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)), ${OMP_NUM_THREADS:-${#processors[@]}} threads"
echo "load: $half busy loops, one on each of processors ${busy_cpus[*]}"
echo
for q in "$@"; do
  dir=$work/$q
  mkdir -p "$dir"
  cold=$(start_time "$dir" "$q")
  warm=$(start_time "$dir" "$q")
  idle=$(cd "$dir" && "$bench" "$q" "${BENCH_ITERATIONS:-200}" "${BENCH_GMP_ITERATIONS:-3}" 2>&1)
  start_loops
  busy=$(cd "$dir" && "$bench" "$q" "${BENCH_ITERATIONS:-200}" 0 2>&1)
  stop_loops
  if [ -n "${BENCH_BASELINE:-}" ]; then
    # An older tool always times GMP too: one iteration of it is enough here.
    base_idle=$(cd "$dir" && "$BENCH_BASELINE/prymora_bench" "$q" "${BENCH_ITERATIONS:-200}" 1 2>&1 |
      awk '/host iteration/ {print $3}')
    start_loops
    base_busy=$(cd "$dir" && "$BENCH_BASELINE/prymora_bench" "$q" "${BENCH_ITERATIONS:-200}" 1 2>&1 |
      awk '/host iteration/ {print $3}')
    stop_loops
  fi
  idle_ms=$(echo "$idle" | awk '/host iteration/ {print $3}')
  busy_ms=$(echo "$busy" | awk '/host iteration/ {print $3}')
  echo "$idle" | grep '^q = '
  printf '  cold start       %9s s to the first iteration (no wisdom file)\n' "$cold"
  printf '  warm start       %9s s (wisdom file present)\n' "$warm"
  echo "$idle" | grep '^  host iteration' | sed 's| ms/iter | ms/iter idle |'
  awk -v b="$busy_ms" -v i="$idle_ms" -v n="$half" -v all="${#processors[@]}" \
    'BEGIN { printf "  host iteration   %9.3f ms/iter with %d of %d processors busy (%.2f x idle)\n", b, n, all, b / i }'
  if [ -n "${BENCH_BASELINE:-}" ]; then
    awk -v b="$base_busy" -v i="$base_idle" -v now="$idle_ms" \
      'BEGIN { printf "  baseline         %9.3f ms/iter idle (this one %+.1f%%), %.3f busy (%.2f x idle)\n", i, 100 * (now - i) / i, b, b / i }'
  fi
  echo "$idle" | grep -v -e '^q = ' -e '^  host iteration' -e '^engine: '
  echo "$idle" | grep '^engine: ' | sed 's/^/  /'
  echo
done

if [ "${BENCH_MODES:-0}" = 1 ]; then
  for mode in "-r 0" "-cufftbench 1 64 1"; do
    dir=$work/mode
    rm -rf "$dir"
    mkdir -p "$dir"
    for pass in cold warm; do
      start=$(now)
      # shellcheck disable=SC2086
      (cd "$dir" && "$prymora" $mode >/dev/null 2>&1)
      printf '%-20s %s %8s s\n' "Prymora $mode" "$pass" "$(seconds "$start" "$(now)")"
    done
  done
fi
