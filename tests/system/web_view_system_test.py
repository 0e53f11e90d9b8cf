"""The web view as a person uses it: ./run --web --private-net starts the real PD and its peers in a
namespace of their own and serves the page outside it; headless Chromium opens the page and the
test checks what the person would see, clicks the command buttons and saves a screenshot. And the
web view's counts of the datagrams that the real PD refuses, through its rate limits. The test
itself runs in a private network namespace, so the page's port and the browser meet nothing else."""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "support", "system"))
import web_page  # noqa: E402

BUILD = os.environ.get("ZEQ_BUILD_DIR", os.path.join(REPO, "build", "default"))
SCREENSHOT = os.environ.get("ZEQ_WEB_SCREENSHOT", os.path.join(BUILD, "web-view.png"))
WIDTHS = (1280, 1920)  # the page fits from the first on
PORT = 8080
COMPONENTS = ["DL_Trig1", "DL_Trig2", "DL_Trig3", "Ticker", "modA", "modB"]

why_not = web_page.browser_missing() or web_page.enter_private_network_namespace()

# Each table against its panel's content box, and each of its cells against what it holds: a
# table wider than its panel runs over its neighbour, a cell narrower than its text clips it.
OVERFLOWS = """
const out = [];
const page = document.documentElement;
if (page.scrollWidth > page.clientWidth) out.push(`the page: ${page.scrollWidth} px wide in ${page.clientWidth}`);
for (const table of document.querySelectorAll("table")) {
  if (!table.offsetParent) continue;
  const panel = table.closest(".panel"), box = panel.getBoundingClientRect(), style = getComputedStyle(panel);
  const left = box.left + panel.clientLeft + parseFloat(style.paddingLeft);
  const right = box.left + panel.clientLeft + panel.clientWidth - parseFloat(style.paddingRight);
  const t = table.getBoundingClientRect();
  if (t.left < left - 0.5 || t.right > right + 0.5) out.push(`${table.id}: ${t.left}-${t.right} in ${left}-${right}`);
  for (const cell of table.querySelectorAll("td, th")) {
    if (cell.scrollWidth > cell.clientWidth + 1) out.push(`${table.id}: "${cell.textContent}" clipped`);
  }
}
return out;
"""


