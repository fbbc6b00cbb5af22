#!/usr/bin/env bash
# Builds quillon and runs the benchmark of a whole unattended run: three databases of 300 MiB
# from the TDS peer with zip, delete and copy, against the sum of its parts (the peer writing
# the files, zip -6 of each, cp of each), with quillon's peak memory.
#   bench/run-backup.sh [run_bench.py options, e.g. --size-mib 300 --databases 3 --rounds 5]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" quillon quillon-cifrar >/dev/null
exec /usr/bin/python3 bench/run/run_bench.py --build "$build" "$@"
