"""A webhook receiver for the webhook tests, on 127.0.0.1 at a port the OS
chooses.

    /usr/bin/python3 webhook_sink.py OUT [SECRET]

Prints "port N" once it listens. Answers POST /status/NNN with status NNN
and any other POST with 200. Appends one JSON line per request to OUT: the
path, the body, the User-Agent and Content-Type headers, the signature
header, and whether that header is the HMAC-SHA256 of the raw body under
SECRET (null without a secret).
"""
import hashlib
import hmac
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

OUT = sys.argv[1]
SECRET = sys.argv[2].encode() if len(sys.argv) > 2 else None


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        signature = self.headers.get("X-Vantora-Signature")
        verified = None
        if SECRET is not None:
            expected = "sha256=" + hmac.new(SECRET, body, hashlib.sha256).hexdigest()
            verified = signature is not None and hmac.compare_digest(signature, expected)
        record = {
            "path": self.path,
            "body": body.decode("utf-8"),
            "user_agent": self.headers.get("User-Agent"),
            "content_type": self.headers.get("Content-Type"),
            "signature": signature,
            "verified": verified,
        }
        with open(OUT, "a", encoding="utf-8") as out:
            out.write(json.dumps(record) + "\n")
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):])
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("port", server.server_address[1], flush=True)
server.serve_forever()
