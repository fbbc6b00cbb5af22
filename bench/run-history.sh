#!/usr/bin/env bash
# Builds quillon and runs the benchmark of a run with a full history: a run of one database with an
# empty history, then with 10 MiB in each history file (the most the program keeps: it rotates at
# 10 MiB), and the purge weighing old archives; prints the wall time and quillon's peak memory.
#   bench/run-history.sh [history_bench.py options, e.g. --mib 10 --files 2000 --rounds 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" quillon quillon-cifrar >/dev/null
exec /usr/bin/python3 bench/run/history_bench.py --build "$build" "$@"
