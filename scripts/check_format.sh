#!/usr/bin/env bash
# Fails when a C++ source or header of the repository is not laid out as
# .clang-format says; prints what clang-format would change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --format
cd "$root"
mapfile -t files < <(git ls-files '*.cc' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as .clang-format says"
