"""The main web page left open on a 32-channel instance.

    /usr/bin/python3 bench/index_page_bench.py [SECONDS [CHANNELS]]

SECONDS (default 600) is how long the page stays open; CHANNELS (default 32)
channels each run a delay on a small test pattern. Prints the state
document's size, the page's busy time per second, its JS heap after a forced
collection and its DOM nodes at 1 minute and at the end (DevTools
Performance.getMetrics, HeapProfiler.collectGarbage), and the server's CPU
without the page and with it. The program is QUORVEL_BINARY, else
build/quorvel beside this folder.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
os.environ.setdefault("QUORVEL_BINARY", os.path.join(HERE, "..", "build", "quorvel"))

from quorvel_web import Browser, Instance, channel, wait_for  # noqa: E402

WINDOW_S = 10  # busy time is measured over this long at each mark


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def metrics(browser):
    got = browser.driver.execute_cdp_cmd("Performance.getMetrics", {})
    return {m["name"]: m["value"] for m in got["metrics"]}


def mark(browser, label):
    """Busy time over WINDOW_S, then the heap after a collection and the DOM
    nodes."""
    start, t0 = metrics(browser), time.monotonic()
    time.sleep(WINDOW_S)
    end, t1 = metrics(browser), time.monotonic()
    busy = (end["TaskDuration"] - start["TaskDuration"]) / (t1 - t0)
    script = (end["ScriptDuration"] - start["ScriptDuration"]) / (t1 - t0)
    browser.driver.execute_cdp_cmd("HeapProfiler.enable", {})
    browser.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    after = metrics(browser)
    print(f"  at {label}: busy {busy * 1000:.1f} ms/s (script {script * 1000:.1f} ms/s), "
          f"JS heap {after['JSHeapUsedSize'] / 1e6:.2f} MB after a collection, "
          f"{int(after['Nodes'])} DOM nodes, {int(after['JSEventListeners'])} listeners", flush=True)
    return after


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    first = min(60.0, seconds / 2)
    records = [channel(n, f"Ch {n}", depth_s=2.0) for n in range(1, count + 1)]
    for r in records:
        r["delay"]["source"] = "test:320x240@25"
    print(f"index_page_bench: {count} channels (each a delay on test:320x240@25), page open {seconds:.0f} s, "
          f"load average {load_average()}", flush=True)
    with Instance(records) as instance:
        pid = instance.process.pid
        running = wait_for(lambda: (lambda n: n if n == count else None)(
            instance.request("GET", "/api/state").json()["capacity"]["running"]), 120, step=0.5,
            what=f"{count} running delays")
        time.sleep(5)  # and build
        state = instance.request("GET", "/api/state").body
        print(f"  {running} delays running", flush=True)
        print(f"  state document: {len(state)} bytes ({len(state) / count:.0f} per channel), "
              f"polled every 0.5 s: {len(state) * 2 / 1000:.0f} kB/s", flush=True)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(30)
        idle = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        print(f"  server CPU without the page: {idle * 100:.1f} % of a core", flush=True)

        browser = Browser(instance)
        try:
            browser.driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "timeTicks"})
            opened = time.monotonic()
            browser.open("/")
            browser.wait_text("meta", lambda t: t.startswith("v"), timeout=60)
            time.sleep(max(0.0, first - WINDOW_S - (time.monotonic() - opened)))
            c0, t0 = cpu_seconds(pid), time.monotonic()
            at_first = mark(browser, f"{first / 60:.1f} min")
            time.sleep(max(0.0, seconds - WINDOW_S - (time.monotonic() - opened)))
            at_end = mark(browser, f"{(time.monotonic() - opened) / 60:.1f} min")
            busy_cpu = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
            print(f"  server CPU with the page: {busy_cpu * 100:.1f} % of a core "
                  f"(+{(busy_cpu - idle) * 100:.1f} points)", flush=True)
            growth = at_end["JSHeapUsedSize"] - at_first["JSHeapUsedSize"]
            print(f"  growth between the marks: heap {growth / 1e3:+.0f} kB, "
                  f"nodes {int(at_end['Nodes'] - at_first['Nodes']):+d}; load average {load_average()}", flush=True)
        finally:
            browser.close()


if __name__ == "__main__":
    main()
