#!/usr/bin/env bash
# Host-variant iteration speed against GMP, at the two exponents the targets name.
# Usage: tools/benchmark.sh [q ...]   (default: 20996011 57885161)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/tools/setup.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
[ $# -gt 0 ] || set -- 20996011 57885161
for q in "$@"; do
  "${PRYMORA_BUILD_DIR:-$here/build}/prymora_bench" "$q" "${BENCH_ITERATIONS:-200}" "${BENCH_GMP_ITERATIONS:-3}"
done
