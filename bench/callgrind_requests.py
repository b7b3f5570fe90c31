#!/usr/bin/env python3
"""Instructions the service spends per request, counted by callgrind.

Wall-clock figures swing with whatever else the machine runs; instruction
counts do not. This runs the service from BUILD_DIR (or BINARY) under
`valgrind --tool=callgrind` twice in a fresh deployment, once answering
FEW requests and once FEW + N on one keep-alive connection, and prints the
difference of the two counts per request: start-up and shutdown cancel out,
whatever function or stack the requests run on (a coroutine's stack switches
would confuse a count toggled on a function's name).

Only 127.0.0.1 is used, at the port the service was built for; the service is
stopped by its pid and its deployment removed.
Usage: bench/callgrind_requests.py --build-dir build/bench --port 18080 \
         [--rows 10] [--rollback-journal] PATH N [JSON-BODY]
"""

import argparse
import glob
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import deployment

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FEW = 20


def wait_listening(port, proc, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("the service did not start listening under callgrind")


def total_instructions(out_file):
    total = 0
    for name in glob.glob(out_file + "*"):
        with open(name) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = max(total, int(line.split()[1]))
    return total


def counted_run(binary, port, work, tmp, path, body, requests, cpus):
    """Instructions of the service process answering `requests` requests
    (plus start-up and shutdown), and the statuses it answered."""
    # One file per process: the service's password workers run under
    # callgrind too, and must not write over the service's counts.
    out = os.path.join(tmp, "callgrind.%d.out.%%p" % requests)
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary]
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    with open(os.path.join(tmp, "stderr.%d" % requests), "w") as err:
        proc = subprocess.Popen(cmd, cwd=work, env=dict(os.environ, TALLY_MODE="release"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    statuses = set()
    try:
        wait_listening(port, proc)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for _ in range(requests):
            if body is None:
                conn.request("GET", path)
            else:
                conn.request("POST", path, body, {"Content-Type": "application/json"})
            reply = conn.getresponse()
            reply.read()
            statuses.add(reply.status)
        conn.close()
    finally:
        proc.terminate()
        proc.wait(timeout=120)
    return total_instructions(out.replace("%p", str(proc.pid))), statuses


def per_request(binary, port, path, n, body=None, rows=10, wal=True, cpus=None):
    """(instructions per request, statuses seen) for `n` requests of `path`."""
    tmp = tempfile.mkdtemp(prefix="tally-callgrind-")
    try:
        with open(os.path.join(ROOT, "schema.sql")) as f:
            schema = f.read()
        frontend = os.path.join(tmp, "frontend")
        deployment.make_frontend(frontend)
        counts, statuses = [], set()
        for requests in (FEW, FEW + n):
            work = deployment.make_deployment(os.path.join(tmp, "run%d" % requests), schema,
                                              frontend, rows, wal)
            total, seen = counted_run(binary, port, work, tmp, path, body, requests, cpus)
            counts.append(total)
            statuses |= seen
        return (counts[1] - counts[0]) / n, sorted(statuses)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    which = ap.add_mutually_exclusive_group(required=True)
    which.add_argument("--build-dir")
    which.add_argument("--binary")
    ap.add_argument("--port", type=int, default=18080)
    ap.add_argument("--rows", type=int, default=10, help="history rows of the deployment")
    ap.add_argument("--rollback-journal", action="store_true", help="not WAL")
    ap.add_argument("path")
    ap.add_argument("n", type=int)
    ap.add_argument("body", nargs="?", help="a JSON body: the request is then a POST")
    args = ap.parse_args()
    binary = args.binary or os.path.join(args.build_dir, "src", "tally")
    try:
        count, statuses = per_request(os.path.abspath(binary), args.port, args.path, args.n,
                                      args.body, args.rows, not args.rollback_journal)
    except RuntimeError as e:
        sys.exit(str(e))
    print("statuses", statuses)
    print("instructions per request: %.0f" % count)


if __name__ == "__main__":
    main()
