"""TCP control under a flood of peers that never authenticate.

    /usr/bin/python3 bench/tcp_flood_bench.py [CONNECTIONS [SECONDS]]

Runs the program (QUORVEL_BINARY, else build/quorvel beside this folder)
under a 1,024-descriptor limit with a TCP control token, the web server and
one channel whose encoder sends the test pattern over SRT as listener.
CONNECTIONS (default 2000) are opened at once from 127.0.0.2 and held for
SECONDS (default 60), none of them sending a byte; those the program closes
are opened again, at most 1,000 a second. Every half second it reads the
program's open descriptors and threads; every 2 s it asks the web server for
its page and signs in over TCP control from 127.0.0.1 with the token; every
5 s ffprobe reads the SRT output. Prints the largest descriptor and thread
counts, how many of each check passed, and the TCP audit entries written.
"""

import collections
import errno
import json
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(HERE, "..", "build", "quorvel"))

from quorvel_web import Instance, channel, free_port, free_udp_port  # noqa: E402

TOKEN = "flood-bench-token"
LIMIT = 1024
REOPEN_PER_S = 1000


def counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return fds, threads


def signs_in(port):
    """AUTH with the token and a PING from 127.0.0.1, within 2 s."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"AUTH {TOKEN}\nPING\n".encode())
            got = b""
            deadline = time.monotonic() + 2
            while got.count(b"\n") < 2 and time.monotonic() < deadline:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got == b"OK 0 AUTH\r\nOK 0 PONG\r\n"
    except OSError:
        return False


def serves_page(instance):
    try:
        return instance.request("GET", "/", timeout=2).status == 200
    except OSError:
        return False


def srt_streams(port):
    out = subprocess.run(["timeout", "8", "ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "csv=p=0", f"srt://127.0.0.1:{port}?mode=caller&latency=120000"],
                         capture_output=True, text=True)
    return "video" in out.stdout.split()


class Flood:
    """`size` connections from 127.0.0.2, each opened again once closed."""

    def __init__(self, port, size):
        self.port = port
        self.size = size
        self.selector = selectors.DefaultSelector()
        self.open = 0
        self.opened = 0
        self.failed = 0

    def top_up(self, budget):
        """Opens up to `budget` more without waiting: a connection the
        program's backlog does not take yet stays pending in the kernel."""
        while self.open < self.size and budget > 0:
            budget -= 1
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.bind(("127.0.0.2", 0))
            except OSError:
                s.close()
                self.failed += 1
                continue
            if s.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
                s.close()
                self.failed += 1
                continue
            self.selector.register(s, selectors.EVENT_READ)
            self.open += 1
            self.opened += 1

    def reap(self, wait_s):
        for key, _ in self.selector.select(wait_s):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue  # a refusal line; its end follows
            self.selector.unregister(s)
            s.close()
            self.open -= 1


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    tcp_port, srt_port = free_port(), free_udp_port()
    ch = channel(1, "Flood", delay=False)
    ch["encoder"] = {"enabled": True}
    ch["srt"] = {"mode": "listener", "host": "127.0.0.1", "port": srt_port, "latency_ms": 120}
    extra = {"tcp": {"enabled": True, "bind": "127.0.0.1", "port": tcp_port}, "auth": {"tcp_token": TOKEN}}

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, hard))  # the program inherits it
    try:
        instance = Instance([ch], extra=extra)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    with instance:
        pid = instance.process.pid
        time.sleep(3)  # the encoder's first pictures
        base = counts(pid)
        print(f"{os.environ['QUORVEL_BINARY']}: {size} connections from 127.0.0.2 for {seconds:.0f} s, "
              f"descriptor limit {LIMIT}", flush=True)
        print(f"  before the flood: {base[0]} descriptors, {base[1]} threads; page {serves_page(instance)}, "
              f"TCP sign-in {signs_in(tcp_port)}, SRT {srt_streams(srt_port)}", flush=True)
        flood = Flood(tcp_port, size)
        most = list(base)
        checks = {"page": [0, 0], "sign-in": [0, 0], "srt": [0, 0]}
        done = threading.Event()

        def sample():
            while not done.wait(0.5):
                try:
                    fds, threads = counts(pid)
                except OSError:
                    return
                most[0], most[1] = max(most[0], fds), max(most[1], threads)

        def check(every_s, name, call):
            while not done.wait(every_s):
                checks[name][0] += bool(call())
                checks[name][1] += 1

        workers = [threading.Thread(target=sample),
                   threading.Thread(target=check, args=(2, "page", lambda: serves_page(instance))),
                   threading.Thread(target=check, args=(2, "sign-in", lambda: signs_in(tcp_port))),
                   threading.Thread(target=check, args=(5, "srt", lambda: srt_streams(srt_port)))]
        for w in workers:
            w.start()
        start = last = time.monotonic()
        allowance = float(size)
        while time.monotonic() - start < seconds:
            now = time.monotonic()
            allowance = min(allowance + (now - last) * REOPEN_PER_S, float(size))
            last = now
            opened = flood.opened
            flood.top_up(int(allowance))
            allowance -= flood.opened - opened
            flood.reap(0.05)
            if instance.process.poll() is not None:
                print(f"  the program ended with {instance.process.returncode}", flush=True)
                break
        done.set()
        for w in workers:
            w.join()
        print(f"  during the flood: at most {most[0]} descriptors and {most[1]} threads; "
              f"{flood.opened} connections opened ({flood.failed} refused by this host), {flood.open} open or pending "
              "at the end", flush=True)
        print("  " + ", ".join(f"{name} {ok}/{n}" for name, (ok, n) in checks.items()), flush=True)
        tcp_entries = [e for e in instance.audit() if e.get("action", "").startswith("tcp.")]
        by_action = collections.Counter(e["action"] for e in tcp_entries)
        largest = max((len(json.dumps(e)) for e in tcp_entries), default=0)
        print(f"  audit: {', '.join(f'{n} {a}' for a, n in sorted(by_action.items()))}; the largest entry {largest} "
              "bytes", flush=True)
        alive = instance.process.poll() is None
        print(f"  afterwards: program {'running' if alive else 'ended'}"
              + (f", page {serves_page(instance)}, TCP sign-in {signs_in(tcp_port)}" if alive else ""), flush=True)


if __name__ == "__main__":
    main()
