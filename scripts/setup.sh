#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  qt6-base-dev libgl-dev freetds-dev libzip-dev libdeflate-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev
  # test peers and tools the tests and benchmarks use
  freetds-bin python3 python3-pyftpdlib zip unzip pigz xvfb xauth nginx curl
  # a process's own clock set to another time (a run across midnight)
  libfaketime
  # the openssl command line: the signing tests check signatures with it as well
  openssl
  # promtool, the Prometheus tools' strict check of the metrics files quillon writes
  prometheus
  # off-site copies: rclone (Debian 12 gives 1.60), which also serves SFTP on loopback for the tests
  rclone
  # fonts so that offscreen windows and screenshots render text
  fonts-dejavu-core
  # Qt's own texts in Spanish (the standard boxes' "Sí", "No", "Cancelar", "Aceptar")
  qt6-translations-l10n
  # window titles and stacking read from the X server in the tests under Xvfb (xwininfo, xmessage)
  x11-utils
  # the Debian package: manual pages from their Markdown source, man(1) to check them, lintian,
  # the menu entries' checker, adduser for the package's user, and systemd-nspawn to run the
  # package's units under systemd in a container
  go-md2man man-db lintian desktop-file-utils adduser systemd-container
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
