"""Latency of the user routes from a client inside the tunnel.

usage: users_bench.py SERVER_TUNNEL_IP GROUP_ID ROUNDS ADDS
Prints one line per route: p50 and p99 in ms, and p99 against the p99 of a
trivial route (a request the binding refuses before any handler runs).
"""
import http.client
import json
import sys
import time

host, group, rounds, adds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
conn = None


def request(method, path, body):
    global conn
    for attempt in range(2):
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, 51922, timeout=30)
            conn.request(method, path, body, {"Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
            if r.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
            return r.status, data
        except (http.client.HTTPException, OSError):
            conn = None
            if attempt:
                raise


def timed(method, path, body, n, check):
    times = []
    for i in range(n):
        b = body(i) if callable(body) else body
        t0 = time.perf_counter()
        status, data = request(method, path, b)
        times.append(time.perf_counter() - t0)
        if status != 200 or not check(json.loads(data)):
            sys.exit(f"{method} {path}: HTTP {status} {data[:200]!r}")
    times.sort()
    pick = lambda p: times[min(len(times) - 1, max(0, (len(times) * p + 99) // 100 - 1))] * 1000
    return pick(50), pick(99)


ok = lambda env: env["status"] == 0
refused = lambda env: env["status"] == 51
trivial = timed("POST", "/user/del", "{}", rounds, refused)
rows = [
    ("POST /user group \"0\" (all 1,000 users)", timed("POST", "/user", '{"id":"0"}', rounds, ok)),
    ("GET /user/group (100 groups)", timed("GET", "/user/group", "", rounds, ok)),
    ("POST /user one group", timed("POST", "/user", json.dumps({"id": group}), rounds, ok)),
    ("replicated UserAdd (POST /user/add, 3 servers)",
     timed("POST", "/user/add",
           lambda i: json.dumps({"username": f"bench-add-{time.time_ns()}-{i}", "password": "0" * 64,
                                 "groupIDs": group}), adds, ok)),
]
print(f"  trivial route (POST /user/del {{}} refused by binding): p50 {trivial[0]:.2f} ms, p99 {trivial[1]:.2f} ms")
for name, (p50, p99) in rows:
    print(f"  {name}: p50 {p50:.2f} ms, p99 {p99:.2f} ms, p99 ratio to trivial {p99 / trivial[1]:.1f}")
