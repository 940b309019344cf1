"""The main web page (the operator console) in headless chromium against
`quorvel --headless`."""

import json
import math
import os
import signal
import subprocess
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from quorvel_web import PageTest, channel, free_udp_port, wait_for

DECODER_NOT_RUNNING = "delay source is \"decoder\" but this channel's decoder is not running — start it first"
DELAY_KEYS = ["d-build", "d-dump", "d-dumpall", "d-rollout", "d-setdepth", "d-cough", "d-censor", "d-censor-on",
              "d-censor-off", "d-slate"]
TAPS = ["encoder", "decoder", "delay", "delay-pre"]

# Answers the page's GETs of the addresses in window.__fake (path → document)
# with that document instead of the server's; everything else goes through.
FAKE = """
if (!window.__fake) {
  window.__fake = {};
  const real = window.fetch;
  window.fetch = function (url, init) {
    const path = String(url).split("?")[0];
    const method = (init && init.method) || "GET";
    if (method === "GET" && Object.prototype.hasOwnProperty.call(window.__fake, path)) {
      return Promise.resolve(new Response(JSON.stringify(window.__fake[path]),
                                          {status: 200, headers: {"Content-Type": "application/json"}}));
    }
    return real.apply(this, arguments);
  };
}
"""


def chain_channel(id, name):
    """A channel whose encoder sends the test pattern over SRT, as caller, to
    its own decoder's listener on loopback; the delay takes the decoder's
    pictures; SCTE cues on."""
    record = channel(id, name)
    port = free_udp_port()
    record["encoder"] = {"enabled": True}
    record["srt"] = {"mode": "caller", "host": "127.0.0.1", "port": port, "latency_ms": 120}
    record["decoder"].update({"enabled": True, "srt": {"mode": "listener", "host": "127.0.0.1", "port": port,
                                                       "latency_ms": 120}})
    record["delay"]["source"] = "decoder"
    record["scte"] = {"enabled": True}
    return record


class ConsoleTest(PageTest):
    """Shared pieces: the console opened and running, clicks, dialogs and the
    audit log."""

    def open_console(self):
        b = self.browser
        b.open("/")
        b.wait_text("meta", lambda t: t.startswith("v"))

    def click(self, element_id):
        """A real click, the element first brought to the middle of the
        window (the sticky header covers the top)."""
        element = self.browser.driver.find_element(By.ID, element_id)
        self.browser.js("arguments[0].scrollIntoView({block: 'center'})", element)
        element.click()

    def dialog(self, accept=True, text=None):
        """Answers the browser dialog that is open (or opens soon): its text."""
        b = self.browser
        alert = b.wait(lambda b: self._alert(), what="a dialog")
        message = alert.text
        if text is not None:
            alert.send_keys(text)
        if accept:
            alert.accept()
        else:
            alert.dismiss()
        return message

    def _alert(self):
        try:
            alert = self.browser.driver.switch_to.alert
            alert.text  # raises while none is open
            return alert
        except Exception:
            return None

    def wait_actions(self, since, count, prefix):
        return wait_for(lambda: (lambda a: a if len(a) >= count else None)(self.actions(prefix, since)),
                        what=f"{count} audit entries beginning {prefix!r} (have {self.actions(prefix, since)})")

    def visible(self, element_id):
        return self.browser.js("const e = document.getElementById(arguments[0]);"
                               "return !!e && e.getClientRects().length > 0;", element_id)

    def disabled(self, element_id):
        return self.browser.js("return document.getElementById(arguments[0]).disabled", element_id)

    def config_file(self):
        with open(self.instance.config_path) as f:
            return json.load(f)

    def wait_state(self, prefix, word):
        return self.browser.wait_text(prefix + "-state", word, timeout=30)


