#!/usr/bin/env bash
# Sets up the machine, builds everything, builds and checks the Debian package
# (scripts/package.sh, scripts/check-package.sh), and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON
cmake --build build
# The package first, so that the tests' summary closes the output; its verdict counts at the end.
package_status=0
{ deb=$(./scripts/package.sh) && ./scripts/check-package.sh "$deb"; } || package_status=$?
cd build
tests_status=0
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@" || tests_status=$?
if [ "$package_status" -ne 0 ]; then
  echo "test: the Debian package checks FAILED (status $package_status; their output is above the tests')" >&2
  exit "$package_status"
fi
exit "$tests_status"
