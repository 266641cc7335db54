"""SQL that seeds 1,000 users in 100 user groups three levels deep
(10 top groups, each with 3 children, each child with 2 grandchildren),
ten users per group. The same text goes to every server, so all three
agree. Prints the SQL; the first group's id goes to standard error."""
import hashlib
import sys

def gid(*path):
    return hashlib.md5(("bench-group-" + "-".join(map(str, path))).encode()).hexdigest()

groups = []
for t in range(10):
    top = gid(t)
    groups.append((top, f"top-{t}", "0", "0"))
    for c in range(3):
        child = gid(t, c)
        groups.append((child, f"child-{t}-{c}", f"0,{top}", top))
        for g in range(2):
            groups.append((gid(t, c, g), f"grand-{t}-{c}-{g}", f"0,{top},{child}", child))
assert len(groups) == 100
out = ["BEGIN;"]
for g in groups:
    out.append("INSERT INTO user_group (id, name, level, parent_id) VALUES ('%s', '%s', '%s', '%s');" % g)
n = 0
for g in groups:
    for k in range(10):
        uid = hashlib.md5(f"bench-user-{n}".encode()).hexdigest()
        addr = f"100.100.{1 + n // 250}.{1 + n % 250}/32"
        out.append("INSERT INTO user (id, username, password, nick_name, tunnel_address, is_admin, create_at, update_at)"
                   f" VALUES ('{uid}', 'bench-{n}', '{'0' * 64}', 'Bench {n}', '{addr}', 0, datetime('now'), datetime('now'));")
        out.append(f"INSERT INTO group_user (gid, uid) VALUES ('{g[0]}', '{uid}');")
        n += 1
out.append("COMMIT;")
print("\n".join(out))
print(groups[0][0], file=sys.stderr)
