#!/usr/bin/env python3
"""A small web asset with a login form, for the auto-login tests.

Usage: web_asset.py [PORT [ADDRESS]]. Listens on ADDRESS (127.0.0.1
unless given; port 0 = any; the chosen port is printed on the first line
of standard output). GET /login shows the form; POST /do logs
in when the password is "pw-" followed by the user name: it sets the
cookie "sid" = "<user>-token" and, from the page it answers with, the
local-storage entry "who" = the user name. The user "hostile" gets cookies
and storage entries written to break out of a script that prints them.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOGIN_PAGE = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>asset login</title></head><body>
<form id="f" action="/do" method="post">
<input id="user" name="user">
<input id="pass" name="pass" type="password">
<button id="go" type="submit">go</button>
</form>
<div id="hidden" style="display:none">hidden</div>
<span id="orphan">not in a form</span>
</body></html>
"""

# Texts that end or escape a script when printed into one unencoded.
HOSTILE_STORAGE = {
    "</script><script>localStorage.setItem('pwned','1')</script>": "v1",
    "k2": "</script><script>localStorage.setItem('pwned','2')</script>",
    "k3": "\"]];localStorage.setItem('pwned','3');//",
    "k4": "\\\"]];localStorage.setItem('pwned','4');//",
    "k5": "'];localStorage.setItem('pwned','5');//",
    "k6": "\u2028localStorage.setItem('pwned','6')//\u2029",
    "k7": "<!--<script>localStorage.setItem('pwned','7')",
    "__proto__": "p",
}
HOSTILE_COOKIE = "</script><script>localStorage.setItem('pwned','8')</script>"


class Asset(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/login"):
            self.reply(200, LOGIN_PAGE)
        else:
            self.reply(200, b"<!DOCTYPE html><title>home</title>home")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        user = form.get("user", [""])[0]
        password = form.get("pass", [""])[0]
        if not user or password != "pw-" + user:
            self.reply(401, b"<!DOCTYPE html><title>refused</title>refused")
            return
        storage = {"who": user}
        cookies = [("Set-Cookie", f"sid={user}-token; Path=/; Max-Age=3600")]
        if user == "hostile":
            storage.update(HOSTILE_STORAGE)
            cookies.append(("Set-Cookie", "evil=" + HOSTILE_COOKIE + "; Path=/"))
        script = "".join(
            f"localStorage.setItem({json.dumps(k)}, {json.dumps(v)});" for k, v in storage.items())
        script = script.replace("<", "\\u003c")
        body = f"<!DOCTYPE html><title>welcome</title><script>{script}</script>welcome".encode()
        self.reply(200, body, cookies)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    server = ThreadingHTTPServer((address, port), Asset)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