class OpenConsole(ConsoleTest):
    """Access control off; one channel running encoder → SRT → decoder →
    delay."""

    channels = [chain_channel(1, "One")]

    def setUp(self):
        super().setUp()
        self.open_console()
        self.wait_state("dly", "delayed")

    # ---- The shell ----

    def test_01_shell_without_access_control(self):
        b = self.browser
        self.assertFalse(self.visible("overlay"))
        self.assertFalse(self.visible("caller"))
        self.assertFalse(self.visible("logout"))
        self.assertTrue(self.visible("card-access"))
        self.assertEqual(b.js("return document.title"), "Vantora · quorvel")
        scheduling = self.instance.request("GET", "/api/state").json()["scheduling"]
        self.assertEqual(b.text("meta"), "v0.11.0 · quorvel.json · " + scheduling)
        self.assertEqual(b.text("strip"), "", "one channel has no strip")
        b.wait(lambda b: all(b.js("const i = document.querySelector('#pv-' + arguments[0] + ' img');"
                                  "return !!i && i.naturalWidth > 0;", tap) for tap in TAPS),
               what="a picture in each of the four previews")
        b.screenshot("console-admin-open")
        for address in b.resources():
            self.assertTrue(address.startswith(self.instance.origin + "/"), address)

    # ---- Block cards ----

    def test_02_block_header_buttons(self):
        b = self.browser
        for prefix, block in [("enc", "encoder"), ("dec", "decoder"), ("dly", "delay")]:
            with self.subTest(block=block):
                since = self.last_audit_id()
                self.click(prefix + "-reset")
                self.assertEqual(self.wait_actions(since, 1, "stats.reset"), [("stats.reset", block)])

                self.assertEqual(b.text(prefix + "-enable"), "Disable")
                self.click(prefix + "-enable")
                b.wait_text(prefix + "-enable", "Enable")
                self.wait_state(prefix, "stopped")
                self.assertFalse(self.config_file()["channels"][0][block]["enabled"])
                self.click(prefix + "-enable")
                b.wait_text(prefix + "-enable", "Disable")
                self.assertTrue(self.config_file()["channels"][0][block]["enabled"])
                self.wait_state(prefix, "delayed" if block == "delay" else "running")

                since = self.last_audit_id()
                self.assertEqual(b.text(prefix + "-run"), "Stop")
                self.click(prefix + "-run")
                self.wait_state(prefix, "stopped")
                b.wait_text(prefix + "-run", "Start")
                self.click(prefix + "-run")
                self.wait_state(prefix, "delayed" if block == "delay" else "running")
                self.assertEqual([a for a, _ in self.wait_actions(since, 2, block + ".st")],
                                 [block + ".stop", block + ".start"])
        # The decoder's restart leaves the delay without pictures for a moment.
        self.wait_state("dly", "delayed")

    def test_03_stopped_delay(self):
        b = self.browser
        b.wait_text("d-depthtext", lambda t: not t.startswith("0.0 "), timeout=15)
        self.click("dly-run")
        self.wait_state("dly", "stopped")
        try:
            # Nothing is buffered any more: the depth reads 0 on the card, in
            # the state document (the row and the mirrored top level), the
            # channel list and the panel document, from the next poll on (a
            # page that kept the last depth never reads 0).
            b.wait_text("d-depthtext", lambda t: t.startswith("0.0 / "))
            self.assertEqual(b.js("return parseFloat(document.getElementById('d-depthbar').style.width)"), 0)
            state = self.instance.request("GET", "/api/state").json()
            self.assertEqual((state["channels"][0]["delay_state"], state["channels"][0]["delay"]["depth_s"]),
                             ("stopped", 0))
            self.assertEqual(state["delay"]["depth_s"], 0)
            listed = self.instance.request("GET", "/api/channels").json()["channels"][0]["delay"]
            self.assertEqual((listed["state"], listed["depth_s"], listed["memory_mb"]), ("stopped", 0, 0))
            self.assertEqual(self.instance.panel_state(1)["depth_s"], 0)
            b.wait(lambda b: all(self.disabled(k) for k in DELAY_KEYS), what="the delay keys disabled")
            self.assertFalse(self.disabled("d-lock"))
            for tap in ("delay", "delay-pre"):
                self.assertIsNone(b.js("return document.querySelector('#pv-' + arguments[0] + ' img')", tap))
            self.assertEqual(b.text("pv-delay"), "no output")
            self.assertEqual(b.text("pv-delay-pre"), "no input")
            for tap in ("delay", "delay-pre"):
                b.wait_text("m-" + tap, lambda t: t.endswith("peak — / — dBFS · rms — / —"), timeout=15)
                levels = b.js("return [...document.querySelectorAll('#m-' + arguments[0] + ' .rms, #m-' + arguments[0] + ' .pk')]"
                              ".map(e => new DOMMatrix(getComputedStyle(e).transform).a)", tap)
                self.assertEqual(levels, [0, 0, 0, 0])
            # The encoder's preview goes on.
            self.assertGreater(b.js("return document.querySelector('#pv-encoder img').naturalWidth"), 0)
        finally:
            self.click("dly-run")
            self.wait_state("dly", "delayed")

    def test_04_delay_refused_without_its_decoder(self):
        b = self.browser
        self.click("dly-run")
        self.wait_state("dly", "stopped")
        self.click("dec-run")
        self.wait_state("dec", "stopped")
        try:
            self.assertFalse(b.js("return document.getElementById('dly-fold').open"))
            self.click("dly-run")
            b.wait_text("dly-err", DECODER_NOT_RUNNING)
            self.assertIn("bad", b.classes("dly-err"))
            self.assertTrue(b.js("return document.getElementById('dly-fold').open"))
        finally:
            b.js("document.getElementById('dly-fold').open = false")
            if b.text("dec-state") == "stopped":
                self.instance.request("POST", "/api/channels/1/decoder/start")
        self.wait_state("dec", "running")
        self.wait_state("dec", "running")
        self.click("dly-run")
        self.wait_state("dly", "delayed")
        b.wait(lambda b: b.text("dly-err") == "", what="the error line cleared by the start")

    # ---- Every delay control ----

    def test_05_every_delay_control_reaches_the_server(self):
        b = self.browser
        d = b.driver
        box = d.find_element(By.ID, "d-dumplen")
        box.clear()
        box.send_keys("1")

        def set_depth():
            field = d.find_element(By.ID, "d-depth")
            field.clear()
            field.send_keys("2")
            self.click("d-setdepth")

        def lock():
            self.click("d-lock")
            self.assertEqual(self.dialog(text="Anna"), "Lock the delay to which leader? (the name shown on every surface)")
            b.wait_text("d-lockpill", "locked · Anna")

        def unlock():
            b.wait_text("d-lock", "Unlock")
            self.click("d-lock")
            b.wait_text("d-lockpill", "unlocked")

        def force_unlock():
            # Without access control every caller is the same principal: a
            # force over one's own lock is a plain unlock (another's is in
            # SignedIn).
            self.click("d-lock")
            self.dialog(text="Bert")
            b.wait_text("d-lockpill", "locked · Bert")
            b.wait(lambda b: self.visible("d-force"), what="Force unlock")
            self.click("d-force")
            self.assertEqual(self.dialog(), "Take the lock from its holder? It is audited as a force.")
            b.wait_text("d-lockpill", "unlocked")

        def fades():
            self.click("d-fade-rollout")
            b.wait_text("d-fade-note", "applied")

        def audio():
            self.click("d-ap-eq")
            b.wait_text("d-ap-note", "applied")

        def slate_both_ways():
            self.click("d-slate")
            b.wait_text("d-slate", "Slate off")
            self.click("d-slate")
            b.wait_text("d-slate", "Slate")

        def block_cues():
            self.click("d-block")
            b.wait_text("d-block", "Pass cues")
            self.click("d-block")
            b.wait_text("d-block", "Block cues")

        def confirmed(key, text):
            def run():
                self.click(key)
                self.assertEqual(self.dialog(), text)
            return run

        # (what the operator does, the audit entries it writes in order)
        table = [
            (lambda: self.click("d-build"), [("delay.build", None)]),
            (lambda: self.click("d-dump"), [("delay.dump", "1 s at")]),
            (confirmed("d-dumpall", "Dump the whole buffer and jump to live?"), [("delay.dump", "all")]),
            (confirmed("d-rollout", "Roll out: jump cut to live and discard the buffer?"), [("delay.rollout", None)]),
            (set_depth, [("delay.depth", "2 s")]),
            (lambda: self.click("d-censor"), [("delay.censor", None)]),
            (lambda: self.click("d-censor-on"), [("delay.censor_on", None)]),
            (lambda: self.click("d-censor-off"), [("delay.censor_off", None)]),
            (slate_both_ways, [("delay.slate", "on"), ("delay.slate", "off")]),
            (lambda: self.click("d-cueout"), [("scte.cue", None)]),
            (lambda: self.click("d-cuein"), [("scte.cue", None)]),
            (block_cues, [("scte.block", "cues blocked"), ("scte.block", "cues passing")]),
            (fades, [("delay.fades", None)]),
            (audio, [("delay.audio_processing", None)]),
            (lock, [("delay.lock", None)]),
            (unlock, [("delay.unlock", None)]),
            (force_unlock, [("delay.lock", None), ("delay.unlock", None)]),
        ]
        for act, expected in table:
            with self.subTest(expected=expected[0][0]):
                since = self.last_audit_id()
                act()
                got = self.wait_actions(since, len(expected), expected[0][0].split(".")[0] + ".")
                self.assertEqual([a for a, _ in got], [a for a, _ in expected], got)
                for (_, detail), (_, want) in zip(got, expected):
                    if want:
                        self.assertIn(want, detail)
        self.wait_state("dly", lambda s: s in ("delayed", "building"))

    def test_06_dump_all_cancelled_sends_nothing(self):
        since = self.last_audit_id()
        self.click("d-dumpall")
        self.dialog(accept=False)
        self.click("d-build")
        self.assertEqual([a for a, _ in self.wait_actions(since, 1, "delay.")], ["delay.build"])

    def test_07_twenty_quick_builds(self):
        since = self.last_audit_id()
        key = self.browser.driver.find_element(By.ID, "d-build")
        for _ in range(20):
            key.click()
        self.wait_actions(since, 20, "delay.")
        time.sleep(1.0)  # nothing more may follow
        self.assertEqual([a for a, _ in self.actions("delay.", since)], ["delay.build"] * 20)

    def coughs(self, since):
        return [d for a, d in self.actions("delay.cough", since)]

    def test_08_cough_by_mouse_held_across_polls(self):
        b = self.browser
        b.js("document.getElementById('d-cough').scrollIntoView({block: 'center'})")
        x, y = b.centre("d-cough")
        since = self.last_audit_id()
        b.mouse("mouseMoved", x, y)
        b.mouse("mousePressed", x, y)
        wait_for(lambda: len(self.coughs(since)) == 1, what="the cough's press")
        first = b.js("return document.getElementById('d-cough')")
        time.sleep(1.5)  # three polls redraw the card while the key is held
        self.assertTrue(b.js("return document.getElementById('d-cough') === arguments[0]", first))
        b.mouse("mousePressed", x, y)  # a second press without a release
        b.mouse("mouseReleased", x, y)
        got = wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(self.coughs(since)), what="the release")
        self.assertTrue(got[0].startswith("down"), got)
        self.assertEqual(got[1], "up")
        time.sleep(0.6)
        self.assertEqual(len(self.coughs(since)), 2)

    def key(self, kind, repeat=False):
        params = {"type": kind, "key": " ", "code": "Space", "windowsVirtualKeyCode": 32, "nativeVirtualKeyCode": 32,
                  "autoRepeat": repeat}
        if kind == "keyDown":
            params["text"] = " "
        self.browser.driver.execute_cdp_cmd("Input.dispatchKeyEvent", params)

    def test_09_cough_by_space_bar(self):
        b = self.browser
        b.js("document.activeElement && document.activeElement.blur()")
        since = self.last_audit_id()
        self.key("keyDown")
        for _ in range(3):
            self.key("keyDown", repeat=True)
        wait_for(lambda: len(self.coughs(since)) == 1, what="the cough's press")
        time.sleep(0.7)
        self.key("keyUp")
        got = wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(self.coughs(since)), what="the release")
        self.assertEqual(got[1], "up")
        # Typing in the dump box sends none.
        box = b.driver.find_element(By.ID, "d-dumplen")
        box.click()
        since = self.last_audit_id()
        self.key("keyDown")
        self.key("keyUp")
        self.click("d-build")  # a marker that the page's requests got through
        self.wait_actions(since, 1, "delay.build")
        self.assertEqual(self.coughs(since), [])

    def test_10_mends_dump_box_and_dissolve(self):
        b = self.browser
        d = b.driver
        box = d.find_element(By.ID, "d-dumplen")
        for typed in ("0", "", "-3", "0.2"):
            with self.subTest(typed=typed):
                box.clear()
                if typed:
                    box.send_keys(typed)
                since = self.last_audit_id()
                self.click("d-dump")
                got = self.wait_actions(since, 1, "delay.dump")
                self.assertTrue(got[0][1].startswith("0.5 s at"), got)
                self.assertEqual(box.get_attribute("value"), "0.5")
        fade = d.find_element(By.ID, "d-fade-ms")
        since = self.last_audit_id()
        b.js("arguments[0].value = '6000'; arguments[0].dispatchEvent(new Event('change'))", fade)
        got = self.wait_actions(since, 1, "delay.fades")
        self.assertTrue(got[0][1].startswith("5000 ms"), got)
        self.assertEqual(fade.get_attribute("value"), "5000")
        # The state shows what the delay itself reports, which takes the new
        # settings on its next frame, a moment after the save's entry.
        fades = lambda: self.instance.request("GET", "/api/state").json()["channels"][0]["delay"]["fades"]["ms"]
        wait_for(lambda: fades() == 5000, what="the delay's report of 5000 ms")

    def test_11_dump_clip_listed_and_downloaded(self):
        b = self.browser
        box = b.driver.find_element(By.ID, "d-dumplen")
        box.clear()
        box.send_keys("1")
        self.click("d-dump")
        link = b.wait(lambda b: b.js("const a = document.querySelector('#clips-body a'); return a ? a.getAttribute('href') : null"),
                      timeout=40, what="the dump's clip in the clips box")
        self.assertRegex(link, r"^/api/clips/[A-Za-z0-9._-]+\.ts$")
        r = self.instance.request("GET", link)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.headers.get("Content-Type"), "video/mp2t")

    def test_12_hidden_page_holds_no_preview(self):
        b = self.browser
        d = b.driver
        b.wait(lambda b: b.js("return document.querySelectorAll('.pv img').length") == 4, what="four previews")
        b.js("""window.__seen = [];
                document.addEventListener('visibilitychange', () => {
                  if (document.hidden) setTimeout(() => window.__seen.push(document.querySelectorAll('.pv img[src]').length), 200);
                });""")
        first = d.current_window_handle
        d.switch_to.new_window("tab")
        try:
            b.open("/")
            b.wait(lambda b: all(b.js("const i = document.querySelector('#pv-' + arguments[0] + ' img');"
                                      "return !!i && i.naturalWidth > 0;", tap) for tap in TAPS),
                   what="four pictures in the second tab")
            # The second tab's own requests still get through at once.
            answered = d.execute_async_script("""
                const done = arguments[0]; const t0 = performance.now(); const times = [];
                Promise.all([...Array(10)].map(() => fetch('/api/auth/me', {cache: 'no-store'})
                    .then(() => times.push(performance.now() - t0)))).then(() => done(times));""")
            # Held behind streams the hidden tab kept, they would wait for
            # good; a busy machine answers them within seconds.
            self.assertEqual(len(answered), 10)
            self.assertLess(max(answered), 15000, answered)
        finally:
            d.close()
            d.switch_to.window(first)
        self.assertEqual(b.js("return window.__seen"), [0])
        b.wait(lambda b: b.js("return document.querySelectorAll('.pv img[src]').length") == 4,
               what="the previews back once the page is shown")

    def test_13_cough_release_waits_for_the_press(self):
        b = self.browser
        # The press's answer is held back 800 ms before the page sees it.
        b.js("""if (!window.__log) {
                  window.__log = [];
                  const real = window.fetch;
                  window.fetch = function (url, init) {
                    const u = String(url);
                    if (u.indexOf('/cough') < 0) return real.apply(this, arguments);
                    window.__log.push('send ' + u.split('?')[1]);
                    return real.apply(this, arguments).then(r => new Promise(done => setTimeout(() => {
                      window.__log.push('answer ' + u.split('?')[1]); done(r); }, u.indexOf('down=true') >= 0 ? 800 : 0)));
                  };
                }
                window.__log.length = 0;""")
        b.js("document.getElementById('d-cough').scrollIntoView({block: 'center'})")
        x, y = b.centre("d-cough")
        since = self.last_audit_id()
        b.mouse("mouseMoved", x, y)
        b.mouse("mousePressed", x, y)
        b.mouse("mouseReleased", x, y)  # let go before the press has answered
        b.wait(lambda b: len(b.js("return window.__log")) >= 4, what="the press and the release")
        self.assertEqual(b.js("return window.__log"), ["send down=true", "answer down=true", "send down=false", "answer down=false"])
        self.assertEqual([d.split(" ")[0] for d in wait_for(lambda: (lambda c: c if len(c) >= 2 else None)(self.coughs(since)),
                                                            what="both coughs")], ["down", "up"])
        # Held while the window loses the focus, or the page is hidden: let go.
        for event in ("window.dispatchEvent(new Event('blur'))",
                      "Object.defineProperty(document, 'hidden', {configurable: true, get: () => true});"
                      "document.dispatchEvent(new Event('visibilitychange')); delete document.hidden;"):
            with self.subTest(event=event.split("(")[0]):
                b.js("window.__log.length = 0")
                b.mouse("mousePressed", x, y)
                b.wait(lambda b: "answer down=true" in b.js("return window.__log"), what="the press answered")
                b.js(event)
                b.wait(lambda b: "answer down=false" in b.js("return window.__log"), what="the release")
                b.mouse("mouseReleased", x, y)
                time.sleep(0.3)
                self.assertEqual(b.js("return window.__log"), ["send down=true", "answer down=true", "send down=false",
                                                               "answer down=false"])
        b.js("document.dispatchEvent(new Event('visibilitychange'))")  # shown again: the previews come back


    def test_14_depth_box_refuses_what_it_cannot_send(self):
        b = self.browser
        field = b.driver.find_element(By.ID, "d-depth")
        since = self.last_audit_id()
        for typed in ("9999", "1e308", "-5", ""):
            with self.subTest(typed=typed):
                field.clear()
                field.send_keys(typed)
                self.click("d-setdepth")
                self.assertEqual(self.dialog(), "delay: depth must be 0..600 s")
                self.assertEqual(b.js("return document.getElementById('d-depth').value"), typed)
        # More than the delay's memory holds of its source: the server's
        # refusal, in its words; then one it holds.
        field.clear()
        field.send_keys("100")
        self.click("d-setdepth")
        refusal = self.dialog()
        self.assertTrue(refusal.startswith("delay: max_memory_mb 256 holds "), refusal)
        self.assertIn(" s of this source (320x240 at 25 fps), less than the depth of 100 s", refusal)
        field.clear()
        field.send_keys("2")
        self.click("d-setdepth")
        got = self.wait_actions(since, 2, "delay.depth")
        self.assertEqual(len(got), 2, got)
        self.assertTrue(got[0][1].startswith("100 s (was ") and got[0][1].endswith(" — refused: " + refusal), got)
        self.assertTrue(got[1][1].startswith("2 s (was ") and "refused" not in got[1][1], got)


