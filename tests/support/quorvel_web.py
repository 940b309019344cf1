"""The pages' tests' shared pieces: `quorvel --headless` on a configuration in
a temp folder (web on 127.0.0.1 and a free port, TCP control off), plain HTTP
calls against it, and Debian's chromium driven by selenium, kept off every
address but the instance's own. The browser opens the pages by the name in
QUORVEL_PAGE_HOST (default 127.0.0.1).

Run by /usr/bin/python3 (Debian's, which has selenium). ctest passes the
program as QUORVEL_BINARY, the NDI runtime as NDI_RUNTIME_DIR_V6 and the
screenshot folder as QUORVEL_ARTEFACTS.
"""

import base64
import glob
import hashlib
import http.client
import itertools
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

TEST_SOURCE = "test:320x240@25"
# The name the browser opens the pages by: 127.0.0.1 unless
# QUORVEL_PAGE_HOST says "localhost" or one of this machine's own addresses
# (the server then listens on every address; with access control off it
# serves loopback callers only, so an own address is refused there).
PAGE_HOST = os.environ.get("QUORVEL_PAGE_HOST") or "127.0.0.1"
START_LIMIT_S = 60
WAIT_S = 20

_names = itertools.count(1)


def wait_for(condition, timeout=WAIT_S, step=0.05, what="the condition"):
    """Calls `condition` until it returns something true; that value, or an
    AssertionError naming `what` at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def hash_password(password, iterations=1000):
    """A stored password hash as the program writes it
    ("pbkdf2-sha256$iterations$salt$key"); the fewest iterations it reads,
    so sign-ins stay quick."""
    salt = secrets.token_bytes(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return "pbkdf2-sha256${}${}${}".format(iterations, base64.b64encode(salt).decode(),
                                          base64.b64encode(key).decode())


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def channel(id, name, delay=True, depth_s=2.0):
    """A channel record: no encoder, no decoder, and a delay on the built-in
    test pattern (started by the program when `delay`). Names and ports are
    its own, as the configuration's checks want of every channel."""
    return {
        "id": id,
        "name": name,
        "ndi": {"source": TEST_SOURCE},
        "encoder": {"enabled": False},
        "srt": {"port": free_udp_port()},
        "decoder": {"enabled": False, "ndi_name": f"pages-{os.getpid()}-{next(_names)}",
                    "srt": {"port": free_udp_port()}},
        "delay": {
            "enabled": delay,
            "source": TEST_SOURCE,
            "depth_s": depth_s,
            "max_memory_mb": 256,
            "ndi_name": f"pages-{os.getpid()}-{next(_names)}",
        },
    }


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None


