#!/usr/bin/env bash
# Builds the Debian package orbelix-tools_<version>_<arch>.deb in build-deb/ (or the folder given):
# a build of its own, with Debian's compiler and hardening flags, for the prefix /usr (so that the
# installed programs keep their folders under /var/lib), without the tests; then CPack's DEB
# generator, which takes the dependencies from the binaries through dpkg-shlibdeps.
# Prints the package's path on standard output (the build's progress goes to standard error).
# Needs the packages of scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")

version=$(sed -n 's/^project(orbelix_tools VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
logged=$(sed -n '1s/^orbelix-tools (\([^)]*\)).*/\1/p' packaging/debian/changelog)
if [ -z "$version" ] || [ "$version" != "$logged" ]; then
  echo "package: the project's version ($version) is not the first entry of packaging/debian/changelog ($logged)" >&2
  exit 1
fi

# CMake takes CFLAGS, CXXFLAGS and LDFLAGS from the environment when it first configures a folder.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF "${launcher[@]}" >&2
cmake --build "$out" --target quillon quillon-cifrar tarvex tarvex-firmar man package_changelog >&2
rm -f "$out"/orbelix-tools_*.deb
(cd "$out" && cpack -G DEB >&2)

deb=$out/orbelix-tools_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "package: CPack did not write $deb" >&2; exit 1; }
echo "$deb"
