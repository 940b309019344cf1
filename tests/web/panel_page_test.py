"""The touch panel page in headless chromium against `quorvel --headless`."""

import re
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from quorvel_web import PageTest, channel, wait_for

KEYS = ["k-build", "k-dump", "k-dumpall", "k-rollout", "k-cough", "k-lock"]

# Records the page's requests; for POSTs whose address contains `gateKey`,
# holds the reply back from the page until the test calls `open()` (`held`
# counts the replies that came and wait there); never answers a request
# whose address contains `hangKey` until the page gives up on it (`hung`:
# how long each waited, in the page's own milliseconds); fails every GET
# while `failGets`.
SPY = """
if (!window.__spy) {
  window.__spy = {log: [], gateKey: null, held: [], hangKey: null, hung: [], failGets: false,
                  open() { this.gateKey = null; this.held.splice(0).forEach(pass => pass()); }};
  const real = window.fetch;
  window.fetch = function (url, init) {
    const method = (init && init.method) || "GET";
    const s = window.__spy;
    s.log.push(method + " " + url);
    if (method === "GET" && s.failGets) return Promise.reject(new TypeError("Failed to fetch"));
    if (s.hangKey && String(url).indexOf(s.hangKey) >= 0) {
      const asked = performance.now();
      return new Promise((_, fail) => init.signal.addEventListener("abort", () => {
        s.hung.push(performance.now() - asked);
        fail(new DOMException("aborted", "AbortError"));
      }));
    }
    const answer = real.apply(this, arguments);
    if (method !== "POST" || !s.gateKey || String(url).indexOf(s.gateKey) < 0) return answer;
    return answer.then(r => new Promise(done => s.held.push(() => done(r))));
  };
}
"""


def with_dump_seconds(record, seconds):
    record["delay"]["dump_seconds"] = seconds
    return record


