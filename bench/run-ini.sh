#!/usr/bin/env bash
# Builds and runs the configurations-file benchmark: 3,000 configurations and a 1 MB database
# list, in UTF-8 and UTF-16, through the window's load, check and save and whole unattended runs.
#   bench/run-ini.sh [ini_bench options, e.g. --configs 3000 --dbs-bytes 1000000 --rounds 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" ini_bench quillon >/dev/null
exec "$build/bin/ini_bench" --quillon "$PWD/$build/bin/quillon" "$@"
