#!/usr/bin/env bash
# Builds and runs the zip benchmark: our zip step (its proof included), at the default level and at
# levels 1, 5 and 9 of NivelZip, against pigz -6 with the same threads (every processor, then 1) and
# against zip -6, on a generated 1 GiB backup-shaped file, then on a 128 MiB one (peak memory must
# not grow with the file), and the same on a file of long runs of repeated rows; prints the serial
# fraction of the step, from its times on every processor and on one.
#   bench/run-zip.sh [zip_bench options, e.g. --size 1024 --small 128 --rounds 3 --threads 2
#                     --levels 1,8,9 --shape backup]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" zip_bench >/dev/null
exec "$build/bin/zip_bench" "$@"
