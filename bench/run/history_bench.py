#!/usr/bin/python3
"""Benchmark of a run with a full history: what reading quillon.Historial.jsonl costs a run.

A batch run of one small database from the project's TDS peer (zip, delete, no copy), with the
purge and the monitoring on, first with an empty history, then with a history of --mib MiB in each
of quillon.Historial.jsonl and quillon.Historial.1.jsonl (lines as the program writes them, of
several configurations and databases, with the files' identities), and a backup folder holding
--files old archives of the job's names for the purge to weigh. It prints each run's wall time,
quillon's processor time (steadier than the wall time on a busy machine) and its peak resident memory. Target: the peak memory of a run with a 10 MiB history (and a full
rotated one beside it) stays below 100 MiB.

    bench/run/history_bench.py --build build [--mib 10] [--files 2000] [--rounds 3]
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import USER, PASSWORD, encrypt, run_quillon, start_peer  # noqa: E402


def history_lines(target, bak, start):
    """Lines of the history, about `target` bytes, as the program writes them."""
    out = []
    size = 0
    i = 0
    while size < target:
        cfg = "NOCHE%d" % (i % 7)
        base = "Base%d" % (i % 23)
        stamp = time.strftime("%Y%m%d_%H%M%S", time.localtime(start + i * 60))
        archivo = os.path.join(bak, "%s%s.zip" % (base, stamp))
        line = json.dumps({
            "archivo": archivo, "archivo_id": "2049:%d" % (1000000 + i), "archivo_real": archivo,
            "base": base, "bytes": 48213337 + i, "cfg": cfg, "copia": "/mnt/copias/%s.zip" % base,
            "copia_id": "2065:%d" % (5000 + i), "copia_real": "/mnt/copias/%s.zip" % base, "error": None,
            "estado": "ok" if i % 11 else "fallo", "fin": "2026-12-06T02:31:12+01:00",
            "inicio": "2026-12-06T02:30:04+01:00", "sha256": "%064x" % i, "verificacion": "archivo"},
            sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n"
        out.append(line)
        size += len(line.encode())
        i += 1
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))), "build"))
    ap.add_argument("--mib", type=int, default=10, help="size of each history file")
    ap.add_argument("--files", type=int, default=2000, help="old archives in the backup folder")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--workdir", default=None)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quillon-history-bench-", dir=a.workdir)
    os.makedirs(os.path.join(work, "datos"))
    peer, port = start_peer(1024 * 1024, ["Base1"], os.path.join(work, "datos"))
    try:
        home = os.path.join(work, "quillon")
        bak = os.path.join(home, "bak")
        prom = os.path.join(home, "prom")
        os.makedirs(bak)
        os.makedirs(prom)
        with open(os.path.join(home, "registry.reg"), "w") as r:
            r.write('Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n'
                    '"UsrBd"="%s"\r\n"PswBd"="%s"\r\n' % (encrypt(build, home, USER), encrypt(build, home, PASSWORD)))
        with open(os.path.join(home, "quillon.Ajustes.INI"), "w") as aj:
            aj.write("[Ajustes]\r\nServidoresBuscar=127.0.0.1\r\nEsperaBusqueda=100\r\nMetricasProm=%s\r\n" % prom)
        with open(os.path.join(home, "quillon.INI"), "w") as ini:
            ini.write("[Cfgs]\r\nCfg0=BENCH\r\n\r\n[BENCH]\r\nSvr=127.0.0.1,%d\r\nDBs=Base1\r\nPthBak=%s/\r\n"
                      "Zip=1\r\nElm=1\r\nCop=0\r\nPrfSvr=0\r\nBrrZipFch=1\r\nDs=5\r\nVerif=1\r\nConservar=2\r\n" % (port, bak))
        # Old archives of the job's names, none of them in the history: the purge weighs each.
        old = time.time() - 40 * 86400
        for i in range(a.files):
            f = os.path.join(bak, "Base1%s.zip" % time.strftime("%Y%m%d_%H%M%S", time.localtime(old - i * 3600)))
            with open(f, "w") as fh:
                fh.write("x")
            os.utime(f, (old, old))

        text = history_lines(a.mib << 20, bak, old - 400 * 86400)
        results = {}
        for label, history in (("empty history", None), ("%d MiB + %d MiB history" % (a.mib, a.mib), text)):
            walls, peaks, cpus = [], [], []
            for _ in range(max(1, a.rounds)):
                for name in ("quillon.Historial.jsonl", "quillon.Historial.1.jsonl"):
                    p = os.path.join(home, name)
                    if os.path.exists(p):
                        os.remove(p)
                    if history is not None:
                        with open(p, "w") as h:
                            h.write(history)
                for f in os.listdir(bak):
                    if not f.startswith("Base1") or not f.endswith(".zip") or os.path.getmtime(os.path.join(bak, f)) > old + 1:
                        os.remove(os.path.join(bak, f))
                # Each run purges all but the archives kept: put them back.
                for i in range(a.files):
                    f = os.path.join(bak, "Base1%s.zip" % time.strftime("%Y%m%d_%H%M%S", time.localtime(old - i * 3600)))
                    if not os.path.exists(f):
                        with open(f, "w") as fh:
                            fh.write("x")
                        os.utime(f, (old, old))
                elapsed, code, peak, cpu = run_quillon(build, home)
                if code != 0:
                    sys.exit("quillon ended with %d; see %s" % (code, os.path.join(home, "quillon.LOG")))
                walls.append(elapsed)
                peaks.append(peak)
                cpus.append(cpu)
                with open(os.path.join(home, "quillon.LOG"), encoding="utf-8", errors="replace") as log:
                    deleted = [line.split(":", 3)[-1].strip() for line in log if "borrado" in line]
                os.remove(os.path.join(home, "quillon.LOG"))
            results[label] = (statistics.median(walls), statistics.median(cpus), max(peaks),
                              deleted[-1] if deleted else "no purge")
        print("one database, %d old archives to weigh, %d round(s), medians" % (a.files, max(1, a.rounds)))
        for label, (wall, cpu, peak, deleted) in results.items():
            print("quillon B:BENCH, %s: %.2f s, processor %.2f s, peak resident memory %.1f MiB (%s)"
                  % (label, wall, cpu, peak, deleted))
        print("target: peak memory below 100 MiB with the %d MiB history" % a.mib)
    finally:
        peer.terminate()
        peer.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
