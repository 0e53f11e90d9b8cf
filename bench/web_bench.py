#!/usr/bin/python3
"""The web view over a long flood: the real PD, the web view (which starts pf_manager and
zeq_monitor) and the page in headless Chromium, in a network namespace of their own. After a
minute of the PD's normal work (the baseline), rejected datagrams flood the PD's port for
--minutes; every minute the server's resident memory and CPU time, the page's JavaScript heap
after a garbage collection, and how long a click on "request" takes to show its answer on the
page are measured.

  bench/web_bench.py                 a 10-minute flood of 5000 datagrams a second
  bench/web_bench.py --minutes 2     a first look
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "support", "system"))
import web_page  # noqa: E402

NS = 1_000_000_000
PORT = 8080
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# The kinds of rejected datagrams in turn (see web_page.REJECTED_DATAGRAMS).
FLOOD = [datagram for _, datagram in web_page.REJECTED_DATAGRAMS]


class Flood(threading.Thread):
    """Datagrams to the PD's port at a steady rate, in bursts every 10 ms, until stopped or `limit`
    datagrams are sent."""

    def __init__(self, rate, limit):
        super().__init__(daemon=True)
        self.rate, self.limit, self.sent = rate, limit, 0
        self.halt = threading.Event()

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        start = time.monotonic()
        while not self.halt.is_set() and self.sent < self.limit:
            due = int((time.monotonic() - start) * self.rate)
            while self.sent < min(due, self.limit):
                try:
                    sock.sendto(FLOOD[self.sent % len(FLOOD)], ("127.0.0.1", 60000))
                except OSError:
                    pass  # a full send buffer: the datagram is lost, as on a real flood
                self.sent += 1
            self.halt.wait(0.01)
        sock.close()


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


class Bench:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="zeq-web-bench-")
        build = os.path.join(REPO, "build", "default")
        console = open(os.path.join(self.dir, "console.log"), "wb")
        self.web = subprocess.Popen([sys.executable, os.path.join(REPO, "tools", "web", "zeq_web.py"), "--port",
                                     str(PORT), "--bin", os.path.join(build, "tools"), "--console", console.name,
                                     "--data-log", os.path.join(self.dir, "data.log"), "--pd-pid-file",
                                     os.path.join(self.dir, "zeq.pid")],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if "serving" not in self.web.stdout.readline():
            raise SystemExit("web_bench: the web view did not start")
        time.sleep(1)  # its pf_manager and zeq_monitor listen
        # Its PID in zeq.pid before it runs (the shell becomes the PD), so that zeq_monitor knows its
        # first lines as its own.
        self.pd = subprocess.Popen(["sh", "-c", 'echo $$ > zeq.pid && exec "$0"', os.path.join(build, "zeq")],
                                   cwd=self.dir, stdout=console, stderr=subprocess.STDOUT)
        self.browser = web_page.Browser(1600, 1200)
        self.page = self.browser.driver
        self.page.get(f"http://127.0.0.1:{PORT}/")

    def close(self):
        self.browser.close()
        for process in (self.pd, self.web):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def request_delay(self):
        """Seconds from a click on "request" until its answer stands in the page's history."""
        count = self.page.execute_script("return zeqView.state.commands.length")
        clicked = time.monotonic()
        self.page.find_element("id", "cmd-request").click()
        while time.monotonic() - clicked < 10:
            answered = self.page.execute_script(
                "const c = zeqView.state.commands; return c.length > arguments[0] && "
                "c[c.length - 1].replies.some(r => r.text.startsWith('rx PLATFORM_STATUS'));", count)
            if answered:
                return time.monotonic() - clicked
            time.sleep(0.01)
        return float("inf")

    def counted(self):
        """The rejected lines the page counts: those the PD showed and those its summaries counted."""
        return self.page.execute_script(
            "return Object.values(zeqView.state.rejected).reduce((n, c) => n + c.lines + c.suppressed, 0)")

    def sample(self, minute, cpu_before):
        cpu = cpu_s(self.web.pid)
        counted = self.counted()
        return {"minute": minute, "rss_kb": rss_kb(self.web.pid), "cpu_s": cpu - cpu_before,
                "heap_mb": self.browser.js_heap_bytes() / 1e6, "request_s": self.request_delay(),
                "counted": counted}, cpu

    def run(self):
        samples = []
        cpu = cpu_s(self.web.pid)
        time.sleep(60)
        first, cpu = self.sample(0, cpu)
        samples.append(first)
        print(f"after a minute of normal work: server {first['rss_kb']} kB, page heap {first['heap_mb']:.1f} MB",
              flush=True)
        flood = Flood(self.args.rate, self.args.rate * 60 * self.args.minutes)
        flood.start()
        begun = time.monotonic()
        for minute in range(1, self.args.minutes + 1):
            time.sleep(max(0, begun + 60 * minute - time.monotonic()))
            s, cpu = self.sample(minute, cpu)
            s["sent"] = flood.sent
            samples.append(s)
            print(f"flood minute {minute}: {flood.sent} datagrams sent, server {s['rss_kb']} kB and "
                  f"{s['cpu_s'] * 1000:.0f} ms CPU, page heap {s['heap_mb']:.1f} MB, request answered on the "
                  f"page in {s['request_s'] * 1000:.0f} ms, {s['counted']} rejected lines counted", flush=True)
        flood.halt.set()
        flood.join()
        # The PD's last summaries come once their windows have passed (5 s, swept every second).
        time.sleep(8)
        counted = self.counted()
        print(f"after the flood: {counted} of the {flood.sent} rejected datagrams counted on the page", flush=True)
        return samples, flood.sent, counted


