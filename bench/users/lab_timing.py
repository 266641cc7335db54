"""Timing of JSON calls to a server's user port, from inside a lab client:
one kept-alive connection, reopened when the server closes it."""
import http.client
import json
import sys
import time


class Timer:
    def __init__(self, host):
        self.host = host
        self.conn = None

    def request(self, method, path, body):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, 51922, timeout=30)
                self.conn.request(method, path, body, {"Content-Type": "application/json"})
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, data
            except (http.client.HTTPException, OSError):
                self.conn = None
                if attempt:
                    raise

    # p50 and p99 in ms of n calls; `body` may be a function of the round.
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
        return pick(50), pick(99)
