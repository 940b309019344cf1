"""Sign-ins racing backup restores that remove their account.

    /usr/bin/python3 bench/restore_race_bench.py [ROUNDS [SIGN_INS]]

Runs the program (QUORVEL_BINARY, else build/quorvel beside this folder)
with access control on and an administrator, and keeps a backup download
taken before the user "racer" exists. Each of ROUNDS (default 15) rounds
creates "racer", starts SIGN_INS (default 50) sign-ins as "racer" at once,
each from a loopback address of its own, and uploads the backup as a
restore while they are under way. Then every session obtained asks for
/api/state. Prints how many sign-ins obtained a session and how many of
those still answer after the restores.
"""

import http.client
import itertools
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(HERE, "..", "build", "quorvel"))

from quorvel_web import Instance, channel  # noqa: E402

ADMIN = ("admin", "admin-password-1")
RACER = ("racer", "racer-password-1")
_sources = (f"127.{b}.{c}.{d}" for b in range(10, 250) for c in range(0, 250) for d in range(1, 250))


def post_text(instance, path, text, cookie):
    """POSTs `text` as it is; the status."""
    conn = http.client.HTTPConnection("127.0.0.1", instance.port, timeout=60, source_address=("127.9.0.1", 0))
    try:
        conn.request("POST", path, body=text.encode(), headers={"Cookie": cookie, "Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 15
    sign_ins = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    with Instance([channel(1, "Race", delay=False)], users=[(ADMIN[0], ADMIN[1], "admin")]) as instance:
        admin = instance.login(*ADMIN, source="127.9.0.1")
        backup = instance.request("GET", "/api/config/backup", cookie=admin)
        assert backup.status == 200, backup.body
        obtained = []
        lock = threading.Lock()
        refused = 0

        def sign_in(source):
            nonlocal refused
            r = instance.request("POST", "/api/auth/login", {"name": RACER[0], "password": RACER[1]},
                                 source=source, timeout=60)
            with lock:
                if r.status == 200:
                    obtained.append(r.headers.get("Set-Cookie", "").split(";", 1)[0])
                else:
                    refused += 1

        for n in range(rounds):
            made = instance.request("POST", "/api/users", {"name": RACER[0], "password": RACER[1],
                                                           "role": "operator"}, cookie=admin)
            assert made.status == 200, made.body
            racing = [threading.Thread(target=sign_in, args=(source,))
                      for source in itertools.islice(_sources, sign_ins)]
            for t in racing:
                t.start()
            time.sleep(0.05)
            restored = post_text(instance, "/api/config/restore", backup.body, admin)
            assert restored == 200, restored
            for t in racing:
                t.join()
        alive = sum(instance.request("GET", "/api/state", cookie=c).status == 200 for c in obtained)
        print(f"{os.environ['QUORVEL_BINARY']}: {rounds} restores, {rounds * sign_ins} racing sign-ins: "
              f"{len(obtained)} obtained a session, {refused} refused")
        print(f"  sessions still answering after the restores: {alive} of {len(obtained)}")


if __name__ == "__main__":
    main()
