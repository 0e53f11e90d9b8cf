"""The web view as a person uses it: ./run --web --private-net starts the real PD and its peers in a
namespace of their own and serves the page outside it; headless Chromium opens the page and the
test checks what the person would see, clicks the command buttons and saves a screenshot. The test
itself runs in a private network namespace, so the page's port and the browser meet nothing else."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
import web_page  # noqa: E402

BUILD = os.environ.get("ZEQ_BUILD_DIR", os.path.join(REPO, "build", "default"))
SCREENSHOT = os.environ.get("ZEQ_WEB_SCREENSHOT", os.path.join(BUILD, "web-view.png"))
PORT = 8080
COMPONENTS = ["DL_Trig1", "DL_Trig2", "DL_Trig3", "Ticker", "modA", "modB"]

why_not = web_page.browser_missing() or web_page.enter_private_network_namespace()


@unittest.skipIf(why_not, f"cannot drive the page here: {why_not}")
class WebViewTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeq-web-test-")
        self.output = open(os.path.join(self.dir, "run.out"), "w+")
        self.run_dir = os.path.join(self.dir, "run")
        self.run = subprocess.Popen([os.path.join(REPO, "run"), "--web", "--private-net", "--no-build", "--bin", BUILD,
                                     "--dir", self.run_dir, "--web-port", str(PORT)],
                                    stdin=subprocess.DEVNULL, stdout=self.output, stderr=subprocess.STDOUT,
                                    start_new_session=True)
        self.browser = None
        self.addCleanup(self.stop)
        self.wait_for(lambda: "the web view is on http://127.0.0.1:8080/" in self.shown(), 20, "the web view's address")
        self.browser = web_page.Browser()
        self.page = self.browser.driver
        self.page.get(f"http://127.0.0.1:{PORT}/")

    def stop(self):
        if self.browser:
            self.browser.close()
        if self.run.poll() is None:
            # As Ctrl-C would: the whole group of ./run.
            os.killpg(self.run.pid, signal.SIGINT)
            try:
                self.assertEqual(self.run.wait(timeout=30), 0, self.shown())
            except subprocess.TimeoutExpired:
                os.killpg(self.run.pid, signal.SIGKILL)
                self.run.wait()
                self.fail("./run --web did not stop on Ctrl-C:\n" + self.shown())
        self.assertIn("run: stopped; data.log and the PD's files are in", self.shown())
        self.output.close()

    def shown(self):
        self.output.flush()
        with open(self.output.name) as f:
            return f.read()

    def wait_for(self, condition, seconds, what):
        deadline = time.monotonic() + seconds
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"no {what} within {seconds} s; ./run showed:\n{self.shown()[-3000:]}")
            time.sleep(0.2)

    def text(self, css):
        return self.page.execute_script(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def rows(self, table):
        return self.page.execute_script(
            "return [...document.querySelectorAll(arguments[0] + ' tbody tr')]"
            ".map(r => [...r.cells].map(c => c.textContent));", table)

    def tick_points(self):
        return self.page.execute_script(
            "const c = zeqView.charts['tick-chart']; return c ? c.data.datasets[0].data.length : 0;")

    def click(self, button):
        self.page.find_element("id", button).click()

    def test_a_person_watching_the_pd_come_up_and_driving_its_peer(self):
        # Start-up: both modules RUNNING, the six component threads listed, the link UP.
        for module in ("modA", "modB"):
            self.wait_for(lambda: self.text(f"#component-{module} .state") == "RUNNING", 20, f"{module} RUNNING")
        served = self.wait_for(lambda: [r[2] for r in self.rows("#threads") if r[2] in COMPONENTS] == COMPONENTS
                               and COMPONENTS, 10, "six component threads")
        self.assertEqual(served, COMPONENTS)
        for card in ("DL_Trig1", "DL_Trig2", "DL_Trig3"):
            self.assertEqual(self.text(f"#component-{card} .state"), "RUNNING")
        self.assertEqual(self.text("#component-Ticker .state"), "started")
        self.wait_for(lambda: self.text("#link-status") == "UP", 15, "link UP")

        # A click on "request": the request and the PD's answer in the traffic table, and in the
        # command's history.
        def answered():
            for row in self.rows("#history"):
                if row[1] == "request" and "rx PLATFORM_STATUS: status UP (1)" in row[3]:
                    return row
            return None
        self.click("cmd-request")
        self.wait_for(answered, 5, "answer to the request in the history")
        traffic = self.rows("#traffic")
        ids = [(r[1], r[3]) for r in traffic]
        request_at = ids.index(("tx", "PLATFORM_STATUS_REQUEST"))
        # Newest first: the answer stands above the request.
        self.assertIn(("rx", "PLATFORM_STATUS"), ids[:request_at])
        self.assertEqual(traffic[request_at][2], "command")

        # The tick plot gains a point every 3 s.
        before = self.wait_for(self.tick_points, 10, "a first tick")
        started = time.monotonic()
        self.wait_for(lambda: self.tick_points() >= before + 2, 8, "two more ticks in the plot")
        self.assertGreater(time.monotonic() - started, 3, "two ticks 3 s apart")

        # "silent 12": the PD times the PF manager out, and takes it back when the heartbeat returns.
        self.click("cmd-silent")
        self.wait_for(lambda: self.text("#pf-heartbeat").startswith("silent until"), 5, "pf_manager silent")
        self.wait_for(lambda: self.text("#pd-view") == "TIMED OUT", 20, "the PD's time-out of PD 0")
        self.wait_for(lambda: self.text("#pd-view") == "UP", 20, "PD 0 up again")
        history = [r for r in self.rows("#history") if r[1] == "silent 12"][0]
        self.assertIn("PD Timeout for PD 0", history[3])
        self.assertIn("PD 0 is now up", history[3])
        gaps = self.page.execute_script("return zeqView.charts['heartbeat-chart'].data.datasets[2].data.length")
        self.assertGreater(gaps, 0, "the heartbeat timeline marks the silence as a gap")
        self.assertEqual(self.text("#link-status"), "UP")

        self.page.save_screenshot(SCREENSHOT)
        print(f"screenshot: {SCREENSHOT}")


if __name__ == "__main__":
    unittest.main()
