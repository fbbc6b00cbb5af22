#!/usr/bin/python3
"""Benchmark of a package download over FTP.

The project's FTP server (pyftpdlib, tests/peers/ftp_peer.py) serves a version folder with a
component list and one package of --size-mib MiB on 127.0.0.1. An unattended run `tarvex /S`
(connection type Ftp) fetches the list and the package; `curl -o` fetches the same package from the
same server in the same session, in turn, as does `curl -o` followed by `sync` of the file (tarvex
has the package on the disk before it gives it its final name). It prints each one's throughput
(the package's size over the whole run's wall time, start-up included for tarvex), the ratios, and
tarvex's peak resident memory. Each one starts after a sync, so that none waits for the writeback of
another's file (or of the generated package). Targets: at least 0.9x curl, peak memory below 100 MiB and not growing with the
package (compare --size-mib 1024 with --size-mib 128).

    bench/run-ftp.sh [--size-mib 1024] [--rounds 3]   (rounds in a rotating order)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def start_server(root):
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(TOP, "tests", "peers", "ftp_peer.py"), "--root", root],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = server.stdout.readline()
    if "LISTENING" not in line:
        sys.exit("the FTP server did not start")
    return server, int(line.split("port=")[1].split()[0])


def make_package(path, size):
    """size bytes that do not repeat in short periods, written in 8 MiB blocks."""
    block = bytearray(os.urandom(8 << 20))
    with open(path, "wb") as f:
        left = size
        n = 0
        while left > 0:
            block[0:8] = n.to_bytes(8, "little")
            chunk = block if left >= len(block) else block[:left]
            f.write(chunk)
            left -= len(chunk)
            n += 1


def run_tarvex(build, home, work):
    shutil.rmtree(os.path.join(work, "5.0"), ignore_errors=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update(TARVEX_HOME=home, KV_REGISTRY_FILE=os.path.join(home, "registry.reg"))
    os.sync()   # no writeback left over from the contender before
    t0 = time.perf_counter()
    proc = subprocess.Popen([os.path.join(build, "bin", "tarvex"), "/S"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("tarvex /S failed (status %d); see the daily log in %s" % (os.waitstatus_to_exitcode(status), home))
    return elapsed, usage.ru_maxrss / 1024.0


def run_curl(url, out, sync):
    if os.path.exists(out):
        os.remove(out)
    os.sync()
    t0 = time.perf_counter()
    subprocess.run(["curl", "-s", "-S", "-o", out, url], check=True)
    if sync:
        subprocess.run(["sync", out], check=True)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", help="where to put the server folder and the downloads (default: a temporary folder)")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="ftp_bench.", dir=args.dir)
    server = None
    try:
        size = args.size_mib << 20
        root, home, work = (os.path.join(tmp, d) for d in ("servidor", "tarvex", "trabajo"))
        os.makedirs(os.path.join(root, "5.0"))
        os.makedirs(home)
        os.makedirs(work)
        package = "BIG.EXE.2.ZIP"
        make_package(os.path.join(root, "5.0", package), size)
        with open(os.path.join(root, "5.0", "LSTCOMP.TXT"), "w") as f:
            f.write("BIG.EXE|2\r\n")
        with open(os.path.join(home, "registry.reg"), "w") as f:
            f.write('Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Norvane\\Orbelix Pro]\r\n'
                    '"VrsSis"="5.0"\r\n"BIG.EXE"="5.0.1"\r\n')
        server, port = start_server(root)
        with open(os.path.join(home, "Tarvex.ini"), "w") as f:
            f.write("[CFG]\r\nTipCon=1\r\nSrv=127.0.0.1:%d\r\nDirTbj=%s/\r\nGrdLog=True\r\nEsperaRed=30\r\n" % (port, work))
        url = "ftp://127.0.0.1:%d/5.0/%s" % (port, package)

        ours, theirs, synced, peaks = [], [], [], []

        def tarvex_once():
            t, peak = run_tarvex(args.build, home, work)
            got = os.path.getsize(os.path.join(work, "5.0", package))
            if got != size:
                sys.exit("tarvex fetched %d bytes of %d" % (got, size))
            ours.append(t)
            peaks.append(peak)
            shutil.rmtree(os.path.join(work, "5.0"), ignore_errors=True)

        def curl_once(sync):
            (synced if sync else theirs).append(run_curl(url, os.path.join(tmp, "curl.out"), sync))
            os.remove(os.path.join(tmp, "curl.out"))

        # The three take turns in a rotating order, so that none always runs right after the
        # same other one (what the system does with the memory of a file just deleted depends on
        # how long ago that was).
        contenders = [tarvex_once, lambda: curl_once(False), lambda: curl_once(True)]
        for r in range(args.rounds):
            for i in range(len(contenders)):
                contenders[(r + i) % len(contenders)]()

        mib = size / float(1 << 20)
        t_ours, t_curl, t_sync = statistics.median(ours), statistics.median(theirs), statistics.median(synced)
        print("package %d MiB over FTP from pyftpdlib on 127.0.0.1, %d rounds (medians)" % (args.size_mib, args.rounds))
        print("tarvex /S : %7.1f MiB/s  (%.2f s, whole run with start-up and list)" % (mib / t_ours, t_ours))
        print("curl -o   : %7.1f MiB/s  (%.2f s)" % (mib / t_curl, t_curl))
        print("curl -o + sync: %7.1f MiB/s  (%.2f s; tarvex has the file on the disk before it is put in place)"
              % (mib / t_sync, t_sync))
        print("ratio     : %7.2fx curl -o, %.2fx curl -o + sync" % (t_curl / t_ours, t_sync / t_ours))
        print("peak memory of tarvex: %.1f MiB (largest of the rounds)" % max(peaks))
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
