"""The web server under callers that are slow on purpose, beside a console.

    /usr/bin/python3 bench/web_slow_bench.py bodies|previews|readers [--auth] [SECONDS]

Runs the program (QUORVEL_BINARY, else build/quorvel beside this folder)
headless with one delay channel on the test pattern, and floods its web
server from loopback addresses, each connection opened again as soon as the
program closes it:

- bodies: 1,280 POST /api/auth/login from 20 addresses (127.0.4.1-20, 64
  each) with "Content-Length: 1000000", then one byte of body every 4 s;
- previews: 10,000 GET /preview/channels/1/delay from 200 addresses
  (127.0.5.1-200, 50 each) that read 512 bytes every 4 s, through a 4 KiB
  receive buffer;
- readers: 1,280 connections from 20 addresses (127.0.6.1-20) that each
  ask 20 times at once for the main page (which needs no sign-in; 2.4 MB,
  more than the socket buffers take) and read the same way.

With --auth access control is on: the previews carry a viewer's session,
the sign-ins none. Beside the flood a caller of 127.0.0.250 asks for GET
/api/state every 0.5 s on a fresh connection (as an operator with --auth),
each with a 10 s limit. Runs SECONDS (default 60) and prints the share of
polls answered 200, of those within 2 s, the slowest, the flood's
connections, the program's "web: shed" log lines and whether it still
runs.
"""

import errno
import multiprocessing
import os
import resource
import selectors
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(HERE, "..", "build", "quorvel"))

from quorvel_web import Instance, channel  # noqa: E402

POLL_EVERY_S = 0.5
POLL_LIMIT_S = 10
ANSWER_WITHIN_S = 2.0
POLLER = "127.0.0.250"


def poller(port, cookie, seconds, results):
    """Fresh connections from POLLER; puts [(status, seconds taken, seconds
    into the polls)] on `results`."""
    out = []
    request = f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
    if cookie:
        request += f"Cookie: {cookie}\r\n"
    request = (request + "Connection: close\r\n\r\n").encode()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        status = 0
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=POLL_LIMIT_S,
                                          source_address=(POLLER, 0)) as s:
                s.sendall(request)
                got = b""
                while time.monotonic() - t0 < POLL_LIMIT_S:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                if got.startswith(b"HTTP/1.1 "):
                    status = int(got[9:12])
        except OSError:
            pass
        took = time.monotonic() - t0
        out.append((status, took, t0 - (end - seconds)))
        time.sleep(max(0.0, POLL_EVERY_S - took))
    results.put(out)


class Flood:
    """`size` connections spread over `addresses`, each sending `request`
    once connected and then `trickle` (if any) every `every_s`, reading
    `read` bytes at that pace; opened again once the program closes them."""

    def __init__(self, port, addresses, size, request, trickle=b"", read=0, every_s=4.0, rcvbuf=0):
        self.port = port
        self.addresses = addresses
        self.size = size
        self.request = request
        self.trickle = trickle
        self.read = read
        self.every_s = every_s
        self.rcvbuf = rcvbuf
        self.selector = selectors.DefaultSelector()
        self.slots = {}  # socket -> [slot, connected, next due]
        self.opened = 0
        self.closed = 0
        self.failed = 0

    def open(self, slot):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        if self.rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        try:
            s.bind((self.addresses[slot % len(self.addresses)], 0))
            if s.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
                raise OSError
        except OSError:
            s.close()
            self.failed += 1
            return False
        self.selector.register(s, selectors.EVENT_WRITE)
        self.slots[s] = [slot, False, 0.0]
        self.opened += 1
        return True

    def drop(self, s):
        slot = self.slots.pop(s)[0]
        try:
            self.selector.unregister(s)
        except (KeyError, ValueError):
            pass  # a slow reader, not watched
        s.close()
        self.closed += 1
        return slot

    def start(self):
        for slot in range(self.size):
            self.open(slot)

    def step(self, wait_s):
        now = time.monotonic()
        reopen = []
        for key, events in self.selector.select(wait_s):
            s = key.fileobj
            state = self.slots[s]
            if not state[1]:
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    reopen.append(self.drop(s))
                    continue
                state[1] = True
                state[2] = now + self.every_s
                try:
                    s.send(self.request)
                except OSError:
                    reopen.append(self.drop(s))
                    continue
                # Bodies: readable means the program answered or closed.
                # Previews: read only at the slow pace below.
                if self.read:
                    self.selector.unregister(s)
                else:
                    self.selector.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                reopen.append(self.drop(s))
        for s, state in list(self.slots.items()):
            if not state[1] or state[2] > now:
                continue
            state[2] = now + self.every_s
            try:
                if self.trickle:
                    s.send(self.trickle)
                if self.read and not s.recv(self.read):
                    raise OSError
            except BlockingIOError:
                pass
            except OSError:
                reopen.append(self.drop(s))
        for slot in reopen:
            self.open(slot)


