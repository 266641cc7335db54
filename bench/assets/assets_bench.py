"""Latency of the asset listing routes from a client inside the tunnel.

usage: assets_bench.py SERVER_TUNNEL_IP GROUP_ID ROUNDS
Prints one line per route: p50 and p99 in ms, and p99 against the p99 of a
trivial route (a request the binding refuses before any handler runs).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "users"))
from lab_timing import Timer  # noqa: E402

host, group, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = Timer(host)
ok = lambda env: env["status"] == 0
everything = lambda env: ok(env) and len(env["data"]) >= 1000
trivial = t.timed("POST", "/asset/del", "{}", rounds, lambda env: env["status"] == 51)
# (name, figures, held to the 20 ms target)
rows = [
    ("POST /asset group \"0\" (1,000 assets, 2,000 accounts)", t.timed("POST", "/asset", '{"id":"0"}', rounds, everything), True),
    ("GET /asset/group (100 groups)", t.timed("GET", "/asset/group", "", rounds, ok), True),
    ("POST /asset one group (10 assets, for scale)", t.timed("POST", "/asset", '{"id":"%s"}' % group, rounds, ok), False),
]
print(f"  trivial route (POST /asset/del {{}} refused by binding): p50 {trivial[0]:.2f} ms, p99 {trivial[1]:.2f} ms")
for name, (p50, p99), target in rows:
    note = " (target under 20 ms)" if target else ""
    print(f"  {name}: p50 {p50:.2f} ms, p99 {p99:.2f} ms{note}, p99 ratio to trivial {p99 / trivial[1]:.1f}")
