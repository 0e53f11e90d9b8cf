"""The timing report on runs of known timing: synthetic data.log and console/monitoring lines whose
every deviation and lateness the test fixes in advance."""

import heapq
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "timing_report"))
TOOL = os.path.join(REPORT, "zeq_timing_report.py")
sys.path[:0] = [REPORT, os.path.join(REPORT, "..", "python")]
import timing_analysis  # noqa: E402
import timing_figures  # noqa: E402
import timing_plot  # noqa: E402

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


def flim(next_in):
    return f"Flim! (DL_Trig1) a = 1234; b->timeStamp = {{3,000000005}}; next in {next_in}.000000000 seconds..."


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


def clean_run():
    """Ticks 1..10 drifting 30 us a tick (10 ppm, 135 us either way of the fitted schedule); the four
    tick-5 requests delivered 0.3, 0.5, 1.2 and 0.4 ms late, asking for more after the end."""
    run = Run([30_000 * k for k in range(10)])
    t5 = run.times[5]
    for delay, lateness, next_in in ((10, 300_000, 11), (11, 500_000, 13), (12, 1_200_000, 15), (13, 400_000, 17)):
        run.deliver(t5 + delay * NS, lateness, next_in)
    return run


def startup_line(run):
    """The PD's first status line, sent at start-up 3 s before its first tick."""
    t = run.times[1] - 3 * NS
    return f"$4_zeq~Level1/{t // NS} {t % NS}:alive - sent PD status"


LATENESS = 300_000  # of every delivery of long_run


def long_run(ticks):
    """modA's cycle as the PD runs it, for `ticks` ticks on schedule: on ticks 5, 26, ... four
    requests of 10 to 13 s; each Flam steps the delay all chains share by 2 s (mod 30, from 1 s)
    and asks for the next after it; ticks 21, 42, ... cancel what is pending. Every delivery comes
    LATENESS after its due time. Its console (run.console, with the times of its lines) holds
    the alive line every 5 s from 3 s before the first tick, the Flam lines and the reset lines."""
    run = Run([0] * ticks)
    end = run.times[ticks] + 3 * NS
    queue = [(t, 0) for t in run.times.values()]  # (time, 0: a tick, 1: a delivery)
    heapq.heapify(queue)
    console = [(t, f"$4_zeq~Level1/{t // NS} {t % NS}:alive - sent PD status")
               for t in range(run.times[1] - 3 * NS, end, 5 * NS)]
    delay, count = 1, 0
    while queue and queue[0][0] < end:
        time, kind = heapq.heappop(queue)
        if kind == 1:
            delay = (delay + 2) % 30
            run.events.append((time, flam(delay)))
            heapq.heappush(queue, (time + delay * NS + LATENESS, 1))
            continue
        if count == 20:
            queue = [item for item in queue if item[1] == 0]
            heapq.heapify(queue)
            console.append((time, console_line(time, "FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a")[:-1]
                            + "\a"))
            count = 0
        else:
            count += 1
        if count == 5:
            for request in (10, 11, 12, 13):
                heapq.heappush(queue, (time + request * NS + LATENESS, 1))
    run.console = sorted(console + [(t, console_line(t, text)) for t, text in run.events])
    return run


