#!/usr/bin/env bash
# Sets up the machine, builds quillon and runs an unattended backup job against the project's
# SQL Server stand-in (a TDS peer on 127.0.0.1), then shows the log and the files it produced;
# then runs an unattended tarvex update from the sample update folder shipped in samples/tarvex.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target quillon quillon-cifrar tarvex tarvex-firmar

demo=$top/demo
rm -rf "$demo"
mkdir -p "$demo/bak" "$demo/copias"

# The SQL Server stand-in, with three sample databases, listening on a free loopback port.
user=backup
password='Demo.2026'
peer_out=$demo/peer.out
/usr/bin/python3 tests/peers/tds_peer.py --port 0 --login "$user:$password" \
  --database Ventas --database Compras --database 'Años 2024' --backup-size 20000000 --step-delay 20 \
  >"$peer_out" 2>"$demo/peer.err" &
peer=$!
trap 'kill "$peer" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  grep -q LISTENING "$peer_out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*LISTENING port=\([0-9]*\).*/\1/p' "$peer_out")
[ -n "$port" ] || { echo "demo: the TDS peer did not start" >&2; cat "$demo/peer.err" >&2; exit 1; }
server="127.0.0.1,$port"

# The suite's login in a registry file, encrypted with the suite's key.
cifrar="env QUILLON_HOME=$demo $top/build/bin/quillon-cifrar --suite"
cat >"$demo/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]
"UsrBd"="$(printf %s "$user" | $cifrar)"
"PswBd"="$(printf %s "$password" | $cifrar)"
REG

# The configuration NOCHE: three databases, zip, delete the backup file, copy, purge after 5 days.
cat >"$demo/quillon.INI" <<INI
[Cfgs]
Cfg0=NOCHE

[NOCHE]
Svr=$server
DBs=Ventas, Compras, Años 2024
PthBak=$demo/bak/
Zip=1
Elm=1
BrrZipFch=1
Ds=5
Cop=1
Mov=0
PrfSvr=0
CopA=$demo/copias/
ExePos=0
UsaRAR=0
INI
printf '[Ajustes]\nServidoresBuscar=127.0.0.1\nEsperaBusqueda=200\n' >"$demo/quillon.Ajustes.INI"

echo
echo "== quillon B:NOCHE (unattended, no display) =="
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM QUILLON_HOME="$demo" KV_REGISTRY_FILE="$demo/registry.reg" \
  "$top/build/bin/quillon" B:NOCHE
status=$?
set -e
echo "exit status: $status"

echo
echo "== $demo/quillon.LOG (the backup progress lines below 100% left out) =="
grep -avE ':Backup .*: [0-9]{1,2}%.$' "$demo/quillon.LOG" | tr -d '\r' || true
echo
echo "== archives in $demo/bak =="
ls -l "$demo/bak"
echo
echo "== copies in $demo/copias =="
ls -l "$demo/copias"
echo
for z in "$demo"/copias/*.zip; do unzip -l "$z"; done
quillon_status=$status

# tarvex: an unattended update (Directorio mode) from the sample update folder, with the install
# of the packages into a fix folder. The folder is signed by its publisher (LSTCOMP.TXT carries each
# package's SHA-256, LSTCOMP.SIG its signature); the installation holds only the public key.
clave_pub=$(cat samples/tarvex/ClavePub.txt)
tv=$demo/tarvex
mkdir -p "$tv/trabajo/5.0" "$tv/fix"
cp samples/tarvex/registry.reg "$tv/registry.reg"
cp samples/tarvex/PROG.EXE.12.ZIP "$tv/trabajo/5.0/"   # an older package, for the clean-up
cat >"$tv/Tarvex.ini" <<INI
[CFG]
AplFix=True
BajSie=False
GrdLog=True
TipCon=3
Sfj=
Pfj=
DirFix=$tv/fix/
DirTbj=$tv/trabajo/
Srv=$top/samples/tarvex/fuente/
ClavePub=$clave_pub
MetricasProm=$tv/prom
INI
mkdir -p "$tv/prom"

echo
echo "== tarvex-firmar verificar (the sample folder, checked as an installation checks it) =="
"$top/build/bin/tarvex-firmar" verificar "$clave_pub" samples/tarvex/fuente

# tarvex unattended, without a display, in the demo's program folder; its exit status.
run_tarvex() {
  local status=0
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TARVEX_HOME="$tv" KV_REGISTRY_FILE="$tv/registry.reg" \
    "$top/build/bin/tarvex" "$1" || status=$?
  echo "exit status: $status"
  return "$status"
}

echo
echo "== tarvex /P (a dry run: what /S would do, nothing changed) =="
dry_status=0
run_tarvex /P || dry_status=$?
cat "$tv"/[0-9]*.log | tr -d '\r'
rm -f "$tv"/[0-9]*.log

echo
echo "== tarvex /S (unattended, no display) =="
tarvex_status=0
run_tarvex /S || tarvex_status=$?
# KV_Morvik.exe runs on its own after tarvex ends: give it a moment to leave its mark.
for _ in $(seq 50); do [ -e "$tv/fix/KV_Morvik.ran" ] && break; sleep 0.1; done

echo
echo "== the daily log of tarvex =="
cat "$tv"/[0-9]*.log | tr -d '\r'
echo
echo "== fetched into $tv/trabajo/5.0 =="
ls -l "$tv/trabajo/5.0"
echo
echo "== installed into $tv/fix =="
ls -lR "$tv/fix"
echo
echo "== $tv/prom/tarvex.prom (for the node exporter's textfile collector) =="
cat "$tv/prom/tarvex.prom"

[ "$quillon_status" -eq 0 ] || exit "$quillon_status"
[ "$dry_status" -eq 0 ] || exit "$dry_status"
exit "$tarvex_status"
