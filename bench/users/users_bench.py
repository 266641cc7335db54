"""Latency of the user routes from a client inside the tunnel.

usage: users_bench.py SERVER_TUNNEL_IP GROUP_ID ROUNDS ADDS
Prints one line per route: p50 and p99 in ms and the reply's size on the
wire, without and with "Accept-Encoding: gzip", and p99 against the p99 of a
trivial route (a request the binding refuses before any handler runs).
"""
import json
import sys
import time

from lab_timing import Timer, report

host, group, rounds, adds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
plain, packed = Timer(host), Timer(host, gzip=True)

ok = lambda env: env["status"] == 0
refused = lambda env: env["status"] == 51
reads = [
    ("POST /user group \"0\" (all 1,000 users)", "POST", "/user", '{"id":"0"}'),
    ("GET /user/group (100 groups)", "GET", "/user/group", ""),
    ("POST /user one group", "POST", "/user", json.dumps({"id": group})),
]
report("POST /user/del {} refused by binding", plain.timed("POST", "/user/del", "{}", rounds, refused),
       [(name, plain.timed(m, p, b, rounds, ok), packed.timed(m, p, b, rounds, ok)) for name, m, p, b in reads],
       "reads: target p99 under 20 ms")
add = plain.timed("POST", "/user/add",
                  lambda i: json.dumps({"username": f"bench-add-{time.time_ns()}-{i}", "password": "0" * 64,
                                        "groupIDs": group}), adds, ok)
print(f"  replicated UserAdd (POST /user/add, 3 servers): p50 {add[0]:.2f} ms, p99 {add[1]:.2f} ms")
