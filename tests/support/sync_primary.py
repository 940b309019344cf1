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
status N with the decoded body as it is (with "once": true, for one poll,
then serves as a primary does); {"mode": "endless"} sends 200 and
a body without a length that goes on until the client leaves (at most 1 GiB
or 60 s); {"mode": "big_name", "bytes": N} answers in full with the first
channel's name replaced by N letters "N" ("total": T instead: as many as
make the body T bytes long). Appends one JSON line per request
to DIR/requests.jsonl: the query, the Authorization header and the
monotonic time of arrival; and one per "endless" or "big_name" answer to
DIR/sent.jsonl: the body bytes the client took before it left ("bytes") and
whether it took them all ("whole").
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


def note_sent(sent, whole):
    with open(os.path.join(DIR, "sent.jsonl"), "a", encoding="utf-8") as out:
        out.write(json.dumps({"bytes": sent, "whole": whole}) + "\n")


def stream(handler, pieces, length=None):
    """Sends 200 and the pieces, counting what the client took."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    if length is None:
        handler.send_header("Connection", "close")
        handler.close_connection = True
    else:
        handler.send_header("Content-Length", str(length))
    handler.end_headers()
    sent = 0
    try:
        for piece in pieces:
            handler.wfile.write(piece)
            sent += len(piece)
        handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError):
        handler.close_connection = True
        return note_sent(sent, False)
    note_sent(sent, True)


def endless():
    piece = b'{"config":{"channels":[{"name":"' + b"x" * (64 * 1024)
    deadline = time.monotonic() + 60
    for _ in range((1 << 30) // len(piece)):
        if time.monotonic() >= deadline:
            return
        yield piece


def in_pieces(body, size=64 * 1024):
    for start in range(0, len(body), size):
        yield body[start:start + size]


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
            if how.get("once"):
                with open(os.path.join(DIR, "mode.json.new"), "w") as out:
                    out.write('{"mode": "serve"}')
                os.replace(os.path.join(DIR, "mode.json.new"), os.path.join(DIR, "mode.json"))
            return reply(self, how["status"], base64.b64decode(how["body_b64"]))
        if how["mode"] == "endless":
            return stream(self, endless())
        if how["mode"] == "big_name":
            raw, digest = document()
            doc = json.loads(raw)
            full = lambda: answer({"app_version": VERSION, "config": doc, "digest": digest, "schema": 1})
            doc["channels"][0]["name"] = ""
            size = how["bytes"] if "bytes" in how else how["total"] - len(full())
            doc["channels"][0]["name"] = "N" * size
            body = full()
            return stream(self, in_pieces(body), len(body))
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
