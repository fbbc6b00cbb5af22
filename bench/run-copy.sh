#!/usr/bin/env bash
# Builds and runs the copy benchmark: Arch_Cop against cp on a generated 1 GiB file.
#   bench/run-copy.sh [copy_bench options, e.g. --size 1024 --rounds 5]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" copy_bench >/dev/null
exec "$build/bin/copy_bench" "$@"