class TwoChannels(ConsoleTest):
    """Access control off; two channels written by hand, each delay and
    decoder with names and ports of its own."""

    channels = [channel(1, "One"), channel(2, "Two", delay=False)]

    def setUp(self):
        super().setUp()
        self.open_console()
        self.browser.wait(lambda b: b.js("return document.getElementById('f-channels.0.video.bitrate_kbps') !== null"),
                          what="the forms")

    def save(self, fold="enc", expected="saved — applies on next start"):
        self.browser.js("document.getElementById(arguments[0]).open = true", fold + "-fold")
        self.browser.js("document.querySelector('button.save[data-fold=' + arguments[0] + ']').click()", fold)
        return self.browser.wait_text(fold + "-err", expected)

    def set_value(self, element_id, text):
        self.browser.js("const e = document.getElementById(arguments[0]); e.value = arguments[1];"
                        "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));", element_id, text)

    def test_01_save_unchanged(self):
        before = self.instance.request("GET", "/api/config").json()
        since = self.last_audit_id()
        self.save()
        self.assertEqual(self.wait_actions(since, 1, "config.save"), [("config.save", "no change")])
        self.assertEqual(self.instance.request("GET", "/api/config").json(), before)

    def test_02_save_refused(self):
        with open(self.instance.config_path, "rb") as f:
            before = f.read()
        self.set_value("f-channels.0.video.bitrate_kbps", "50")
        self.save(expected="channel 1 (One): video bitrate must be 100..100000 kbit/s")
        self.assertIn("bad", self.browser.classes("enc-err"))
        with open(self.instance.config_path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.browser.open("/")  # the edit goes

    def test_03_ids_unique_and_inputs_typed(self):
        b = self.browser
        ids = b.js("return [...document.querySelectorAll('[id]')].map(e => e.id)")
        self.assertEqual(len(ids), len(set(ids)))
        kinds = {
            "f-channels.0.encoder.enabled": "checkbox", "f-channels.0.video.bitrate_kbps": "number",
            "f-channels.0.srt.passphrase": "password", "f-channels.0.srt.mode": "select-one",
            "f-ndi_network.rudp_send": "select-one", "f-ndi_network.multicast_ttl": "number",
            "f-channels.0.ndi.source": "text", "f-redundancy.token": "password", "f-snmp.community": "text",
            "f-channels.0.delay.fill.video": "select-one", "f-channels.0.audio.processing.bands.0.kind": "select-one",
        }
        for element_id, kind in kinds.items():
            with self.subTest(input=element_id):
                self.assertEqual(b.js("const e = document.getElementById(arguments[0]); return e ? e.type : null", element_id), kind)
        self.assertEqual(b.js("return document.getElementById('f-snmp.community').value"), "********")

    def test_04_edits_of_the_second_channel_and_the_tables(self):
        b = self.browser
        self.assertEqual(b.text("ch-2"), "2 · Two")
        self.click("ch-2")
        b.wait(lambda b: b.js("return document.getElementById('f-channels.1.video.bitrate_kbps') !== null"), what="channel 2's forms")
        self.assertIsNone(b.js("return document.getElementById('f-channels.0.video.bitrate_kbps')"))
        self.set_value("f-channels.1.video.bitrate_kbps", "7000")
        # A receiver and a route added in their tables.
        b.js("[...document.querySelectorAll('#dly-forms button')].find(x => x.textContent === 'Add receiver').click()")
        self.set_value("f-data.receivers.0.name", "automation")
        self.set_value("f-data.receivers.0.port", "9711")
        for i, name in enumerate("abc"):
            b.js("[...document.querySelectorAll('#dly-forms button')].find(x => x.textContent === 'Add sender').click()")
            self.set_value(f"f-data.senders.{i}.name", name)
        b.js("[...document.querySelectorAll('#dly-forms button')].find(x => x.textContent === 'Add route').click()")
        self.set_value("f-data.routes.0.sends", "a, b,,c ")
        # The first edit survives the redraw of the added rows.
        self.assertEqual(b.js("return document.getElementById('f-channels.1.video.bitrate_kbps').value"), "7000")
        self.assertEqual(b.js("return document.querySelectorAll('[id=\"f-data.receivers.0.name\"]').length"), 1)
        self.save()
        doc = self.config_file()
        self.assertEqual(doc["channels"][1]["video"]["bitrate_kbps"], 7000)
        self.assertEqual(doc["channels"][0]["video"]["bitrate_kbps"], 6000)
        self.assertEqual(doc["data"]["receivers"][0]["name"], "automation")
        self.assertEqual(doc["data"]["receivers"][0]["port"], 9711)
        route = doc["data"]["routes"][0]
        self.assertEqual((route["sends"], route["receiver"], route["channel"]), (["a", "b", "c"], "automation", 2))
        b.open("/")
        b.wait(lambda b: "sel" in b.classes("ch-2"), what="channel 2 still selected after a reload")
        self.assertEqual(b.js("return localStorage.getItem('quorvel.ch')"), "2")

    def test_05_channel_strip_and_channel_table(self):
        b = self.browser
        remove = "return [...document.querySelectorAll('#enc-forms tbody tr')].filter(r => [...r.querySelectorAll('button')].some(x => x.textContent === 'remove')).length"
        self.assertEqual(b.js(remove), 2)
        count = lambda: len(self.instance.request("GET", "/api/config").json()["channels"])
        for n in (3, 4, 5):
            b.js("[...document.querySelectorAll('#enc-forms button')].find(x => x.textContent === 'Add channel').click()")
            wait_for(lambda: count() == n, what=f"channel {n} added ({self._alert() and self._alert().text})")
            b.wait(lambda b: b.js("return document.getElementById(arguments[0]) !== null", f"f-channels.{n - 1}.name"),
                   what=f"channel {n} in the table")
        b.wait(lambda b: b.js("return !!document.getElementById('ch-select')"),
               what=f"a drop-down for five channels ({self._alert() and self._alert().text})")
        self.assertEqual(len(Select(b.driver.find_element(By.ID, "ch-select")).options), 5)
        selected = b.js("return localStorage.getItem('quorvel.ch')")
        self.assertEqual(selected, "5", "the new channel becomes selected")
        # Removing the selected channel falls back to the first, and stores it,
        # also when a state poll sees the channel gone before the reply comes.
        b.js("const f = window.fetch; window.fetch = async (p, i) => { const r = await f(p, i);"
             " if (i && i.method === 'DELETE') await new Promise((ok) => setTimeout(ok, 1500)); return r; };")
        b.js("[...document.querySelectorAll('#enc-forms tbody tr.sel button')].find(x => x.textContent === 'remove').click()")
        self.dialog()
        b.wait(lambda b: b.js("return localStorage.getItem('quorvel.ch')") == "1",
               what=f"channel 1 selected (stored {b.js('return localStorage.getItem(`quorvel.ch`)')}, {self._alert() and self._alert().text})")
        # A stored channel that is gone falls back to the first one.
        b.js("localStorage.setItem('quorvel.ch', '4')")
        self.instance.request("DELETE", "/api/channels/4")
        self.instance.request("DELETE", "/api/channels/3")
        b.open("/")
        b.wait(lambda b: "sel" in (b.classes("ch-1") or []) if b.text("ch-1") else False, what="the first channel")
        self.assertEqual(b.text("strip"), "ch1 · One2 · Two")

    def test_06_history_restore_and_factory_reset(self):
        b = self.browser
        self.set_value("f-channels.0.video.bitrate_kbps", "6500")
        self.save()
        b.wait(lambda b: b.js("return document.querySelectorAll('#hist-body button').length") >= 1, what="a history entry")
        self.assertRegex(b.text("hist-line"), r"^\d+ entries in ")
        entry = b.js("return document.querySelector('#hist-body tr td:nth-child(5)').textContent")
        b.js("document.querySelector('#hist-body button').click()")
        self.assertEqual(self.dialog(), f"Restore configuration {entry}? The current configuration is kept in the history first.")
        b.wait_text("cfg-note", f"restored {entry} — applies on the next start of each block")
        # A factory reset answered other than RESET does nothing.
        with open(self.instance.config_path, "rb") as f:
            before = f.read()
        since = self.last_audit_id()
        self.click("cfg-reset")
        self.assertTrue(self.dialog(text="reset").startswith("Factory reset: every setting returns to its default except"))
        time.sleep(0.5)
        with open(self.instance.config_path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(self.actions("config.reset", since), [])
        self.click("cfg-reset")
        self.dialog(text="RESET")
        b.wait_text("cfg-note", "factory reset — applies on the next start of each block")
        self.assertEqual(len(self.config_file()["channels"]), 1)

    def test_07_lost_server(self):
        b = self.browser
        os.kill(self.instance.process.pid, signal.SIGSTOP)
        try:
            b.wait_text("meta", "connection lost — retrying", timeout=30)
        finally:
            os.kill(self.instance.process.pid, signal.SIGCONT)
        b.wait_text("meta", lambda t: t.startswith("v0.11.0 · quorvel.json"), timeout=30)


    def test_08_renders_of_given_documents(self):
        """What the cards make of documents the server does not easily
        produce: clip lengths, a decoder without audio, data rows, a backup
        that took over, a critical alarm."""
        b = self.browser
        b.js(FAKE)
        state = self.instance.request("GET", "/api/state").json()
        row = state["channels"][0]
        row["decoder_running"] = True
        row["decoder"].update({"state": "running", "ts": dict(row["decoder"]["ts"], video_codec="H.264", video_pid=256,
                                                               audio_codec="", audio_pid=0)})
        state["data"] = {"enabled": False, "receivers": [{"name": "auto"}], "senders": [], "routes": []}
        state["redundancy"] = {"role": "backup", "state": "backup_taken_over", "taken_over": True, "connected": False,
                               "primary_back": False, "reason": None}
        clip = {"name": "dump-1.ts", "status": "written", "ts": "2026-12-16T01:02:03.456", "seconds": 5.0,
                "principal": "anna", "origin": "web", "bytes": 2500000, "note": ""}
        clips = {"dir": "/clips", "bytes": 2500000, "enabled": True, "dropped": 0,
                 "clips": [dict(clip, clip_s=4.96), dict(clip, name="dump-2.ts", clip_s=4.9),
                           dict(clip, name="dump-3.ts", status="skipped", note="too short", clip_s=0.0)]}
        alarms = {"enabled": True, "summary": {"visible": 1, "critical": 1, "active": 1, "dismissed": 0},
                  "active": [{"id": 7, "severity": "critical", "block": "delay", "friendly": "Source lost",
                              "code": "SOURCE_LOST", "message": "<b>no video</b>", "raised_at": time.time() - 7325,
                              "acked": False, "dismissed": False}],
                  "recent": [{"raised_at": 1797497902.27, "raised_at_utc": "2026-12-17 08:58:22 UTC",
                              "cleared_at": 1797498324.5, "cleared_at_utc": "2026-12-17 09:05:24 UTC",
                              "block": "encoder", "code": "ALARM_SRT_DOWN", "message": "no caller"}]}
        b.js("Object.assign(window.__fake, arguments[0])",
             {"/api/state": state, "/api/clips": clips, "/api/alarms": alarms,
              "/api/redundancy": {"role": "backup", "state": "backup_taken_over", "taken_over": True,
                                  "taken_over_utc": "2026-12-16T00:10:00Z", "taken_over_by": "admin",
                                  "watchdog": {"enabled": False}}})
        b.js("document.dispatchEvent(new Event('visibilitychange'))")  # a shown page reloads its clips
        b.wait(lambda b: b.js("return document.querySelectorAll('#clips-body tr').length") == 3, what="three clip rows")
        seconds = b.js("return [...document.querySelectorAll('#clips-body tr')].map(r => r.children[1].textContent)")
        self.assertEqual(seconds, ["5.0 s", "5.0 s (4.9 s kept)", "5.0 s (0.0 s kept)"])
        self.assertEqual(b.js("return [...document.querySelectorAll('#clips-body tr')].map(r => r.children[4].textContent)"),
                         ["2.5 MB"] * 3)
        self.assertEqual(b.js("return document.querySelector('#clips-body tr:nth-child(3) td:nth-child(4)').textContent"), "no clip")
        b.wait(lambda b: "H.264 PID 256 · no audio" in b.text("dec-stats"), what="the decoder's programme")
        self.assertFalse(self.visible("data-box"), "data off: no box")
        b.wait_text("p-red", "backup · TAKEN OVER")
        self.assertTrue(self.visible("rd-rejoin"))
        self.assertFalse(self.visible("rd-take"))
        b.wait(lambda b: "Taken over" in b.text("rd-rows"), what="the redundancy rows")
        b.wait_text("p-alarms", "alarms: 1 active · 1 critical")
        self.assertIn("SOURCE_LOST — <b>no video</b>", b.text("al-list"))
        self.assertEqual(b.js("return document.querySelector('#al-list tr').children[4].textContent"), "2h 2m")
        self.assertEqual(b.text("al-log"), "2026-12-17 09:05:24 UTC  cleared  encoder  ALARM_SRT_DOWN  after  7m 2s  (no caller)")
        self.assertIsNone(b.js("return document.querySelector('#al-list b')"), "server text goes in as text")
        self.assertFalse(self.disabled("al-ackall"))
        state["data"]["enabled"] = True
        b.js("window.__fake['/api/state'] = arguments[0]", state)
        b.wait(lambda b: self.visible("data-box"), what="the data box")
        b.js("delete window.__fake['/api/state']; delete window.__fake['/api/redundancy']; delete window.__fake['/api/alarms']")


def listening_decoder_channel(id, name):
    """A channel whose decoder listens for SRT on loopback and nobody calls
    it; no delay."""
    record = channel(id, name, delay=False)
    record["decoder"].update({"enabled": True, "srt": {"mode": "listener", "host": "127.0.0.1",
                                                       "port": free_udp_port(), "latency_ms": 120}})
    return record


def js_duration(seconds):
    """What the page writes for a duration (seconds rounded half up)."""
    s = max(0, math.floor(seconds + 0.5))
    if s >= 3600:
        return f"{s // 3600}h {s % 3600 // 60}m"
    if s >= 60:
        return f"{s // 60}m {s % 60}s"
    return f"{s}s"


class AlarmCard(ConsoleTest):
    """Access control off; a decoder's SRT listener that nobody calls raises
    ALARM_SRT_DOWN after a second."""

    channels = [listening_decoder_channel(1, "One")]
    extra = {"alarms": {"srt_down_s": 1, "restore_s": 1}}

    def test_01_age_and_history_of_a_real_alarm(self):
        b = self.browser
        self.open_console()
        alarm = wait_for(lambda: next((a for a in self.instance.request("GET", "/api/alarms").json()["active"]
                                       if a["code"] == "ALARM_SRT_DOWN"), None), what="ALARM_SRT_DOWN raised")
        self.assertIsInstance(alarm["raised_at"], float)
        age = lambda: b.js("const r = [...document.querySelectorAll('#al-list tr')]"
                           ".find(r => r.children[3].textContent.startsWith('ALARM_SRT_DOWN'));"
                           "return r ? r.children[4].textContent : null;")
        b.wait(lambda b: age() is not None, what="the alarm on the card")
        # 8 s after it was raised, the card says so (it polls every second).
        wait_for(lambda: time.time() >= alarm["raised_at"] + 8, timeout=15, what="8 s since the raise")
        shown = b.wait(lambda b: (lambda t: t if t and int(t.rstrip("s")) >= 8 else None)(age()),
                       what=f"an age of at least 8 s (it reads {age()!r})")
        self.assertLessEqual(int(shown.rstrip("s")), time.time() - alarm["raised_at"] + 1)

        # Stopping the decoder clears it: the history line has the server's
        # UTC text as sent and how long the alarm stood.
        self.assertEqual(self.instance.request("POST", "/api/channels/1/decoder/stop").status, 200)
        cleared = wait_for(lambda: next((a for a in self.instance.request("GET", "/api/alarms").json()["recent"]
                                         if a["code"] == "ALARM_SRT_DOWN"), None), what="ALARM_SRT_DOWN cleared")
        self.assertRegex(cleared["cleared_at_utc"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$")
        stood = js_duration(cleared["cleared_at"] - cleared["raised_at"])
        self.assertGreaterEqual(int(stood.rstrip("s")), 8)
        line = "  ".join([cleared["cleared_at_utc"], "cleared", "decoder", "ALARM_SRT_DOWN", "after", stood,
                          "(" + cleared["message"] + ")"])
        b.wait(lambda b: line in b.text("al-log").split("\n"), what=f"the history line {line!r} (log: {b.text('al-log')!r})")


class SignedIn(ConsoleTest):
    """Access control on: the first administrator's one-time password, other
    users made through the API."""

    channels = [channel(1, "One")]
    extra = {"auth": {"enabled": True}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(cls.instance.folder, "admin-initial-password.txt")) as f:
            cls.initial = f.read().split("\n")[1]
        cls.admin_password = "admin-password-1"

    def setUp(self):
        b = self.browser
        if not b.driver.current_url.startswith(self.instance.origin):
            b.open("/")
        b.width(1280)

    def overlay_sign_in(self, name, password):
        b = self.browser
        b.wait(lambda b: self.visible("login-user"), what="the sign-in overlay")
        for element_id, text in (("login-user", name), ("login-pass", password)):
            field = b.driver.find_element(By.ID, element_id)
            field.clear()
            field.send_keys(text)
        self.click("login-go")

    def sign_out(self):
        self.click("logout")
        self.browser.wait_text("login-hint", "Signed out.")

    # Sign-ins are limited per address and minute: the browser's come from
    # 127.0.0.1, each of the test's own from an address of its own.
    _sources = iter(f"127.0.0.{n}" for n in range(2, 250))
    _admin = None

    def login(self, name, password):
        return self.instance.login(name, password, source=next(self._sources))

    def admin_cookie(self):
        if SignedIn._admin is None:
            SignedIn._admin = self.login("admin", self.admin_password)
        return SignedIn._admin

    def make_user(self, name, password, role):
        """A user made through the API, its first password already changed;
        (the new password, its session)."""
        r = self.instance.request("POST", "/api/users", {"name": name, "password": password, "role": role},
                                  cookie=self.admin_cookie())
        self.assertIn(r.status, (200, 201), r.body)
        cookie = self.login(name, password)
        r = self.instance.request("POST", "/api/users/me/password", {"current": password, "new": password + "-2"},
                                  cookie=cookie)
        self.assertEqual(r.status, 200, r.body)
        return password + "-2", cookie

    def test_00_slow_first_visit_keeps_the_first_sign_in_hint(self):
        """/api/auth/me and the state poll answer 1.5 s late: the poll's
        refusal lands after the start has shown the hint."""
        b = self.browser
        slow = b.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            const real = window.fetch;
            window.__asked = [];
            window.fetch = function (url, init) {
              const path = String(url).split("?")[0];
              window.__asked.push(path);
              const answer = real.apply(this, arguments);
              if (path !== "/api/auth/me" && path !== "/api/state") return answer;
              return answer.then(r => new Promise(done => setTimeout(() => done(r), 1500)));
            };"""})
        try:
            b.open("/")
            b.wait_text("login-hint", "First sign-in: user admin, with the password in admin-initial-password.txt "
                                      "beside the configuration.")
            b.wait(lambda b: "/api/state" in b.js("return window.__asked"), what="a state poll")
            time.sleep(2.5)  # past the poll's late refusal
            self.assertEqual(b.text("login-hint"), "First sign-in: user admin, with the password in "
                                                   "admin-initial-password.txt beside the configuration.")
            self.assertTrue(self.visible("login-user"))
        finally:
            b.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": slow["identifier"]})

    def test_01_first_administrator(self):
        b = self.browser
        b.open("/")
        b.wait(lambda b: self.visible("overlay"), what="the sign-in overlay")
        self.assertEqual(b.text("login-title"), "Sign in")
        # The one-time password waits in its file: the hint names it, and
        # what the page learns of it is that much, never the password.
        b.wait_text("login-hint", "First sign-in: user admin, with the password in admin-initial-password.txt "
                                  "beside the configuration.")
        me = self.instance.request("GET", "/api/auth/me")
        self.assertTrue(me.json()["first_login_pending"])
        self.assertNotIn(self.initial, me.body)
        for element_id in ("enc-run", "d-build", "dly-fold", "card-access", "cfg-reset"):
            self.assertFalse(self.visible(element_id), element_id)
        b.screenshot("console-sign-in")
        b.js("window.__same = true")
        self.overlay_sign_in("admin", self.initial)
        b.wait_text("login-hint", "A one-time password was used — choose your own.")
        self.assertEqual(b.text("login-title"), "Change your password")
        self.assertFalse(self.visible("login-user"))
        b.driver.find_element(By.ID, "login-pass").send_keys(self.initial)
        b.driver.find_element(By.ID, "login-new").send_keys(self.admin_password)
        self.click("login-go")
        b.wait(lambda b: not self.visible("overlay"), what="the overlay to close")
        self.assertTrue(b.js("return window.__same === true"), "no reload")
        b.wait_text("meta", lambda t: t.startswith("v0.11.0"))
        b.wait_text("caller", "admin · admin")
        self.assertTrue(self.visible("logout"))
        self.assertTrue(self.visible("card-access"))
        b.wait(lambda b: b.js("return document.querySelectorAll('#users-body tr').length") == 1, what="the users table")
        b.screenshot("console-admin")

    def test_02_viewer(self):
        b = self.browser
        password, _ = self.make_user("vera", "viewer-password", "viewer")
        self.sign_out()
        # Admin has its own password now: a fresh page gives no hint.
        self.assertFalse(self.instance.request("GET", "/api/auth/me").json()["first_login_pending"])
        b.open("/")
        b.wait(lambda b: self.visible("login-user"), what="the sign-in overlay")
        self.assertEqual(b.text("login-hint"), "")
        self.overlay_sign_in("vera", password)
        b.wait_text("caller", "vera · viewer")
        b.wait_text("meta", lambda t: t.startswith("v0.11.0"))
        for element_id in ["enc-run", "enc-enable", "enc-reset", "d-build", "d-dump", "d-dumplen", "d-cough", "d-lock",
                           "d-cueout", "d-fade-ms", "d-ap-on", "enc-fold", "dec-fold", "dly-fold", "al-fold", "card-access",
                           "cfg-reset", "cfg-upload-btn", "cfg-backup", "al-ackall"]:
            with self.subTest(hidden=element_id):
                self.assertFalse(self.visible(element_id))
        self.assertTrue(self.visible("card-delay"))
        b.screenshot("console-viewer")

    def test_03_operator_and_lock_refusal(self):
        b = self.browser
        password, _ = self.make_user("otto", "operator-password", "operator")
        self.sign_out()
        self.overlay_sign_in("otto", password)
        b.wait_text("caller", "otto · operator")
        b.wait(lambda b: b.js("return document.getElementById('f-channels.0.video.bitrate_kbps') !== null"), what="the forms")
        self.assertTrue(self.visible("dly-fold"))
        self.assertFalse(self.visible("card-access"))
        saves = b.js("return [...document.querySelectorAll('button.save')].map(x => [x.disabled, x.title])")
        self.assertEqual(saves, [[True, "configuration is admin-only"]] * len(saves))
        b.screenshot("console-operator")
        # Another user's lock.
        admin = self.admin_cookie()
        r = self.instance.request("POST", "/api/channels/1/delay/lock", {"holder": "Anna", "note": ""}, cookie=admin)
        self.assertEqual(r.status, 200, r.body)
        try:
            b.wait_text("d-lockpill", "locked · Anna")
            b.wait(lambda b: not self.disabled("d-build"), what="the running delay")
            self.click("d-build")
            self.assertTrue(self.dialog().startswith("the delay is locked to Anna"))
        finally:
            self.instance.request("POST", "/api/channels/1/delay/unlock?force=true", cookie=admin)
        # The session ends on the server: an administrator resets the password.
        r = self.instance.request("POST", "/api/users/otto/password", {"password": "another-password"}, cookie=admin)
        self.assertEqual(r.status, 200, r.body)
        b.wait_text("login-hint", "Your session has ended — sign in again.")
        self.assertTrue(self.visible("overlay"))

    def test_04_reset_password_asks_masked(self):
        b = self.browser
        self.overlay_sign_in("admin", self.admin_password)
        b.wait_text("caller", "admin · admin")
        b.wait(lambda b: b.js("return document.querySelectorAll('#users-body tr').length") >= 3, what="the users")
        b.js("[...document.querySelectorAll('#users-body tr')].find(r => r.firstChild.textContent === 'vera')"
             ".querySelector('button').click()")
        b.wait(lambda b: b.js("return document.getElementById('pwdlg').open"), what="the dialog")
        self.assertEqual(b.text("pwdlg-text"), "New password for vera (they must change it at the next login):")
        self.assertEqual(b.js("return document.getElementById('pwdlg-pass').type"), "password")
        b.driver.find_element(By.ID, "pwdlg-pass").send_keys("vera-new-password")
        self.click("pwdlg-ok")
        b.wait_text("u-msg", "password reset")
        b.wait(lambda b: "must change password" in b.text("users-body"), what="the user's state")
        r = self.instance.request("POST", "/api/auth/login", {"name": "vera", "password": "vera-new-password"},
                                  source=next(self._sources))
        self.assertEqual(r.status, 200)
        self.assertTrue(r.json()["must_change_password"])
        # An administrator forces another user's lock.
        _, olga = self.make_user("olga", "operator-password", "operator")
        r = self.instance.request("POST", "/api/channels/1/delay/lock", {"holder": "Olga", "note": ""}, cookie=olga)
        self.assertEqual(r.status, 200, r.body)
        b.wait_text("d-lockpill", "locked · Olga")
        since = self.last_audit_id()
        self.click("d-force")
        self.dialog()
        b.wait_text("d-lockpill", "unlocked")
        self.assertEqual([a for a, _ in self.wait_actions(since, 1, "delay.")], ["delay.lock_force"])


if __name__ == "__main__":
    unittest.main()
