#!/usr/bin/env python3
"""Load benchmark of the tally service against nginx as this machine's ceiling.

Every scenario runs wrk (keep-alive, 64 connections by default) against the
service in a generated deployment, then the same load against nginx serving
the same static file or a fixed small JSON reply. The service is started
afresh for each scenario, so its peak RSS is that scenario's. Besides the
load table it counts the service CPU per history row over a fixed number of
requests, the disk's sync rate (the bound of commits on a rollback-journal
file), and the RSS of the service holding idle keep-alive connections.

Only 127.0.0.1 is used; every run is bounded in time.
Usage: bench/run_bench.py --build-dir build/bench [--port 18080] [--only NAME,...]
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import deployment

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HOST = "127.0.0.1"

# The fixed reply nginx answers for every JSON path: a small record.
FIXED_JSON = '{\\n    "name": "member001",\\n    "points": 42\\n}'


def log(text):
    print(text, file=sys.stderr, flush=True)


def port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Connections of an earlier run in TIME_WAIT do not make the port busy.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_listening(port, proc, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)


def proc_status(pid, field):
    """A kB figure of /proc/PID/status (VmHWM, VmRSS), or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Service:
    """The tally binary running in one deployment directory."""

    def __init__(self, binary, directory, port, logdir, name):
        self.port = port
        self.err = open(os.path.join(logdir, name + ".stderr"), "w")
        env = dict(os.environ, TALLY_MODE="release")
        # Access-log lines go nowhere: the figure is the service's, not a disk's.
        self.proc = subprocess.Popen([binary], cwd=directory, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        if not wait_listening(port, self.proc):
            stop(self.proc)
            raise RuntimeError("the service did not listen on %s:%d (see %s)"
                               % (HOST, port, self.err.name))

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        stop(self.proc)
        self.err.close()


class Nginx:
    """nginx in the foreground with a generated configuration in `directory`."""

    def __init__(self, directory, port, frontend):
        os.makedirs(directory, exist_ok=True)
        conf = os.path.join(directory, "nginx.conf")
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(NGINX_CONF % dict(user=user, dir=directory, port=port, frontend=frontend,
                                      fixed=FIXED_JSON))
        self.proc = subprocess.Popen(
            ["nginx", "-p", directory, "-c", conf, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(directory, "stderr"), "w"))
        if not wait_listening(port, self.proc):
            stop(self.proc)
            raise RuntimeError("nginx did not listen on %s:%d (see %s)" % (HOST, port, directory))
        self.port = port

    def close(self):
        # SIGTERM is nginx's fast shutdown: the master ends its workers.
        stop(self.proc)


NGINX_CONF = """%(user)sworker_processes auto;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 4096; }
http {
  types { text/html html; text/javascript js; application/json json; }
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    location = / { root %(frontend)s; try_files /index.html =404; }
    location /frontend/ { alias %(frontend)s/; }
    location / { default_type "application/json; charset=utf-8"; return 200 '%(fixed)s'; }
  }
}
"""

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def parse_wrk(out):
    r = {"rps": 0.0, "p50": None, "p99": None, "errors": 0, "non2xx": 0, "requests": 0,
         "not200": None}
    if m := re.search(r"Requests/sec:\s+([\d.]+)", out):
        r["rps"] = float(m.group(1))
    if m := re.search(r"^\s+50%\s+(\S+)", out, re.M):
        r["p50"] = _ms(m.group(1))
    if m := re.search(r"^\s+99%\s+(\S+)", out, re.M):
        r["p99"] = _ms(m.group(1))
    if m := re.search(r"(\d+) requests in", out):
        r["requests"] = int(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        r["errors"] = sum(int(g) for g in m.groups())
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        r["non2xx"] = int(m.group(1))
    if m := re.search(r"not-200 replies: (\d+)", out):
        r["not200"] = int(m.group(1))
    return r


def best(runs):
    """The round with the most requests per second, carrying every round's
    errors and other replies and the highest peak RSS."""
    top = dict(max(runs, key=lambda r: r["rps"]))
    for key in ("errors", "non2xx"):
        top[key] = sum(r[key] for r in runs)
    if any(r.get("not200") is not None for r in runs):
        top["not200"] = sum(r.get("not200") or 0 for r in runs)
    top["requests"] = min(r["requests"] for r in runs)
    rss = [r["rss"] for r in runs if r.get("rss")]
    top["rss"] = max(rss) if rss else None
    return top


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []  # (scenario, server, result)
        self.notes = []

    def wrk(self, port, path, script, seconds):
        cmd = ["wrk", "-t", str(self.args.threads), "-c", str(self.args.connections),
               "-d", "%ds" % seconds, "--latency", "--timeout", "2s"]
        if script:
            cmd += ["-s", os.path.join(HERE, script)]
        cmd.append("http://%s:%d%s" % (HOST, port, path))
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 30).stdout
        return parse_wrk(out), out

    def load(self, port, path, script, pid=None):
        """Warm-up, then the measured run; with `pid`, that process's CPU time
        per request of the measured run (a figure background load disturbs
        less than the rate)."""
        self.wrk(port, path, script, self.args.warmup)
        before = proc_cpu_seconds(pid) if pid else None
        result, raw = self.wrk(port, path, script, self.args.duration)
        if pid and result["requests"]:
            result["cpu"] = (proc_cpu_seconds(pid) - before) / result["requests"] * 1e6
        return result, raw

    def scenario(self, name, path, script, directory, nginx_path):
        """Alternates the service and nginx for `rounds` rounds; keeps each one's best
        round, with the errors and other replies of every round."""
        log("scenario %s" % name)
        ours, theirs = [], []
        for n in range(self.args.rounds):
            svc = Service(self.args.binary, directory, self.args.port, self.tmp, name)
            try:
                result, raw = self.load(svc.port, path, script, svc.pid)
                result["rss"] = proc_status(svc.pid, "VmHWM")
            finally:
                svc.close()
            with open(os.path.join(self.tmp, "%s.%d.wrk" % (name, n)), "w") as f:
                f.write(raw)
            ours.append(result)
            if self.nginx and nginx_path:
                theirs.append(self.load(self.nginx.port, nginx_path, script)[0])
        self.rows.append((name, "tally", best(ours)))
        if theirs:
            self.rows.append((name, "nginx", best(theirs)))

    def history_cpu(self, directory, rows, requests):
        """Service CPU seconds for `requests` GET /getHistory, one after another."""
        svc = Service(self.args.binary, directory, self.args.port, self.tmp, "cpu%d" % rows)
        try:
            conn = http.client.HTTPConnection(HOST, svc.port, timeout=30)
            conn.request("GET", "/getHistory")
            reply = conn.getresponse()
            body = reply.read()
            got = len(json.loads(body)["history"] or [])
            if reply.status != 200 or got != rows:
                raise RuntimeError("getHistory answered %d with %d rows" % (reply.status, got))
            before_ticks = proc_cpu_seconds(svc.pid)
            perf = None
            if shutil.which("perf"):
                perf_out = os.path.join(self.tmp, "perf%d.csv" % rows)
                perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock", "-p",
                                         str(svc.pid), "-o", perf_out],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.3)  # perf attaches to every thread before the first request
            for _ in range(requests):
                conn.request("GET", "/getHistory")
                reply = conn.getresponse()
                reply.read()
            conn.close()
            ticks = proc_cpu_seconds(svc.pid) - before_ticks
            seconds = None
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait(timeout=10)
                with open(perf_out) as f:
                    for line in f:
                        parts = line.split(",")
                        if len(parts) > 2 and parts[2] == "task-clock":
                            seconds = float(parts[0]) / 1000.0  # msec
            return seconds if seconds is not None else ticks
        finally:
            svc.close()

    def sync_rate(self, directory, seconds=2.0):
        """fdatasync calls per second on a small file in `directory`."""
        path = os.path.join(directory, "sync-probe")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        n = 0
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                os.pwrite(fd, b"x" * 512, (n % 8) * 512)
                os.fdatasync(fd)
                n += 1
        finally:
            os.close(fd)
            os.unlink(path)
        return n / seconds

    def idle_rss(self, directory, count):
        """Service RSS (kB) before and while holding `count` idle keep-alive connections."""
        svc = Service(self.args.binary, directory, self.args.port, self.tmp, "idle")
        socks = []
        try:
            warm = http.client.HTTPConnection(HOST, svc.port, timeout=10)
            for _ in range(20):
                warm.request("GET", "/getTasks")
                warm.getresponse().read()
            warm.close()
            time.sleep(0.2)
            before = proc_status(svc.pid, "VmRSS")
            request = b"GET /getTasks HTTP/1.1\r\nHost: bench\r\n\r\n"
            deadline = time.monotonic() + 60
            for _ in range(count):
                s = socket.create_connection((HOST, svc.port), timeout=10)
                socks.append(s)
                s.sendall(request)
                read_reply(s, deadline)
            time.sleep(0.5)
            after = proc_status(svc.pid, "VmRSS")
            threads = proc_status_text(svc.pid, "Threads")
            return before, after, threads
        finally:
            for s in socks:
                s.close()
            svc.close()