class Instance:
    """`quorvel --headless` on `channels` (records as `channel` makes them),
    with access control on when `users` ([(name, password, role)]) are
    given; `extra` is merged into the top of the document. Use it as a
    context manager, or call `close`."""

    def __init__(self, channels, users=None, extra=None):
        self.folder = tempfile.mkdtemp(prefix="quorvel-pages-")
        self.port = free_port()
        doc = {
            "channels": channels,
            "web": {"enabled": True, "bind": "127.0.0.1" if PAGE_HOST in ("127.0.0.1", "localhost") else "0.0.0.0",
                    "port": self.port},
            "tcp": {"enabled": False},
        }
        if users:
            doc["auth"] = {
                "enabled": True,
                "users": [{"name": n, "password_hash": hash_password(p), "role": r, "must_change_password": False}
                          for n, p, r in users],
            }
        doc.update(extra or {})
        self.config_path = os.path.join(self.folder, "quorvel.json")
        with open(self.config_path, "w") as f:
            json.dump(doc, f, indent=2)
        binary = os.environ["QUORVEL_BINARY"]
        env = dict(os.environ)
        env.setdefault("NDI_RUNTIME_DIR_V6", os.path.join(os.path.dirname(binary), "ndi-runtime"))
        self._out = open(os.path.join(self.folder, "stderr.txt"), "wb")
        self.process = subprocess.Popen([binary, "--headless", "--config", self.config_path],
                                        stdin=subprocess.DEVNULL, stdout=self._out, stderr=subprocess.STDOUT,
                                        env=env)
        try:
            wait_for(self._answers, START_LIMIT_S, step=0.1, what=f"the web server on port {self.port}")
        except BaseException:
            self.close()
            raise

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"quorvel ended with {self.process.returncode}: {self.output()}")
        try:
            return self.request("GET", "/", timeout=2).status == 200
        except OSError:
            return False

    @property
    def origin(self):
        """What the browser opens: http://PAGE_HOST:port."""
        return f"http://{PAGE_HOST}:{self.port}"

    def request(self, method, path, body=None, cookie=None, timeout=15, source=None):
        """`source`: another loopback address to call from (127.0.0.2 …), so
        a test's own sign-ins count against an address of their own."""
        headers = {"Accept": "application/json"}
        if cookie:
            headers["Cookie"] = cookie
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            return Reply(r.status, dict(r.getheaders()), r.read().decode("utf-8", "replace"))
        finally:
            conn.close()

    def login(self, name, password, source=None):
        """A session of the user: the Cookie header's value."""
        r = self.request("POST", "/api/auth/login", {"name": name, "password": password}, source=source)
        if r.status != 200:
            raise AssertionError(f"login of {name}: {r.status} {r.body}")
        cookie = r.headers.get("Set-Cookie", "")
        return cookie.split(";", 1)[0]

    def panel_state(self, ch=1, cookie=None):
        return self.request("GET", f"/api/channels/{ch}/panel/state", cookie=cookie).json()

    def audit(self):
        """Every audit entry so far, oldest first."""
        entries = []
        for path in sorted(glob.glob(os.path.join(self.folder, "audit", "audit-*.jsonl"))):
            with open(path) as f:
                for line in f:
                    line = line.strip()
                    if line:
                        try:
                            entries.append(json.loads(line))
                        except ValueError:
                            pass  # a line being written
        entries.sort(key=lambda e: e.get("id", 0))
        return entries

    def output(self):
        try:
            with open(os.path.join(self.folder, "stderr.txt"), "rb") as f:
                return f.read()[-4000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def close(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self._out.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def artefacts_folder():
    folder = os.environ.get("QUORVEL_ARTEFACTS") or os.path.join(tempfile.gettempdir(), "quorvel-test-artefacts")
    folder = os.path.join(folder, "pages")
    os.makedirs(folder, exist_ok=True)
    return folder


class Browser:
    """Headless chromium on an instance; every other address fails to
    resolve. `close` quits it and removes its profile."""

    def __init__(self, instance, width=1280, height=800, map_hosts=None):
        """`map_hosts`: names the browser resolves to the given addresses
        ({"rebind.test": "127.0.0.1"}), as a resolver of the network could."""
        self.instance = instance
        self.profile = tempfile.mkdtemp(prefix="quorvel-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                    "--host-resolver-rules=" + "".join(f"MAP {name} {address}, "
                                                       for name, address in (map_hosts or {}).items())
                    + f"MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE {PAGE_HOST}",
                    "--no-first-run", "--disable-background-networking", "--disable-component-update"):
            options.add_argument(arg)
        options.page_load_strategy = "eager"
        try:
            self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_script_timeout(30)
        self.width(width, height)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    # ---- Pages ----

    def open(self, path):
        self.driver.get(self.instance.origin + path)

    def path(self):
        return self.driver.execute_script("return location.pathname + location.search")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def fetch(self, method, path, body=None):
        """A fetch from the open page (its cookies go with it): [status, text]."""
        return self.driver.execute_async_script(
            """const [method, path, body, done] = arguments;
               const init = {method, credentials: "same-origin", headers: {Accept: "application/json"}};
               if (body !== null) { init.body = JSON.stringify(body); init.headers["Content-Type"] = "application/json"; }
               fetch(path, init).then(async r => done([r.status, await r.text()]), e => done([0, String(e)]));""",
            method, path, body)

    def sign_in(self, name, password):
        """Signs the browser in without the main page: a fetch of the login
        route from a page of the instance stores the session cookie."""
        if not self.driver.current_url.startswith(self.instance.origin):
            self.open("/")
        status, text = self.fetch("POST", "/api/auth/login", {"name": name, "password": password})
        if status != 200:
            raise AssertionError(f"sign-in of {name}: {status} {text}")

    def text(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", element_id)

    def classes(self, element_id):
        """The element's classes; none while it is not drawn (yet)."""
        return self.js("const e = document.getElementById(arguments[0]); return e ? [...e.classList] : [];",
                       element_id)

    def wait(self, condition, timeout=WAIT_S, what="the page"):
        """Waits for `condition(browser)` with a deadline; its value."""
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda _: condition(self))
        except Exception as e:  # the driver's TimeoutException carries no useful message
            raise AssertionError(f"timed out after {timeout} s waiting for {what}") from e

    def wait_text(self, element_id, expected, timeout=WAIT_S):
        """Waits until the element's text equals `expected` (or, given a
        function, until it returns true for the text); the text."""
        test = expected if callable(expected) else (lambda t: t == expected)
        return self.wait(lambda b: (lambda t: t if t is not None and test(t) else None)(b.text(element_id)),
                         timeout, what=f"#{element_id} to read {expected!r} (it reads {self.text(element_id)!r})")

    def resources(self):
        """The addresses of every resource the page loaded so far."""
        return self.js("return [location.href].concat(performance.getEntriesByType('resource').map(e => e.name));")

    # ---- Input through the DevTools protocol, so a press can be held across checks ----

    def centre(self, element_id):
        """The element's centre, once it has stood still for one look and is
        what lies under that point (a line of text above it may still be
        changing the layout when the page has just drawn)."""
        last = [None]

        def steady(b):
            at = b.js("const e = document.getElementById(arguments[0]); const r = e.getBoundingClientRect();"
                      "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                      "const hit = document.elementFromPoint(x, y);"
                      "return hit && (hit === e || e.contains(hit)) ? [x, y] : null;", element_id)
            still = at is not None and at == last[0]
            last[0] = at
            return (at[0], at[1]) if still else None

        return self.wait(steady, what=f"{element_id} standing still under the pointer")

    def box(self, element_id):
        return self.js("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                       "return {left: r.left, top: r.top, width: r.width, height: r.height};", element_id)

    def mouse(self, kind, x, y):
        """kind: "mousePressed", "mouseReleased" or "mouseMoved"."""
        params = {"type": kind, "x": x, "y": y, "button": "left" if kind != "mouseMoved" else "none",
                  "buttons": 1 if kind == "mousePressed" else 0}
        if kind != "mouseMoved":
            params["clickCount"] = 1
        self.driver.execute_cdp_cmd("Input.dispatchMouseEvent", params)

    def touch(self, kind, x=None, y=None):
        """kind: "touchStart", "touchMove", "touchEnd" or "touchCancel"."""
        points = [] if kind in ("touchEnd", "touchCancel") else [{"x": x, "y": y, "id": 1}]
        self.driver.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": kind, "touchPoints": points})

    def width(self, width, height=800, mobile=False):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def screenshot(self, name):
        """The whole page as build/test-artefacts/pages/{name}.png; its path."""
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot",
                                           {"format": "png", "captureBeyondViewport": True})
        path = os.path.join(artefacts_folder(), name + ".png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        return path


class PageTest(unittest.TestCase):
    """One instance and one browser for a whole class: `channels`, `users`
    and `extra` as for Instance."""

    channels = [channel(1, "One")]
    users = None
    extra = None

    @classmethod
    def setUpClass(cls):
        cls.instance = Instance(cls.channels, cls.users, cls.extra)
        try:
            cls.browser = Browser(cls.instance)
        except BaseException:
            cls.instance.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.browser.close()
        finally:
            cls.instance.close()

    def setUp(self):
        # A test begins on a page of the instance with nothing stored.
        b = self.browser
        if not b.driver.current_url.startswith(self.instance.origin):
            b.open("/")
        b.js("localStorage.clear()")
        b.width(1280)

    def actions(self, prefix="", since=0, leave=("delay.clip",)):
        """The audit actions beginning with `prefix` after entry `since`,
        without those in `leave` (a dump's clip record by default):
        [(action, detail)]."""
        return [(e["action"], e.get("detail", "")) for e in self.instance.audit()
                if e["action"].startswith(prefix) and e["action"] not in leave and e.get("id", 0) > since]

    def last_audit_id(self):
        entries = self.instance.audit()
        return entries[-1]["id"] if entries else 0
