"""Latency of the asset listing routes from a client inside the tunnel.

usage: assets_bench.py SERVER_TUNNEL_IP GROUP_ID ROUNDS
Prints one line per route: p50 and p99 in ms and the reply's size on the
wire, without and with "Accept-Encoding: gzip", and p99 against the p99 of a
trivial route (a request the binding refuses before any handler runs).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "users"))
from lab_timing import Timer, report  # noqa: E402

host, group, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
plain, packed = Timer(host), Timer(host, gzip=True)
ok = lambda env: env["status"] == 0
everything = lambda env: ok(env) and len(env["data"]) >= 1000
reads = [
    ("POST /asset group \"0\" (1,000 assets, 2,000 accounts)", "POST", "/asset", '{"id":"0"}', everything),
    ("GET /asset/group (100 groups)", "GET", "/asset/group", "", ok),
    ("POST /asset one group (10 assets, for scale)", "POST", "/asset", '{"id":"%s"}' % group, ok),
]
report("POST /asset/del {} refused by binding",
       plain.timed("POST", "/asset/del", "{}", rounds, lambda env: env["status"] == 51),
       [(name, plain.timed(m, p, b, rounds, c), packed.timed(m, p, b, rounds, c)) for name, m, p, b, c in reads],
       "the first two: target p99 under 20 ms")
