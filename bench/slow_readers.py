#!/usr/bin/env python3
"""Memory of the service while slow clients read a long history listing.

A deployment with a history of --rows rows (about 150 bytes of reply each)
is read by --readers clients at once, each with a small receive buffer,
taking --chunk bytes every --every seconds, for --hold seconds in all: the
service has to keep what it has not sent yet for as long as they take. The
figure is the service's resident memory (VmRSS, sampled every
--sample seconds): before the readers, and the highest while they read.

Only 127.0.0.1 is used; the run ends by itself after --hold seconds.
Usage: bench/slow_readers.py --build-dir build/bench [--port 18080]
"""

import argparse
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import deployment
from run_bench import HOST, proc_status, stop, wait_listening

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--binary", help="the tally binary (a release build)")
    where.add_argument("--build-dir", help="a release build tree holding the tally binary")
    p.add_argument("--port", type=int, default=18080, help="the binary's compiled-in port")
    p.add_argument("--rows", type=int, default=300_000)
    p.add_argument("--readers", type=int, default=20)
    p.add_argument("--chunk", type=int, default=4096, help="bytes a reader takes at a time")
    p.add_argument("--every", type=float, default=30.0, help="seconds between a reader's reads")
    p.add_argument("--hold", type=float, default=60.0, help="seconds the readers read")
    p.add_argument("--sample", type=float, default=0.5, help="seconds between RSS samples")
    args = p.parse_args()
    if args.build_dir:
        found = glob.glob(os.path.join(args.build_dir, "**", "tally"), recursive=True)
        found = [f for f in found if os.path.isfile(f) and os.access(f, os.X_OK)]
        if not found:
            sys.exit("no tally binary in %s" % args.build_dir)
        args.binary = found[0]

    tmp = tempfile.mkdtemp(prefix="tally-slow-readers-")
    try:
        with open(os.path.join(ROOT, "schema.sql")) as f:
            schema = f.read()
        frontend = os.path.join(tmp, "frontend")
        deployment.make_frontend(frontend)
        directory = deployment.make_deployment(os.path.join(tmp, "deploy"), schema, frontend,
                                               args.rows)
        err = open(os.path.join(tmp, "stderr"), "w")
        proc = subprocess.Popen([os.path.abspath(args.binary)], cwd=directory,
                                env=dict(os.environ, TALLY_MODE="release"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            if not wait_listening(args.port, proc):
                sys.exit("the service did not listen on %s:%d" % (HOST, args.port))
            measure(proc.pid, args)
        finally:
            stop(proc)
            err.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def measure(pid, args):
    before = proc_status(pid, "VmRSS")
    readers = []
    for _ in range(args.readers):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.chunk)
        s.connect((HOST, args.port))
        s.sendall(b"GET /getHistory HTTP/1.1\r\nHost: bench\r\n\r\n")
        s.settimeout(max(args.hold, 1.0))
        readers.append(s)
    start = time.monotonic()
    peak = before
    status = set()
    taken = 0
    next_read = start
    while time.monotonic() - start < args.hold:
        now = time.monotonic()
        if now >= next_read:
            for s in readers:
                piece = s.recv(args.chunk)
                if taken < len(readers) and piece:
                    status.add(piece.split(b"\r\n", 1)[0].decode(errors="replace"))
                taken += 1
            next_read += args.every
        rss = proc_status(pid, "VmRSS")
        if rss is not None:
            peak = max(peak, rss)
        time.sleep(args.sample)
    for s in readers:
        s.close()
    print("%d readers of a %d-row history, %d bytes every %g s for %g s; status lines: %s"
          % (args.readers, args.rows, args.chunk, args.every, args.hold, ", ".join(sorted(status))))
    print("service RSS before: %.1f MiB; highest while read: %.1f MiB; %.1f MiB a reader"
          % (before / 1024, peak / 1024, (peak - before) / 1024 / args.readers))


if __name__ == "__main__":
    main()
