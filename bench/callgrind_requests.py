#!/usr/bin/env python3
"""Instructions the service spends per request, counted by callgrind.

Wall-clock figures swing with whatever else the machine runs; instruction
counts do not. This starts the service from BUILD_DIR under
`valgrind --tool=callgrind`, counting only inside the connection threads'
serving (start-up is left out), sends one warm-up request and then N more on
one keep-alive connection, and prints the instructions per request.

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


def wait_listening(port, proc, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("the service did not start listening")


def total_instructions(out_prefix):
    total = 0
    for name in glob.glob(out_prefix + "*"):
        with open(name) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = max(total, int(line.split()[1]))
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--port", type=int, default=18080)
    ap.add_argument("--rows", type=int, default=10, help="history rows of the deployment")
    ap.add_argument("--rollback-journal", action="store_true", help="not WAL")
    ap.add_argument("path")
    ap.add_argument("n", type=int)
    ap.add_argument("body", nargs="?", help="a JSON body: the request is then a POST")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="tally-callgrind-")
    try:
        with open(os.path.join(ROOT, "schema.sql")) as f:
            schema = f.read()
        frontend = os.path.join(tmp, "frontend")
        deployment.make_frontend(frontend)
        work = deployment.make_deployment(os.path.join(tmp, "run"), schema, frontend, args.rows,
                                          wal=not args.rollback_journal)
        # One file per process: the service's password workers run under
        # callgrind too, and must not write over the service's counts.
        out = os.path.join(tmp, "callgrind.out.%p")
        with open(os.path.join(tmp, "stderr"), "w") as err:
            proc = subprocess.Popen(
                ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                 "--collect-atstart=no", "--toggle-collect=*serveConnection*",
                 os.path.join(os.path.abspath(args.build_dir), "src", "tally")],
                cwd=work, env=dict(os.environ, TALLY_MODE="release"),
                stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_listening(args.port, proc)
            conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=60)
            statuses = set()
            for _ in range(args.n + 1):
                if args.body is None:
                    conn.request("GET", args.path)
                else:
                    conn.request("POST", args.path, args.body,
                                 {"Content-Type": "application/json"})
                reply = conn.getresponse()
                reply.read()
                statuses.add(reply.status)
            conn.close()
        finally:
            proc.terminate()
            proc.wait(timeout=60)
        print("statuses", sorted(statuses))
        own = out.replace("%p", str(proc.pid))
        print("instructions per request: %.0f" % (total_instructions(own) / (args.n + 1)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
