"""Many loopback connections held against the service: idle keep-alive
connections, bodies trickling a byte at a time, unfinished large bodies, and
large bodies through nginx that the service answers before reading them.

Every connection comes from a 127.0.0.x source address (up to 20,000 per
address, below the ephemeral ports one address has) to the service on
127.0.0.1; every loop ends by a deadline. Figures are measured, never judged
here: the driver prints them.
"""

import collections
import http.client
import re
import resource
import selectors
import socket
import threading
import time

HOST = "127.0.0.1"
PER_SOURCE = 20000
# Linux: bind picks no port until connect, which then uses the destination
# to choose one.
IP_BIND_ADDRESS_NO_PORT = 24


def raise_files(n):
    """Lets this process (and what it starts) open `n` descriptors, or as
    many as its hard limit allows where it may not raise that; gives the
    limit it got."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, max(n, hard)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def connect(port, i, timeout=10.0):
    """Connection number `i`, from the source address its number gives."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind(("127.0.0.%d" % (2 + i // PER_SOURCE), 0))
    s.settimeout(timeout)
    s.connect((HOST, port))
    return s


def read_reply(sock, deadline):
    """One reply (Content-Length or chunked) from `sock`: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += _recv(sock, deadline)
    head, body = data.split(b"\r\n\r\n", 1)
    if m := re.search(rb"(?im)^content-length:\s*(\d+)", head):
        while len(body) < int(m.group(1)):
            body += _recv(sock, deadline)
    elif re.search(rb"(?im)^transfer-encoding:.*chunked", head):
        while not body.endswith(b"0\r\n\r\n"):
            body += _recv(sock, deadline)
    else:
        # Neither: the body ends with the connection.
        while chunk := _recv(sock, deadline, eof_ok=True):
            body += chunk
    status = int(head.split(b" ", 2)[1])
    return status, body


def _recv(sock, deadline, eof_ok=False):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("reply not complete in time")
    sock.settimeout(left)
    chunk = sock.recv(65536)
    if not chunk and not eof_ok:
        raise ConnectionError("connection closed early")
    return chunk


GET_TASKS = b"GET /getTasks HTTP/1.1\r\nHost: bench\r\n\r\n"


def hold_idle(port, count, seconds=180.0, reply_seconds=10.0):
    """Opens up to `count` keep-alive connections, each answered one GET
    /getTasks and left idle. Stops at the first that is not answered in
    `reply_seconds` (a service at its cap) or when `seconds` pass; gives the
    sockets held and what stopped it (None when all were held)."""
    socks = []
    deadline = time.monotonic() + seconds
    for i in range(count):
        if time.monotonic() > deadline:
            return socks, "%d held when %d s passed" % (len(socks), seconds)
        try:
            s = connect(port, i)
            socks.append(s)
            s.sendall(GET_TASKS)
            status, _ = read_reply(s, min(deadline, time.monotonic() + reply_seconds))
        except OSError as e:
            return socks, "connection %d: %s" % (i + 1, e or type(e).__name__)
        if status != 200:
            return socks, "connection %d answered %d" % (i + 1, status)
    return socks, None


def close_all(socks):
    for s in socks:
        s.close()


class NormalClient(threading.Thread):
    """GET /getTasks on fresh connections, one after another every `every`
    seconds until stopped: when each was sent, answered, and with what (or
    the error)."""

    def __init__(self, port, every=0.05, timeout=200.0):
        super().__init__(daemon=True)
        self.port, self.every, self.timeout = port, every, timeout
        self.replies = []  # (sent, answered or None, status or error text)
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            sent = time.monotonic()
            try:
                s = socket.create_connection((HOST, self.port), timeout=self.timeout)
                try:
                    s.sendall(GET_TASKS)
                    status, _ = read_reply(s, sent + self.timeout)
                finally:
                    s.close()
                self.replies.append((sent, time.monotonic(), status))
            except OSError as e:
                self.replies.append((sent, None, str(e) or type(e).__name__))
            self.stopping.wait(self.every)

    def stop(self):
        self.stopping.set()
        self.join(self.timeout + 5)

    def slowest(self):
        """The longest wait of an answered request, in seconds, or None."""
        waits = [done - sent for sent, done, _ in self.replies if done is not None]
        return max(waits) if waits else None

    def failures(self):
        return collections.Counter(what for _, done, what in self.replies
                                   if done is None or what != 200)


TRICKLE_HEAD = (b"POST /addTask HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                b"Content-Length: 100000\r\n\r\n{")


def trickle(port, count, seconds, every=50.0):
    """`count` connections each send a POST head announcing a 100,000-byte
    body, its first byte, then a byte every `every` seconds, for `seconds`
    after the last one opened; meanwhile one normal client asks GET
    /getTasks on a fresh connection, sent once all are open. Gives a dict:
    opened, closed (by the service, with the second of each close after
    the last opened), first_close, normal_answer (seconds after the last
    opened, None if never), normal_status."""
    sel = selectors.DefaultSelector()
    socks = []
    start = time.monotonic()
    try:
        refused = None
        for i in range(count):
            try:
                s = connect(port, i)
                s.sendall(TRICKLE_HEAD)
            except OSError as e:
                refused = "connection %d: %s" % (i + 1, e or type(e).__name__)
                break
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            socks.append(s)
        opened = time.monotonic()
        normal = socket.create_connection((HOST, port), timeout=seconds)
        normal.sendall(GET_TASKS)
        normal.setblocking(False)
        sel.register(normal, selectors.EVENT_READ)
        normal_data = b""
        normal_at = None
        closes = []
        live = set(socks)
        next_byte = start + every
        deadline = opened + seconds
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_byte:
                for s in list(live):
                    try:
                        s.send(b" ")
                    except OSError:
                        pass
                next_byte += every
            for key, _ in sel.select(timeout=max(0.0, min(next_byte, deadline) - now)):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                if s is normal:
                    normal_data += chunk
                    if b"\r\n\r\n" in normal_data or not chunk:
                        normal_at = time.monotonic() - opened
                        sel.unregister(normal)
                    continue
                if not chunk:
                    sel.unregister(s)
                    live.discard(s)
                    closes.append(time.monotonic() - opened)
            if normal_at is not None and not live:
                break
        status = normal_data.split(b" ", 2)[1].decode() if normal_data.count(b" ") >= 2 else None
        normal.close()
        return {"opened": len(socks), "refused": refused, "open_seconds": opened - start, "closed": len(closes),
                "first_close": min(closes) if closes else None,
                "last_close": max(closes) if closes else None,
                "normal_answer": normal_at, "normal_status": status}
    finally:
        sel.close()
        close_all(socks)


BODY_BYTES = 1 << 20


def unfinished_bodies(port, count, sample, seconds=120.0, stall=5.0):
    """`count` connections each announce a 1 MiB JSON body (one unfinished
    string) and send all of it but its last byte, as fast as the service
    takes it, until every byte is sent or none moved for `stall` seconds;
    `sample()` is called every 0.2 s meanwhile. A normal client asks GET
    /getTasks throughout. Gives (bytes sent, seconds, the normal client)."""
    head = (b"POST /addTask HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % BODY_BYTES)
    body = b'{"name":"' + b"a" * (BODY_BYTES - 10)
    payload = head + body
    client = NormalClient(port, timeout=10.0)
    client.start()
    sel = selectors.DefaultSelector()
    socks, sent = [], {}
    start = time.monotonic()
    try:
        for i in range(count):
            s = connect(port, i)
            # A small send buffer: bytes the service has not read stay here,
            # not in kernel memory without bound.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 128 << 10)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_WRITE)
            socks.append(s)
            sent[s] = 0
        moved = time.monotonic()
        next_sample = 0.0
        deadline = start + seconds
        total = 0
        while sel.get_map() and time.monotonic() < deadline and time.monotonic() - moved < stall:
            if time.monotonic() >= next_sample:
                sample()
                next_sample = time.monotonic() + 0.2
            for key, _ in sel.select(timeout=0.2):
                s = key.fileobj
                try:
                    n = s.send(payload[sent[s]:sent[s] + (256 << 10)])
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    sel.unregister(s)
                    continue
                sent[s] += n
                total += n
                moved = time.monotonic()
                if sent[s] == len(payload):
                    sel.unregister(s)
        # The service's memory once nothing moves any more.
        for _ in range(10):
            sample()
            time.sleep(0.2)
        return total, time.monotonic() - start, client
    finally:
        client.stop()
        sel.close()
        close_all(socks)


LINGER_BODY = b'{"name":"linger","points":1}' + b" " * (1000000 - 28)


def through_proxy(port, clients=16, rounds=200, seconds=300.0):
    """`clients` threads at once each POST /addTask a 1,000,000-byte body
    whose JSON value ends in its first bytes, `rounds` times, through the
    proxy on `port`, each on a fresh connection. Gives a Counter of statuses
    (or error texts) and the seconds taken."""
    counts = collections.Counter()
    lock = threading.Lock()
    deadline = time.monotonic() + seconds

    def client():
        for _ in range(rounds):
            if time.monotonic() > deadline:
                return
            try:
                conn = http.client.HTTPConnection(HOST, port, timeout=30)
                conn.request("POST", "/addTask", LINGER_BODY, {"Content-Type": "application/json"})
                reply = conn.getresponse()
                reply.read()
                what = reply.status
                conn.close()
            except (OSError, http.client.HTTPException) as e:
                what = type(e).__name__
            with lock:
                counts[what] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()) + 35)
    return counts, time.monotonic() - start