def shed_lines(instance):
    path = os.path.join(instance.folder, "logs", "quorvel.log")
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip() for line in f if "web: shed " in line]
    except OSError:
        return []


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    kind = args[0] if args else "bodies"
    seconds = float(args[1]) if len(args) > 1 else 60.0
    auth = "--auth" in sys.argv
    users = [("otto", "otto-operator", "operator"), ("vera", "vera-viewer", "viewer")] if auth else None

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # the program inherits it
    with Instance([channel(1, "One", depth_s=2.0)], users=users) as instance:
        port = instance.port
        operator = instance.login("otto", "otto-operator", source="127.0.0.249") if auth else None
        viewer = instance.login("vera", "vera-viewer", source="127.0.0.248") if auth else None
        host = f"Host: 127.0.0.1:{port}\r\n"
        if kind == "bodies":
            addresses = [f"127.0.4.{i}" for i in range(1, 21)]
            request = (f"POST /api/auth/login HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                       "Content-Length: 1000000\r\n\r\n{").encode()
            flood = Flood(port, addresses, 1280, request, trickle=b" ")
        elif kind == "readers":
            addresses = [f"127.0.6.{i}" for i in range(1, 21)]
            request = (f"GET / HTTP/1.1\r\n{host}\r\n" * 20).encode()  # 2.4 MB: more than socket buffers take
            flood = Flood(port, addresses, 1280, request, read=512, rcvbuf=4096)
        else:
            addresses = [f"127.0.5.{i}" for i in range(1, 201)]
            cookie = f"Cookie: {viewer}\r\n" if viewer else ""
            request = f"GET /preview/channels/1/delay HTTP/1.1\r\n{host}{cookie}\r\n".encode()
            flood = Flood(port, addresses, 10000, request, read=512, rcvbuf=4096)
        print(f"{os.environ['QUORVEL_BINARY']}: {kind}, access control {'on' if auth else 'off'}, "
              f"{flood.size} connections from {len(addresses)} addresses for {seconds:.0f} s; "
              f"{POLLER} polls /api/state every {POLL_EVERY_S} s", flush=True)
        flood.start()
        time.sleep(min(5.0, seconds / 4))  # the flood in place before the polls begin
        results = multiprocessing.Queue()
        poll = multiprocessing.Process(target=poller, args=(port, operator, seconds, results))
        poll.start()
        end = time.monotonic() + seconds
        while time.monotonic() < end and instance.process.poll() is None:
            flood.step(0.05)
        polls = results.get(timeout=POLL_LIMIT_S + 30)
        poll.join()
        answered = [t for status, t, _ in polls if status == 200]
        timely = [t for t in answered if t <= ANSWER_WITHIN_S]
        statuses = sorted({status for status, _, _ in polls})
        missed = [f"{at:.1f}" for status, t, at in polls if status != 200 or t > ANSWER_WITHIN_S]
        n = max(len(polls), 1)
        print(f"  polls {len(polls)}: answered {len(answered)} ({100 * len(answered) / n:.1f} %), within "
              f"{ANSWER_WITHIN_S:.0f} s {len(timely)} ({100 * len(timely) / n:.1f} %), slowest "
              f"{max(answered, default=0):.2f} s; statuses {statuses}", flush=True)
        if missed:
            print(f"  missed or late at (s into the polls): {', '.join(missed)}", flush=True)
        print(f"  flood: opened {flood.opened}, closed by the program {flood.closed}, refused by this host "
              f"{flood.failed}", flush=True)
        lines = shed_lines(instance)
        first = ("; the first: web: shed " + lines[0].split("web: shed ", 1)[1]) if lines else ""
        print(f"  'web: shed' log lines: {len(lines)}{first}", flush=True)
        print(f"  afterwards: program {'running' if instance.process.poll() is None else 'ENDED'}", flush=True)
        for s in list(flood.slots):
            s.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    main()
