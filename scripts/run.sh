#!/usr/bin/env bash
# Set-up, build, and start the main window. Only the program is built; the
# test suite and the benchmarks are left to scripts/test.sh and bench/run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=$("$root/scripts/build.sh" --target lirabel-monitor | tail -n 1)
exec "$dir/window/lirabel-monitor"
