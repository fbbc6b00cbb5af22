#!/usr/bin/python3
"""Benchmark of a whole unattended backup run.

A batch run of three databases whose backups are 300 MiB each, served by the project's TDS peer,
with zip, delete and copy on. It prints the run's wall time and, measured in the same session, the
sum of its parts done by themselves: the peer writing each backup file (asked through FreeTDS's tsql),
`zip -6` of each file, and `cp` of each archive. Target: the run costs at most 5 % more than its parts,
and its peak resident memory stays below 100 MiB. The run is timed with each kind of verification
(Verif 0 none, 1 the server reads the backup back, 2 a restore drill with DBCC CHECKDB), to show what
proving the backups adds; the parts are compared with the run without verification. The peer reads
only a backup's header and restores no data: these figures are what verifying costs the run on
quillon's side (the statements, the waits, the history), not what it costs a real server, which reads
the whole backup back (and, for a drill, writes and checks a whole copy of the database).

    bench/run/run_bench.py --build build [--size-mib 300] [--databases 3] [--rounds 5]
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
USER, PASSWORD = "bench", "Bench.2026"


def start_peer(size, databases, data_dir):
    args = ["/usr/bin/python3", os.path.join(TOP, "tests", "peers", "tds_peer.py"), "--port", "0",
            "--login", "%s:%s" % (USER, PASSWORD), "--backup-size", str(size), "--data-dir", data_dir]
    for d in databases:
        args += ["--database", d]
    peer = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = peer.stdout.readline()
    if "LISTENING" not in line:
        sys.exit("the TDS peer did not start")
    port = int(line.split("port=")[1].split()[0])
    return peer, port


def timed(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t0


def encrypt(build, home, text):
    out = subprocess.run([os.path.join(build, "bin", "quillon-cifrar"), "--suite"], input=text.encode(),
                         capture_output=True, check=True, env=dict(os.environ, QUILLON_HOME=home))
    return out.stdout.decode().strip()


def run_quillon(build, home):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(QUILLON_HOME=home, KV_REGISTRY_FILE=os.path.join(home, "registry.reg"))
    t0 = time.perf_counter()
    proc = subprocess.Popen([os.path.join(build, "bin", "quillon"), "B:BENCH"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    return elapsed, os.waitstatus_to_exitcode(status), usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--size-mib", type=int, default=300)
    ap.add_argument("--databases", type=int, default=3)
    ap.add_argument("--workdir", default=None, help="folder for the files (default: a temporary folder)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="runs of each kind of verification, in a rotating order; the medians are printed")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    size = a.size_mib * 1024 * 1024
    dbs = ["Base%d" % (i + 1) for i in range(a.databases)]
    for tool in ("tsql", "zip"):
        if not shutil.which(tool):
            sys.exit("%s is needed (scripts/setup.sh installs it)" % tool)

    work = tempfile.mkdtemp(prefix="quillon-bench-", dir=a.workdir)
    os.makedirs(os.path.join(work, "datos"))
    peer, port = start_peer(size, dbs, os.path.join(work, "datos"))
    try:
        # The parts, each by itself.
        parts = os.path.join(work, "parts")
        os.makedirs(os.path.join(parts, "copias"))
        t_backup = t_zip = t_cp = 0.0
        for d in dbs:
            f = os.path.join(parts, d)
            sql = "BACKUP DATABASE [%s] TO DISK = N'%s' WITH NAME = N'BackUp_%s', STATS = 2\ngo\nexit\n" % (d, f, d)
            t_backup += timed(["tsql", "-H", "127.0.0.1", "-p", str(port), "-U", USER, "-P", PASSWORD],
                              input=sql.encode())
            if os.path.getsize(f) != size:
                sys.exit("the peer wrote %d bytes instead of %d" % (os.path.getsize(f), size))
            t_zip += timed(["zip", "-6", "-j", "-q", f + ".zip", f])
            os.remove(f)
            t_cp += timed(["cp", f + ".zip", os.path.join(parts, "copias", d + ".zip")])
        zip_bytes = sum(os.path.getsize(os.path.join(parts, d + ".zip")) for d in dbs)
        shutil.rmtree(parts)

        # The whole run, with each kind of verification.
        home = os.path.join(work, "quillon")
        os.makedirs(os.path.join(home, "bak"))
        with open(os.path.join(home, "registry.reg"), "w") as r:
            r.write('Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n'
                    '"UsrBd"="%s"\r\n"PswBd"="%s"\r\n' % (encrypt(build, home, USER), encrypt(build, home, PASSWORD)))
        with open(os.path.join(home, "quillon.Ajustes.INI"), "w") as aj:
            aj.write("[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=100\r\n")
        times = {0: [], 1: [], 2: []}
        cpu = {0: [], 1: [], 2: []}  # quillon's own processor time: steadier than the wall time on a busy machine
        peaks = []
        for r in range(max(1, a.rounds)):
            for verif in ((0, 1, 2), (1, 2, 0), (2, 0, 1))[r % 3]:
                with open(os.path.join(home, "quillon.INI"), "w") as ini:
                    ini.write("[Cfgs]\r\nCfg0=BENCH\r\n\r\n[BENCH]\r\nSvr=127.0.0.1,%d\r\nDBs=%s\r\nPthBak=%s/\r\n"
                              "Zip=1\r\nElm=1\r\nCop=1\r\nMov=0\r\nPrfSvr=0\r\nBrrZipFch=1\r\nDs=5\r\nCopA=%s/\r\n"
                              "Verif=%d\r\n"
                              % (port, ", ".join(dbs), os.path.join(home, "bak"), os.path.join(home, "copias"), verif))
                for f in os.listdir(os.path.join(home, "bak")):
                    os.remove(os.path.join(home, "bak", f))
                elapsed, code, peak, used = run_quillon(build, home)
                if code != 0:
                    sys.exit("quillon ended with %d; see %s" % (code, os.path.join(home, "quillon.LOG")))
                times[verif].append(elapsed)
                cpu[verif].append(used)
                peaks.append(peak)
        ours = sum(os.path.getsize(os.path.join(home, "bak", f)) for f in os.listdir(os.path.join(home, "bak")))

        runs = {v: statistics.median(t) for v, t in times.items()}
        runs_cpu = {v: statistics.median(t) for v, t in cpu.items()}
        elapsed = runs[0]
        parts_total = t_backup + t_zip + t_cp
        print("databases: %d x %d MiB; %d round(s) of each run, medians" % (len(dbs), a.size_mib, max(1, a.rounds)))
        print("parts by themselves: backups %.2f s + zip -6 %.2f s + cp %.2f s = %.2f s"
              % (t_backup, t_zip, t_cp, parts_total))
        print("quillon B:BENCH, Verif=0: %.2f s, processor %.2f s  (%+.1f %% against the parts; target at most +5 %%)"
              % (elapsed, runs_cpu[0], (elapsed / parts_total - 1) * 100))
        for verif, what in ((1, "RESTORE VERIFYONLY"), (2, "restore drill + DBCC CHECKDB")):
            print("quillon B:BENCH, Verif=%d: %.2f s  (%+.2f s, %+.1f %% for %s), processor %.2f s (%+.3f s)"
                  % (verif, runs[verif], runs[verif] - elapsed, (runs[verif] / elapsed - 1) * 100, what,
                     runs_cpu[verif], runs_cpu[verif] - runs_cpu[0]))
        print("peak resident memory of quillon: %.1f MiB (target below 100 MiB)" % max(peaks))
        print("archives: ours %d bytes, zip -6 %d bytes (%+.2f %%)" % (ours, zip_bytes, (ours / zip_bytes - 1) * 100))
    finally:
        peer.terminate()
        peer.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
