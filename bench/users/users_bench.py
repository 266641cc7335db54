"""Latency of the user routes from a client inside the tunnel.

usage: users_bench.py SERVER_TUNNEL_IP GROUP_ID ROUNDS ADDS
Prints one line per route: p50 and p99 in ms, and p99 against the p99 of a
trivial route (a request the binding refuses before any handler runs).
"""
import json
import sys
import time

from lab_timing import Timer

host, group, rounds, adds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
timed = Timer(host).timed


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
