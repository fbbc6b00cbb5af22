#!/usr/bin/env bash
# Builds tarvex and runs the FTP download benchmark: tarvex /S against curl -o, both fetching a
# generated package from the project's FTP server (pyftpdlib) on 127.0.0.1.
#   bench/run-ftp.sh [--size-mib 1024] [--rounds 3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" tarvex >/dev/null
exec /usr/bin/python3 bench/ftp/ftp_bench.py --build "$build" "$@"
