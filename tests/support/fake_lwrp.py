#!/usr/bin/env python3
"""A fake Livewire GPIO node for the LWRP tests, on loopback.

It speaks the routing protocol's lines: LOGIN (ERROR 1000 to a wrong
password), VER answered with key:value pairs, ADD GPI and ADD GPO answered
with the port list, and pin writes ("GPI 1 xxhxx") applied and echoed with
the changed pins in upper case. A second listener takes the test's commands,
one line each, answered with one line:

  ver full|bare|off|once   how VER is answered ("once": the first of each connection)
  echo on|off              whether pin writes are echoed
  send TEXT                TEXT and LF to every open connection
  sendcrlf TEXT            TEXT and CR LF
  flood N                  N bytes of "x" without a line end
  close                    closes every open connection
  received                 a JSON list of [connection, line] received so far
  conns                    the number of connections accepted so far

Prints "port P control C" once both listen.
"""

import argparse
import json
import socket
import threading


class Node:
    def __init__(self, password, gpi, gpo):
        self.password = password
        self.ports = {"GPI": {p: list("hhhhh") for p in gpi}, "GPO": {p: list("hhhhh") for p in gpo}}
        self.ver = "full"
        self.echo = True
        self.lock = threading.Lock()
        self.conns = []  # open sockets
        self.accepted = 0
        self.received = []

    def write(self, conn, text):
        try:
            conn.sendall(text.encode())
        except OSError:
            pass

    def ver_line(self):
        if self.ver == "bare":
            return 'VER other:1 word'
        return 'VER LWRP:1.4.3 DEVN:"Fake Node" SYSV:2.0 NSRC:8 NDST:8 NGPI:%d NGPO:%d' % (
            len(self.ports["GPI"]),
            len(self.ports["GPO"]),
        )

    def handle(self, conn, number, line, state):
        with self.lock:
            self.received.append([number, line])
        words = line.split()
        if not words:
            return
        verb = words[0]
        if verb == "LOGIN":
            given = words[1] if len(words) > 1 else ""
            if self.password and given != self.password:
                self.write(conn, "ERROR 1000 bad password\n")
        elif verb == "VER":
            answer = self.ver == "full" or self.ver == "bare" or (self.ver == "once" and not state["answered"])
            if answer:
                state["answered"] = True
                self.write(conn, self.ver_line() + "\n")
        elif verb == "ADD" and len(words) == 2 and words[1] in self.ports:
            kind = words[1]
            out = "".join("%s %d %s\n" % (kind, p, "".join(pins)) for p, pins in sorted(self.ports[kind].items()))
            self.write(conn, out)
        elif verb in self.ports and len(words) == 3:
            kind, port, mask = verb, int(words[1]), words[2]
            pins = self.ports[kind].get(port)
            if pins is None or len(mask) != 5:
                self.write(conn, "ERROR 1001 no such port\n")
                return
            changed = [False] * 5
            for i, c in enumerate(mask.lower()):
                if c in "hl" and pins[i] != c:
                    pins[i] = c
                    changed[i] = True
            if self.echo:
                text = "".join(c.upper() if changed[i] else c for i, c in enumerate(pins))
                self.write(conn, "%s %d %s\n" % (kind, port, text))

    def serve(self, conn, number):
        state = {"answered": False}
        buffer = b""
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                buffer += data
                while b"\n" in buffer:
                    raw, buffer = buffer.split(b"\n", 1)
                    self.handle(conn, number, raw.decode(errors="replace").rstrip("\r"), state)
        except OSError:
            pass
        finally:
            with self.lock:
                if conn in self.conns:
                    self.conns.remove(conn)
            conn.close()

    def accept(self, listener):
        while True:
            conn, _ = listener.accept()
            with self.lock:
                self.accepted += 1
                number = self.accepted
                self.conns.append(conn)
            threading.Thread(target=self.serve, args=(conn, number), daemon=True).start()

    def command(self, line):
        verb, _, rest = line.partition(" ")
        with self.lock:
            conns = list(self.conns)
        if verb == "ver":
            self.ver = rest
        elif verb == "echo":
            self.echo = rest == "on"
        elif verb == "send":
            for c in conns:
                self.write(c, rest + "\n")
        elif verb == "sendcrlf":
            for c in conns:
                self.write(c, rest + "\r\n")
        elif verb == "flood":
            for c in conns:
                self.write(c, "x" * int(rest))
        elif verb == "close":
            for c in conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        elif verb == "received":
            with self.lock:
                return json.dumps(self.received)
        elif verb == "conns":
            with self.lock:
                return str(self.accepted)
        else:
            return "unknown"
        return "ok"

    def control(self, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.control_one, args=(conn,), daemon=True).start()

    def control_one(self, conn):
        buffer = b""
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                buffer += data
                while b"\n" in buffer:
                    raw, buffer = buffer.split(b"\n", 1)
                    conn.sendall((self.command(raw.decode()) + "\n").encode())


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(8)
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--password", default="")
    parser.add_argument("--gpi", default="1,2")
    parser.add_argument("--gpo", default="1,2")
    args = parser.parse_args()
    ports = lambda text: [int(p) for p in text.split(",") if p]
    node = Node(args.password, ports(args.gpi), ports(args.gpo))
    lwrp = listen(args.port)
    control = listen(0)
    threading.Thread(target=node.accept, args=(lwrp,), daemon=True).start()
    print("port %d control %d" % (lwrp.getsockname()[1], control.getsockname()[1]), flush=True)
    node.control(control)


if __name__ == "__main__":
    main()
