#!/usr/bin/env python3
"""Load benchmark of the tally service against nginx as this machine's ceiling.

Every scenario runs wrk (keep-alive, 64 connections by default) against the
service in a generated deployment, then, where the comparison means
something, the same load against nginx serving the same static file or a
fixed small JSON reply, round after round in turn; the medians are shown.
Every reply's status is checked and the body of one reply of each run; a run
with errors, other statuses or a wrong body shows no figure. The service is
started afresh for each run, so its peak RSS is that run's; the CPU time per
request is the service's (its workers' too) and nginx's. Besides the load
table: callgrind's instructions per request, the service CPU per history
row, the disk's sync rate (the bound of commits on a rollback-journal file),
the RSS of the service holding idle keep-alive connections (1,000, and as
many as fit with a normal client measured meanwhile), bodies trickling a
byte every 50 s at the connection cap, unfinished 1 MiB bodies against the
request memory budget, and bodies the service answers before reading them
through nginx with deploy/nginx.conf. Each line of bars judges a figure.

With --before, an earlier binary runs every measure too, in turn with the
current one, so that both meet the same moments of a shared machine.
With --cores N the service and nginx run on the same N cores and wrk on
others, as on a small host.

Only 127.0.0.x addresses are used; every run is bounded in count and time.
Usage: bench/run_bench.py --build-dir build/bench [--port 18080] [--only NAME,...]
"""

import argparse
import collections
import hashlib
import http.client
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import callgrind_requests
import deployment
import held

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
HOST = "127.0.0.1"

# The service's descriptors unless a scenario needs more: a common host's
# limit, at which the earlier core's cap was 9,968 connections.
SERVICE_FILES = 20000
# Trickling bodies: one more than that cap, as in the hostile run.
TRICKLERS = 9969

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


def pinned(cpus, command):
    """`command` run on the CPUs `cpus` (a taskset list), or as it is."""
    return ["taskset", "-c", cpus] + command if cpus else command


def settle(pid, seconds=60.0):
    """Waits until process `pid` uses no CPU for a moment: requests of the
    warm-up that it still works on (queued logins) would slow the measured
    run."""
    deadline = time.monotonic() + seconds
    last = proc_cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = proc_cpu_seconds(pid)
        if now - last < 0.005:
            return
        last = now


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


def process_tree(pid):
    """`pid` and the processes it started: the service and its password
    workers, whose memory and CPU count as the service's."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [pid] + [int(child) for child in f.read().split()]
    except OSError:
        return [pid]


def tree_peak_rss(pid):
    """The peak RSS (kB) of `pid` plus, for each process it started, its peak
    less the file pages it maps now: the workers share the service's library
    pages, which would otherwise count once per worker."""
    own = proc_status(pid, "VmHWM")
    if own is None:
        return None
    for child in process_tree(pid)[1:]:
        peak, files = proc_status(child, "VmHWM"), proc_status(child, "RssFile")
        if peak is not None and files is not None:
            own += max(0, peak - files)
    return own


def proc_cpu_seconds(pid):
    """CPU seconds of `pid` and of the processes it started."""
    total = 0
    for p in process_tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


class Service:
    """The tally binary running in one deployment directory."""

    def __init__(self, binary, directory, port, logdir, name, cpus=None, files=SERVICE_FILES):
        self.port = port
        self.err = open(os.path.join(logdir, name + ".stderr"), "w")
        env = dict(os.environ, TALLY_MODE="release")

        def limit_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))

        # Access-log lines go nowhere: the figure is the service's, not a disk's.
        # taskset execs the binary, so the pid stays the service's.
        self.proc = subprocess.Popen(pinned(cpus, [binary]), cwd=directory, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.err, preexec_fn=limit_files)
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

    def __init__(self, directory, port, frontend, cpus=None, workers="auto", server=None):
        """Serves the bench's own files and fixed reply, or with `server`
        that server block instead."""
        os.makedirs(directory, exist_ok=True)
        conf = os.path.join(directory, "nginx.conf")
        user = "user root;\n" if os.geteuid() == 0 else ""
        server = server or CEILING_SERVER % dict(port=port, frontend=frontend, fixed=FIXED_JSON)
        with open(conf, "w") as f:
            f.write(NGINX_CONF % dict(user=user, dir=directory, workers=workers, server=server))
        self.proc = subprocess.Popen(
            pinned(cpus, ["nginx", "-p", directory, "-c", conf, "-g", "daemon off;"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(directory, "stderr"), "w"))
        if not wait_listening(port, self.proc):
            stop(self.proc)
            raise RuntimeError("nginx did not listen on %s:%d (see %s)" % (HOST, port, directory))
        self.port = port

    def close(self):
        # SIGTERM is nginx's fast shutdown: the master ends its workers.
        stop(self.proc)


NGINX_CONF = """%(user)sworker_processes %(workers)s;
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
%(server)s
}
"""

CEILING_SERVER = """  server {
    listen 127.0.0.1:%(port)d;
    location = / { root %(frontend)s; try_files /index.html =404; }
    location /frontend/ { alias %(frontend)s/; }
    location / { default_type "application/json; charset=utf-8"; return 200 '%(fixed)s'; }
  }"""

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def parse_wrk(out):
    r = {"rps": 0.0, "p50": None, "p99": None, "errors": 0, "non2xx": 0, "requests": 0,
         "not200": None, "bad_body": None}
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
    if m := re.search(r"unexpected replies: (\d+)", out):
        r["not200"] = int(m.group(1))
    return r


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    half = len(values) // 2
    return values[half] if len(values) % 2 else (values[half - 1] + values[half]) / 2


def merged(runs):
    """The median of the rounds' rate, latencies and CPU per request, with
    every round's errors and other replies and the highest peak RSS."""
    top = dict(runs[0])
    for key in ("rps", "p50", "p99", "cpu"):
        top[key] = median(r.get(key) for r in runs)
    top["rounds"] = len(runs)
    for key in ("errors", "non2xx"):
        top[key] = sum(r[key] for r in runs)
    # A run whose statuses were not counted (wrk gave no count) is not clean.
    counts = [r.get("not200") for r in runs]
    top["not200"] = None if None in counts else sum(counts)
    top["bad_body"] = next((r["bad_body"] for r in runs if r.get("bad_body")), None)
    top["requests"] = min(r["requests"] for r in runs)
    rss = [r["rss"] for r in runs if r.get("rss")]
    top["rss"] = max(rss) if rss else None
    return top