def page_of_a_view(test, port, *arguments):
    """zeq_web by itself, without peers, with these arguments, and its page in a browser; both
    ended when the test is."""
    web = subprocess.Popen([sys.executable, os.path.join(REPO, "tools", "web", "zeq_web.py"), "--port", str(port),
                            "--no-pf-manager", "--no-monitor", *arguments],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    test.addCleanup(lambda: (web.terminate(), web.wait(timeout=10), web.stdout.close()))
    test.assertIn("serving the web view", web.stdout.readline())
    browser = web_page.Browser()
    test.addCleanup(browser.close)
    browser.driver.get(f"http://127.0.0.1:{port}/")
    return browser.driver


def metrics(port):
    """The web view's /metrics as {series: value}."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
        text = reply.read().decode()
    return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
            if line and not line.startswith("#")}


def in_namespace_of(pid, argv):
    """The command in the network namespace of a process (the PD's, which ./run --private-net made)."""
    user = [] if os.geteuid() == 0 else ["--user", "--preserve-credentials"]
    return ["nsenter", "--target", str(pid), "--net", *user, *argv]


@unittest.skipIf(why_not, f"cannot drive the page here: {why_not}")
class WebViewTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeq-web-test-")
        # Removed last, once ./run has stopped.
        self.addCleanup(shutil.rmtree, self.dir, True)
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

        # A forged line on the monitoring port, sent from the PD's namespace but not from its socket:
        # counted apart, the PD's view of its peer unchanged.
        pd = int(open(os.path.join(self.run_dir, "zeq.pid")).read())
        forged = f"$4_zeq~Level1/{int(time.time())} 0:PD Timeout for PD 0"
        subprocess.run(in_namespace_of(pd, [sys.executable, "-c", "import socket, sys; socket.socket(socket.AF_INET, "
                                            "socket.SOCK_DGRAM).sendto(sys.argv[1].encode(), ('127.0.0.1', 60421))",
                                            forged]), check=True, timeout=10)
        foreign = self.wait_for(lambda: [r for r in self.rows("#foreign") if r[2] == forged], 5,
                                "the forged line among the foreign ones")
        self.assertRegex(foreign[0][1], r"^127\.0\.0\.1:\d+$")
        self.assertEqual(self.text("#pd-view"), "UP")

        # /metrics against the run: the silence's time-out, the link up, data.log's ticks, the
        # forged line, the component threads' CPU.
        figures = metrics(PORT)
        with open(os.path.join(self.run_dir, "data.log")) as f:
            ticks = len(f.readlines())
        self.assertEqual({name: figures.get(name) for name in ('zeq_link_timeouts_total{pd="0"}', "zeq_link_pd_status",
                                                               "zeq_link_pd_view_up", "zeq_monitor_foreign_lines_total",
                                                               "zeq_pd_running")},
                         {'zeq_link_timeouts_total{pd="0"}': 1.0, "zeq_link_pd_status": 1.0, "zeq_link_pd_view_up": 1.0,
                          "zeq_monitor_foreign_lines_total": 1.0, "zeq_pd_running": 1.0})
        self.assertIn(figures["zeq_ticks_total"], (ticks - 1, ticks, ticks + 1))
        self.assertLess(figures["zeq_link_pd_status_age_seconds"], 6)
        served = [name for name in figures if name.startswith("zeq_thread_cpu_seconds_total{")]
        self.assertEqual(sorted(name.split('"')[1] for name in served if name.split('"')[1] in COMPONENTS),
                         sorted(COMPONENTS))

        # The layout fits its panels at either width; a screenshot of each.
        for width in WIDTHS:
            self.page.set_window_size(width, 2400)
            self.wait_for(lambda: self.page.execute_script("return window.innerWidth") <= width, 5, f"{width} px")
            time.sleep(0.5)  # a frame to lay out and draw the charts anew
            self.assertEqual(self.page.execute_script(OVERFLOWS), [], f"at {width} px")
            shot = SCREENSHOT if width == WIDTHS[-1] else SCREENSHOT.replace(".png", f"-{width}.png")
            self.page.save_screenshot(shot)
            print(f"screenshot: {shot}")

        # The PD killed: ./run stops the rest, and the page keeps what it last had, greyed, with
        # the age of each part.
        os.kill(pd, signal.SIGKILL)
        self.wait_for(lambda: self.text("#connection") == "disconnected: retrying", 20, "the page's loss of the server")
        for selector in ("#link-panel .facts [data-source=pd_status]", "#components", "#threads"):
            self.assertIn("stale", self.page.execute_script(
                "return document.querySelector(arguments[0]).className", selector), selector)
        self.assertRegex(self.text("#link-panel h2 .age"), r"^last seen \d+ s ago$")


@unittest.skipIf(why_not, f"cannot run the web view here: {why_not}")
class RejectedCountTest(unittest.TestCase):
    """The web view starts pf_manager and zeq_monitor itself and follows the PD's console: each
    refused datagram is counted once, the lines the PD shows and those its summaries say it
    suppressed, though every shown line arrives twice (console and monitoring port)."""

    EACH = 1500

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeq-web-count-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        console = os.path.join(self.dir, "console.log")
        open(console, "w").close()
        self.web = subprocess.Popen([sys.executable, os.path.join(REPO, "tools", "web", "zeq_web.py"), "--port",
                                     str(PORT + 1), "--bin", os.path.join(BUILD, "tools"), "--console", console],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.end, self.web)
        self.assertIn("serving the web view", self.web.stdout.readline())
        self.wait_for_udp(60001)
        self.wait_for_udp(60421)
        self.pd = subprocess.Popen([os.path.join(BUILD, "zeq")], cwd=self.dir, stdout=open(console, "ab"),
                                   stderr=subprocess.STDOUT)
        self.addCleanup(self.end, self.pd)

    def end(self, process):
        process.terminate()
        process.wait(timeout=10)

    def wait_for_udp(self, port):
        deadline = time.monotonic() + 10
        while f":{port:04X} " not in open("/proc/net/udp").read():
            self.assertLess(time.monotonic(), deadline, f"nothing listens on UDP port {port}")
            time.sleep(0.05)

    def rejected(self):
        import aiohttp

        async def snapshot():
            async with aiohttp.ClientSession() as session:
                async with session.ws_connect(f"http://127.0.0.1:{PORT + 1}/ws") as ws:
                    return json.loads((await ws.receive()).data)["rejected"]
        return asyncio.run(snapshot())

    def test_each_refused_datagram_counts_once_through_the_rate_limit(self):
        time.sleep(1)  # the PD is up: it handles what it receives
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for i in range(self.EACH):
            for _, datagram in web_page.REJECTED_DATAGRAMS:
                sender.sendto(datagram, ("127.0.0.1", 60000))
            if i % 50 == 0:
                time.sleep(0.005)  # within the receive buffer
        sender.close()
        expected = {kind: self.EACH for kind, _ in web_page.REJECTED_DATAGRAMS}
        # The summaries come after the 5-second window, from the console writer's sweep.
        deadline = time.monotonic() + 20
        while True:
            counts = {kind: c["lines"] + c["suppressed"] for kind, c in self.rejected().items()}
            if counts == expected or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual(counts, expected)
        # Most of them the PD's summaries counted: its first lines of each window are all it shows.
        for kind, c in self.rejected().items():
            self.assertTrue(0 < c["lines"] <= 100 < c["suppressed"], f"{kind}: {c}")


@unittest.skipIf(why_not, f"cannot drive the page here: {why_not}")
class WithoutChartLibraryTest(unittest.TestCase):
    """Without its chart library (Debian's libjs-chart.js only recommended) the page says so where
    each chart would be, and shows everything else all the same, update after update."""

    def test_the_page_says_so_and_shows_the_rest(self):
        work = tempfile.mkdtemp(prefix="zeq-web-nochart-")
        self.addCleanup(shutil.rmtree, work, True)
        console = os.path.join(work, "console.log")
        data_log = os.path.join(work, "data.log")
        # Lines of now: the view places what it follows live by when it came, and keeps the window
        # of time before.
        now = int(time.time())
        with open(console, "w") as f:
            f.write(f"$4_zeq~Level1/{now} 1:alive - sent PD status\n")
        with open(data_log, "w") as f:
            f.write(f"1:{now + 3}.000000000:#2#00#\n")
        page = page_of_a_view(self, PORT + 2, "--console", console, "--data-log", data_log,
                              "--chart-js", os.path.join(work, "absent.js"))

        def logged():
            return page.execute_script("return [...document.querySelectorAll('#logs tbody tr')].length")

        deadline = time.monotonic() + 10
        while logged() < 1 and time.monotonic() < deadline:
            time.sleep(0.2)
        # A later update that redraws the plots still brings its log line to the table.
        with open(data_log, "a") as f:
            f.write(f"2:{now + 6}.000000000:#2#00#\n")
        with open(console, "a") as f:
            f.write(f"$4_zeq~Level1/{now + 5} 1:alive - sent PD status\n")
        deadline = time.monotonic() + 10
        while logged() < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(logged(), 2)
        # Each chart's place says why it is empty; the chains' timeline, drawn by the page itself,
        # stays.
        notices = page.execute_script(
            "return [...document.querySelectorAll('.chart')].map(e => e.querySelector('canvas') ? "
            "e.querySelector('canvas').id : e.textContent)")
        absent = "no chart library: install Debian's libjs-chart.js"
        self.assertEqual(notices, [absent, absent, absent, "chain-chart"])


@unittest.skipIf(why_not, f"cannot drive the page here: {why_not}")
class NoDataPageTest(unittest.TestCase):
    """A page is live only once data flows, and a PD that has ended is shown as such, its parts
    greyed with the age of what they last showed."""

    def test_not_live_before_data_and_a_pd_shown_ended(self):
        work = tempfile.mkdtemp(prefix="zeq-web-ended-")
        self.addCleanup(shutil.rmtree, work, True)
        pid_file = os.path.join(work, "zeq.pid")
        page = page_of_a_view(self, PORT + 3, "--pd-pid-file", pid_file)

        def text(css):
            return page.execute_script("const e = document.querySelector(arguments[0]); return e && e.textContent;", css)

        def wait(condition, what, seconds=10):
            deadline = time.monotonic() + seconds
            while not condition():
                self.assertLess(time.monotonic(), deadline, f"no {what}: {text('#connection')!r}, {text('#pd-process')!r}")
                time.sleep(0.2)

        wait(lambda: text("#connection") == "connected: no data yet", "page connected without data")
        time.sleep(1.5)
        self.assertEqual(text("#connection"), "connected: no data yet")
        # A process stands for the PD: its threads are data, and its end the PD's.
        stand_in = subprocess.Popen(["sleep", "60"])
        self.addCleanup(lambda: stand_in.poll() is not None or (stand_in.kill(), stand_in.wait()))
        with open(pid_file, "w") as f:
            f.write(f"{stand_in.pid}\n")
        wait(lambda: text("#connection") == "live", "live page")
        stand_in.kill()
        stand_in.wait()
        wait(lambda: (text("#pd-process") or "").startswith(f"PD process {stand_in.pid}: ended at "), "ended PD")
        self.assertEqual(text("#component-modA .state"), "ended")
        wait(lambda: "stale" in page.execute_script("return document.getElementById('threads').className"),
             "greyed threads")
        self.assertRegex(text("#connection"), r"^connected: no data for \d+ s$")


if __name__ == "__main__":
    unittest.main()
