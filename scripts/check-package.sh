#!/usr/bin/env bash
# Checks the Debian package as an administrator meets it: lintian; then, as root on a machine that
# has never had it, installs it with dpkg -i, runs the programs from /usr/bin, checks the units with
# systemd-analyze verify and under systemd itself (tests/package/units_under_systemd.sh), removes it
# with dpkg -r and checks that none of its files is left (settings and logs under /var/lib and the
# files of /etc/default stay, as Debian keeps them), then purges it and takes away the user it made,
# so that the machine is left as it was. usage: scripts/check-package.sh PACKAGE.deb
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
deb=$(realpath "$1")
pkg=orbelix-tools

say() { echo "== package: $*"; }
fail() { echo "package: FAILED: $*" >&2; exit 1; }

say "lintian $(basename "$deb")"
# Errors and warnings fail; the warnings kept are overridden, each with its reason, in
# packaging/debian/lintian-overrides (installed with the package, where lintian reads them).
lintian --fail-on error,warning --info "$deb" || fail "lintian"

# Installing is for root, on a machine where the package and its folders have never been: a
# developer's own installation and its settings are never touched.
if [ "$(id -u)" -ne 0 ]; then
  say "SKIPPED install, units and removal: not root"
  exit 0
fi
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
  say "SKIPPED install, units and removal: $pkg is on this machine ($(dpkg-query -W -f='${Status}' "$pkg"))"
  exit 0
fi
for path in /var/lib/quillon /var/lib/tarvex /etc/default/quillon /etc/default/tarvex; do
  if [ -e "$path" ]; then
    say "SKIPPED install, units and removal: $path exists on this machine"
    exit 0
  fi
done
user_existed=0
getent passwd orbelix >/dev/null && user_existed=1

work=$(mktemp -d "${TMPDIR:-/tmp}/orbelix-paquete.XXXXXX")
chmod 0711 "$work"  # the programs run as orbelix reach their folder in it
cleanup() {
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  if [ "$user_existed" -eq 0 ] && getent passwd orbelix >/dev/null; then
    userdel orbelix 2>/dev/null || true
    getent group orbelix >/dev/null && groupdel orbelix 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

say "dpkg -i"
dpkg -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
for f in /usr/bin/quillon /usr/bin/quillon-cifrar /usr/bin/tarvex /usr/bin/tarvex-firmar; do
  [ -x "$f" ] || fail "$f is not installed"
done
getent passwd orbelix >/dev/null || fail "the user orbelix was not made"
for p in quillon quillon-cifrar tarvex tarvex-firmar; do
  [ "$(man -w "$p")" = "/usr/share/man/man1/$p.1.gz" ] || fail "man $p"
done

say "quillon ? (from /usr/bin, as orbelix, no QUILLON_HOME)"
# The lock folder of the single copy goes to a temporary folder of this check, not to /tmp.
install -d -o orbelix -g orbelix "$work/tmp"
as_orbelix() { runuser -u orbelix -- env -u QUILLON_HOME -u TARVEX_HOME -u DISPLAY -u WAYLAND_DISPLAY \
  -u XDG_RUNTIME_DIR TMPDIR="$work/tmp" "$@"; }
out=$(cd / && as_orbelix /usr/bin/quillon '?') || fail "quillon ? ended with status $?"
echo "$out"
grep -q 'B:<Cfg>' <<<"$out" || fail "quillon ? did not print the parameters"
grep -aq -- '--Inicio Quillon--' /var/lib/quillon/quillon.LOG || fail "quillon did not log into /var/lib/quillon"
stored=$(printf %s secreto | (cd / && as_orbelix /usr/bin/quillon-cifrar --suite))
[[ $stored =~ ^[0-9A-F]+$ ]] || fail "quillon-cifrar printed \"$stored\""

say "tarvex-firmar (from /usr/bin)"
set +e
/usr/bin/tarvex-firmar >/dev/null 2>"$work/usage"
status=$?
set -e
[ "$status" -eq 2 ] && grep -q 'tarvex-firmar verificar' "$work/usage" || fail "tarvex-firmar without a command: status $status"
/usr/bin/tarvex-firmar verificar "$(cat samples/tarvex/ClavePub.txt)" samples/tarvex/fuente || fail "tarvex-firmar verificar"

say "systemd-analyze verify"
verify=(quillon@NOCHE.service quillon@NOCHE.timer tarvex.service tarvex.timer)
(cd / && systemd-analyze verify "${verify[@]}") >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify"; }
# It reports some problems without failing: any word from it about our units is one.
if grep -E 'quillon|tarvex' "$work/verify"; then fail "systemd-analyze verify"; fi
desktop-file-validate /usr/share/applications/quillon.desktop /usr/share/applications/tarvex.desktop \
  || fail "desktop-file-validate"

say "the units under systemd (a container over this machine's root)"
tests/package/units_under_systemd.sh "$src" || fail "the units under systemd"

say "dpkg -r"
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' | grep -v '/$' >"$work/files"
dpkg -r "$pkg" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -r"; }
left=0
while read -r f; do
  case $f in /etc/default/quillon | /etc/default/tarvex) continue ;; esac  # conffiles: kept until purge
  if [ -e "$f" ] || [ -L "$f" ]; then echo "left behind: $f"; left=1; fi
done <"$work/files"
[ "$left" -eq 0 ] || fail "dpkg -r left files of the package"
[ -f /etc/default/quillon ] && [ -f /var/lib/quillon/quillon.LOG ] \
  || fail "dpkg -r took away the settings or logs it must keep"
echo "$(wc -l <"$work/files") files removed; /etc/default and /var/lib/quillon kept"

say "dpkg --purge"
# The files of tarvex's folder that a run on this machine would have made: its settings, a daily log,
# and the series of the signed lists it took (with ClavePub).
for name in Tarvex.ini 20261213.log Tarvex.series; do
  [ -e "/var/lib/tarvex/$name" ] || install -o orbelix -g orbelix -m 0600 /dev/null "/var/lib/tarvex/$name"
done
dpkg --purge "$pkg" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg --purge"; }
for path in /var/lib/quillon /var/lib/tarvex /etc/default/quillon /etc/default/tarvex; do
  [ ! -e "$path" ] || fail "dpkg --purge left $path"
done
echo "package checks passed"
