#!/usr/bin/env bash
# Configures and builds into build/ (build-asan/ with --sanitize, build-tsan/
# with --thread).
# Prints the build folder on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
# CI sets LIRABEL_WERROR=1: a warning then fails the build.
werror=OFF
if [ "${LIRABEL_WERROR:-0}" = 1 ]; then werror=ON; fi
args=(-DLIRABEL_WERROR=$werror)
for a in "$@"; do
  case "$a" in
    --sanitize) dir="$root/build-asan"; args+=(-DLIRABEL_SANITIZE=ON -DLIRABEL_BUILD_BENCH=OFF) ;;
    --thread) dir="$root/build-tsan"; args+=(-DLIRABEL_TSAN=ON -DLIRABEL_BUILD_BENCH=OFF) ;;
    --release) dir="$root/build-release"; args+=(-DCMAKE_BUILD_TYPE=Release) ;;
    *) echo "build.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
cmake -S "$root" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" >&2
echo "$dir"
