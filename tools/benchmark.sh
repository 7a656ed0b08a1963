#!/usr/bin/env bash
# Host-variant figures at the two exponents the targets name, in one run: the start of a
# test with no wisdom file and with one, the iteration against GMP on an idle machine,
# and the iteration again while busy loops keep half of the processors occupied.
# Usage: tools/benchmark.sh [q ...]   (default: 57885161 20996011)
#   BENCH_ITERATIONS (200), BENCH_GMP_ITERATIONS (3): timed iterations of each side
#   BENCH_ROUNDS (7): runs of each iteration figure, whose median is given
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
# A stopped run must not leave its busy loops behind.
trap 'exit 130' INT TERM
start_loops() {
  local cpu
  for cpu in "${busy_cpus[@]}"; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    loops+=($!)
  done
  sleep 0.5
}

now() { date +%s.%N; }
ms() { awk '/host iteration/ {print $3}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rounds=${BENCH_ROUNDS:-7}
iterations=${BENCH_ITERATIONS:-200}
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

# One timed run in folder $dir of exponent $q: this build's, and the baseline's (an older
# tool always times GMP too: one iteration of it is enough here).
ours() { (cd "$dir" && "$bench" "$q" "$iterations" 0 2>&1 | ms); }
theirs() { (cd "$dir" && "$BENCH_BASELINE/prymora_bench" "$q" "$iterations" 1 2>&1 | ms); }
base=${BENCH_BASELINE:+1}

echo
for q in "$@"; do
  dir=$work/$q
  mkdir -p "$dir"
  cold=$(start_time "$dir" "$q")
  warm=$(start_time "$dir" "$q")
  # Rounds of each measurement, taken in turn with the baseline's, and their medians:
  # a shared machine's other tenants move single runs by a fifth either way. Which of
  # the two goes first alternates, so that a drift of the machine favours neither.
  idle_runs=() busy_runs=() base_idle_runs=() base_busy_runs=()
  for ((r = 0; r < rounds; r++)); do
    if [ -n "$base" ] && ((r % 2)); then base_idle_runs+=("$(theirs)"); fi
    if ((r == 0)); then
      idle=$(cd "$dir" && "$bench" "$q" "$iterations" "${BENCH_GMP_ITERATIONS:-3}" 2>&1)
      idle_runs+=("$(echo "$idle" | ms)")
    else
      idle_runs+=("$(ours)")
    fi
    if [ -n "$base" ] && ! ((r % 2)); then base_idle_runs+=("$(theirs)"); fi
  done
  start_loops
  for ((r = 0; r < rounds; r++)); do
    if [ -n "$base" ] && ((r % 2)); then base_busy_runs+=("$(theirs)"); fi
    busy_runs+=("$(ours)")
    if [ -n "$base" ] && ! ((r % 2)); then base_busy_runs+=("$(theirs)"); fi
  done
  stop_loops
  idle_ms=$(median "${idle_runs[@]}")
  busy_ms=$(median "${busy_runs[@]}")
  echo "$idle" | grep '^q = '
  printf '  cold start       %9s s to the first iteration (no wisdom file)\n' "$cold"
  printf '  warm start       %9s s (wisdom file present)\n' "$warm"
  printf '  host iteration   %9.3f ms/iter idle, median of %s%s\n' "$idle_ms" "${idle_runs[*]}" \
    "$(echo "$idle" | awk '/host iteration/ {sub(/.*ms\/iter /, " "); print}')"
  awk -v b="$busy_ms" -v i="$idle_ms" -v n="$half" -v all="${#processors[@]}" -v runs="${busy_runs[*]}" \
    'BEGIN { printf "  host iteration   %9.3f ms/iter with %d of %d processors busy, median of %s (%.2f x idle)\n", b, n, all, runs, b / i }'
  if [ -n "${BENCH_BASELINE:-}" ]; then
    base_idle=$(median "${base_idle_runs[@]}")
    base_busy=$(median "${base_busy_runs[@]}")
    awk -v i="$base_idle" -v now="$idle_ms" -v runs="${base_idle_runs[*]}" \
      'BEGIN { printf "  baseline         %9.3f ms/iter idle, median of %s (this one %+.1f%%)\n", i, runs, 100 * (now - i) / i }'
    awk -v b="$base_busy" -v i="$base_idle" -v runs="${base_busy_runs[*]}" \
      'BEGIN { printf "  baseline         %9.3f ms/iter busy, median of %s (%.2f x idle)\n", b, runs, b / i }'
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