def report(samples, sent, counted, args):
    base, last = samples[0], samples[-1]
    flood = samples[1:]
    worst_request = max(s["request_s"] for s in flood)
    rss_ratio = last["rss_kb"] / base["rss_kb"]
    heap_ratio = last["heap_mb"] / base["heap_mb"]
    rss_growth = last["rss_kb"] - min(s["rss_kb"] for s in flood)
    rows = [
        ("web view server resident memory after the flood", f"{last['rss_kb']} kB",
         "after a minute of normal work", f"{base['rss_kb']} kB", rss_ratio, "<= 1.50", rss_ratio <= 1.5),
        ("page JavaScript heap after the flood (after GC)", f"{last['heap_mb']:.1f} MB",
         "after a minute of normal work", f"{base['heap_mb']:.1f} MB", heap_ratio, "<= 2.00", heap_ratio <= 2.0),
    ]
    absolute = [
        ("server resident memory growth over the flood", f"{rss_growth} kB", "<= 4096 kB", rss_growth <= 4096,
         "last minute minus the lowest minute of the flood"),
        ("request answered on the page during the flood (worst minute)", f"{worst_request * 1000:.0f} ms",
         "<= 1000 ms", worst_request <= 1.0, "click to answer shown, once a minute"),
        ("rejected datagrams counted on the page after the flood", f"{counted}", f"= {sent} sent",
         counted == sent, "the lines the PD showed and those its summaries counted, each once"),
        ("server CPU time per minute of flood (median)",
         f"{sorted(s['cpu_s'] for s in flood)[len(flood) // 2] * 1000:.0f} ms", "", None,
         f"{args.rate} datagrams/s, {sent} in all"),
    ]
    title = f"Web view, {args.minutes}-minute flood of {args.rate} rejected datagrams/s"
    print(f"\n{title}")
    for figure, value, baseline_name, baseline, ratio, target, met in rows:
        print(f"{figure:<52}{value:>12}  {baseline_name:<32}{baseline:>12}  {ratio:5.2f}  {target} "
              f"{'met' if met else 'SHORT'}")
    for figure, value, target, met, note in absolute:
        print(f"{figure:<64}{value:>10}" + (f"  target {target} {'met' if met else 'SHORT'}" if target else "") +
              f"  ({note})")
    markdown = (f"\n| {title} | value | baseline, same run | value | ratio | target |\n|---|---:|---|---:|---:|---|\n" +
                "".join(f"| {f} | {v} | {bn} | {b} | {r:.2f} | {t} {'met' if m else 'SHORT'} |\n"
                        for f, v, bn, b, r, t, m in rows) +
                "\n| Web view under the flood | value | target | note |\n|---|---:|---|---|\n" +
                "".join(f"| {f} | {v} | {(t + (' met' if m else ' SHORT')) if t else ''} | {n} |\n"
                        for f, v, t, m, n in absolute) +
                "\n| minute | server VmRSS kB | server CPU ms | page heap MB | request shown ms | rejected lines counted |\n"
                "|---:|---:|---:|---:|---:|---:|\n" +
                "".join(f"| {s['minute']} | {s['rss_kb']} | {s['cpu_s'] * 1000:.0f} | {s['heap_mb']:.1f} | "
                        f"{s['request_s'] * 1000:.0f} | {s['counted']} |\n" for s in samples))
    path = os.environ.get("ZEQ_BENCH_MARKDOWN")
    if path:
        with open(path, "a") as f:
            f.write(markdown)
    for figure, _, _, _, ratio, target, met in rows:
        print(f"target: {figure}: ratio {ratio:.2f} (target {target}): {'met' if met else 'SHORT'}")
    for figure, value, target, met, _ in absolute:
        if target:
            print(f"target: {figure}: {value} (target {target}): {'met' if met else 'SHORT'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=int, default=10, help="minutes of flood (default 10)")
    parser.add_argument("--rate", type=int, default=5000, help="datagrams a second (default 5000)")
    args = parser.parse_args()
    why = web_page.browser_missing() or web_page.enter_private_network_namespace()
    if why:
        raise SystemExit(f"web_bench: {why}")
    # Ended early, it still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    bench = Bench(args)
    try:
        samples, sent, counted = bench.run()
    finally:
        bench.close()
    report(samples, sent, counted, args)


if __name__ == "__main__":
    main()
