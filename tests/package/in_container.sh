#!/bin/bash
# Runs inside the container that units_under_systemd.sh boots, as its only job, with systemd as
# PID 1 and the package installed: a whole backup job through quillon@NOCHE.service against the
# SQL Server stand-in, and a whole update with its install through tarvex.service, each followed by
# probe.sh in the same unit (the restrictions it ran under); a job that fails fails its unit; the
# timer of an instance is scheduled. Writes RESULT/report.txt and powers the container off.
# usage: in_container.sh SOURCE_DIR RESULT_DIR
set -u
src=$1
res=$2
exec >"$res/report.txt" 2>&1
trap 'systemctl --no-block poweroff' EXIT

failures=0
ok() { echo "ok: $*"; }
bad() { echo "FALLA: $*"; failures=$((failures + 1)); }
expect() {  # expect WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
wait_for() {  # wait_for SECONDS COMMAND...
    local limit=$(($1 * 10))
    shift
    for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
    return 1
}

run=/run/orbelix-prueba
mkdir -p "$run/out"
chown orbelix:orbelix "$run/out"
install -m 0755 "$src/tests/package/probe.sh" "$run/probe.sh"
# The filters a process of the container has already; a unit adds its own.
awk '$1 == "Seccomp_filters:" { print $2 }' /proc/self/status >"$run/seccomp-base"
touch /tmp/orbelix-prueba-marca
for unit in quillon@NOCHE.service tarvex.service; do
    mkdir -p "/etc/systemd/system/$unit.d"
    printf '[Service]\nExecStartPost=/bin/sh %s %s %s\n' "$run/probe.sh" "${unit%%[@.]*}" "$run/out/${unit%%[@.]*}.txt" \
        >"/etc/systemd/system/$unit.d/prueba.conf"
done
systemctl daemon-reload

echo "== quillon@NOCHE.service"
systemd-run --quiet --unit=orbelix-tds -p StandardOutput=file:$run/tds.out -p StandardError=file:$run/tds.err \
    /usr/bin/python3 "$src/tests/peers/tds_peer.py" --port 0 --login 'backup:Prueba.2026' \
    --database Ventas --database Compras --backup-size 3000000
wait_for 30 grep -q LISTENING "$run/tds.out"
port=$(sed -n 's/.*LISTENING port=\([0-9]*\).*/\1/p' "$run/tds.out")
[ -n "$port" ] || bad "el servidor SQL de prueba no arrancó: $(cat "$run/tds.err")"

install -d -o orbelix -g orbelix /srv/orbelix/bak /srv/orbelix/copias /opt/orbelix/fix
cifrar() { printf %s "$1" | QUILLON_HOME=$run /usr/bin/quillon-cifrar --suite; }
mkdir -p /etc/norvane
cat >/etc/norvane/registry.reg <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]
"UsrBd"="$(cifrar backup)"
"PswBd"="$(cifrar Prueba.2026)"
"VrsSis"="5.0"
"KV_Morvik.exe"="5.0.2"
REG
chmod 0644 /etc/norvane/registry.reg
cat >/var/lib/quillon/quillon.INI <<INI
[Cfgs]
Cfg0=NOCHE

[NOCHE]
Svr=127.0.0.1,$port
DBs=Ventas, Compras
PthBak=/srv/orbelix/bak/
Zip=1
Elm=1
BrrZipFch=1
Ds=5
Cop=1
Mov=0
PrfSvr=0
CopA=/srv/orbelix/copias/
ExePos=1
Cmd=$run/al-final.sh
UsaRAR=0
INI
# The final command, started and not waited for, outlives the run (KillMode=process): it notes
# the outcome it was told a while after quillon has ended.
cat >"$run/al-final.sh" <<'SH'
#!/bin/sh
sleep 3
echo "$QUILLON_CFG $QUILLON_ESTADO" >/run/orbelix-prueba/out/al-final.txt
SH
chmod 0755 "$run/al-final.sh"
printf '[Ajustes]\nServidoresBuscar=127.0.0.1\nEsperaBusqueda=200\n' >/var/lib/quillon/quillon.Ajustes.INI
chown orbelix:orbelix /var/lib/quillon/quillon.INI /var/lib/quillon/quillon.Ajustes.INI

