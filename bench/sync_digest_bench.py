"""A backup whose primary once answers with a digest of no primary's form.

    /usr/bin/python3 bench/sync_digest_bench.py [DIGEST_BYTES [SECONDS]]

Runs two instances of the program (QUORVEL_BINARY, else build/quorvel
beside this folder): a primary, and a backup with `takeover_after_s` 10 and
`poll_s` 1 that polls it through a relay in this process. The relay answers
the backup's first poll itself, as an unchanged answer whose digest is
DIGEST_BYTES (default 20000) letters "a", and hands every later poll to the
primary, passing its answer back. For SECONDS (default 30) it reads the
backup's /api/redundancy once a second. Prints whether the backup took
over, how its polls fared (the primary's answers by status, the longest
URL), the largest /api/redundancy seen, and the backup's audit entries that
name the refusal.
"""

import collections
import http.client
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(HERE, "..", "build", "quorvel"))

from quorvel_web import Instance, channel  # noqa: E402

TOKEN = "digest-bench-token"


class Relay(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, primary_port, digest_bytes):
        super().__init__(("127.0.0.1", 0), RelayHandler)
        self.primary_port = primary_port
        self.digest_bytes = digest_bytes
        self.polls = 0
        self.statuses = collections.Counter()
        self.longest_url = 0
        self.lock = threading.Lock()


class RelayHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_one_request(self):
        # Any request line, however long: the primary, not the relay, judges it.
        self.raw_requestline = self.rfile.readline(1 << 26)
        if not self.raw_requestline:
            self.close_connection = True
            return
        if self.parse_request():
            self.do_GET()
            self.wfile.flush()

    def do_GET(self):
        relay = self.server
        with relay.lock:
            relay.polls += 1
            first = relay.polls == 1
            relay.longest_url = max(relay.longest_url, len(self.path))
        if first:
            body = json.dumps({"app_version": "0.11.0", "digest": "a" * relay.digest_bytes, "schema": 1,
                               "unchanged": True}).encode()
            status = 200
        else:
            conn = http.client.HTTPConnection("127.0.0.1", relay.primary_port, timeout=130)
            try:
                conn.putrequest("GET", self.path, skip_accept_encoding=True)
                conn.putheader("Authorization", self.headers.get("Authorization", ""))
                conn.endheaders()
                answer = conn.getresponse()
                status, body = answer.status, answer.read()
            except OSError as e:
                status, body = 502, json.dumps({"error": f"relay: {e}"}).encode()
            finally:
                conn.close()
        with relay.lock:
            relay.statuses["odd digest" if first else status] += 1
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    digest_bytes = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    primary_extra = {"redundancy": {"role": "primary", "token": TOKEN}}
    with Instance([channel(1, "Primary", delay=False)], extra=primary_extra) as primary:
        relay = Relay(primary.port, digest_bytes)
        threading.Thread(target=relay.serve_forever, daemon=True).start()
        backup_extra = {"redundancy": {"role": "backup", "token": TOKEN, "poll_s": 1.0, "takeover_after_s": 10.0,
                                       "primary_url": f"http://127.0.0.1:{relay.server_address[1]}"}}
        with Instance([channel(1, "Backup", delay=False)], extra=backup_extra) as backup:
            largest = 0
            states = collections.Counter()
            last = {}
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                time.sleep(1)
                r = backup.request("GET", "/api/redundancy", timeout=5)
                largest = max(largest, len(r.body))
                last = r.json() or {}
                states[last.get("state")] += 1
            relay.shutdown()
            taken = [e for e in backup.audit() if e.get("action") == "redundancy.takeover"]
            refusals = [e for e in backup.audit() if "digest" in e.get("detail", "")]
            print(f"{os.environ['QUORVEL_BINARY']}: a {digest_bytes}-byte digest once, then the primary, "
                  f"for {seconds:.0f} s with takeover_after_s 10")
            print(f"  takeover: {'yes — ' + taken[0]['detail'] if taken else 'none'}")
            print(f"  polls: {relay.polls}; answers " +
                  ", ".join(f"{k}: {n}" for k, n in sorted(relay.statuses.items(), key=str)) +
                  f"; the longest URL {relay.longest_url} bytes")
            print(f"  backup states seen: " + ", ".join(f"{k} {n}" for k, n in states.items()) +
                  f"; last: polls {last.get('polls')}, last_error {json.dumps(last.get('last_error'))[:120]}")
            print(f"  /api/redundancy at most {largest} bytes")
            for e in refusals:
                line = json.dumps(e)
                print(f"  audit ({len(line)} bytes): {e.get('action')} — {e.get('detail')[:200]}")


if __name__ == "__main__":
    main()
