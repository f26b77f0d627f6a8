#!/usr/bin/env bash
# Configures and builds into build/ (build-asan/ with --sanitize, build-tsan/
# with --thread).
# --target NAME (repeatable) builds only that target and what it needs.
# Prints the build folder on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
# CI sets LIRABEL_WERROR=1: a warning then fails the build.
werror=OFF
if [ "${LIRABEL_WERROR:-0}" = 1 ]; then werror=ON; fi
args=(-DLIRABEL_WERROR=$werror)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) dir="$root/build-asan"; args+=(-DLIRABEL_SANITIZE=ON -DLIRABEL_BUILD_BENCH=OFF) ;;
    --thread) dir="$root/build-tsan"; args+=(-DLIRABEL_TSAN=ON -DLIRABEL_BUILD_BENCH=OFF) ;;
    --release) dir="$root/build-release"; args+=(-DCMAKE_BUILD_TYPE=Release) ;;
    --target)
      [ $# -ge 2 ] || { echo "build.sh: --target needs a name" >&2; exit 2; }
      targets+=(--target "$2"); shift ;;
    *) echo "build.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >&2
echo "$dir"
