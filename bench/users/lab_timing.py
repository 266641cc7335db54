"""Timing of JSON calls to a server's user port, from inside a lab client:
one kept-alive connection, reopened when the server closes it. With
gzip=True the requests say "Accept-Encoding: gzip" as browsers do, and the
time includes inflating the reply."""
import gzip as gz
import http.client
import json
import sys
import time


class Timer:
    def __init__(self, host, gzip=False):
        self.host = host
        self.conn = None
        self.headers = {"Content-Type": "application/json"}
        if gzip:
            self.headers["Accept-Encoding"] = "gzip, deflate"
        self.last_size = 0

    def request(self, method, path, body):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, 51922, timeout=30)
                self.conn.request(method, path, body, self.headers)
                r = self.conn.getresponse()
                data = r.read()
                self.last_size = len(data)
                if r.getheader("Content-Encoding", "") == "gzip":
                    data = gz.decompress(data)
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, data
            except (http.client.HTTPException, OSError):
                self.conn = None
                if attempt:
                    raise

    # p50 and p99 in ms of n calls and the last reply's size on the wire;
    # `body` may be a function of the round.
    def timed(self, method, path, body, n, check):
        times = []
        for i in range(n):
            b = body(i) if callable(body) else body
            t0 = time.perf_counter()
            status, data = self.request(method, path, b)
            times.append(time.perf_counter() - t0)
            if status != 200 or not check(json.loads(data)):
                sys.exit(f"{method} {path}: HTTP {status} {data[:200]!r}")
        times.sort()
        pick = lambda p: times[min(len(times) - 1, max(0, (len(times) * p + 99) // 100 - 1))] * 1000
        return pick(50), pick(99), self.last_size


def report(trivial_name, trivial, rows, target):
    """Prints the trivial route's figures, then per route the plain and the
    gzip figures as (p50, p99, bytes) with the p99 ratio to the trivial
    route."""
    print(f"  trivial route ({trivial_name}): p50 {trivial[0]:.2f} ms, p99 {trivial[1]:.2f} ms")
    print(f"  through the tunnel ({target}):")
    for name, plain, packed in rows:
        print(f"    {name}:")
        for label, (p50, p99, size) in (("plain", plain), ("gzip ", packed)):
            print(f"      {label}: p50 {p50:6.2f} ms, p99 {p99:6.2f} ms, {size:7d} bytes, "
                  f"p99 ratio to trivial {p99 / trivial[1]:.1f}")
