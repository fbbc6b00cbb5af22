#!/usr/bin/env bash
# Builds and runs the HTTP benchmark: a 1 GiB package from nginx over Http and Http2 against
# curl -o, then a 128 MiB one (peak memory must not grow with the file).
#   bench/run-http.sh [http_bench options, e.g. --size 1024 --small 128 --rounds 5]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" http_bench >/dev/null
exec "$build/bin/http_bench" "$@"
