#!/bin/sh
# Run by a unit of the package (ExecStartPost= of a drop-in that tests/package adds), so under the
# very restrictions the program just ran under: writes one line per restriction, "ok" when it is
# in force, "FALLA" when not. usage: probe.sh quillon|tarvex RESULT_FILE
program=$1
out=$2
exec >"$out" 2>&1

check() {  # check WHAT COMMAND...
    what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FALLA: $what"; fi
}
# The options of the mount that holds a path, from this process's own view of the mounts.
mount_options() {
    awk -v p="$1" '$5 == p { opts = $6 } END { print opts }' /proc/self/mountinfo
}
read_only() { mount_options "$1" | grep -Eq '(^|,)ro(,|$)'; }
status_field() { awk -v k="$1:" '$1 == k { print $2 }' /proc/self/status; }
cap_missing() {  # cap_missing BIT: the capability is not in the bounding set
    bnd=$(status_field CapBnd)
    [ $(( (0x$bnd >> $1) & 1 )) -eq 0 ]
}

check "usuario orbelix" [ "$(id -un)" = orbelix ]
check "NoNewPrivileges" [ "$(status_field NoNewPrivs)" = 1 ]
check "ProtectSystem=full: /usr de solo lectura" read_only /usr
check "ProtectSystem=full: /etc de solo lectura" read_only /etc
check "ProtectHome=read-only: /home de solo lectura" read_only /home
check "ProtectKernelTunables: /proc/sys de solo lectura" read_only /proc/sys
check "ProtectControlGroups: /sys/fs/cgroup de solo lectura" read_only /sys/fs/cgroup
no_device_caps() { cap_missing 27 && cap_missing 17; }  # CAP_MKNOD, CAP_SYS_RAWIO
check "PrivateDevices: sin CAP_MKNOD ni CAP_SYS_RAWIO" no_device_caps
check "PrivateDevices: /dev sin discos" [ -z "$(find /dev -type b 2>/dev/null)" ]
check "filtros seccomp propios de la unidad" [ "$(status_field Seccomp_filters)" -gt "$(cat /run/orbelix-prueba/seccomp-base)" ]
check "Nice=10" [ "$(awk '{ print $19 }' /proc/self/stat)" = 10 ]
check "CPUSchedulingPolicy=batch" sh -c 'chrt -p $$ | grep -q SCHED_BATCH'
check "IOSchedulingClass=best-effort, prioridad 7" sh -c 'ionice -p $$ | grep -q "best-effort: prio 7"'
if [ "$program" = tarvex ]; then
    check "PrivateTmp: /tmp propia" [ ! -e /tmp/orbelix-prueba-marca ]
else
    # quillon keeps the system's /tmp: the SQL Server and the window share it.
    check "/tmp del sistema" [ -e /tmp/orbelix-prueba-marca ]
    check "UMask=0027" [ "$(umask)" = 0027 ]
fi
