#!/usr/bin/env bash
# Builds and runs the benchmark of the off-site copy: quillon's upload of a generated 256 MiB
# archive to an SFTP server on loopback (rclone serve sftp), proven there, against `rclone copyto`
# of the same file run by hand and the hash check by hand.
#   bench/run-remote.sh [remote_bench options, e.g. --size 256 --rounds 5]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" remote_bench >/dev/null
exec "$build/bin/remote_bench" "$@"