class ScheduleTest(unittest.TestCase):
    def test_deviation_is_from_a_3_s_schedule_fitted_to_all_ticks(self):
        cases = [
            # Measured against the first tick, every later tick would read 5 ms early.
            ("late first tick", [5 * MS, 0, 0, 0, 0, 0]),
            ("cycle run", [0] + [((k * 7919) % 1000 - 500) * 1000 for k in range(2, 29)]),
        ]
        for what, devs in cases:
            with self.subTest(what):
                report = timing_analysis.analyse(Run(devs).data())
                offset = round(sum(devs) / len(devs))
                self.assertEqual(report.schedule_start, T0 - 3 * NS + offset)
                self.assertEqual(report.deviations, [dev - offset for dev in devs])

    def test_drift_is_the_fitted_period_and_jitter_the_spread_of_intervals(self):
        cases = [
            ("steady drift of 30 us per tick", [30_000 * k for k in range(10)], 10.0, 0.0),
            ("alternating 1 us late and on time", [0, 1000, 0, 1000, 0], 0.0, 1000.0),
            ("on time", [0] * 6, 0.0, 0.0),
        ]
        for what, devs, drift, jitter in cases:
            with self.subTest(what):
                report = timing_analysis.analyse(Run(devs).data())
                self.assertAlmostEqual(report.drift_ppm(), drift, places=5)
                self.assertAlmostEqual(report.jitter(), jitter, places=6)

    def test_a_line_missing_from_data_log_is_a_missing_tick_not_jitter(self):
        run = Run([0] * 6)
        lines = run.data()
        del lines[2]  # tick 3 handled but its line not written
        report = timing_analysis.analyse(lines)
        self.assertEqual([t.seq for t in report.ticks], [1, 2, 4, 5, 6])
        self.assertEqual(report.missing_ticks, [3])
        self.assertEqual(report.deviations, [0] * 5)
        self.assertIsNone(report.ticks[2].interval)
        self.assertEqual(report.jitter(), 0)

    def test_percentiles_are_nearest_rank(self):
        cases = [
            ("a thousand values", list(range(1, 1001)), (1, 500, 990, 999, 1000)),
            ("one outlier among a hundred", [1] * 99 + [1000], (1, 1, 1, 1000, 1000)),
            ("one value", [7], (7, 7, 7, 7, 7)),
            ("two values", [3, 1], (1, 1, 3, 3, 3)),
        ]
        for what, values, expected in cases:
            with self.subTest(what):
                figures = timing_figures.distribution(values, "x")
                self.assertEqual(tuple(figures[f"x_{name}_ns"] for name in ("min", "p50", "p99", "p99_9", "max")),
                                 expected)

    def test_the_last_run_of_an_appended_data_log_is_taken_unless_asked(self):
        earlier = Run([0, 0, 0])
        earlier.times = {k: t - 3600 * NS for k, t in earlier.times.items()}
        later = Run([0, 5000, 0, 0])
        lines = earlier.data() + ["garbage"] + later.data()
        report = timing_analysis.analyse(lines)
        self.assertEqual((report.run, report.runs, len(report.ticks)), (2, 2, 4))
        self.assertEqual(report.ignored_lines, 1)
        self.assertEqual(len(timing_analysis.analyse(lines, run=1).ticks), 3)
        with self.assertRaises(ValueError):
            timing_analysis.analyse(lines, run=3)
        with self.assertRaises(ValueError):
            timing_analysis.analyse(["no tick here"])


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
        report = timing_analysis.analyse(run.data(), console)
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
        report = timing_analysis.analyse(run.data(), console + monitor)
        self.assertEqual([(d.due, d.delivered) for d in report.deliveries], run.expected)

    def test_seconds_printed_negative_after_2038_are_read_as_unsigned(self):
        run = Run([0] * 9)
        run.times = {k: (2**31 - 20 + 3 * (k - 1)) * NS for k in range(1, 10)}
        # DL_Trig1's chain, which no cycle starts or cancels, within the ticks that data.log holds.
        ask = (2**31 + 1) * NS
        late = ask + 3 * NS + 2 * MS
        console = [f"{ask // NS - 2**32} seconds, 0 nanoseconds:0:INFO:cpu:zeq:{flim(3)}",
                   f"{late // NS - 2**32} seconds, {late % NS} nanoseconds:0:INFO:cpu:zeq:{flim(3)}"]
        report = timing_analysis.analyse(run.data(), console)
        self.assertEqual([d.lateness for d in report.delivered()], [2 * MS])
        self.assertEqual(report.delivered()[0].requested, ask)

    def test_grace_tells_a_late_event_from_a_lost_one(self):
        run = Run([0] * 9)
        t5 = run.times[5]
        lines = [startup_line(run), console_line(t5 + 10 * NS + 900 * MS, flam(3))]
        report = timing_analysis.analyse(run.data(), lines, grace=1 * NS)
        self.assertEqual([d.lateness for d in report.delivered()], [900 * MS])
        self.assertEqual(report.missing(), [])
        # With half a second of grace the 10 s request was lost, and the event came before the 11 s one.
        report = timing_analysis.analyse(run.data(), lines, grace=NS // 2)
        self.assertEqual([d.due - t5 for d in report.missing()], [10 * NS])
        self.assertEqual([d.lateness for d in report.delivered()], [-100 * MS])

    def test_a_run_without_real_time_scheduling_is_flagged(self):
        run = clean_run()
        console = [console_line(t, text) for t, text in run.events]
        t = run.times[1] - 3 * NS
        cases = [
            ("console of a start-up without the privilege", ["ERROR 1 - pthread_create"] + console, False),
            ("monitoring record of it, as zeq_monitor prints it",
             [f"19:11:38.156 container $4_zeq~Level1/{t // NS} {t % NS}:ERROR - (SELF) pthread_setschedparam"],
             False),
            ("console of a start-up with it", [startup_line(run)] + console, True),
            ("./run's log of a start-up with it", ["zeq     " + startup_line(run)] + console, True),
            ("record begun after the first tick", console, None),
        ]
        for what, lines, expected in cases:
            with self.subTest(what):
                self.assertIs(timing_analysis.analyse(run.data(), lines).realtime, expected)
        self.assertIsNone(timing_analysis.analyse(run.data()).realtime)
        # A data.log whose first lines are gone has lost its start-up too.
        self.assertIsNone(timing_analysis.analyse(run.data()[2:], [startup_line(run)] + console).realtime)


class SliceTest(unittest.TestCase):
    """Slices of one long run, as a rotated data.log or a record begun or ended mid-run give them:
    what lies inside is judged as in the whole run, and nothing is matched across a cycle that
    the slice does not hold whole."""

    RUN = long_run(250)

    def test_a_slice_is_judged_only_inside(self):
        run = self.RUN
        t = run.times
        cases = [
            # what, data.log's ticks, the console's span, ticks without a line, missing, matched from
            ("the whole run", (1, 250), (None, None), (), [], 5),
            ("data.log kept from tick 196 on", (196, 250), (None, None), (), [], 215),
            ("data.log ending at tick 200, the console going on", (1, 200), (None, None), (), [], 5),
            ("a console record begun at tick 100", (1, 250), (t[100], None), (), [], 110),
            ("a console record ended at tick 150", (1, 250), (None, t[150]), (), [], 5),
            ("a request tick and a reset tick without their lines", (1, 250), (None, None), (110, 147), [110, 147], 5),
        ]
        for what, (first, last), (since, until), dropped, missing_ticks, matched_from in cases:
            with self.subTest(what):
                data = [data_line(k, t[k]) for k in range(first, last + 1) if k not in dropped]
                console = [line for time, line in run.console
                           if (since is None or time >= since) and (until is None or time <= until)]
                report = timing_analysis.analyse(data, console)
                self.assertEqual(report.missing_ticks, missing_ticks)
                self.assertEqual({d.lateness for d in report.delivered()}, {LATENESS})
                self.assertEqual((report.missing(), report.unexpected()), ([], []))
                self.assertEqual(report.first_cycle.seq, matched_from)
                # Every Flam of the record from the first tick on is either matched or marked partial.
                shown = sorted(time for time, text in run.events
                               if time >= t[first] and (since is None or time >= since)
                               and (until is None or time <= until))
                self.assertEqual(sorted(d.delivered for d in report.deliveries), shown)
                self.assertGreaterEqual(len(report.delivered()), 20)
                partial = report.partial()
                if what == "the whole run" or what.endswith("ended at tick 150"):
                    self.assertEqual(partial, [])
                else:
                    self.assertTrue(partial)

    def test_a_window_of_time_is_a_slice(self):
        run = self.RUN
        t = run.times
        data = [data_line(k, t[k]) for k in range(1, 251)]
        console = [line for _, line in run.console]
        report = timing_analysis.analyse(data, console, since=t[100], until=t[200] + NS)
        self.assertEqual(([k.seq for k in report.ticks][::100], len(report.ticks), report.missing_ticks),
                         ([100, 200], 101, []))
        self.assertEqual({d.lateness for d in report.delivered()}, {LATENESS})
        self.assertEqual((report.missing(), report.unexpected()), ([], []))
        self.assertEqual(report.first_cycle.seq, 110)
        self.assertTrue(all(t[100] <= d.delivered <= t[200] + NS for d in report.deliveries))
        self.assertIsNone(report.realtime, "the start-up lies before the window")


class FiguresTest(unittest.TestCase):
    def test_histogram_bins_are_round_and_hold_the_bulk(self):
        cases = [
            # values (us), bin width (us), (first bin's low end (us), counts), below, above
            ("four latenesses", [300, 500, 1200, 400], 100, (300, [1, 1, 1, 0, 0, 0, 0, 0, 0, 1]), 0, 0),
            ("one value", [250], 1, (250, [1]), 0, 0),
            ("both sides of zero", [-135, -105, -75, -45, -15, 15, 45, 75, 105, 135], 50,
             (-150, [2, 1, 2, 2, 1, 2]), 0, 0),
            ("an outlier each way among ten", [200, 210, 220, 230, 240, 250, 260, 270, -5000, 30000], 10,
             (200, [1, 1, 1, 1, 1, 1, 1, 1]), 1, 1),
        ]
        for what, values, width, (low, counts), below, above in cases:
            with self.subTest(what):
                found = timing_figures.histogram([v * 1000 for v in values])
                self.assertEqual(found.width, width * 1000)
                self.assertEqual(found.bins, [((low + i * width) * 1000, c) for i, c in enumerate(counts)])
                self.assertEqual((found.below, found.above), (below, above))

    def test_percentiles_that_rest_on_too_few_values_are_named(self):
        cases = [(1, [("p50", 2), ("p99", 100), ("p99.9", 1000)]), (2, [("p99", 100), ("p99.9", 1000)]),
                 (99, [("p99", 100), ("p99.9", 1000)]), (137, [("p99.9", 1000)]), (999, [("p99.9", 1000)]),
                 (1000, []), (0, [])]
        for count, thin in cases:
            with self.subTest(count=count):
                self.assertEqual(timing_figures.thin_percentiles(count), thin)
        # Of 137 values, p99.9 is the largest; of 1000, the second largest.
        self.assertEqual(timing_figures.percentile(list(range(137)), 99.9), 136)
        self.assertEqual(timing_figures.percentile(list(range(1000)), 99.9), 998)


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

    def write_run(self, run, name="run", console_extra=()):
        data = self.write(name + "-data.log", run.data())
        console = self.write(name + "-console.log",
                             list(console_extra) + [console_line(t, text) for t, text in run.events])
        return data, console

    def test_help_and_version(self):
        done = self.run_tool("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("usage: zeq_timing_report", done.stdout)
        for option in ("--plot", "--json", "--max-lateness", "--max-tick-deviation", "--max-drift-ppm"):
            self.assertIn(option, done.stdout)
        with open(os.path.join(HERE, "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"project\(zeq VERSION ([0-9.]+)", f.read()).group(1)
        done = self.run_tool("--version")
        self.assertEqual((done.returncode, done.stdout), (0, f"zeq_timing_report (zeq) {version}\n"))

    def test_table(self):
        run = cycle_run()
        data, console = self.write_run(run)
        done = self.run_tool(data, console)
        self.assertEqual(done.returncode, 1, "an event is missing")
        dev2 = timing_analysis.analyse(run.data()).deviations[1]
        interval = run.times[2] - run.times[1]
        self.assertRegex(done.stdout, rf"\n +2 +3\.{interval % NS:09d} +3\.{interval % NS:09d} +{dev2 / 1e6:.3f}\n")
        self.assertIn("lateness of 14 events: min 0.050, p50 0.500, p99 2.000, p99.9 2.000, max 2.000 ms", done.stdout)
        self.assertIn("missing (not delivered within 1 s of the due time): 1", done.stdout)
        self.assertIn("unexpected (delivered with no request pending): 1", done.stdout)
        self.assertRegex(done.stdout, r"DL_Trig2 +Flam +12\.\d{9} +10 +22\.\d{9} +22\.\d{9} +1\.500\n")
        self.assertIn("\nVerdict: FAILED\n", done.stdout)
        self.assertIn("FAILED 1 delayed events missing", done.stdout)

    def test_exit_status_is_the_verdict(self):
        run = clean_run()
        data, console = self.write_run(run)
        gap = self.write("gap-data.log", [line for line in run.data() if not line.startswith("7:")])
        _, lost = self.write_run(cycle_run(), "lost")
        lost_data = self.write("lost-data.log", cycle_run().data())
        _, not_realtime = self.write_run(run, "nort", ["ERROR 1 - pthread_create"])
        _, realtime = self.write_run(run, "rt", [startup_line(run)])
        # With half a second of grace, the 10 s request is taken as lost and its event matched with
        # the 11 s one, 100 ms before that fell due.
        early = Run([0] * 9)
        early_data = self.write("early-data.log", early.data())
        early_console = self.write("early-console.log", [startup_line(early), console_line(
            early.times[5] + 10 * NS + 900 * MS, flam(3))])
        # clean_run: largest lateness 1.2 ms, ticks 0.135 ms either way of the schedule, drift 10 ppm.
        cases = [
            ("no limit", [data, console], 0, "passed"),
            ("within every limit", [data, console, "--max-lateness", "1.5", "--max-tick-deviation", "0.2",
                                    "--max-drift-ppm", "11"], 0, "largest lateness 1.200 ms within 1.500 ms"),
            ("lateness", [data, console, "--max-lateness", "1"], 1, "largest lateness 1.200 ms exceeds 1.000 ms"),
            ("tick deviation", [data, "--max-tick-deviation", "0.1"], 1,
             "largest tick deviation 0.135 ms exceeds 0.100 ms"),
            ("drift", [data, "--max-drift-ppm", "9"], 1, "drift 10.000 ppm exceeds 9.000 ppm"),
            ("a missing tick", [gap, console], 1, "1 ticks missing from data.log"),
            ("a negative lateness", [early_data, early_console, "--grace", "0.5", "--max-lateness", "1000"], 1,
             "FAILED smallest lateness -100.000 ms below 0: a delayed event matched with a request that fell due "
             "after it came (a matching error)"),
            ("a missing event", [lost_data, lost], 1, "1 delayed events missing"),
            ("real-time required and shown", [data, realtime, "--require-realtime"], 0, "in effect"),
            ("real-time required, refused", [data, not_realtime, "--require-realtime"], 1, "not in effect"),
            ("real-time required, start-up not recorded", [data, console, "--require-realtime"], 1,
             "not shown by the records"),
        ]
        for what, args, status, text in cases:
            with self.subTest(what):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertIn(text, done.stdout)
                self.assertEqual(done.stderr, "")

    def test_histogram_mean_and_notes(self):
        data, console = self.write_run(clean_run())
        done = self.run_tool(data, console)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("  deviation of 10 ticks: min -0.135, p50 -0.015, p99 0.135, p99.9 0.135, max 0.135 ms\n"
                      "  (p99 and p99.9 of 10 values are simply the largest: a p99 needs 100 values or more to be "
                      "another, a p99.9 1000)\n"
                      "  histogram of the deviations (ms, bins of 0.050):\n"
                      "       -0.150 to    -0.100      2 ########################################\n"
                      "       -0.100 to    -0.050      1 ####################\n"
                      "       -0.050 to     0.000      2 ########################################\n"
                      "        0.000 to     0.050      2 ########################################\n"
                      "        0.050 to     0.100      1 ####################\n"
                      "        0.100 to     0.150      2 ########################################\n",
                      done.stdout)
        self.assertIn("  lateness of 4 events: min 0.300, p50 0.400, p99 1.200, p99.9 1.200, max 1.200 ms; "
                      "mean 0.600 ms\n"
                      "  (p99 and p99.9 of 4 values are simply the largest: a p99 needs 100 values or more to be "
                      "another, a p99.9 1000)\n"
                      "  histogram of the lateness (ms, bins of 0.100):\n"
                      "        0.300 to     0.400      1 ########################################\n"
                      "        0.400 to     0.500      1 ########################################\n"
                      "        0.500 to     0.600      1 ########################################\n"
                      "        0.600 to     0.700      0\n"
                      "        0.700 to     0.800      0\n"
                      "        0.800 to     0.900      0\n"
                      "        0.900 to     1.000      0\n"
                      "        1.000 to     1.100      0\n"
                      "        1.100 to     1.200      0\n"
                      "        1.200 to     1.300      1 ########################################\n"
                      "  missing (not delivered within 1 s of the due time): 0\n", done.stdout)

    def test_percentile_distribution_in_hdrhistogram_form(self):
        data, console = self.write_run(clean_run())
        hgrm = os.path.join(self.dir, "lateness.hgrm")
        done = self.run_tool(data, console, "--hgrm", hgrm)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"percentile distribution of 4 latenesses (ms) written to {hgrm}\n", done.stdout)
        with open(hgrm) as f:
            self.assertEqual(f.read(),
                             "       Value     Percentile TotalCount 1/(1-Percentile)\n"
                             "\n"
                             "       0.300 0.000000000000          1           1.00\n"
                             "       0.300 0.100000000000          1           1.11\n"
                             "       0.300 0.200000000000          1           1.25\n"
                             "       0.400 0.300000000000          2           1.43\n"
                             "       0.400 0.400000000000          2           1.67\n"
                             "       0.400 0.500000000000          2           2.00\n"
                             "       0.500 0.550000000000          3           2.22\n"
                             "       0.500 0.600000000000          3           2.50\n"
                             "       0.500 0.650000000000          3           2.86\n"
                             "       0.500 0.700000000000          3           3.33\n"
                             "       0.500 0.750000000000          3           4.00\n"
                             "       1.200 0.775000000000          4           4.44\n"
                             "       1.200 1.000000000000          4\n"
                             "#[Mean    =        0.600, StdDeviation   =        0.354]\n"
                             "#[Max     =        1.200, Total count    =            4]\n")
        # HdrHistogram's steps: 10 % to 50 %, then half as far in each half of what is left.
        levels = [level for _, level, _ in timing_figures.percentile_distribution(list(range(1, 1001)))]
        self.assertEqual(levels[:16], [0.0, 10.0, 20.0, 30.0, 40.0, 50.0, 55.0, 60.0, 65.0, 70.0, 75.0, 77.5, 80.0,
                                       82.5, 85.0, 87.5])
        unwritable = os.path.join(self.dir, "absent", "lateness.hgrm")
        done = self.run_tool(data, console, "--hgrm", unwritable)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr,
                         rf"^zeq_timing_report: cannot write the percentile distribution to {re.escape(unwritable)}: .+\n$")

    def test_a_window_of_time_in_the_forms_the_logs_show(self):
        run = long_run(250)
        data = self.write("data.log", run.data())
        console = self.write("console.log", [line for _, line in run.console])
        t100, t200 = run.times[100], run.times[200]
        for what, since, until in [
            ("a line of data.log and a container stamp", data_line(100, t100), f"{t200 // NS + 1} 0"),
            ("epoch seconds and a module line's stamp", f"{t100 // NS}.{t100 % NS:09d}",
             f"{t200 // NS + 1} seconds, 0 nanoseconds"),
        ]:
            with self.subTest(what):
                done = self.run_tool(data, console, "--since", since, "--until", until)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn(f"(only the lines from {t100 // NS}.000000000 s (2023-11-14 22:18:17 UTC) until "
                              f"{t200 // NS + 1}.000000000 s (2023-11-14 22:23:18 UTC))\n"
                              "(data.log begins at tick 100: the ticks before it are not in this slice)\n",
                              done.stdout)
                self.assertIn("  missing (not delivered within 1 s of the due time): 0\n"
                              "  unexpected (delivered with no request pending): 0\n", done.stdout)
                self.assertIn("(matched from tick 110 at 30.000000000 s, the first request tick whose cycle both logs "
                              "hold)", done.stdout)
                self.assertIn("Verdict: passed\n  ok     no tick missing from data.log\n"
                              "  ok     no delayed event missing\n", done.stdout)
        done = self.run_tool(data, console, "--since", data_line(100, t100), "--json")
        records = [json.loads(line) for line in done.stdout.splitlines()]
        partial = [r for r in records if r["type"] == "event" and r["partial"]]
        self.assertEqual({(r["partial_reason"], r["unexpected"], r["lateness_ns"]) for r in partial},
                         {("before the first cycle that both logs hold from its request tick on", False, None)})
        self.assertEqual((records[-1]["events_partial"], records[-1]["events_unexpected"]), (len(partial), 0))

    def test_usage_errors(self):
        data, console = self.write_run(clean_run())
        cases = [
            ("no argument", [], "the following arguments are required: DATA_LOG\n"),
            ("negative limit", [data, console, "--max-lateness", "-1"], "'-1' is not a number of 0 or more"),
            ("limit not a number", [data, "--max-drift-ppm", "x"], "'x' is not a number of 0 or more"),
            ("run 0", [data, "--run", "0"], "'0' is not a whole number of 1 or more"),
            ("lateness without a record of events", [data, "--max-lateness", "1"], "--max-lateness needs"),
            ("standard input twice", ["-", "-"], "standard input ('-') can be read only once"),
            ("a percentile distribution without a record of events", [data, "--hgrm", "x.hgrm"], "--hgrm needs"),
            ("a time in no form of the logs", [data, "--since", "yesterday"],
             "argument --since: 'yesterday' is not a time as the logs or the report show it"),
            ("a window that ends before it begins", [data, "--since", "1700000010", "--until", "1700000005.5"],
             "--since is after --until"),
            ("unknown option", [data, "--max-latency", "1"], "unrecognized arguments"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                done = self.run_tool(*args)
                self.assertEqual(done.returncode, 2)
                self.assertTrue(done.stderr.startswith("usage: zeq_timing_report"), done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, "")

    def test_json_lines(self):
        run = cycle_run()
        lines = run.data()
        del lines[9]  # tick 10
        data = self.write("data.log", lines)
        console = self.write("console.log", [console_line(t, text) for t, text in run.events])
        args = [data, console, "--json", "--max-lateness", "1"]
        if shutil.which("gnuplot"):
            args += ["--plot", os.path.join(self.dir, "timing.png")]  # and nothing else on standard output
        done = self.run_tool(*args)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "")
        self.assertTrue(done.stdout.isascii())
        records = [json.loads(line) for line in done.stdout.splitlines()]
        for record in records:
            self.assertEqual(list(record)[:2], ["time_ns", "type"])
            self.assertIsInstance(record["time_ns"], int)
        types = [r["type"] for r in records]
        self.assertEqual(types, ["tick"] * 28 + ["event"] * 16 + ["check"] * 3 + ["summary"])

        ticks = records[:28]
        self.assertEqual([r["seq"] for r in ticks], list(range(1, 29)))
        missing = ticks[9]
        self.assertEqual((missing["missing"], missing["deviation_ns"]), (True, None))
        self.assertEqual(missing["time_ns"], missing["scheduled_ns"])
        self.assertEqual(ticks[10]["interval_ns"], None)
        self.assertEqual(ticks[1]["interval_ns"], run.times[2] - run.times[1])

        events = records[28:44]
        self.assertEqual([(e["due_ns"], e["delivered_ns"]) for e in events], run.expected)
        lost = [e for e in events if e["missing"]]
        self.assertEqual(len(lost), 1)
        self.assertEqual((lost[0]["time_ns"], lost[0]["lateness_ns"]), (lost[0]["due_ns"], None))
        self.assertEqual(events[0]["lateness_ns"], 1_500_000)
        self.assertEqual([e["unexpected"] for e in events].count(True), 1)

        checks = {r["name"]: (r["value"], r["limit"], r["passed"]) for r in records[44:47]}
        self.assertEqual(checks, {"max_lateness": (2 * MS, MS, False), "missing_ticks": (1, 0, False),
                                  "missing_events": (1, 0, False)})
        summary = records[-1]
        self.assertEqual((summary["ticks"], summary["ticks_missing"], summary["events_delivered"],
                          summary["events_missing"], summary["lateness_max_ns"], summary["lateness_p50_ns"]),
                         (27, 1, 14, 1, 2 * MS, 500_000))
        self.assertIs(summary["passed"], False)
        self.assertIsNone(summary["realtime"])

    def test_plot(self):
        if not shutil.which("gnuplot"):
            self.skipTest("gnuplot is not installed")
        run = clean_run()
        data, console = self.write_run(run)
        # Six ticks: the tick-5 requests are not due yet.
        short = self.write("short.log", run.data()[:6])
        quiet = self.write("quiet-console.log", [startup_line(run)])
        cases = [
            ("delayed events", [data, console]),
            ("no delayed event in the record", [short, quiet]),
            ("data.log alone", [data]),
            ("one tick", [self.write("one.log", run.data()[:1])]),
        ]
        for what, args in cases:
            with self.subTest(what):
                png = os.path.join(self.dir, "timing.png")
                if os.path.exists(png):
                    os.remove(png)
                done = self.run_tool(*args, "--plot", png)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr, "")
                self.assertIn(f"plot written to {png}", done.stdout)
                with open(png, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", head[16:24]), (1000, 1150))

    def test_a_plot_that_cannot_be_written_fails_with_a_message(self):
        if not shutil.which("gnuplot"):
            self.skipTest("gnuplot is not installed")
        data, _ = self.write_run(clean_run())
        for what, path in (("no such folder", os.path.join(self.dir, "absent", "timing.png")),
                           ("a folder", self.dir)):
            with self.subTest(what):
                done = self.run_tool(data, "--plot", path)
                self.assertEqual(done.returncode, 1)
                self.assertRegex(done.stderr, rf"^zeq_timing_report: cannot write the plot to {re.escape(path)}: .+\n$")

    def test_outliers_leave_the_axis_to_the_bulk(self):
        bulk = [0.15 + 0.01 * (i % 25) for i in range(40)]
        cases = [
            ("one outlier among forty", bulk + [30.0], (0.0, 0.39)),
            ("an early one", bulk + [-30.0], (0.0, 0.39)),
            ("too few to tell", [0.2, 0.3, 30.0], (0.0, 30.0)),
            ("all on time", [0.0] * 10, (0.0, 0.0)),
        ]
        for what, values, (low, high) in cases:
            with self.subTest(what):
                bottom, top = timing_plot.axis(values)
                self.assertLess(bottom, low)
                self.assertGreater(top, high)
                self.assertLess(top - bottom, 1.2 * (high - low) + 0.1)

    def test_unreadable_input_fails_with_a_message(self):
        done = self.run_tool(os.path.join(self.dir, "absent.log"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("zeq_timing_report:", done.stderr)
        done = self.run_tool(self.write("empty.log", ["nothing"]))
        self.assertEqual(done.returncode, 1)
        self.assertIn("no data.log lines", done.stderr)


if __name__ == "__main__":
    unittest.main()
