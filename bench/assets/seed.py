"""SQL that seeds 1,000 assets in 100 asset groups three levels deep (10 top
groups, each with 3 children, each child with 2 grandchildren), ten assets
per group, two accounts per asset, and each asset's node row. The same text
goes to every server, so all three agree. Prints the SQL; the id of a group
with ten assets goes to standard error."""
import base64
import hashlib
import sys


def digest(*parts):
    return hashlib.md5("-".join(map(str, parts)).encode()).hexdigest()


def key(*parts):  # a well-formed WireGuard key: 32 bytes in Base64
    return base64.b64encode(bytes.fromhex(digest("k", *parts) + digest("l", *parts))).decode()


groups = []
for t in range(10):
    top = digest("bench-asset-group", t)
    groups.append((top, f"top-{t}", "0", "0"))
    for c in range(3):
        child = digest("bench-asset-group", t, c)
        groups.append((child, f"child-{t}-{c}", f"0,{top}", top))
        for g in range(2):
            groups.append((digest("bench-asset-group", t, c, g), f"grand-{t}-{c}-{g}", f"0,{top},{child}", child))
assert len(groups) == 100
out = ["BEGIN;"]
for g in groups:
    out.append("INSERT INTO asset_group (id, name, level, parent_id) VALUES ('%s', '%s', '%s', '%s');" % g)
n = 0
for g in groups:
    for k in range(10):
        aid = digest("bench-asset", n)
        addr = f"100.100.{20 + n // 250}.{1 + n % 250}/32"
        out.append("INSERT INTO asset (id, name, address, app, port, is_mesh, tunnel_address, web_rule_id, create_at, update_at)"
                   f" VALUES ('{aid}', 'asset-{n}', '10.50.{n // 250}.{n % 250}', 'ssh', 22, 0, '{addr}', 0,"
                   " datetime('now'), datetime('now'));")
        out.append(f"INSERT INTO node (tunnel_address, type_name, public_key, private_key) VALUES ('{addr}', 'asset',"
                   f" '{key('pub', n)}', '{digest('sealed', n)}{digest('sealed2', n)}');")
        out.append(f"INSERT INTO group_asset (gid, aid) VALUES ('{g[0]}', '{aid}');")
        for a in range(2):
            out.append("INSERT INTO account (asset_id, username, password, create_at, update_at)"
                       f" VALUES ('{aid}', 'user-{a}', '{digest('pw', n, a)}', datetime('now'), datetime('now'));")
        n += 1
out.append("COMMIT;")
print("\n".join(out))
print(groups[-1][0], file=sys.stderr)
