"""The timing report on runs of known timing: synthetic data.log and console/monitoring lines whose
every deviation and lateness the test fixes in advance."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "timing_report", "zeq_timing_report.py")
report_tool = SourceFileLoader("zeq_timing_report", TOOL).load_module()

NS = 1_000_000_000
MS = 1_000_000
T0 = 1_700_000_000 * NS


def data_line(seq, time):
    return f"{seq}:{time // NS}.{time % NS:09d}:#80#{'0' * 80}#"


def console_line(time, text):
    return f"{time // NS} seconds, {time % NS} nanoseconds:0:INFO:cpu:zeq:{text}"


def monitor_line(time, text):
    return f"$5_zeq~INFO/{time // NS} {time % NS}:{text}"


def flam(next_in):
    return f"Flam! (DL_Trig2) next in {next_in}.000000000 seconds..."


class Run:
    """A run of ticks 1..count at T0 + 3(k-1) s + dev[k], and the delayed events it delivers."""

    def __init__(self, devs):
        self.times = {k: T0 + (k - 1) * 3 * NS + dev for k, dev in enumerate(devs, 1)}
        self.events = []  # (time, text)
        self.expected = []  # (due or None, delivered or None), in the report's order

    def data(self, first_seq=1):
        return [data_line(first_seq + k - 1, t) for k, t in sorted(self.times.items())]

    def deliver(self, due, lateness, next_in):
        """A Flam delivered `lateness` after `due`; returns the due time of the one it asks for."""
        time = due + lateness
        self.events.append((time, flam(next_in)))
        self.expected.append((due, time))
        return time + next_in * NS


def cycle_run():
    """Ticks 1..28; the tick-5 requests run four chains, one link is lost, tick 21 cancels the rest,
    an unexpected Flam after the reset starts a chain of its own."""
    devs = [0] + [((k * 7919) % 1000 - 500) * 1000 for k in range(2, 29)]
    run = Run(devs)
    t5 = run.times[5]
    firsts = [(10, 1_500_000, 3), (11, 250_000, 5), (12, 2 * MS, 7), (13, 750_000, 9)]
    seconds = [(100_000, 11), (200_000, 13), None, (400_000, 17)]
    thirds = [(300_000, 19), (50_000, 21), None, (600_000, 19)]
    fourths = [(700_000, 21), None, None, None]
    for chain, (delay, lateness, next_in) in enumerate(firsts):
        due = run.deliver(t5 + delay * NS, lateness, next_in)
        for link in (seconds, thirds, fourths):
            step = link[chain]
            if step is None:
                if link is seconds:
                    run.expected.append((due, None))  # lost: due long before the end, never delivered
                break
            if due > run.times[21]:
                break  # cancelled by the reset before it fell due
            due = run.deliver(due, *step)
    unexpected = run.times[21] + 1 * NS
    run.events.append((unexpected, flam(5)))
    run.expected.append((None, unexpected))
    due = run.deliver(unexpected + 5 * NS, 500_000, 7)
    due = run.deliver(due, 800_000, 9)
    run.deliver(due, 900_000, 11)  # asks for one due after the end of the record: neither late nor missing
    run.events.sort()
    run.expected.sort(key=lambda e: e[0] if e[0] is not None else e[1])
    return run


class ScheduleTest(unittest.TestCase):
    def test_each_deviation_is_exact(self):
        run = cycle_run()
        report = report_tool.analyse(run.data())
        first = run.times[1]
        self.assertEqual(report.deviations, [t - first - (k - 1) * 3 * NS for k, t in sorted(run.times.items())])
        self.assertEqual(report.ticks[1].interval, run.times[2] - run.times[1])

    def test_drift_is_the_slope_and_jitter_the_spread_of_intervals(self):
        cases = [
            ("steady drift of 30 us per tick", [30_000 * k for k in range(10)], 10.0, 0.0),
            ("alternating 1 us late and on time", [0, 1000, 0, 1000, 0], 0.0, 1000.0),
            ("on time", [0] * 6, 0.0, 0.0),
        ]
        for what, devs, drift, jitter in cases:
            with self.subTest(what):
                report = report_tool.analyse(Run(devs).data())
                self.assertAlmostEqual(report.drift_ppm(), drift, places=5)
                self.assertAlmostEqual(report.jitter(), jitter, places=6)

    def test_tick_number_follows_seq_so_a_missing_line_is_no_deviation(self):
        run = Run([0] * 6)
        lines = run.data()
        del lines[2]  # tick 3 handled but its line not written
        report = report_tool.analyse(lines)
        self.assertEqual([t.k for t in report.ticks], [1, 2, 4, 5, 6])
        self.assertEqual(report.deviations, [0] * 5)

    def test_the_last_run_of_an_appended_data_log_is_taken_unless_asked(self):
        earlier = Run([0, 0, 0])
        earlier.times = {k: t - 3600 * NS for k, t in earlier.times.items()}
        later = Run([0, 5000, 0, 0])
        lines = earlier.data() + ["garbage"] + later.data()
        report = report_tool.analyse(lines)
        self.assertEqual((report.run, report.runs, len(report.ticks)), (2, 2, 4))
        self.assertEqual(report.ignored_lines, 1)
        self.assertEqual(len(report_tool.analyse(lines, run=1).ticks), 3)
        with self.assertRaises(ValueError):
            report_tool.analyse(lines, run=3)
        with self.assertRaises(ValueError):
            report_tool.analyse(["no tick here"])


class DelayedEventTest(unittest.TestCase):
    def test_each_event_matches_its_due_time(self):
        run = cycle_run()
        console = [console_line(t, text) for t, text in run.events]
        # A container text without its own newline runs into the next line.
        console[0] = "$4_zeq~Level1/1700000000 5:FlimFlamFlum_DL_Trig2 failed to allocate a timer.  Error Code = 9" + console[0]
        console += [
            console_line(run.times[21], "FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a"),
            "$4_zeq~Level1/1700000000 5:alive - sent PD status",
            console_line(run.times[3], "Beep! (DL_Trig1) a = 1234; b->timeStamp = {3,000000005}..."),
        ]
        report = report_tool.analyse(run.data(), console)
        got = [(d.due, d.delivered) for d in report.deliveries]
        self.assertEqual(got, run.expected)
        self.assertEqual(len(report.missing()), 1)
        self.assertEqual(len(report.unexpected()), 1)
        first = report.deliveries[0]
        self.assertEqual((first.delay, first.requested, first.lateness), (10 * NS, run.times[5], 1_500_000))

    def test_console_and_monitoring_record_of_one_event_count_once(self):
        """The output of ./run holds both, each line marked with its source."""
        run = cycle_run()
        half = len(run.events) // 2
        # As ./run marks the PD's console lines.
        console = ["zeq     " + console_line(t, text) for t, text in run.events[:half + 2]]
        # As zeq_monitor prints what it receives: time of day, kind, the line with escapes.
        monitor = ["04:31:07.123456 module    " + monitor_line(t, text) for t, text in run.events[half:]]
        report = report_tool.analyse(run.data(), console + monitor)
        self.assertEqual([(d.due, d.delivered) for d in report.deliveries], run.expected)

    def test_seconds_printed_negative_after_2038_are_read_as_unsigned(self):
        run = Run([0] * 4)
        run.times = {k: (2**31 - 20 + 3 * (k - 1)) * NS for k in range(1, 5)}
        ask = (2**31 + 7) * NS
        late = ask + 3 * NS + 2 * MS
        console = [f"{ask // NS - 2**32} seconds, 0 nanoseconds:0:INFO:cpu:zeq:{flam(3)}",
                   f"{late // NS - 2**32} seconds, {late % NS} nanoseconds:0:INFO:cpu:zeq:{flam(3)}"]
        report = report_tool.analyse(run.data(), console)
        self.assertEqual([d.lateness for d in report.delivered()], [2 * MS])
        self.assertEqual(report.delivered()[0].requested, ask)

    def test_grace_tells_a_late_event_from_a_lost_one(self):
        run = Run([0] * 9)
        t5 = run.times[5]
        lines = [console_line(t5 + 10 * NS + 900 * MS, flam(3))]
        report = report_tool.analyse(run.data(), lines, grace=1 * NS)
        self.assertEqual([d.lateness for d in report.delivered()], [900 * MS])
        self.assertEqual(report.missing(), [])
        # With half a second of grace the 10 s request was lost, and the event came before the 11 s one.
        report = report_tool.analyse(run.data(), lines, grace=NS // 2)
        self.assertEqual([d.due - t5 for d in report.missing()], [10 * NS])
        self.assertEqual([d.lateness for d in report.delivered()], [-100 * MS])


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeq-timing-report-")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True, timeout=60)

    def write(self, name, lines):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def test_help(self):
        done = self.run_tool("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("usage: zeq_timing_report", done.stdout)
        self.assertIn("--plot", done.stdout)

    def test_table_and_plot(self):
        run = cycle_run()
        data = self.write("data.log", run.data())
        console = self.write("console.log", [console_line(t, text) for t, text in run.events])
        png = os.path.join(self.dir, "timing.png")
        args = [data, console] + (["--plot", png] if shutil.which("gnuplot") else [])
        done = self.run_tool(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        dev2 = run.times[2] - run.times[1] - 3 * NS
        self.assertRegex(done.stdout, rf"\n +2 +2 +3\.{(3 * NS + dev2) % NS:09d} +3\.{(3 * NS + dev2) % NS:09d} +"
                                      rf"{dev2 / 1e6:.3f}\n")
        self.assertIn("lateness of 14 events: ", done.stdout)
        self.assertIn("max 2.000 ms", done.stdout)
        self.assertIn("missing (not delivered within 1 s of the due time): 1", done.stdout)
        self.assertIn("unexpected (delivered with no request pending): 1", done.stdout)
        self.assertRegex(done.stdout, r"DL_Trig2 +Flam +12\.\d{9} +10 +22\.\d{9} +22\.\d{9} +1\.500\n")
        if not shutil.which("gnuplot"):
            self.skipTest("gnuplot is not installed: no plot checked")
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", head[16:24]), (1000, 760))

    def test_unreadable_input_fails_with_a_message(self):
        done = self.run_tool(os.path.join(self.dir, "absent.log"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("zeq_timing_report:", done.stderr)
        done = self.run_tool(self.write("empty.log", ["nothing"]))
        self.assertEqual(done.returncode, 1)
        self.assertIn("no data.log lines", done.stderr)


if __name__ == "__main__":
    unittest.main()