def json_check(judge):
    """A body check: None when `judge` finds nothing wrong with the parsed
    JSON body, else what is wrong."""
    def check(body):
        try:
            value = json.loads(body)
        except ValueError:
            return "not JSON: %r" % body[:80]
        return judge(value)
    return check


def equal_to(expected, what):
    return lambda value: None if value == expected else "not %s: %.120r" % (what, value)


TASKS_CHECK = json_check(equal_to(
    {"tasks": [{"tid": i, "name": deployment.activity_name(i), "points": i}
               for i in range(1, deployment.ACTIVITIES + 1)]}, "the activities"))
USER_POINTS_CHECK = json_check(equal_to(
    {"userPoints": [{"name": deployment.member_name(i), "points": 0}
                    for i in range(1, deployment.USER_MEMBERS + 1)]}, "the points board"))
FIXED_CHECK = json_check(equal_to(json.loads(FIXED_JSON.replace("\\n", "\n")),
                                  "the fixed reply"))


def _member_record(value):
    if not isinstance(value, dict) or not isinstance(value.get("uid"), int):
        return "not a member record: %.120r" % (value,)
    uid = value["uid"]
    want = {"uid": uid, "name": deployment.member_name(uid), "role": "user", "points": 0}
    got = {k: value.get(k) for k in want}
    return None if got == want and "password" in value else "not member %d's record: %.120r" % (
        uid, value)


LOGIN_CHECK = json_check(_member_record)
COMPLETION_CHECK = json_check(
    lambda v: None if isinstance(v, dict) and set(v) == {"uid", "tid", "time", "pointsGained"}
    else "not the completion: %.120r" % (v,))


def history_check(rows):
    def judge(value):
        got = len(value.get("history") or []) if isinstance(value, dict) else -1
        return None if got == rows else "%d history rows, not %d" % (got, rows)
    return json_check(judge)


def file_check(path):
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return lambda body: (None if hashlib.sha256(body).hexdigest() == digest
                         else "not the bytes of %s (%d bytes)" % (os.path.basename(path),
                                                                   len(body)))