def proc_status_text(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1]
    return "?"


def read_reply(sock, deadline):
    """Reads one reply (Content-Length or chunked) from `sock`."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += _recv(sock, deadline)
    head, body = data.split(b"\r\n\r\n", 1)
    if m := re.search(rb"(?im)^content-length:\s*(\d+)", head):
        while len(body) < int(m.group(1)):
            body += _recv(sock, deadline)
    else:
        while not body.endswith(b"0\r\n\r\n"):
            body += _recv(sock, deadline)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("idle connection got %r" % head.split(b"\r\n", 1)[0])


def _recv(sock, deadline):
    if time.monotonic() > deadline:
        raise RuntimeError("reply not complete in time")
    chunk = sock.recv(65536)
    if not chunk:
        raise RuntimeError("connection closed early")
    return chunk


def clean(r):
    """A run without errors, other replies, or with no reply at all."""
    return r["requests"] > 0 and not (r["errors"] or r["non2xx"] or r.get("not200"))


def fmt(value, pattern, none="-"):
    return none if value is None else format(value, pattern)


def report(bench, extra):
    rows = bench.rows
    ceilings = {name: r for name, server, r in rows if server == "nginx"}
    print()
    print("%-22s %-6s %11s %8s %8s %7s %8s %9s %9s %8s %8s" % (
        "scenario", "server", "req/s", "p50 ms", "p99 ms", "errors", "non-2xx", "peak RSS",
        "x nginx", "p99 x", "CPU us"))
    for name, server, r in rows:
        flagged = not clean(r)
        ceiling = ceilings.get(name)
        ratio = r["rps"] / ceiling["rps"] if server == "tally" and ceiling and ceiling["rps"] else None
        p99x = (r["p99"] / ceiling["p99"] if server == "tally" and ceiling and ceiling["p99"]
                and r["p99"] is not None else None)
        rps = "FLAGGED" if flagged else "%.0f" % r["rps"]
        non2xx = r["non2xx"] if r.get("not200") is None else "%d/%d" % (r["non2xx"], r["not200"])
        print("%-22s %-6s %11s %8s %8s %7d %8s %9s %9s %8s %8s" % (
            name, server, rps, fmt(r["p50"], ".3f"), fmt(r["p99"], ".3f"), r["errors"], non2xx,
            "%d kB" % r["rss"] if r.get("rss") else "-",
            fmt(ratio, ".2f"), fmt(p99x, ".2f"), fmt(r.get("cpu"), ".1f")))
        if flagged:
            print("%-22s        (%.0f req/s measured, not counted: errors or other replies)"
                  % ("", r["rps"]))
    print()
    for line in extra:
        print(line)
    print()
    print("budget:")
    for line in budget(bench, ceilings):
        print("  " + line)


def budget(bench, ceilings):
    results = {name: r for name, server, r in bench.rows if server == "tally"}
    lines = []

    def ok(cond):
        return "ok  " if cond else "MISS"

    for name in ("getTasks", "getUserPoints", "login"):
        r, c = results.get(name), ceilings.get(name)
        if not r or not c:
            continue
        ratio = r["rps"] / c["rps"] if c["rps"] else 0
        lines.append("%s %-14s %.2fx nginx fixed reply (>= 0.40), p99 %.3f ms (<= 2 ms)" % (
            ok(clean(r) and ratio >= 0.4 and r["p99"] is not None and r["p99"] <= 2.0), name,
            ratio, r["p99"] or 0))
    for name in ("app.js", "index"):
        r, c = results.get(name), ceilings.get(name)
        if not r or not c:
            continue
        ratio = r["rps"] / c["rps"] if c["rps"] else 0
        state = ok(clean(r) and ratio >= 0.8) if clean(r) else "PENDING (route not answering 2xx)"
        lines.append("%s %-14s %.2fx nginx same file (>= 0.80)" % (state, name, ratio))
    wal, tasks = results.get("completeTask-wal"), results.get("getTasks")
    if wal and tasks and tasks["rps"]:
        ratio = wal["rps"] / tasks["rps"]
        lines.append("%s %-14s %.2fx own getTasks (>= 0.20), not-200 replies %s" % (
            ok(clean(wal) and ratio >= 0.2), "completeTask", ratio, wal.get("not200")))
    journal = results.get("completeTask-journal")
    if journal and bench.sync:
        lines.append("info %-14s rollback journal: %.0f commits/s, disk %.0f syncs/s (%.2f syncs"
                     " per commit at that rate), not-200 replies %s" % (
                         "completeTask", journal["rps"], bench.sync,
                         bench.sync / journal["rps"] if journal["rps"] else 0,
                         journal.get("not200")))
    if bench.history:
        per_row = {rows: cpu / bench.args.history_requests / rows for rows, cpu in bench.history}
        top = max(per_row)
        lines.append("%s %-14s %.2f us CPU per row at %d rows (<= 5 us); per row at %s" % (
            ok(per_row[top] * 1e6 <= 5.0), "getHistory", per_row[top] * 1e6, top,
            ", ".join("%d: %.2f us" % (k, v * 1e6) for k, v in sorted(per_row.items()))))
    if bench.idle:
        before, after, threads, count = bench.idle
        per = (after - before) / count
        lines.append("%s %-14s %.1f kB RSS per idle connection at %d (<= 20 kB)" % (
            ok(per <= 20.0), "idle", per, count))
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--binary", help="the tally binary (a release build)")
    which.add_argument("--build-dir", help="a release build tree holding the tally binary")
    p.add_argument("--port", type=int, default=18080, help="the binary's compiled-in port")
    p.add_argument("--nginx-port", type=int, default=18081)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--threads", type=int, default=min(4, os.cpu_count() or 1))
    p.add_argument("--duration", type=int, default=5, help="seconds per measured run")
    p.add_argument("--warmup", type=int, default=1, help="seconds of warm-up before each run")
    p.add_argument("--rounds", type=int, default=1,
                   help="service/nginx alternations per scenario; the best of each is shown")
    p.add_argument("--history-requests", type=int, default=200,
                   help="requests per size for the CPU count of getHistory")
    p.add_argument("--idle", type=int, default=1000, help="idle keep-alive connections")
    p.add_argument("--only", default="", help="comma-separated scenario names")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()
    if args.build_dir:
        found = [c for c in (os.path.join(args.build_dir, "tally"),
                             os.path.join(args.build_dir, "src", "tally")) if os.path.isfile(c)]
        if not found:
            sys.exit("no tally binary in %s" % args.build_dir)
        args.binary = found[0]
    args.binary = os.path.abspath(args.binary)
    only = set(filter(None, args.only.split(",")))

    def wanted(name):
        return not only or name in only

    for port in (args.port, args.nginx_port):
        if not port_free(port):
            sys.exit("port %d on %s is in use; not starting" % (port, HOST))
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: run scripts/install-deps --bench")

    tmp = tempfile.mkdtemp(prefix="tally-bench-")
    os.chmod(tmp, 0o755)
    bench = Bench(args)
    bench.tmp = tmp
    bench.nginx = None
    bench.sync = None
    bench.history = []
    bench.idle = None
    extra = []
    with open(os.path.join(ROOT, "schema.sql")) as f:
        schema = f.read()
    frontend = os.path.join(tmp, "frontend")
    deployment.make_frontend(frontend)

    def deploy(name, history=10, wal=True):
        return deployment.make_deployment(os.path.join(tmp, name), schema, frontend, history, wal)

    try:
        if shutil.which("nginx"):
            bench.nginx = Nginx(os.path.join(tmp, "nginx"), args.nginx_port, frontend)
        else:
            extra.append("nginx is missing (scripts/install-deps --bench): no ceiling")
        base = deploy("base")
        for name, path, script in (("getTasks", "/getTasks", None),
                                   ("getUserPoints", "/getUserPoints", None),
                                   ("login", "/login", "login.lua")):
            if wanted(name):
                bench.scenario(name, path, script, base, path)
        if wanted("completeTask-wal"):
            bench.scenario("completeTask-wal", "/completeTask", "complete_task.lua",
                           deploy("wal"), "/completeTask")
        if wanted("completeTask-journal"):
            directory = deploy("journal", wal=False)
            bench.sync = bench.sync_rate(os.path.join(directory, "database"))
            bench.scenario("completeTask-journal", "/completeTask", "complete_task.lua",
                           directory, "/completeTask")
        histories = {10: base}
        for rows in (100, 1000):
            if wanted("getHistory-%d" % rows) or wanted("history-cpu"):
                histories[rows] = deploy("history%d" % rows, history=rows)
        for rows in (10, 100, 1000):
            if wanted("getHistory-%d" % rows):
                bench.scenario("getHistory-%d" % rows, "/getHistory", None, histories[rows],
                               "/getHistory")
        if wanted("history-cpu"):
            for rows in (10, 100, 1000):
                cpu = bench.history_cpu(histories[rows], rows, args.history_requests)
                bench.history.append((rows, cpu))
                extra.append("getHistory %4d rows: %.1f us service CPU per request (%d requests)"
                             % (rows, cpu / args.history_requests * 1e6, args.history_requests))
        if wanted("app.js"):
            bench.scenario("app.js", "/frontend/app.js", None, base, "/frontend/app.js")
        if wanted("index"):
            bench.scenario("index", "/", None, base, "/")
        if wanted("idle"):
            before, after, threads = bench.idle_rss(base, args.idle)
            bench.idle = (before, after, threads, args.idle)
            extra.append("idle: RSS %d kB before, %d kB with %d keep-alive connections (%s threads)"
                         % (before, after, args.idle, threads))
        if bench.sync:
            extra.append("disk: %.0f fdatasync calls per second in the deployment's directory"
                         % bench.sync)
    finally:
        if bench.nginx:
            bench.nginx.close()
        report(bench, extra)
        if args.keep:
            print("kept %s" % tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