systemctl start quillon@NOCHE.service
expect "quillon@NOCHE.service terminó bien (estado $?)" [ "$(systemctl show -p Result --value quillon@NOCHE.service)" = success ]
expect "copias de Ventas y Compras en /srv/orbelix/copias" \
    sh -c 'ls /srv/orbelix/copias/Ventas*.zip /srv/orbelix/copias/Compras*.zip >/dev/null'
expect "la bitácora en /var/lib/quillon" grep -aq -- '--Fin Quillon--' /var/lib/quillon/quillon.LOG
expect "el comando final terminó su trabajo después de quillon" \
    wait_for 20 grep -qx 'NOCHE 0' "$run/out/al-final.txt"
expect "nada en la salida del programa" [ -z "$(journalctl -q -o cat _SYSTEMD_UNIT=quillon@NOCHE.service)" ]
cat "$run/out/quillon.txt" 2>/dev/null || bad "probe.sh no corrió en quillon@NOCHE.service"
grep -q FALLA "$run/out/quillon.txt" 2>/dev/null && bad "restricciones de quillon@NOCHE.service"
echo "-- quillon.LOG"
tr -d '\r' </var/lib/quillon/quillon.LOG | grep -avE ': [0-9]{1,2}%.$'

echo "== quillon@NOEXISTE.service (una configuración que no existe: la unidad falla)"
systemctl start quillon@NOEXISTE.service
expect "quillon@NOEXISTE.service falló con el estado 2" \
    [ "$(systemctl show -p Result,ExecMainStatus --value quillon@NOEXISTE.service | tr '\n' ' ')" = "exit-code 2 " ]

echo "== quillon@NOCHE.timer"
systemctl start quillon@NOCHE.timer
expect "quillon@NOCHE.timer programado" sh -c \
    'systemctl list-timers --all --no-legend quillon@NOCHE.timer | grep -q "quillon@NOCHE.service"'
systemctl stop quillon@NOCHE.timer

echo "== tarvex.service"
# An update folder with one package whose KV_Morvik.exe takes its time: it must finish after
# tarvex has ended, in the same restrictions.
mkdir -p "$run/paquete" /srv/orbelix/fuente
cat >"$run/paquete/KV_Morvik.exe" <<'SH'
#!/bin/sh
sleep 3
cd "$(dirname "$0")" && { id -un; grep NoNewPrivs /proc/self/status; } > KV_Morvik.ran
SH
chmod 0755 "$run/paquete/KV_Morvik.exe"
(cd "$run/paquete" && zip -q /srv/orbelix/fuente/KV_Morvik.exe.3.ZIP KV_Morvik.exe)
printf 'KV_Morvik.exe|3\r\n' >/srv/orbelix/fuente/LSTCOMP.TXT
cat >/var/lib/tarvex/Tarvex.ini <<INI
[CFG]
AplFix=True
BajSie=False
GrdLog=True
TipCon=3
Srv=/srv/orbelix/fuente/
DirFix=/opt/orbelix/fix/
DirTbj=/var/lib/tarvex/
INI
chown orbelix:orbelix /var/lib/tarvex/Tarvex.ini
systemctl start tarvex.service
expect "tarvex.service terminó bien (estado $?)" [ "$(systemctl show -p Result --value tarvex.service)" = success ]
expect "nada en la salida del programa" [ -z "$(journalctl -q -o cat _SYSTEMD_UNIT=tarvex.service)" ]
expect "KV_Morvik.exe terminó su trabajo después de tarvex, como orbelix y sin privilegios nuevos" \
    wait_for 20 grep -qs 'NoNewPrivs:.*1' /opt/orbelix/fix/KV_Morvik.ran
cat "$run/out/tarvex.txt" 2>/dev/null || bad "probe.sh no corrió en tarvex.service"
grep -q FALLA "$run/out/tarvex.txt" 2>/dev/null && bad "restricciones de tarvex.service"
echo "-- bitácora de tarvex"
cat /var/lib/tarvex/[0-9]*.log | tr -d '\r'

echo "== resultado: $failures fallas"