class PanelPage(PageTest):
    # 1 runs the delay under test; 2 runs one whose dump length is 0 (and is
    # stopped later); 3 has its delay off; 4 is removed by a test.
    channels = [with_dump_seconds(channel(1, "One"), 3), with_dump_seconds(channel(2, "Two"), 0),
                channel(3, "Three", delay=False), channel(4, "Four", delay=False)]

    def open_panel(self, query="", heading=None):
        b = self.browser
        b.open("/panel" + query)
        if heading:
            b.wait_text("sub", lambda t: t.startswith(heading))
        b.js(SPY)

    def spied(self, method="POST"):
        return [line.split(" ", 1)[1] for line in self.browser.js("return window.__spy.log")
                if line.startswith(method + " ")]

    def press_and_wait(self, key, message):
        b = self.browser
        b.js("document.getElementById('msg').textContent = '—'")
        b.driver.find_element(By.ID, key).click()
        b.wait_text("msg", message)

    def wait_actions(self, since, count, prefix="delay."):
        try:
            return self.wait(lambda: (lambda a: a if len(a) >= count else None)(self.actions(prefix, since)),
                             f"{count} audit entries beginning {prefix!r}")
        except AssertionError as e:
            raise AssertionError(f"{e}; the page: {self.page_view()}") from e

    def page_view(self):
        """What the page shows and sent, for a failure's message."""
        b = self.browser
        try:
            shown = b.js("return ['sub', 'state', 'msg'].map(id => document.getElementById(id).textContent)"
                         ".concat([document.getElementById('k-cough').disabled, document.getElementById('k-cough').className])")
            return f"shown {shown}, requests {b.js('return window.__spy ? window.__spy.log.slice(-12) : null')}"
        except Exception as e:  # the page itself may be what failed
            return f"unreadable ({e})"

    def wait(self, condition, what, timeout=20):
        return wait_for(condition, timeout, what=what)

    def key_disabled(self):
        return {k: self.browser.js("return document.getElementById(arguments[0]).disabled", k) for k in KEYS}

    def classes(self, element_id):
        return self.browser.classes(element_id)

    # ---- Which channel the page drives ----

    def test_1_the_channel_comes_from_the_query_then_the_store_then_1(self):
        b = self.browser
        cases = [  # (query, stored, channel driven)
            ("?channel=3", None, 3),
            ("", None, 1),
            ("", "2", 2),
            ("?channel=3", "2", 3),
            ("?channel=0", "2", 2),
            ("?channel=x", None, 1),
        ]
        names = {1: "One", 2: "Two", 3: "Three"}
        for query, stored, driven in cases:
            with self.subTest(query=query, stored=stored):
                b.js("localStorage.clear(); if (arguments[0] !== null) localStorage.setItem('quorvel.panel.ch', arguments[0])",
                     stored)
                self.open_panel(query, f"ch {driven} · {names[driven]} — ")
                self.assertEqual(b.js("return localStorage.getItem('quorvel.panel.ch')"), stored)

    def test_1_a_query_channel_polls_and_posts_there_and_stores_nothing(self):
        b = self.browser
        self.open_panel("?channel=3", "ch 3 · Three — delay disabled")
        self.press_and_wait("k-lock", "LOCK sent")
        b.wait_text("c-lock", lambda t: t != "open")
        self.press_and_wait("k-lock", "LOCK sent")
        b.wait_text("c-lock", "open")
        b.wait(lambda b: len(self.spied("GET")) >= 2, what="two polls")
        api = [u for u in b.resources() if "/api/" in u]
        self.assertTrue(any("/panel/state" in u for u in api), api)
        self.assertTrue(all(u.startswith(self.instance.origin + "/api/channels/3/") for u in api), api)
        self.assertEqual(self.spied("POST"), ["/api/channels/3/delay/lock", "/api/channels/3/delay/unlock"])
        self.assertIsNone(b.js("return localStorage.getItem('quorvel.panel.ch')"))

    def test_1_a_pick_in_the_drop_down_is_stored_and_driven(self):
        b = self.browser
        self.open_panel("", "ch 1 · One")
        pick = b.driver.find_element(By.ID, "channel")
        self.assertTrue(pick.is_displayed())
        options = [o.text for o in Select(pick).options]
        self.assertEqual(options[:3], ["ch 1 · One", "ch 2 · Two", "ch 3 · Three"])
        self.assertEqual(Select(pick).first_selected_option.text, "ch 1 · One")
        Select(pick).select_by_value("3")
        b.wait_text("sub", lambda t: t.startswith("ch 3 · Three"))
        self.assertEqual(b.js("return localStorage.getItem('quorvel.panel.ch')"), "3")
        self.open_panel("", "ch 3 · Three")
        self.assertEqual(Select(b.driver.find_element(By.ID, "channel")).first_selected_option.text, "ch 3 · Three")

    def test_1_a_removed_channel_falls_back_to_channel_1(self):
        b = self.browser
        b.js("localStorage.setItem('quorvel.panel.ch', '4')")
        self.open_panel("", "ch 4 · Four")
        removed = self.instance.request("DELETE", "/api/channels/4")
        self.assertEqual(removed.status, 200, removed.body)
        b.wait_text("msg", "that channel is gone — showing channel 1")
        self.assertIn("bad", self.classes("msg"))
        b.wait_text("sub", lambda t: t.startswith("ch 1 · One — "))
        # The message stays until something else is said; the store keeps its pick.
        self.assertEqual(b.text("msg"), "that channel is gone — showing channel 1")
        self.assertEqual(b.js("return localStorage.getItem('quorvel.panel.ch')"), "4")

    # ---- A running delay ----

    def test_2_the_readout_of_a_running_delay(self):
        b = self.browser
        self.open_panel("", "ch 1 · One")
        b.wait_text("state", "DELAYED", timeout=40)
        self.assertIn("s-delayed", self.classes("state"))
        self.assertEqual(b.text("sub"), "ch 1 · One — delay running · v0.11.0")
        # The depth the delay holds, 2 s; a busy machine's delay may take a
        # poll or two to settle there, one that does not hold it never does.
        depth = b.wait(lambda b: (lambda t: t if re.fullmatch(r"\d+\.\d", t) and abs(float(t) - 2.0) <= 0.3 else None)(
            b.text("depth")), what=f"a depth of 2.0 ± 0.3 s (it reads {b.text('depth')!r})")
        self.assertRegex(depth, r"^\d+\.\d$")
        self.assertEqual(b.text("target"), "delay / 2 s")
        self.assertEqual(b.text("dump-len"), "3 s")
        doc = self.instance.panel_state(1)
        b.wait_text("c-alarms", str(doc["alarms"]))
        for chip, text, tone in [("c-source", "OK", "good"), ("c-lock", "open", None), ("c-gpio", "off", None),
                                 ("c-alarms", str(doc["alarms"]), "bad" if doc["critical"] else
                                  "warn" if doc["alarms"] else "good")]:
            with self.subTest(chip=chip):
                self.assertEqual(b.text(chip), text)
                tones = {"good", "warn", "bad"} & set(self.classes(chip))
                self.assertEqual(tones, {tone} if tone else set())
        self.assertEqual(b.text("msg"), "ready")
        self.assertEqual(self.key_disabled(), {k: False for k in KEYS})
        self.assertEqual(b.text("k-lock"), "Lock")

    def test_3_every_key_reaches_the_delay(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        since = self.last_audit_id()
        cases = [  # (key, message, audit action, detail begins)
            ("k-build", "BUILD sent", "delay.build", ""),
            ("k-dump", "DUMP sent", "delay.dump", "3 s at "),
            ("k-dumpall", "DUMPALL sent", "delay.dump", "all ("),
            ("k-rollout", "ROLLOUT sent", "delay.rollout", ""),
            ("k-lock", "LOCK sent", "delay.lock", ""),
            ("k-lock", "LOCK sent", "delay.unlock", ""),
        ]
        for n, (key, message, action, detail) in enumerate(cases, 1):
            with self.subTest(key=key, action=action):
                self.press_and_wait(key, message)
                self.assertIn("good", self.classes("msg"))
                entries = self.wait_actions(since, n, "delay.")
                self.assertEqual(entries[n - 1][0], action)
                self.assertTrue(entries[n - 1][1].startswith(detail), entries[n - 1])
                if action == "delay.lock":
                    b.wait_text("c-lock", lambda t: t != "open")
                    b.wait_text("k-lock", "Unlock")
                    self.assertIn("on", self.classes("k-lock"))
                    self.assertIn("warn", self.classes("c-lock"))
                if action == "delay.unlock":
                    b.wait_text("c-lock", "open")
                    b.wait_text("k-lock", "Lock")
        self.assertEqual([a for a, _ in self.actions("delay.", since)],
                         ["delay.build", "delay.dump", "delay.dump", "delay.rollout", "delay.lock", "delay.unlock"])
        self.assertEqual(self.spied("POST"), ["/api/channels/1/delay/" + p for p in
                                              ["build", "dump?seconds=3", "dump", "rollout", "lock", "unlock"]])

    def test_4_cough_sends_one_on_and_one_off_for_each_way_of_pressing(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        x, y = b.centre("k-cough")
        box = b.box("k-cough")
        below = box["top"] + box["height"] + 60  # off the key, below the grid
        ways = [  # (how, press, hold for, slide off, release)
            ("mouse", lambda: b.mouse("mousePressed", x, y), 2.5, None, lambda: b.mouse("mouseReleased", x, y)),
            ("touch", lambda: b.touch("touchStart", x, y), 1.5, None, lambda: b.touch("touchEnd")),
            ("touch slid off", lambda: b.touch("touchStart", x, y), 1.0,
             lambda: [b.touch("touchMove", x, y + d) for d in range(10, int(below - y) + 1, 10)],
             lambda: b.touch("touchEnd")),
        ]
        for how, press, hold, slide, release in ways:
            with self.subTest(how=how):
                since = self.last_audit_id()
                press()
                on = self.wait_actions(since, 1, "delay.cough")
                self.assertTrue(on[0][1].startswith("down at "), on)
                b.wait(lambda b: "on" in self.classes("k-cough"), what="the cough key lit")
                # Held across polls, two of them asked after the press (so
                # the first has been answered and drawn): nothing more is sent.
                polls = len(self.spied("GET"))
                deadline = time.monotonic() + hold
                b.wait(lambda b: time.monotonic() > deadline and len(self.spied("GET")) >= polls + 2,
                       timeout=hold + 20, what="the hold across two polls")
                self.assertEqual(len(self.actions("delay.cough", since)), 1)
                self.assertIn("on", self.classes("k-cough"))
                if slide:
                    slide()
                    # The off goes out while the finger is still down.
                    self.wait_actions(since, 2, "delay.cough")
                release()
                both = self.wait_actions(since, 2, "delay.cough")
                self.assertEqual([d.split(" ")[0] for _, d in both], ["down", "up"])
                b.wait(lambda b: "on" not in self.classes("k-cough"), what="the cough key dark")
                b.wait(lambda b: self.instance.panel_state(1)["cough"] is False, what="the cough ended")
                self.assertEqual(len(self.actions("delay.cough", since)), 2)
        self.assertEqual(self.spied("POST"), ["/api/channels/1/delay/cough?on=true",
                                              "/api/channels/1/delay/cough?on=false"] * 3)

    def test_5_a_second_press_while_a_request_waits_sends_nothing(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        since = self.last_audit_id()
        for second in ["k-build", "k-rollout", "k-cough"]:
            with self.subTest(second=second):
                # The build's reply is held until both presses are in.
                b.js("document.getElementById('msg').textContent = '—'; window.__spy.log = [];"
                     "window.__spy.gateKey = '/delay/';")
                b.driver.find_element(By.ID, "k-build").click()
                b.driver.find_element(By.ID, second).click()
                b.wait(lambda b: b.js("return window.__spy.held.length") >= 1, what="the build's reply held")
                b.js("window.__spy.open()")
                b.wait_text("msg", "BUILD sent")
                self.assertEqual(self.spied("POST"), ["/api/channels/1/delay/build"])
        self.assertEqual([a for a, _ in self.actions("delay.", since)], ["delay.build"] * 3)

    # ---- The mends ----

    def test_6_a_dump_length_of_0_sends_5_seconds(self):
        b = self.browser
        self.assertEqual(self.instance.panel_state(2)["dump_seconds"], 0)
        self.open_panel("?channel=2", "ch 2 · Two — delay running")
        self.assertEqual(b.text("dump-len"), "5 s")
        since = self.last_audit_id()
        self.press_and_wait("k-dump", "DUMP sent")
        self.assertEqual(self.spied("POST"), ["/api/channels/2/delay/dump?seconds=5"])
        dump = self.wait_actions(since, 1, "delay.dump")
        self.assertTrue(dump[0][1].startswith("5 s at "), dump)

    def test_6_a_tap_shorter_than_the_reply_still_ends_the_cough(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        # The press's reply is held until the key has been let go.
        b.js("window.__spy.gateKey = '/delay/cough'")
        x, y = b.centre("k-cough")
        since = self.last_audit_id()
        b.mouse("mousePressed", x, y)
        time.sleep(0.1)  # the tap itself: 100 ms down
        b.mouse("mouseReleased", x, y)
        # The release waits for the press's answer.
        self.assertEqual(self.spied("POST"), ["/api/channels/1/delay/cough?on=true"])
        b.js("window.__spy.open()")
        both = self.wait_actions(since, 2, "delay.cough")
        self.assertEqual([d.split(" ")[0] for _, d in both], ["down", "up"])
        b.wait(lambda b: self.instance.panel_state(1)["cough"] is False, what="the cough ended")
        b.wait(lambda b: "on" not in self.classes("k-cough"), what="the cough key dark")
        self.assertEqual(self.spied("POST"), ["/api/channels/1/delay/cough?on=true",
                                              "/api/channels/1/delay/cough?on=false"])

    def test_6_leaving_the_window_while_holding_cough_ends_it(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        for how, leave in [("blur", "window.dispatchEvent(new Event('blur'))"),
                           ("hidden", "Object.defineProperty(document, 'hidden', {value: true, configurable: true});"
                                      "document.dispatchEvent(new Event('visibilitychange'));"
                                      "delete document.hidden;")]:
            with self.subTest(how=how):
                x, y = b.centre("k-cough")
                since = self.last_audit_id()
                b.mouse("mousePressed", x, y)
                self.wait_actions(since, 1, "delay.cough")
                b.wait(lambda b: "on" in self.classes("k-cough"), what="the cough key lit")
                b.js(leave)
                both = self.wait_actions(since, 2, "delay.cough")
                self.assertEqual([d.split(" ")[0] for _, d in both], ["down", "up"])
                b.mouse("mouseReleased", x, y)
                b.wait(lambda b: "on" not in self.classes("k-cough"), what="the cough key dark")
                self.assertEqual(len(self.actions("delay.cough", since)), 2)

    def test_6_the_cough_key_follows_a_cough_another_surface_ended(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        on = self.instance.request("POST", "/api/channels/1/delay/cough?on=true")
        self.assertEqual(on.status, 200, on.body)
        b.wait(lambda b: "on" in self.classes("k-cough"), what="the cough key lit by the other surface")
        off = self.instance.request("POST", "/api/channels/1/delay/cough?on=false")
        self.assertEqual(off.status, 200, off.body)
        b.wait(lambda b: "on" not in self.classes("k-cough"), what="the cough key dark again")
        # The next press is a cough of its own.
        since = self.last_audit_id()
        x, y = b.centre("k-cough")
        b.mouse("mousePressed", x, y)
        self.assertTrue(self.wait_actions(since, 1, "delay.cough")[0][1].startswith("down at "))
        b.mouse("mouseReleased", x, y)
        self.wait_actions(since, 2, "delay.cough")

    # ---- A stopped delay ----

    def test_7_a_stopped_delay_leaves_only_lock(self):
        b = self.browser
        self.open_panel("?channel=2", "ch 2 · Two — delay running")
        b.wait_text("depth", lambda t: t not in ("—", "0.0"))
        stopped = self.instance.request("POST", "/api/channels/2/delay/stop")
        self.assertEqual(stopped.status, 200, stopped.body)
        # The next poll shows no depth: nothing is buffered any more.
        b.wait_text("sub", "ch 2 · Two — delay stopped")
        self.assertEqual(b.text("depth"), "0.0")
        self.assertEqual(self.instance.panel_state(2)["depth_s"], 0)
        self.assertEqual(b.text("state"), "STOPPED")
        self.assertIn("s-stopped", self.classes("state"))
        self.assertEqual(b.text("c-source"), "—")
        self.assertEqual(self.key_disabled(), {k: k != "k-lock" for k in KEYS})
        # A press on a dead key sends nothing.
        x, y = b.centre("k-cough")
        b.mouse("mousePressed", x, y)
        b.mouse("mouseReleased", x, y)
        b.driver.find_element(By.ID, "k-build").click()
        self.press_and_wait("k-lock", "LOCK sent")
        holder = self.instance.panel_state(2)["lock"]
        self.assertTrue(holder)
        b.wait_text("c-lock", holder)
        self.assertEqual(b.text("k-lock"), "Unlock")
        self.press_and_wait("k-lock", "LOCK sent")
        b.wait_text("c-lock", "open")
        self.assertEqual(self.spied("POST"), ["/api/channels/2/delay/lock", "/api/channels/2/delay/unlock"])

    # ---- The server out of reach ----

    def test_8_a_lost_server_shows_no_connection_until_a_poll_answers(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        b.wait_text("msg", "ready")
        b.js("window.__spy.failGets = true")
        b.wait_text("msg", "no connection to the server")
        self.assertIn("bad", self.classes("dot"))
        self.assertIn("bad", self.classes("msg"))
        # The last state stays on screen.
        self.assertTrue(b.text("sub").startswith("ch 1 · One — delay running"))
        b.js("window.__spy.failGets = false")
        b.wait_text("msg", "ready")
        self.assertIn("good", self.classes("dot"))

    def test_8_a_request_without_an_answer_gives_up_after_10_seconds(self):
        b = self.browser
        self.open_panel("", "ch 1 · One — delay running")
        b.js("window.__spy.hangKey = '/delay/build'")
        started = time.monotonic()
        b.driver.find_element(By.ID, "k-build").click()
        b.driver.find_element(By.ID, "k-build").click()
        b.wait_text("msg", "BUILD: no answer from the server", timeout=40)
        self.assertIn("bad", self.classes("msg"))
        # By the page's own clock, it waited the whole 10 s (a timer never
        # fires early; the little between its start and the request is all).
        hung = b.js("return window.__spy.hung")
        self.assertEqual(len(hung), 1, hung)
        self.assertGreater(hung[0], 9500, hung)
        self.assertGreater(time.monotonic() - started, 8)
        self.assertEqual(self.spied("POST"), ["/api/channels/1/delay/build"])
        # No longer busy: the next press goes out.
        b.js("window.__spy.hangKey = null")
        since = self.last_audit_id()
        self.press_and_wait("k-build", "BUILD sent")
        self.assertEqual([a for a, _ in self.wait_actions(since, 1)], ["delay.build"])

    # ---- Layout and origin ----

    def test_9_keys_are_thumb_sized_at_each_width(self):
        b = self.browser
        self.open_panel("", "ch 1 · One")
        for width, min_height, min_column, columns in [(1280, 92, 150, None), (400, 76, 0, 2)]:
            with self.subTest(width=width):
                b.width(width)
                b.wait(lambda b: b.js("return window.innerWidth") == width, what=f"a {width} px window")
                boxes = [b.box(k) for k in KEYS]
                for k, box in zip(KEYS, boxes):
                    self.assertGreaterEqual(box["height"], min_height, k)
                    self.assertGreaterEqual(box["width"], min_column, k)
                lefts = sorted({round(box["left"]) for box in boxes})
                if columns:
                    self.assertEqual(len(lefts), columns, boxes)
                else:
                    self.assertGreaterEqual(len(lefts), 2, boxes)
                self.assertLessEqual(b.js("return document.documentElement.scrollWidth"), width)
                b.screenshot(f"panel-{width}")
        b.width(1280)
        resources = b.resources()
        self.assertTrue(all(u.startswith(self.instance.origin + "/") for u in resources), resources)
        # Nothing outside the page: no links to style sheets, scripts, images or fonts.
        self.assertEqual(b.js("return document.querySelectorAll('link, script[src], img, iframe, object').length"), 0)


class PanelWithAccessControl(PageTest):
    channels = [channel(1, "One")]
    users = [("alice", "alice-pass-1", "operator"), ("bob", "bob-pass-1", "operator")]

    def test_a_delay_locked_by_another_user_refuses_build(self):
        b = self.browser
        b.open("/")
        b.sign_in("alice", "alice-pass-1")
        b.open("/panel")
        b.wait_text("sub", lambda t: t.startswith("ch 1 · One — delay running"))
        bob = self.instance.login("bob", "bob-pass-1")
        lock = self.instance.request("POST", "/api/channels/1/delay/lock", {"holder": "Studio B", "note": ""},
                                     cookie=bob)
        self.assertEqual(lock.status, 200, lock.body)
        try:
            b.wait_text("c-lock", "Studio B")
            b.wait_text("k-lock", "Unlock")
            b.driver.find_element(By.ID, "k-build").click()
            b.wait_text("msg", lambda t: t.startswith("the delay is locked to Studio B"))
            self.assertIn("bad", self.classes("msg"))
        finally:
            self.instance.request("POST", "/api/channels/1/delay/unlock", cookie=bob)

    def test_a_signed_out_poll_goes_to_the_main_page(self):
        b = self.browser
        b.open("/")
        b.sign_in("alice", "alice-pass-1")
        b.open("/panel")
        b.wait_text("sub", lambda t: t.startswith("ch 1 · One"))
        status, _ = b.fetch("POST", "/api/auth/logout")
        self.assertEqual(status, 200)
        b.wait(lambda b: b.path() == "/", what="the main page")

    def test_the_panel_without_a_login_lands_on_the_main_page(self):
        b = self.browser
        b.driver.delete_all_cookies()
        b.open("/panel")
        b.wait(lambda b: b.path() == "/", what="the main page")
        self.assertEqual(self.instance.request("GET", "/panel").status, 303)

    def classes(self, element_id):
        return self.browser.classes(element_id)


if __name__ == "__main__":
    unittest.main()
