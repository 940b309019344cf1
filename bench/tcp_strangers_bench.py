"""TCP control while strangers that never send the token hold its places.

    /usr/bin/python3 bench/tcp_strangers_bench.py [SECONDS [CLIENT_ADDRESS [fresh|kept]]]

Runs the program (QUORVEL_BINARY, else build/quorvel beside this folder)
with a TCP control token and one channel. A process of its own keeps 80
connections from 127.0.0.2 ... 127.0.0.6 (16 each) that never send a byte,
opening each again at once when the program closes it. For SECONDS
(default 30) a client from CLIENT_ADDRESS (default 127.0.0.1) sends PING
once a second and counts the PONG that come within 2 s: "fresh" (the
default) connects and signs in with the token for each PING, "kept" keeps
its signed-in connection (connecting again whenever it has none); after 5 s an automation client from 127.0.0.7 opens 64
connections, each signing in and subscribing to channel 1, and counts
those that get their STATUS lines. Prints both counts, how many
connections the strangers opened and the program's threads at most.
"""

import multiprocessing
import os
import selectors
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(HERE, "..", "build", "quorvel"))

from quorvel_web import Instance, channel, free_port  # noqa: E402

TOKEN = "strangers-bench-token"
STRANGERS = [f"127.0.0.{n}" for n in range(2, 7)]
EACH = 16
AUTOMATION = "127.0.0.7"
AUTOMATION_CONNECTIONS = 64


def strangers(port, stop, opened):
    """Keeps EACH connections from every address of STRANGERS open."""
    selector = selectors.DefaultSelector()

    def dial(source):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        selector.register(s, selectors.EVENT_READ, source)
        opened.value += 1

    for source in STRANGERS:
        for _ in range(EACH):
            dial(source)
    while not stop.is_set():
        for key, _ in selector.select(0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data:
                continue  # a refusal; the end follows
            selector.unregister(s)
            s.close()
            dial(key.data)
        missing = len(STRANGERS) * EACH - len(selector.get_map())
        for n in range(missing):
            dial(STRANGERS[n % len(STRANGERS)])


class Line:
    """CR LF lines from a socket, each within a deadline."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def read(self, deadline):
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                return None
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")


def signed_in(port, source, deadline, then=b""):
    """A connection from `source` that signed in (and sent `then`), or None."""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2, source_address=(source, 0))
    except OSError:
        return None, None
    lines = Line(s)
    try:
        s.sendall(f"AUTH {TOKEN}\n".encode() + then)
    except OSError:
        s.close()
        return None, None
    if lines.read(deadline) != "OK 0 AUTH":
        s.close()
        return None, None
    return s, lines


def pinger(port, source, seconds, fresh, result):
    pongs = 0
    conn = lines = None
    start = time.monotonic()
    for i in range(int(seconds)):
        due = start + i
        time.sleep(max(0.0, due - time.monotonic()))
        deadline = due + 2
        if conn is None:
            conn, lines = signed_in(port, source, deadline)
        if conn is None:
            continue
        try:
            conn.sendall(b"PING\n")
            got = lines.read(deadline)
        except OSError:
            got = None
        if got == "OK 0 PONG":
            pongs += 1
        if got != "OK 0 PONG" or fresh:
            conn.close()
            conn = lines = None
    result["pongs"] = pongs
    result["pings"] = int(seconds)


def automation(port, result):
    held = []
    served = 0
    for _ in range(AUTOMATION_CONNECTIONS):
        deadline = time.monotonic() + 2
        conn, lines = signed_in(port, AUTOMATION, deadline, b"SUBSCRIBE 1\n")
        if conn is None:
            continue
        held.append(conn)
        got = [lines.read(deadline) for _ in range(4)]
        served += got[0] == "OK 1 SUBSCRIBED" and all(g and g.startswith("STATUS CH 1 ") for g in got[1:])
    result["automation"] = served
    result["held"] = held


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    client = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    fresh = (sys.argv[3] if len(sys.argv) > 3 else "fresh") == "fresh"
    port = free_port()
    extra = {"tcp": {"enabled": True, "bind": "127.0.0.1", "port": port}, "auth": {"tcp_token": TOKEN}}
    with Instance([channel(1, "Strangers", delay=False)], extra=extra) as instance:
        pid = instance.process.pid
        stop = multiprocessing.Event()
        opened = multiprocessing.Value("l", 0, lock=False)
        flood = multiprocessing.Process(target=strangers, args=(port, stop, opened))
        flood.start()
        time.sleep(2)  # the flood under way
        before = opened.value
        result = {}
        workers = [threading.Thread(target=pinger, args=(port, client, seconds, fresh, result))]
        workers.append(threading.Thread(target=lambda: (time.sleep(5), automation(port, result))))
        for w in workers:
            w.start()
        most = 0
        while any(w.is_alive() for w in workers):
            most = max(most, threads_of(pid))
            time.sleep(0.5)
        for w in workers:
            w.join()
        during = opened.value - before
        alive = 0
        for conn in result.get("held", []):
            try:
                conn.settimeout(2)
                conn.sendall(b"PING\n")
                alive += b"OK 0 PONG" in conn.recv(4096)
            except OSError:
                pass
            conn.close()
        stop.set()
        flood.join()
        print(f"{os.environ['QUORVEL_BINARY']}: 80 strangers from {STRANGERS[0]}..{STRANGERS[-1]}, "
              f"{during} of their connections opened in {seconds:.0f} s ({during / seconds:.0f}/s)")
        print(f"  client from {client} ({'a connection per PING' if fresh else 'one kept connection'}): "
              f"{result['pongs']} of {result['pings']} PONG within 2 s")
        print(f"  automation from {AUTOMATION}: {result['automation']} of {AUTOMATION_CONNECTIONS} connections "
              f"got their status lines, {alive} still answering at the end")
        print(f"  program threads at most {most}; running {instance.process.poll() is None}")


if __name__ == "__main__":
    main()
