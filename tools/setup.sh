#!/usr/bin/env bash
# Installs what the build needs (Debian packages, as root), then configures and builds.
#   PRYMORA_VARIANT=host|cuda (default host), PRYMORA_BUILD_DIR (default build/ or build-cuda/),
#   PRYMORA_SANITIZE=1 for a build with the address and undefined-behaviour sanitizers,
#   PRYMORA_SANITIZE=thread for one with the thread sanitizer
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
variant=${PRYMORA_VARIANT:-host}
if [ "$variant" = cuda ]; then
  build=${PRYMORA_BUILD_DIR:-$here/build-cuda}
else
  build=${PRYMORA_BUILD_DIR:-$here/build}
fi

packages="cmake make g++ pkg-config libfftw3-dev libgmp-dev libgtest-dev"
if [ "$(id -u)" = 0 ]; then
  missing=""
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    echo "Installing:$missing" >&2
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
fi

extra=()
# PRYMORA_SANITIZE=1: AddressSanitizer and UndefinedBehaviorSanitizer; =thread: ThreadSanitizer
# (host variant).
case "${PRYMORA_SANITIZE:-0}" in
  0) extra+=("-DPRYMORA_SANITIZE=OFF" "-DPRYMORA_TSAN=OFF") ;;
  1) extra+=("-DPRYMORA_SANITIZE=ON" "-DPRYMORA_TSAN=OFF") ;;
  thread) extra+=("-DPRYMORA_SANITIZE=OFF" "-DPRYMORA_TSAN=ON") ;;
  *) echo "PRYMORA_SANITIZE must be 1 or thread, not '$PRYMORA_SANITIZE'" >&2; exit 2 ;;
esac
if [ "$variant" = cuda ] && ! command -v nvcc >/dev/null && [ -x /usr/local/cuda/bin/nvcc ]; then
  extra+=("-DCMAKE_CUDA_COMPILER=/usr/local/cuda/bin/nvcc")
fi
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPRYMORA_VARIANT="$variant" "${extra[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