class Bench:
    def __init__(self, args):
        self.args = args
        self.rows = []  # (scenario, server, result)
        self.notes = []

    def wrk(self, port, path, script, seconds, connections=None, timeout=2):
        """One wrk run with the reply checks of replies.lua joined before
        `script`; gives the parsed figures, the raw output and the body of
        the run's first reply."""
        body_file = os.path.join(self.tmp, "first-body")
        if os.path.exists(body_file):
            os.unlink(body_file)
        joined = os.path.join(self.tmp, "joined-" + (script or "get.lua"))
        with open(joined, "w") as out:
            for part in ["replies.lua"] + ([script] if script else []):
                with open(os.path.join(HERE, part)) as f:
                    out.write(f.read())
        connections = connections or self.args.connections
        cmd = pinned(self.wrk_cpus, [
            "wrk", "-t", str(min(self.args.threads, connections)), "-c", str(connections),
            "-d", "%ds" % seconds, "--latency", "--timeout", "%ds" % timeout, "-s", joined,
            "http://%s:%d%s" % (HOST, port, path), "--", "200", body_file])
        out = subprocess.run(cmd, capture_output=True, text=True,
                             timeout=seconds + timeout + 30).stdout
        body = None
        if os.path.exists(body_file):
            with open(body_file, "rb") as f:
                body = f.read()
        return parse_wrk(out), out, body

    def load(self, port, path, script, check, pid=None, connections=None, timeout=2,
             seconds=None):
        """Warm-up, then the measured run, whose first reply's body `check`
        judges (None when right, else what is wrong); with `pid`, that
        process's CPU time per request of the measured run (a figure
        background load disturbs less than the rate)."""
        self.wrk(port, path, script, self.args.warmup, connections, timeout)
        if pid:
            settle(pid)
        before = proc_cpu_seconds(pid) if pid else None
        result, raw, body = self.wrk(port, path, script, seconds or self.args.duration,
                                     connections, timeout)
        if pid and result["requests"]:
            result["cpu"] = (proc_cpu_seconds(pid) - before) / result["requests"] * 1e6
        result["bad_body"] = "no reply body seen" if body is None else check(body)
        if result["bad_body"]:
            log("  wrong body: %s" % result["bad_body"])
        return result, raw

    def scenario(self, name, path, script, directory, check, nginx_check=None,
                 connections=None, timeout=2, seconds=None):
        """Alternates each binary and nginx (when `nginx_check` is given: only
        where nginx serves the same thing, or its fixed reply is a fair
        ceiling) for `rounds` rounds; keeps the median of each, with the
        errors and other replies of every round."""
        log("scenario %s" % name)
        ours = {label: [] for label, _ in self.binaries}
        theirs = []
        for n in range(self.args.rounds):
            for label, binary in self.binaries:
                svc = Service(binary, directory, self.args.port, self.tmp, name,
                              self.server_cpus)
                try:
                    result, raw = self.load(svc.port, path, script, check, svc.pid,
                                            connections, timeout, seconds)
                    result["rss"] = tree_peak_rss(svc.pid)
                finally:
                    svc.close()
                with open(os.path.join(self.tmp, "%s.%s.%d.wrk" % (name, label, n)), "w") as f:
                    f.write(raw)
                ours[label].append(result)
            if self.nginx and nginx_check:
                theirs.append(self.load(self.nginx.port, path, script, nginx_check,
                                        self.nginx.proc.pid, connections, timeout, seconds)[0])
        for label, _ in self.binaries:
            self.rows.append((name, label, merged(ours[label])))
        if theirs:
            self.rows.append((name, "nginx", merged(theirs)))

    def history_cpu(self, binary, directory, rows, requests):
        """Service CPU seconds for `requests` GET /getHistory, one after
        another, every reply checked for its status and its rows."""
        svc = Service(binary, directory, self.args.port, self.tmp, "cpu%d" % rows,
                      self.server_cpus)
        replies = []

        def get():
            conn.request("GET", "/getHistory")
            reply = conn.getresponse()
            replies.append((reply.status, reply.read()))

        try:
            conn = http.client.HTTPConnection(HOST, svc.port, timeout=30)
            get()
            before_ticks = proc_cpu_seconds(svc.pid)
            perf = None
            if shutil.which("perf"):
                perf_out = os.path.join(self.tmp, "perf%d.csv" % rows)
                perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "task-clock", "-p",
                                         str(svc.pid), "-o", perf_out],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.3)  # perf attaches to every thread before the first request
            for _ in range(requests):
                get()
            conn.close()
            # Checked after the count, so that the checking costs no service time.
            check = history_check(rows)
            for status, body in set(replies):
                wrong = "status %d" % status if status != 200 else check(body)
                if wrong:
                    raise RuntimeError("getHistory at %d rows: %s" % (rows, wrong))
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

    def login_alone(self, binary, directory, requests=20):
        """Milliseconds of one login on an idle service (the median of
        `requests` one after another): with argon2id hashes, the hash time."""
        svc = Service(binary, directory, self.args.port, self.tmp, "alone",
                      self.server_cpus)
        try:
            conn = http.client.HTTPConnection(HOST, svc.port, timeout=30)
            times = []
            for n in range(requests):
                i = n % deployment.USER_MEMBERS + 1
                body = json.dumps({"name": deployment.member_name(i),
                                   "password": deployment.member_password(i)})
                start = time.monotonic()
                conn.request("POST", "/login", body, {"Content-Type": "application/json"})
                reply = conn.getresponse()
                got = reply.read()
                times.append(time.monotonic() - start)
                if reply.status != 200 or (wrong := LOGIN_CHECK(got)):
                    raise RuntimeError("login answered %d: %s" % (reply.status, wrong))
            conn.close()
            return sorted(times)[len(times) // 2] * 1000.0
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

    def idle_rss(self, binary, directory, count, files=SERVICE_FILES, normal_seconds=0):
        """Service RSS (kB) before and while holding `count` idle keep-alive
        connections, its threads then, and what stopped the holding (None
        when all were held); with `normal_seconds`, also a normal client's
        run of GET /getTasks on one connection meanwhile (wrk's figures)."""
        svc = Service(binary, directory, self.args.port, self.tmp, "idle%d" % count,
                      self.server_cpus, files)
        socks = []
        try:
            warm = http.client.HTTPConnection(HOST, svc.port, timeout=10)
            for _ in range(20):
                warm.request("GET", "/getTasks")
                warm.getresponse().read()
            warm.close()
            time.sleep(0.2)
            before = proc_status(svc.pid, "VmRSS")
            socks, stopped = held.hold_idle(svc.port, count)
            time.sleep(0.5)
            after = proc_status(svc.pid, "VmRSS")
            threads = proc_status_text(svc.pid, "Threads")
            normal = None
            if normal_seconds and svc.proc.poll() is None:
                normal = self.wrk(svc.port, "/getTasks", None, normal_seconds, connections=1,
                                  timeout=10)[0]
            return {"before": before, "after": after, "threads": threads, "held": len(socks),
                    "stopped": stopped, "normal": normal}
        finally:
            held.close_all(socks)
            svc.close()

    def trickle(self, binary, directory, count, seconds):
        """`count` bodies trickling a byte every 50 s against the service at
        its cap, and a normal client's request meanwhile (held.trickle)."""
        svc = Service(binary, directory, self.args.port, self.tmp, "trickle", self.server_cpus)
        try:
            got = held.trickle(svc.port, count, seconds)
            got["threads"] = proc_status_text(svc.pid, "Threads")
            return got
        finally:
            svc.close()

    def bodies(self, binary, directory, count):
        """Peak RSS (kB) of the service while `count` connections each hold
        an unfinished 1 MiB body, with the normal client's figures."""
        svc = Service(binary, directory, self.args.port, self.tmp, "bodies", self.server_cpus)
        peak = [0]

        def sample():
            rss = proc_status(svc.pid, "VmRSS")
            if rss:
                peak[0] = max(peak[0], rss)

        try:
            sample()
            before = peak[0]
            sent, seconds, client = held.unfinished_bodies(svc.port, count, sample)
            return {"before": before, "peak": max(peak[0], proc_status(svc.pid, "VmHWM") or 0),
                    "sent": sent, "seconds": seconds, "slowest": client.slowest(),
                    "answered": sum(1 for r in client.replies if r[2] == 200),
                    "failures": client.failures()}
        finally:
            svc.close()

    def linger(self, binary, directory, port):
        """200 x 16 bodies the service answers before reading them through,
        through nginx with deploy/nginx.conf's server block (held.through_proxy)."""
        svc = Service(binary, directory, self.args.port, self.tmp, "linger", self.server_cpus)
        proxy = Nginx(os.path.join(self.tmp, "proxy"), port, None, self.server_cpus,
                      self.args.cores or "auto", server=deploy_server(port, self.args.port))
        try:
            counts, seconds = held.through_proxy(port)
        finally:
            proxy.close()
            svc.close()
        # What the proxy said of each failure, its request's number left out.
        said = collections.Counter()
        with open(os.path.join(self.tmp, "proxy", "error.log")) as f:
            for line in f:
                if "[error]" in line:
                    said[re.sub(r"^.*?\[error\] \d+#\d+: \*\d+ |, client: .*$", "",
                                line.strip())] += 1
        return counts, seconds, said


def deploy_server(port, upstream):
    """deploy/nginx.conf's server block, listening on 127.0.0.1:`port` and
    passing to the service on `upstream`."""
    with open(os.path.join(ROOT, "deploy", "nginx.conf")) as f:
        text = f.read()
    text = re.sub(r"(?m)^\s*listen \[::\]:80;\n", "", text)
    text = re.sub(r"(?m)^(\s*)listen 80;", r"\1listen %s:%d;" % (HOST, port), text)
    return text.replace("http://127.0.0.1:8080", "http://127.0.0.1:%d" % upstream)


def proc_status_text(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return line.split()[1]
    return "?"


def clean(r):
    """A run with replies, every status counted and as expected, no socket
    error, and the checked body right."""
    return (r["requests"] > 0 and r.get("not200") == 0 and not r["errors"] and not r["non2xx"]
            and not r.get("bad_body"))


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
        non2xx = "%d/%s" % (r["non2xx"], fmt(r.get("not200"), "d", "?"))
        if not clean(r):
            # No figure of a run that was not clean, nor a ratio to one.
            print("%-22s %-6s %11s %8s %8s %7d %8s" % (name, server, "NOT CLEAN", "-", "-",
                                                       r["errors"], non2xx))
            if r.get("bad_body"):
                print("%-22s        wrong body: %s" % ("", r["bad_body"]))
            continue
        ceiling = ceilings.get(name)
        fair = server != "nginx" and ceiling and clean(ceiling)
        ratio = r["rps"] / ceiling["rps"] if fair and ceiling["rps"] else None
        p99x = (r["p99"] / ceiling["p99"] if fair and ceiling["p99"] and r["p99"] is not None
                else None)
        print("%-22s %-6s %11s %8s %8s %7d %8s %9s %9s %8s %8s" % (
            name, server, "%.0f" % r["rps"], fmt(r["p50"], ".3f"), fmt(r["p99"], ".3f"),
            r["errors"], non2xx, "%d kB" % r["rss"] if r.get("rss") else "-",
            fmt(ratio, ".2f"), fmt(p99x, ".2f"), fmt(r.get("cpu"), ".1f")))
    if bench.callgrind:
        labels = [label for label, _ in bench.binaries]
        print()
        print("%-22s %s" % ("callgrind instr/req", " ".join("%12s" % l for l in labels)))
        for name in dict.fromkeys(n for n, _ in bench.callgrind):
            print("%-22s %s" % (name, " ".join(
                "%12s" % fmt(bench.callgrind.get((name, l)), ".0f") for l in labels)))
    print()
    for line in extra:
        print(line)
    for label, _ in bench.binaries:
        print()
        print("bars (%s):" % label)
        for line in budget(bench, label, ceilings):
            print("  " + line)


def budget(bench, label, ceilings):
    """The bars of the binary `label`, judged on clean runs only."""
    results = {name: r for name, server, r in bench.rows if server == label}
    got_of = bench.measures[label]
    lines = []

    def ok(cond):
        return "ok  " if cond else "MISS"

    def measured(name, against=None):
        """The run of `name` (and of `against`), or None with a line saying
        why there is no figure."""
        r = results.get(name)
        c = ceilings.get(name) if against == "nginx" else results.get(against) if against else None
        if not r or (against and not c):
            return None
        if not clean(r) or (c and not clean(c)):
            lines.append("---- %-14s no figure: a run was not clean" % name)
            return None
        return r, c

    for name, goal in (("getTasks", 0.6), ("getUserPoints", 0.5), ("login", 0.5),
                       ("app.js", 0.95), ("index", 1.0)):
        if got := measured(name, "nginx"):
            r, c = got
            ratio = r["rps"] / c["rps"] if c["rps"] else 0
            p99x = r["p99"] / c["p99"] if r["p99"] is not None and c["p99"] else None
            lines.append("%s %-14s %.2fx nginx (>= %.2f), p99 %.3f ms = %sx nginx's (<= 2)" % (
                ok(ratio >= goal and p99x is not None and p99x <= 2.0), name, ratio, goal,
                r["p99"] or 0, fmt(p99x, ".2f")))
    if got := measured("completeTask-wal", "getTasks"):
        wal, tasks = got
        ratio = wal["rps"] / tasks["rps"] if tasks["rps"] else 0
        lines.append("%s %-14s %.2fx own getTasks (>= 0.50), p99 %.1f ms" % (
            ok(ratio >= 0.5), "completeTask", ratio, wal["p99"] or 0))
    if (got := measured("completeTask-journal")) and bench.sync:
        journal = got[0]
        lines.append("info %-14s rollback journal: %.0f commits/s, disk %.0f syncs/s (%.2f syncs"
                     " per commit at that rate)" % (
                         "completeTask", journal["rps"], bench.sync,
                         bench.sync / journal["rps"] if journal["rps"] else 0))
    if alone_ms := got_of.get("hash_ms"):
        cores = bench.args.cores or len(os.sched_getaffinity(0))
        bound = cores / (alone_ms / 1000.0)
        for name in ("login-argon2id", "login-argon2id-1000"):
            if got := measured(name):
                r = got[0]
                lines.append("info %-14s %.0f logins/s = %.2fx the bound of %d cores / %.1f ms"
                             " per hash (%.0f/s), p99 %.0f ms, peak RSS %s" % (
                                 name, r["rps"], r["rps"] / bound, cores, alone_ms, bound,
                                 r["p99"] or 0, "%d kB" % r["rss"] if r.get("rss") else "-"))
    if history := got_of.get("history"):
        per_row = {rows: cpu / bench.args.history_requests / rows for rows, cpu in history}
        top = max(per_row)
        lines.append("info %-14s %.2f us CPU per row at %d rows; per row at %s" % (
            "getHistory", per_row[top] * 1e6, top,
            ", ".join("%d: %.2f us" % (k, v * 1e6) for k, v in sorted(per_row.items()))))
    if idle := got_of.get("idle"):
        per = (idle["after"] - idle["before"]) / max(1, idle["held"])
        lines.append("%s %-14s %.1f kB RSS per idle connection with %d held (<= 4 kB), %s threads"
                     % (ok(per <= 4.0 and not idle["stopped"]), "idle", per, idle["held"],
                        idle["threads"]))
    if many := got_of.get("held"):
        normal = many["normal"]
        p99 = normal["p99"] if normal and clean(normal) else None
        lines.append("%s %-14s %d of %d held%s, %s threads, RSS %d kB; normal client p99 %s ms"
                     " (< 10 ms)" % (
                         ok(not many["stopped"] and p99 is not None and p99 < 10.0), "held",
                         many["held"], bench.args.held_count,
                         " (%s)" % many["stopped"] if many["stopped"] else "", many["threads"],
                         many["after"] or 0, fmt(p99, ".3f", "none (not clean or not run)")))
    if t := got_of.get("trickle"):
        delay = (t["normal_answer"] - t["first_close"]
                 if t["normal_answer"] is not None and t["first_close"] is not None else None)
        lines.append("%s %-14s %d of %d trickling bodies closed (first %s s, last %s s after the"
                     " last opened, in %.1f s)%s; normal client answered %s (%s s after the"
                     " first close, <= 1 s), %s threads" % (
                         # Those past the cap start their body when it clears, and
                         # may outlast the run.
                         ok(t["opened"] == bench.args.tricklers and t["closed"] > 0
                            and delay is not None and delay <= 1.0),
                         "trickle", t["closed"], t["opened"], fmt(t["first_close"], ".1f"),
                         fmt(t["last_close"], ".1f"), t["open_seconds"],
                         " (%s)" % t["refused"] if t["refused"] else "",
                         "%s at %s s" % (t["normal_status"], fmt(t["normal_answer"], ".1f"))
                         if t["normal_answer"] is not None else
                         "never in %d s" % bench.args.trickle_seconds,
                         fmt(delay, ".2f"), t["threads"]))
    if b := got_of.get("bodies"):
        grown = b["peak"] - b["before"]
        budget_kb = REQUEST_BUDGET // 1024
        lines.append("%s %-14s %d unfinished 1 MiB bodies: RSS %d kB at rest, peak %d kB (+%d kB,"
                     " budget %d kB); %.0f MiB sent in %.1f s; normal client %d answered,"
                     " slowest %s s, failures %s" % (
                         ok(grown <= budget_kb and not b["failures"]), "bodies",
                         bench.args.bodies, b["before"], b["peak"], grown, budget_kb,
                         b["sent"] / 1048576.0, b["seconds"], b["answered"],
                         fmt(b["slowest"], ".3f"), dict(b["failures"]) or "none"))
    if linger := got_of.get("linger"):
        counts, seconds, said = linger
        total = sum(counts.values())
        lines.append("%s %-14s %d requests through nginx in %.1f s: %s (no 502 of 3200)" % (
            ok(total == 3200 and not counts.get(502)), "linger", total, seconds,
            ", ".join("%s: %d" % (k, v) for k, v in sorted(counts.items(), key=str))))
        lines.extend("     %-14s nginx: %d x %s" % ("", n, text) for text, n in said.most_common(3))
    return lines


# The request bytes the service buffers at once: its built-in budget, which
# a host of this size keeps (it lowers it only below 4 GiB of memory).
REQUEST_BUDGET = 1 << 30

# What the callgrind count asks: (scenario, path, JSON body or None).
CALLGRIND_REQUESTS = (
    ("getTasks", "/getTasks", None),
    ("getUserPoints", "/getUserPoints", None),
    ("login", "/login", '{"name":"member001","password":"pw001"}'),
    ("app.js", "/frontend/app.js", None),
    ("index", "/", None),
    ("completeTask-wal", "/completeTask",
     '{"uid":1,"tid":1,"time":"2024-05-01 12:00:00","pointsGained":1}'),
)


def binary_of(where):
    """The tally binary given itself or by its release build tree."""
    if os.path.isfile(where):
        return os.path.abspath(where)
    for candidate in (os.path.join(where, "tally"), os.path.join(where, "src", "tally")):
        if os.path.isfile(candidate):
            return os.path.abspath(candidate)
    sys.exit("no tally binary in %s" % where)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    which = p.add_mutually_exclusive_group(required=True)
    which.add_argument("--binary", help="the tally binary (a release build)")
    which.add_argument("--build-dir", help="a release build tree holding the tally binary")
    p.add_argument("--before", help="an earlier tally binary (or its release build tree, built\n"
                                    "for the same port): every measure runs for both, round by\n"
                                    "round, and the table names them before and after")
    p.add_argument("--port", type=int, default=18080, help="the binary's compiled-in port")
    p.add_argument("--nginx-port", type=int, default=18081,
                   help="nginx's port; the proxy of the linger scenario uses the next one")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--threads", type=int, default=0,
                   help="wrk threads (at most one per core it may use; default: half of those\n"
                        "cores, at least 4, since 4 threads checking every reply cannot load nginx)")
    p.add_argument("--cores", type=int, default=0,
                   help="run the service and nginx on the first N cores of this process's\n"
                        "and wrk on the others, as on a small host (default: all cores for all)")
    p.add_argument("--admin", help="the tally-admin binary that stores the argon2id hashes\n"
                                   "(default: src/admin/tally-admin of --build-dir)")
    p.add_argument("--duration", type=int, default=5, help="seconds per measured run")
    p.add_argument("--warmup", type=int, default=1, help="seconds of warm-up before each run")
    p.add_argument("--rounds", type=int, default=3,
                   help="alternations of the binaries and nginx per scenario; the median of\n"
                        "each is shown")
    p.add_argument("--history-requests", type=int, default=200,
                   help="requests per size for the CPU count of getHistory")
    p.add_argument("--callgrind-requests", type=int, default=500,
                   help="requests per count of the callgrind scenario")
    p.add_argument("--idle", type=int, default=1000, help="idle keep-alive connections")
    p.add_argument("--held", type=int, default=50000,
                   help="idle keep-alive connections held while a normal client is measured")
    p.add_argument("--tricklers", type=int, default=TRICKLERS,
                   help="connections trickling a body byte every 50 s, at %d descriptors"
                        % SERVICE_FILES)
    p.add_argument("--trickle-seconds", type=int, default=90,
                   help="how long the trickle lasts after its last connection opened")
    p.add_argument("--bodies", type=int, default=3000, help="unfinished 1 MiB bodies")
    p.add_argument("--only", default="",
                   help="comma-separated scenario names; besides the load scenarios: callgrind,\n"
                        "history-cpu, idle, held, trickle, bodies, linger, db")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()
    args.binary = binary_of(args.binary or args.build_dir)
    if args.build_dir:
        args.admin = args.admin or os.path.join(args.build_dir, "src", "admin", "tally-admin")
    cpus = sorted(os.sched_getaffinity(0))
    if args.cores:
        if not 0 < args.cores < len(cpus):
            sys.exit("--cores %d: this process may use %d cores, and wrk needs one of its own"
                     % (args.cores, len(cpus)))
        if not shutil.which("taskset"):
            sys.exit("taskset is missing (util-linux)")
        server_cpus, wrk_cpus = cpus[:args.cores], cpus[args.cores:]
    else:
        server_cpus, wrk_cpus = cpus, cpus
    args.threads = max(1, min(args.threads or max(4, len(wrk_cpus) // 2), len(wrk_cpus)))
    only = set(filter(None, args.only.split(",")))

    def wanted(name):
        return not only or name in only

    for port in (args.port, args.nginx_port, args.nginx_port + 1):
        if not port_free(port):
            sys.exit("port %d on %s is in use; not starting" % (port, HOST))
    if not shutil.which("wrk"):
        sys.exit("wrk is missing: run scripts/install-deps --bench")
    # The held connections, and the trickle's, are this process's descriptors.
    files = held.raise_files(2 * max(args.held, args.tricklers, args.bodies, args.idle) + 1000)
    # A service past its cap would evict the longest-idle connection for a
    # new one: held no more than fit, two descriptors each, with room.
    args.held_count = min(args.held, (files - 1000) // 2)

    tmp = tempfile.mkdtemp(prefix="tally-bench-")
    os.chmod(tmp, 0o755)
    bench = Bench(args)
    bench.tmp = tmp
    bench.nginx = None
    bench.sync = None
    bench.callgrind = {}
    bench.binaries = ([("before", binary_of(args.before)), ("after", args.binary)] if args.before
                      else [("tally", args.binary)])
    bench.measures = {label: {} for label, _ in bench.binaries}
    bench.server_cpus = ",".join(map(str, server_cpus)) if args.cores else None
    bench.wrk_cpus = ",".join(map(str, wrk_cpus)) if args.cores else None
    extra = ["binaries: " + ", ".join("%s %s" % b for b in bench.binaries),
             "%d rounds per scenario, each binary then nginx in turn; medians shown" % args.rounds]
    if args.cores:
        extra.append("pinned: service and nginx on cores %s, wrk (%d threads) on cores %s" % (
            bench.server_cpus, args.threads, bench.wrk_cpus))
    with open(os.path.join(ROOT, "schema.sql")) as f:
        schema = f.read()
    frontend = os.path.join(tmp, "frontend")
    deployment.make_frontend(frontend)

    def deploy(name, history=10, wal=True, admin=None):
        return deployment.make_deployment(os.path.join(tmp, name), schema, frontend, history, wal,
                                          admin)

    def each(name, measure):
        """`measure(binary)` for each binary in turn, kept under `name`."""
        for label, binary in bench.binaries:
            log("scenario %s (%s)" % (name, label))
            bench.measures[label][name] = measure(binary)

    try:
        if shutil.which("nginx"):
            bench.nginx = Nginx(os.path.join(tmp, "nginx"), args.nginx_port, frontend,
                                bench.server_cpus, args.cores or "auto")
        else:
            extra.append("nginx is missing (scripts/install-deps --bench): no ceiling")
        base = deploy("base")
        for name, path, script, check in (("getTasks", "/getTasks", None, TASKS_CHECK),
                                          ("getUserPoints", "/getUserPoints", None,
                                           USER_POINTS_CHECK),
                                          ("login", "/login", "login.lua", LOGIN_CHECK)):
            if wanted(name):
                bench.scenario(name, path, script, base, check, FIXED_CHECK)
        for name, path, page in (("app.js", "/frontend/app.js", "app.js"),
                                 ("index", "/", "index.html")):
            if wanted(name):
                check = file_check(os.path.join(frontend, page))
                bench.scenario(name, path, None, base, check, check)
        # Completions and history listings have no like in nginx's fixed reply.
        if wanted("completeTask-wal"):
            bench.scenario("completeTask-wal", "/completeTask", "complete_task.lua",
                           deploy("wal"), COMPLETION_CHECK)
        if wanted("completeTask-journal"):
            directory = deploy("journal", wal=False)
            bench.sync = bench.sync_rate(os.path.join(directory, "database"))
            bench.scenario("completeTask-journal", "/completeTask", "complete_task.lua",
                           directory, COMPLETION_CHECK)
        argon2id = ("login-argon2id", "login-argon2id-1000")
        if any(wanted(name) for name in argon2id):
            if not args.admin or not os.path.isfile(args.admin):
                sys.exit("the argon2id login needs tally-admin (--admin)")
            hashed = deploy("argon2id", admin=os.path.abspath(args.admin))
            each("hash_ms", lambda binary: bench.login_alone(binary, hashed))
            hash_ms = max(m["hash_ms"] for m in bench.measures.values())
            cores = args.cores or len(cpus)
            # Logins beyond the cores wait their turn, a thousand of them about
            # 1000 x hash time / cores: the time-out and the run allow that.
            queue = 1000 * hash_ms / 1000.0 / cores
            for name, connections in zip(argon2id, (args.connections, 1000)):
                if wanted(name):
                    bench.scenario(name, "/login", "login.lua", hashed, LOGIN_CHECK,
                                   connections=connections, timeout=int(3 * queue) + 10,
                                   seconds=max(args.duration, int(3 * queue) + 5))
        histories = {10: base}
        for rows in (100, 1000):
            if wanted("getHistory-%d" % rows) or wanted("history-cpu"):
                histories[rows] = deploy("history%d" % rows, history=rows)
        for rows in (10, 100, 1000):
            if wanted("getHistory-%d" % rows):
                bench.scenario("getHistory-%d" % rows, "/getHistory", None, histories[rows],
                               history_check(rows))
        if wanted("history-cpu"):
            each("history", lambda binary: [
                (rows, bench.history_cpu(binary, histories[rows], rows, args.history_requests))
                for rows in (10, 100, 1000)])
        if wanted("callgrind"):
            if not shutil.which("valgrind"):
                extra.append("callgrind: valgrind is missing (scripts/install-deps --bench)")
            else:
                for name, path, body in CALLGRIND_REQUESTS:
                    for label, binary in bench.binaries:
                        log("callgrind %s (%s)" % (name, label))
                        count, statuses = callgrind_requests.per_request(
                            binary, args.port, path, args.callgrind_requests, body,
                            cpus=bench.server_cpus)
                        bench.callgrind[(name, label)] = count if statuses == [200] else None
        if wanted("idle"):
            each("idle", lambda binary: bench.idle_rss(binary, base, args.idle))
        if wanted("held"):
            if args.held_count < args.held:
                extra.append("held: a process here may open %d descriptors (its hard limit, not"
                             " to be raised): %d connections held, not %d"
                             % (files, args.held_count, args.held))
            each("held", lambda binary: bench.idle_rss(binary, base, args.held_count,
                                                       files=2 * args.held_count + 1000,
                                                       normal_seconds=args.duration))
        if wanted("trickle"):
            each("trickle", lambda binary: bench.trickle(binary, deploy("trickle"),
                                                         args.tricklers, args.trickle_seconds))
        if wanted("bodies"):
            each("bodies", lambda binary: bench.bodies(binary, deploy("bodies"), args.bodies))
        if wanted("linger"):
            each("linger", lambda binary: bench.linger(binary, deploy("linger"),
                                                       args.nginx_port + 1))
        if wanted("db"):
            micro = os.path.join(args.build_dir or "", "bench", "db_bench")
            if not args.build_dir or not os.path.isfile(micro):
                extra.append("db: no bench/db_bench in the build tree (-DTALLY_BENCH=ON)")
            else:
                log("scenario db")
                out = subprocess.run(pinned(bench.server_cpus, [micro, "--benchmark_min_time=0.2"]),
                                     capture_output=True, text=True, timeout=300, check=True)
                extra.append("db: the handle's cost per operation (bench/db_bench)")
                extra.extend("  " + line for line in out.stdout.splitlines()
                             if line.startswith(("BM_", "Benchmark", "---")))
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
