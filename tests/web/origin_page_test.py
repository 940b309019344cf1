"""A page of another origin (another port of the pages' host, so the browser
counts it the same site and sends the session cookie) posts a form and a
fetch to the delay commands of a signed-in console and of a server with
access control off: nothing changes, while the pages of the server itself
still drive the delay."""

import http.server
import threading
import time
import unittest

from selenium.webdriver.common.by import By

from quorvel_web import PAGE_HOST, Browser, Instance, channel, wait_for

# Posts a form (an empty body, as the delay commands read only the query)
# into a hidden frame and a fetch that asks nothing of CORS, then says so in
# the title.
ATTACK = """<!doctype html><html><body>
<form id="f" method="POST" target="sink" enctype="application/x-www-form-urlencoded"
      action="{target}/api/channels/1/delay/{form_command}"></form>
<iframe name="sink"></iframe>
<script>
const done = [];
const mark = what => {{ done.push(what); document.title = done.sort().join(","); }};
document.querySelector("iframe").addEventListener("load", () => mark("form"));
fetch("{target}/api/channels/1/delay/{fetch_command}", {{method: "POST", mode: "no-cors", credentials: "include"}})
  .then(() => mark("fetch"), () => mark("fetch"));
document.getElementById("f").submit();
</script></body></html>"""


class ForeignPage:
    """An HTTP server on another port of the pages' host that serves one
    page."""

    def __init__(self):
        self.page = b""
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(owner.page)))
                self.end_headers()
                self.wfile.write(owner.page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1" if PAGE_HOST == "localhost" else PAGE_HOST, 0),
                                                      Handler)
        self.origin = f"http://{PAGE_HOST}:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, html):
        self.page = html.encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class OriginTest(unittest.TestCase):
    def setUp(self):
        self.foreign = ForeignPage()

    def tearDown(self):
        self.foreign.close()

    def attack(self, browser, instance, form_command, fetch_command):
        """Opens the foreign page against `instance` and waits until its form
        and its fetch have both been answered."""
        self.foreign.serve(ATTACK.format(target=instance.origin, form_command=form_command,
                                         fetch_command=fetch_command))
        browser.driver.get(self.foreign.origin + "/")
        browser.wait(lambda b: b.driver.title == "fetch,form", what="the form and the fetch to be answered")

    def delay_actions(self, instance):
        return [(e["action"], e.get("detail", "")) for e in instance.audit()
                if e["action"].startswith("delay.") and e["action"] != "delay.clip"]

    def refusals(self, instance):
        return [e for e in instance.audit() if e["action"] == "web.cross_origin"]

    def test_a_signed_in_session(self):
        with Instance([channel(1, "One")], users=[("otto", "otto-password", "operator")]) as instance:
            browser = Browser(instance)
            try:
                browser.sign_in("otto", "otto-password")
                before = self.delay_actions(instance)
                for _ in range(3):
                    self.attack(browser, instance, "slate-on", "censor-on")
                time.sleep(0.5)  # anything the attack did would be audited by now
                self.assertEqual(self.delay_actions(instance), before)
                wait_for(lambda: len(self.refusals(instance)) >= 1, what="the refusals audited")
                # Six refusals from one address within a minute: one is
                # written, the rest wait for the minute's sum.
                time.sleep(0.5)
                refusals = self.refusals(instance)
                self.assertEqual(len(refusals), 1, refusals)
                self.assertIn("from " + self.foreign.origin, refusals[0]["detail"])
                state = instance.panel_state(1, cookie=instance.login("otto", "otto-password", source="127.0.0.3"))
                self.assertFalse(state.get("slate"), state)
                self.assertFalse(state.get("censor"), state)

                # The server's own pages still drive the delay: a key of the
                # panel, a command of the console's page.
                browser.open("/panel")
                key = browser.driver.find_element(By.ID, "k-build")
                wait_for(lambda: key.is_enabled(), what="the Build key enabled")
                key.click()
                wait_for(lambda: ("delay.build" in [a for a, _ in self.delay_actions(instance)]),
                         what="the build audited")
                browser.open("/")
                status, text = browser.fetch("POST", "/api/channels/1/delay/slate-on")
                self.assertEqual(status, 200, text)
                status, text = browser.fetch("POST", "/api/channels/1/delay/slate-off")
                self.assertEqual(status, 200, text)
            finally:
                browser.close()

    def test_a_server_with_access_control_off(self):
        with Instance([channel(1, "One", depth_s=5.0)]) as instance:
            browser = Browser(instance)
            try:
                wait_for(lambda: (instance.panel_state(1) or {}).get("state") == "delayed", timeout=60,
                         what="the delay built")
                before = self.delay_actions(instance)
                self.attack(browser, instance, "dump", "slate-on")
                time.sleep(0.5)
                self.assertEqual(self.delay_actions(instance), before)
                wait_for(lambda: len(self.refusals(instance)) >= 1, what="the refusal audited")
                self.assertEqual(instance.panel_state(1).get("state"), "delayed")
                browser.open("/")
                status, text = browser.fetch("POST", "/api/channels/1/delay/dump")
                self.assertEqual(status, 200, text)
            finally:
                browser.close()

    def test_a_page_of_another_name_for_this_machine_with_access_control_off(self):
        """DNS rebinding: a name of the attacker's that a resolver points at
        127.0.0.1 makes the page, and what it fetches, look as if of this
        server's own origin. Every request naming it is refused."""
        with Instance([channel(1, "One", depth_s=5.0)]) as instance:
            browser = Browser(instance, map_hosts={"rebind.test": "127.0.0.1"})
            try:
                wait_for(lambda: (instance.panel_state(1) or {}).get("state") == "delayed", timeout=60,
                         what="the delay built")
                before = self.delay_actions(instance)
                browser.driver.get(f"http://rebind.test:{instance.port}/")
                browser.wait(lambda b: "only this machine may connect" in b.js("return document.body.innerText"),
                             what="the page refused")
                for method, path in (("POST", "/api/channels/1/delay/dump"), ("POST", "/api/channels/1/delay/slate-on"),
                                     ("GET", "/api/config")):
                    status, text = browser.fetch(method, path)
                    self.assertEqual(status, 403, f"{method} {path}: {text}")
                    self.assertIn(f'not \\"rebind.test:{instance.port}\\"', text)
                time.sleep(0.5)  # anything done would be audited by now
                self.assertEqual(self.delay_actions(instance), before)
                self.assertEqual(instance.panel_state(1).get("state"), "delayed")
                # The same browser on this machine's own name drives it.
                browser.open("/")
                status, text = browser.fetch("POST", "/api/channels/1/delay/slate-on")
                self.assertEqual(status, 200, text)
            finally:
                browser.close()


if __name__ == "__main__":
    unittest.main()
