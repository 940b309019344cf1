"""A stand-in primary for the configuration sync tests, on 127.0.0.1.

    /usr/bin/python3 sync_primary.py DIR TOKEN [PORT [CERT KEY]]

PORT 0 or absent lets the OS choose; with CERT and KEY (PEM files) it
speaks HTTPS. Prints "port N" once it listens.
Serves GET /api/sync/config as a primary does:

- the role first: 403 {"error": "this instance is not a primary
  (redundancy.role)"} while DIR/mode.json says {"mode": "not_primary"};
- then the token: "Authorization: Bearer TOKEN" (the rest trimmed) or 401
  {"error": "bad or missing sync token"};
- then the document DIR/doc.json, whose digest is the SHA-256 of its bytes:
  the full answer at once when `since` differs from it, else held for
  `wait` seconds (at most 120), looking at the file every 50 ms, and the
  unchanged answer when nothing changed.

A "token" member of DIR/mode.json replaces TOKEN. Other modes: {"mode": "always_full"} answers in full
whatever `since` says; {"mode": "raw", "status": N, "body_b64": B} sends
status N with the decoded body as it is. Appends one JSON line per request
to DIR/requests.jsonl: the query, the Authorization header and the
monotonic time of arrival.
"""
import base64
import hashlib
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

DIR = sys.argv[1]
TOKEN = sys.argv[2]
PORT = int(sys.argv[3]) if len(sys.argv) > 3 else 0
CERT = sys.argv[4:6] if len(sys.argv) > 5 else None
VERSION = "0.11.0"


def read(name):
    try:
        with open(os.path.join(DIR, name), "rb") as f:
            return f.read()
    except OSError:
        return None


def mode():
    text = read("mode.json")
    return json.loads(text) if text else {"mode": "serve"}


def document():
    raw = read("doc.json") or b"{}"
    return raw, hashlib.sha256(raw).hexdigest()


def reply(handler, status, body):
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def answer(body):
    return json.dumps(body, sort_keys=True, separators=(",", ":")).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query, keep_blank_values=True).items()}
        auth = self.headers.get("Authorization")
        with open(os.path.join(DIR, "requests.jsonl"), "a", encoding="utf-8") as out:
            out.write(json.dumps({"path": url.path, "query": query, "authorization": auth,
                                  "at": time.monotonic()}) + "\n")
        if url.path != "/api/sync/config":
            return reply(self, 404, answer({"error": "no such route"}))
        how = mode()
        if how["mode"] == "raw":
            return reply(self, how["status"], base64.b64decode(how["body_b64"]))
        if how["mode"] == "not_primary":
            return reply(self, 403, answer({"error": "this instance is not a primary (redundancy.role)"}))
        presented = auth[len("Bearer "):].strip() if auth and auth.startswith("Bearer ") else ""
        token = how.get("token", TOKEN)
        if not token or presented != token:
            return reply(self, 401, answer({"error": "bad or missing sync token"}))
        since = query.get("since", "")
        try:
            wait = min(max(float(query.get("wait", "0")), 0.0), 120.0)
        except ValueError:
            wait = 0.0
        deadline = time.monotonic() + wait
        while True:
            raw, digest = document()
            if digest != since or how["mode"] == "always_full":
                return reply(self, 200, answer({"app_version": VERSION, "config": json.loads(raw),
                                                "digest": digest, "schema": 1}))
            if time.monotonic() >= deadline:
                return reply(self, 200, answer({"app_version": VERSION, "digest": digest, "schema": 1,
                                                "unchanged": True}))
            time.sleep(0.05)
            how = mode()

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", PORT), Handler)
if CERT:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT[0], CERT[1])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("port", server.server_address[1], flush=True)
server.serve_forever()
