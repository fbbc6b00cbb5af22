#!/bin/bash
# The package's units under systemd, as a server runs them: boots systemd in a container
# (systemd-nspawn, no network but its own loopback) over a throw-away layer on this machine's root
# (overlayfs on a tmpfs, so nothing written inside reaches the machine), with the package already
# installed on the machine, and runs in_container.sh there. Prints its report; exit status 0 only
# when every check passed. Needs root. usage: units_under_systemd.sh SOURCE_DIR
set -euo pipefail
src=$(realpath "$1")
here=$(dirname "$(realpath "$0")")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orbelix-contenedor.XXXXXX")
cleanup() {
    umount "$scratch/raiz" 2>/dev/null || true
    umount "$scratch/capa" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/capa" "$scratch/raiz" "$scratch/resultado"
mount -t tmpfs -o size=2g,mode=0700 tmpfs "$scratch/capa"
mkdir "$scratch/capa/upper" "$scratch/capa/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/capa/upper,workdir=$scratch/capa/work" "$scratch/raiz"

# The container boots into a target of ours: the system's basic set-up and the test, nothing of
# the machine's own services or timers.
units=$scratch/raiz/etc/systemd/system
cat >"$units/orbelix-prueba.target" <<UNIT
[Unit]
Description=Prueba de las unidades de orbelix-tools
Requires=sysinit.target orbelix-prueba.service
After=sysinit.target orbelix-prueba.service
AllowIsolate=yes
UNIT
cat >"$units/orbelix-prueba.service" <<UNIT
[Unit]
Description=Prueba de las unidades de orbelix-tools

[Service]
Type=oneshot
ExecStart=/bin/bash $here/in_container.sh $src /orbelix-resultado
UNIT

status=0
timeout --kill-after=10 600 systemd-nspawn --quiet --directory="$scratch/raiz" --register=no --keep-unit \
    --link-journal=no --private-network --console=passive \
    --bind-ro="$src" --bind-ro="$here" --bind="$scratch/resultado:/orbelix-resultado" \
    --boot systemd.unit=orbelix-prueba.target </dev/null >"$scratch/arranque.txt" 2>&1 || status=$?
report=$scratch/resultado/report.txt
if [ ! -s "$report" ]; then
    cat "$scratch/arranque.txt"
    echo "units: the container wrote no report (systemd-nspawn status $status)" >&2
    exit 1
fi
cat "$report"
if ! grep -q '^== resultado: 0 fallas$' "$report"; then
    echo "-- the container's console"
    cat "$scratch/arranque.txt"
    exit 1
fi
