#!/usr/bin/python3
"""Timing report of a zeq run: the tick schedule and the lateness of the delayed events.

Reads the run's data.log (one line per tick) and, optionally, the PD's console output or a record
of its monitoring lines (such as zeq_monitor's output, or the log of ./run), and reports

  - the tick schedule. The Ticker keeps an absolute schedule of exactly 3 s on the wall clock that
    data.log's times come from, from a start that is not visible outside the PD. That start is
    estimated by least squares with the period fixed at 3 s (the mean of t_k - 3k s over all
    ticks), and each tick's deviation is measured from it: the estimate centres the deviations,
    so a PD that is late by the same amount on every tick shows none. A free period would absorb
    a real drift into the schedule; instead the drift is the least-squares period of the ticks
    (tick time against tick number) against 3 s, in parts per million. Jitter is the standard
    deviation of the intervals between consecutive ticks from 3 s. A tick number that data.log
    skips is a missing tick;
  - the lateness of each delayed event against its due time. Due times are reconstructed from what
    the logs show: on the 5th tick of each 21-tick cycle modA asks DL_Trig2 for Flam events after
    10, 11, 12 and 13 s, each "Flam! (DL_Trig2) next in N.000000000 seconds..." line asks for the
    next one after N s, and the 21st tick cancels whatever DL_Trig2 still has pending. Events of one
    trigger fall due in the order of their due times, so each event is matched with the earliest
    due request of its trigger; a request still undelivered a grace time (1 s) after it fell due
    was lost, and is reported as missing rather than matched with a later event;
  - whether the PD ran with real-time scheduling: without the privilege it says so at start-up.

Percentiles are nearest-rank (the smallest value at or below which that share of the values lies,
as cyclictest and HdrHistogram report them), so each is a value that was measured.
All arithmetic of times is in integer nanoseconds. Times in the tables are seconds since the first
tick.
"""

import argparse
import datetime
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from fractions import Fraction

# The installed copy carries the project's version, filled in by CMake; from the source tree it is
# read from the project's CMakeLists.txt, the one place that states it.
VERSION = "@PROJECT_VERSION@"

NS = 1_000_000_000
TICK_PERIOD = 3 * NS
CYCLE = 21
REQUEST_TICK = 5  # count within the cycle at which the four Trig2Set requests go out
CYCLE_DELAYS = (10 * NS, 11 * NS, 12 * NS, 13 * NS)
RESET_TRIGGER = "DL_Trig2"
# A request still undelivered this long after its due time counts as missing (default of --grace).
MISSING_GRACE = 1 * NS
# The PD announces itself within this long before its first tick (3 s after the Ticker starts):
# a record with a line of the PD in that window covers its start-up.
STARTUP_WINDOW = 10 * NS
PERCENTILES = ((50, "p50"), (99, "p99"), (99.9, "p99_9"))
QUANTILE_FLOOR = 1e-3  # ms: the bottom of the percentile plot's log scale

DATA_LINE = re.compile(r"^(\d+):(\d+)\.(\d{9}):#\d+#[0-9a-f]*#$")
# "%d seconds, %d nanoseconds:0:INFO:cpu:zeq:<text>" on the console. A container text without a
# newline of its own may stand before it on the same line, so at most 10 digits are the seconds.
CONSOLE_LINE = re.compile(r"(-?\d{1,10}) seconds, (-?\d+) nanoseconds:0:[A-Z]+:[^:]*:[^:]*:(.*)$")
# "$5_zeq~INFO/%d %d:<text>" on the monitoring port, however a listener recorded it.
MONITOR_LINE = re.compile(r"\$5_[^~]*~[A-Z]+/(-?\d{1,10}) (-?\d+):(.*)$")
# A container line of the PD, on the console or the monitoring port.
CONTAINER_LINE = re.compile(r"\$4_[^~]*~[^/]*/(-?\d{1,10}) (-?\d+):")
EVENT_TEXT = re.compile(r"^(Flim|Flam|Flum)! \((DL_Trig\d)\).*next in (\d+)\.(\d{9}) seconds\.\.\.")
# What the PD prints when it may not use SCHED_FIFO: it then starts its threads with ordinary
# scheduling (1 is EPERM).
NOT_REALTIME = re.compile(r"ERROR 1 - pthread_create|ERROR - \(SELF\) pthread_setschedparam")


def project_version():
    if not VERSION.startswith("@"):
        return VERSION
    cmake = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"^project\(\s*zeq\s+VERSION\s+([0-9.]+)", f.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1) if found else "(version unknown)"


@dataclass
class Tick:
    seq: int
    time: int  # ns, wall clock
    scheduled: int = 0  # on the fitted schedule
    deviation: int = 0
    interval: int | None = None  # from the tick before, when data.log has it


@dataclass(frozen=True)
class Event:
    time: int
    trigger: str
    name: str
    next_delay: int


@dataclass
class Delivery:
    trigger: str
    name: str
    requested: int | None  # when the request was made (None: no pending request matched)
    delay: int | None
    due: int | None
    delivered: int | None  # None: never delivered (missing)

    @property
    def lateness(self):
        if self.due is None or self.delivered is None:
            return None
        return self.delivered - self.due


@dataclass
class Report:
    ticks: list
    missing_ticks: list = field(default_factory=list)  # tick numbers data.log skips
    schedule_start: int = 0  # estimated start of the Ticker: tick k falls due 3k s after it
    deliveries: list = field(default_factory=list)
    runs: int = 1
    run: int = 1
    ignored_lines: int = 0
    have_events: bool = False
    realtime: bool | None = None  # None: the records do not show the PD's start-up
    realtime_errors: int = 0
    end: int = 0
    grace: int = MISSING_GRACE

    @property
    def deviations(self):
        return [t.deviation for t in self.ticks]

    def scheduled(self, seq):
        return self.schedule_start + seq * TICK_PERIOD

    def _fit(self):
        """Least-squares line of tick time (from the first tick's) against tick number."""
        if len(self.ticks) < 2:
            return None
        t0 = self.ticks[0].time
        return statistics.linear_regression([t.seq for t in self.ticks], [t.time - t0 for t in self.ticks])

    def fitted_period(self):
        """Least-squares period of the ticks in ns: tick time against tick number."""
        fit = self._fit()
        return None if fit is None else fit.slope

    def drift_ppm(self):
        period = self.fitted_period()
        return None if period is None else (period - TICK_PERIOD) / TICK_PERIOD * 1e6

    def drift_line(self):
        """Deviation from the fixed schedule along the least-squares line, at the first and last tick."""
        fit = self._fit()
        if fit is None:
            return None
        t0 = self.ticks[0].time
        return [(t.seq, t0 + fit.intercept + fit.slope * t.seq - self.scheduled(t.seq))
                for t in (self.ticks[0], self.ticks[-1])]

    def intervals(self):
        return [t.interval for t in self.ticks if t.interval is not None]

    def jitter(self):
        """Population standard deviation of the intervals of consecutive ticks from 3 s, in ns."""
        errors = [i - TICK_PERIOD for i in self.intervals()]
        return statistics.pstdev(errors) if errors else None

    def delivered(self):
        return [d for d in self.deliveries if d.lateness is not None]

    def missing(self):
        return [d for d in self.deliveries if d.delivered is None]

    def unexpected(self):
        return [d for d in self.deliveries if d.due is None]


def read_lines(path):
    if path == "-":
        return sys.stdin.read().splitlines()
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def parse_data_log(lines):
    """Runs of (seq, time) ticks; a run starts wherever seq does not go up."""
    runs, ignored = [], 0
    for line in lines:
        m = DATA_LINE.match(line)
        if not m:
            if line.strip():
                ignored += 1
            continue
        seq = int(m.group(1))
        time = int(m.group(2)) * NS + int(m.group(3))
        if not runs or seq <= runs[-1][-1][0]:
            runs.append([])
        runs[-1].append((seq, time))
    return runs, ignored


def clock(seconds, nanoseconds):
    # The PD prints its unsigned 32-bit seconds with "%d", so they read negative after 2038.
    return (int(seconds) % 2**32) * NS + int(nanoseconds)


def parse_events(lines):
    """Delayed-event lines of modA from console output or monitoring records."""
    events = set()
    for line in lines:
        m = CONSOLE_LINE.search(line) or MONITOR_LINE.search(line)
        if not m:
            continue
        e = EVENT_TEXT.match(m.group(3))
        if not e:
            continue
        delay = int(e.group(3)) * NS + int(e.group(4))
        # The same line on the console and on the monitoring port counts once.
        events.add(Event(clock(m.group(1), m.group(2)), e.group(2), e.group(1), delay))
    return sorted(events, key=lambda ev: ev.time)


def line_times(lines):
    """Times of the PD's own time-stamped lines (container and module lines)."""
    for line in lines:
        m = CONTAINER_LINE.search(line) or CONSOLE_LINE.search(line) or MONITOR_LINE.search(line)
        if m:
            yield clock(m.group(1), m.group(2))


def schedule(run):
    """The ticks of one run against the 3 s schedule fitted to them; the tick numbers it skips."""
    ticks = [Tick(seq=seq, time=time) for seq, time in run]
    t0 = ticks[0].time
    start = t0 + round(statistics.fmean(t.time - t0 - t.seq * TICK_PERIOD for t in ticks))
    for before, tick in zip([None] + ticks, ticks):
        tick.scheduled = start + tick.seq * TICK_PERIOD
        tick.deviation = tick.time - tick.scheduled
        if before is not None and before.seq == tick.seq - 1:
            tick.interval = tick.time - before.time
    seen = {t.seq for t in ticks}
    missing = [seq for seq in range(1, ticks[-1].seq + 1) if seq not in seen]
    return ticks, missing, start


def reconstruct(ticks, events, end, grace):
    """Matches each event with the earliest due pending request of its trigger.

    A request due more than `grace` before an event of its trigger, or before the end of the
    record, was never delivered: it is missing, and later events are not matched with it."""
    names = {"DL_Trig1": "Flim", "DL_Trig2": "Flam", "DL_Trig3": "Flum"}
    pending = {}  # trigger -> sorted list of (due, requested, delay)
    deliveries = []

    def expire(trigger, now):
        queue = pending.get(trigger, [])
        while queue and queue[0][0] + grace < now:
            due, requested, delay = queue.pop(0)
            deliveries.append(Delivery(trigger, names.get(trigger, "?"), requested, delay, due, None))

    def request(trigger, due, requested, delay):
        queue = pending.setdefault(trigger, [])
        queue.append((due, requested, delay))
        queue.sort()

    timeline = [(t.time, 0, t) for t in ticks] + [(e.time, 1, e) for e in events]
    timeline.sort(key=lambda item: (item[0], item[1]))
    for time, _, item in timeline:
        if isinstance(item, Tick):
            if item.seq % CYCLE == 0:
                expire(RESET_TRIGGER, time)
                pending.pop(RESET_TRIGGER, None)  # cancelled: neither delivered nor missing
            if item.seq % CYCLE == REQUEST_TICK:
                for delay in CYCLE_DELAYS:
                    request(RESET_TRIGGER, time + delay, time, delay)
            continue
        expire(item.trigger, time)
        queue = pending.get(item.trigger)
        if queue:
            due, requested, delay = queue.pop(0)
            deliveries.append(Delivery(item.trigger, item.name, requested, delay, due, time))
        else:
            deliveries.append(Delivery(item.trigger, item.name, None, None, None, time))
        request(item.trigger, time + item.next_delay, time, item.next_delay)
    for trigger in list(pending):
        expire(trigger, end)
    deliveries.sort(key=lambda d: d.due if d.due is not None else d.delivered)
    return deliveries


def analyse(data_lines, event_lines=None, run=None, grace=MISSING_GRACE):
    runs, ignored = parse_data_log(data_lines)
    if not runs:
        raise ValueError("no data.log lines found")
    index = len(runs) if run is None else run
    if not 1 <= index <= len(runs):
        raise ValueError(f"run {index} asked for, data.log holds {len(runs)}")
    ticks, missing, start = schedule(runs[index - 1])
    report = Report(ticks=ticks, missing_ticks=missing, schedule_start=start, runs=len(runs), run=index,
                    ignored_lines=ignored, grace=grace)
    report.end = ticks[-1].time
    if event_lines is not None:
        report.have_events = True
        first = ticks[0].time
        stop = runs[index][0][1] if index < len(runs) else None
        events = [e for e in parse_events(event_lines) if e.time >= first and (stop is None or e.time < stop)]
        if events:
            report.end = max(report.end, events[-1].time)
        report.deliveries = reconstruct(ticks, events, report.end, grace)
        report.realtime_errors = sum(1 for line in event_lines if NOT_REALTIME.search(line))
        if report.realtime_errors:
            report.realtime = False
        elif ticks[0].seq == 1 and any(first - STARTUP_WINDOW <= t < first for t in line_times(event_lines)):
            report.realtime = True
    return report


def percentile(ordered, p):
    """Nearest-rank percentile of sorted values (the rank in exact arithmetic: 99.9% of 1000 is 999)."""
    rank = max(1, math.ceil(Fraction(str(p)) * len(ordered) / 100))
    return ordered[rank - 1]


def distribution(values, prefix):
    """min, p50, p99, p99.9 and max of the values, under field names starting with prefix."""
    ordered = sorted(values)
    figures = {f"{prefix}_min_ns": ordered[0] if ordered else None}
    for p, name in PERCENTILES:
        figures[f"{prefix}_{name}_ns"] = percentile(ordered, p) if ordered else None
    figures[f"{prefix}_max_ns"] = ordered[-1] if ordered else None
    return figures


def summary(report):
    """The run's figures, as the JSON summary carries them and the text report prints them."""
    s = {
        "run": report.run,
        "runs": report.runs,
        "ignored_lines": report.ignored_lines,
        "ticks": len(report.ticks),
        "ticks_missing": len(report.missing_ticks),
        "first_tick_ns": report.ticks[0].time,
        "last_tick_ns": report.ticks[-1].time,
        "schedule_start_ns": report.schedule_start,
    }
    s.update(distribution(report.deviations, "tick_deviation"))
    s["tick_deviation_max_abs_ns"] = max(abs(d) for d in report.deviations)
    period = report.fitted_period()
    s["fitted_period_ns"] = period
    s["drift_ppm"] = report.drift_ppm()
    s["jitter_ns"] = report.jitter()
    intervals = report.intervals()
    s["interval_min_ns"] = min(intervals) if intervals else None
    s["interval_max_ns"] = max(intervals) if intervals else None
    events = report.have_events
    s["events_delivered"] = len(report.delivered()) if events else None
    s["events_missing"] = len(report.missing()) if events else None
    s["events_unexpected"] = len(report.unexpected()) if events else None
    lateness = [d.lateness for d in report.delivered()]
    s.update(distribution(lateness, "lateness"))
    s["lateness_mean_ns"] = statistics.fmean(lateness) if lateness else None
    s["realtime"] = report.realtime
    s["realtime_error_lines"] = report.realtime_errors if events else None
    return s


@dataclass
class Check:
    name: str
    value: object  # None: the run has no such figure, which passes
    limit: object
    unit: str
    passed: bool
    text: str


def checks(report, figures, args):
    """The verdict: every limit asked for, and no tick or delayed event missing."""
    found = []

    def limit(name, value, bound, unit, what, shown):
        if bound is None:
            return
        passed = value is None or value <= bound
        if value is None:
            text = f"{what}: none in this run (limit {shown(bound)})"
        else:
            text = f"{what} {shown(value)} {'within' if passed else 'exceeds'} {shown(bound)}"
        found.append(Check(name, value, bound, unit, passed, text))

    def in_ms(ns):
        return f"{ns / 1e6:.3f} ms"

    def to_ns(ms_value):
        return None if ms_value is None else round(ms_value * 1e6)

    lateness = figures["lateness_max_ns"]
    limit("max_lateness", lateness, to_ns(args.max_lateness), "ns", "largest lateness", in_ms)
    limit("max_tick_deviation", figures["tick_deviation_max_abs_ns"], to_ns(args.max_tick_deviation), "ns",
          "largest tick deviation", in_ms)
    drift = figures["drift_ppm"]
    limit("max_drift_ppm", None if drift is None else abs(drift), args.max_drift_ppm, "ppm", "drift",
          lambda v: f"{v:.3f} ppm")
    missing = len(report.missing_ticks)
    found.append(Check("missing_ticks", missing, 0, "count", missing == 0,
                       f"{missing} ticks missing from data.log" if missing else "no tick missing from data.log"))
    if report.have_events:
        missing = len(report.missing())
        found.append(Check("missing_events", missing, 0, "count", missing == 0,
                           f"{missing} delayed events missing" if missing else "no delayed event missing"))
    if args.require_realtime:
        known = {True: "in effect", False: "not in effect", None: "not shown by the records"}
        found.append(Check("realtime", report.realtime, True, "bool", report.realtime is True,
                           f"real-time scheduling {known[report.realtime]}"))
    return found


def ms(ns):
    return f"{ns / 1e6:.3f}"


def seconds(ns):
    return f"{ns // NS}.{ns % NS:09d}" if ns >= 0 else "-" + seconds(-ns)


def spread(figures, prefix):
    parts = [f"min {ms(figures[prefix + '_min_ns'])}"]
    parts += [f"{name.replace('_', '.')} {ms(figures[f'{prefix}_{name}_ns'])}" for _, name in PERCENTILES]
    parts.append(f"max {ms(figures[prefix + '_max_ns'])} ms")
    return ", ".join(parts)


def realtime_text(report):
    if report.realtime is False:
        return (f"real-time scheduling: NOT IN EFFECT ({report.realtime_errors} lines of the PD say it may not use "
                "SCHED_FIFO): its ticks and events are only as punctual as the time-sharing scheduler allows")
    if report.realtime is True:
        return "real-time scheduling: in effect (the PD's start-up shows no refusal)"
    return "real-time scheduling: not known (no record of the PD's start-up given)"


def format_report(report, figures, verdict, names):
    out = []
    t0 = report.ticks[0].time
    last = report.ticks[-1]
    out.append(f"zeq timing report: {', '.join(names)}")
    first = datetime.datetime.fromtimestamp(t0 // NS, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    out.append(f"run {report.run} of {report.runs} in data.log: {len(report.ticks)} ticks, "
               f"first at {seconds(t0)} s ({first} UTC), last {seconds(last.time - t0)} s later")
    if report.ignored_lines:
        out.append(f"({report.ignored_lines} lines of data.log are not tick lines and were ignored)")
    out.append(realtime_text(report))
    out.append("")
    out.append("Tick schedule: deviation of tick k from start + 3k s, the start estimated by least squares with the "
               "period fixed at 3 s")
    out.append(f"  (an estimate: the Ticker's start is not visible outside the PD; it is put "
               f"{seconds(t0 - report.schedule_start)} s before the first tick)")
    out.append(f"{'k':>6} {'since first (s)':>16} {'interval (s)':>13} {'deviation (ms)':>15}")
    rows = [(t.seq, t) for t in report.ticks] + [(seq, None) for seq in report.missing_ticks]
    for seq, t in sorted(rows, key=lambda row: row[0]):
        if t is None:
            out.append(f"{seq:>6} {seconds(report.scheduled(seq) - t0):>16} {'-':>13} {'missing':>15}")
            continue
        interval = seconds(t.interval) if t.interval is not None else "-"
        out.append(f"{seq:>6} {seconds(t.time - t0):>16} {interval:>13} {ms(t.deviation):>15}")
    out.append(f"  deviation of {len(report.ticks)} ticks: {spread(figures, 'tick_deviation')}")
    if report.missing_ticks:
        out.append(f"  missing: {len(report.missing_ticks)} ticks (numbers {', '.join(map(str, report.missing_ticks))}) "
                   f"have no line in data.log")
    drift = figures["drift_ppm"]
    if drift is not None:
        out.append(f"  drift: {drift:+.3f} ppm ({drift * 3:+.3f} us per tick; least-squares period "
                   f"{figures['fitted_period_ns'] / NS:.9f} s)")
    jitter = figures["jitter_ns"]
    if jitter is not None:
        out.append(f"  jitter: {jitter / 1e6:.3f} ms (standard deviation of the intervals from 3 s); "
                   f"intervals {seconds(figures['interval_min_ns'])} to {seconds(figures['interval_max_ns'])} s")
    out.append("")
    if not report.have_events:
        out.append("Delayed events: no console output or monitoring record given")
    else:
        out.append("Delayed events: lateness against due time (request time + requested delay)")
        out.append(f"{'#':>4} {'trigger':<9} {'event':<5} {'requested (s)':>14} {'delay (s)':>10} "
                   f"{'due (s)':>14} {'delivered (s)':>14} {'lateness (ms)':>14}")
        for i, d in enumerate(report.deliveries, 1):
            requested = seconds(d.requested - t0) if d.requested is not None else "-"
            delay = f"{d.delay / NS:g}" if d.delay is not None else "-"
            due = seconds(d.due - t0) if d.due is not None else "-"
            delivered = seconds(d.delivered - t0) if d.delivered is not None else "never"
            lateness = ms(d.lateness) if d.lateness is not None else ("unexpected" if d.due is None else "missing")
            out.append(f"{i:>4} {d.trigger:<9} {d.name:<5} {requested:>14} {delay:>10} {due:>14} "
                       f"{delivered:>14} {lateness:>14}")
        if report.delivered():
            out.append(f"  lateness of {figures['events_delivered']} events: {spread(figures, 'lateness')}")
        else:
            out.append("  no delayed event was delivered")
        out.append(f"  missing (not delivered within {report.grace / NS:g} s of the due time): {figures['events_missing']}")
        out.append(f"  unexpected (delivered with no request pending): {figures['events_unexpected']}")
    out.append("")
    failed = [c for c in verdict if not c.passed]
    out.append("Verdict: " + ("FAILED" if failed else "passed"))
    for c in verdict:
        out.append(f"  {'ok    ' if c.passed else 'FAILED'} {c.text}")
    return "\n".join(out) + "\n"


def json_records(report, figures, verdict):
    """The report as JSON Lines records: every tick, every delayed event, every check, the summary."""
    ticks = [{"time_ns": t.time, "type": "tick", "seq": t.seq, "missing": False, "scheduled_ns": t.scheduled,
              "deviation_ns": t.deviation, "interval_ns": t.interval} for t in report.ticks]
    ticks += [{"time_ns": report.scheduled(seq), "type": "tick", "seq": seq, "missing": True,
               "scheduled_ns": report.scheduled(seq), "deviation_ns": None, "interval_ns": None}
              for seq in report.missing_ticks]
    yield from sorted(ticks, key=lambda r: r["seq"])
    for d in report.deliveries:
        yield {"time_ns": d.delivered if d.delivered is not None else d.due, "type": "event",
               "trigger": d.trigger, "event": d.name, "missing": d.delivered is None, "unexpected": d.due is None,
               "requested_ns": d.requested, "delay_ns": d.delay, "due_ns": d.due, "delivered_ns": d.delivered,
               "lateness_ns": d.lateness}
    for c in verdict:
        yield {"time_ns": report.end, "type": "check", "name": c.name, "value": c.value, "limit": c.limit,
               "unit": c.unit, "passed": c.passed}
    yield {"time_ns": report.end, "type": "summary", **figures, "passed": all(c.passed for c in verdict)}


def write_json(records):
    for record in records:
        # ensure_ascii: every character outside ASCII as an escape, so a line is plain ASCII.
        sys.stdout.write(json.dumps(record, ensure_ascii=True, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def axis(values):
    """A y range that holds 0 and the bulk of the values; the values beyond it are outliers.

    One value far out would otherwise flatten everything else into a line: a value further from
    the quartiles than ten times their distance is drawn at the edge, marked and labelled."""
    low, high = (min(values), max(values)) if values else (0.0, 0.0)
    if len(values) >= 8:
        q1, _, q3 = statistics.quantiles(values, n=4)
        reach = 10 * max(q3 - q1, 1e-3)  # ms; at least a microsecond
        inside = [v for v in values if q1 - reach <= v <= q3 + reach]
        low, high = min(inside), max(inside)
    low, high = min(low, 0.0), max(high, 0.0)
    pad = (high - low) * 0.08 or 0.01
    return low - pad, high + pad


def plot(report, path, title):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise RuntimeError("gnuplot is not installed (Debian package gnuplot-nox; scripts/install-dependencies)")
    t0 = report.ticks[0].time

    def at(ns):
        return (ns - t0) / NS

    with tempfile.TemporaryDirectory() as scratch:
        def data(name, rows):
            file = os.path.join(scratch, name)
            with open(file, "w") as f:
                f.writelines(" ".join(map(str, row)) + "\n" for row in rows)
            return gp_string(file)

        labels = []

        def clipped(name, points, yrange, colour):
            """The points inside the range, and a marker at the edge for each one beyond it."""
            low, high = yrange
            # The marker just inside the edge, where the rounding of the range cannot hide it.
            margin = (high - low) * 0.03
            inside = [(x, y) for x, y in points if low <= y <= high]
            beyond = [(x, min(max(y, low + margin), high - margin), y) for x, y in points if not low <= y <= high]
            series = []
            if inside:
                series.append(f'{data(name + ".dat", inside)} using 1:2 with points pt 7 ps 0.6 lc rgb "{colour}" '
                              f'title "{name} ({len(inside)})"')
            if beyond:
                series.append(f'{data(name + "-beyond.dat", [(x, e) for x, e, _ in beyond])} using 1:2 with points '
                              f'pt 9 ps 1.4 lc rgb "{colour}" title "{name} beyond the axis ({len(beyond)}), '
                              f'labelled with its value"')
                for x, edge, y in sorted(beyond, key=lambda b: -abs(b[2]))[:6]:
                    labels.append(f'set label "{y:.3f} ms" at {x:.6f},{edge:.6f} offset 1.2,0 front font ",8"')
            return series

        ticks = [(at(t.time), t.deviation / 1e6) for t in report.ticks]
        tick_range = axis([y for _, y in ticks])
        tick_series = clipped("tick", ticks, tick_range, "#1f77b4")
        line = report.drift_line()
        if line is not None:
            drift = report.drift_ppm()
            rows = [(at(report.scheduled(seq)), dev / 1e6) for seq, dev in line]
            tick_series.append(f'{data("drift.dat", rows)} using 1:2 with lines lw 2 lc rgb "#ff7f0e" '
                               f'title "fitted drift {drift:+.3f} ppm"')
        if report.missing_ticks:
            rows = [(at(report.scheduled(seq)), 0) for seq in report.missing_ticks]
            tick_series.append(f'{data("missing-ticks.dat", rows)} using 1:2 with points pt 2 ps 1.5 lc rgb "black" '
                               f'title "missing tick, at its scheduled time ({len(rows)})"')
        tick_labels, labels = labels, []

        events = [(at(d.delivered), d.lateness / 1e6) for d in report.delivered()]
        event_range = axis([y for _, y in events])
        event_series = clipped("delivered", events, event_range, "#d62728")
        if report.missing():
            rows = [(at(d.due), 0) for d in report.missing()]
            event_series.append(f'{data("missing.dat", rows)} using 1:2 with points pt 2 ps 1.5 lc rgb "black" '
                                f'title "missing, at its due time ({len(rows)})"')
        if not event_series:
            labels.append('set label "'
                          + ("no delayed event in the record" if report.have_events
                             else "no console output or monitoring record given")
                          + '" at graph 0.5,0.7 center front')
        event_labels = labels

        # A percentile plot (as HdrHistogram draws one): value against 1/(1-p) on a log scale, each
        # sorted value at the middle of its share, so the tail is spread out and the last point
        # is the largest value. The values are on a log scale too, so that the bulk and a tail a
        # hundred times larger are both read; what lies below a microsecond is drawn at one.
        def quantile_rows(values):
            ordered = sorted(values)
            n = len(ordered)
            return [(n / (n - i + 0.5), max(v, QUANTILE_FLOOR)) for i, v in enumerate(ordered, 1)]

        quantile_series = [f'{data("tick-q.dat", quantile_rows([abs(y) for _, y in ticks]))} using 1:2 with '
                           f'linespoints pt 7 ps 0.5 lc rgb "#1f77b4" title "|tick deviation| ({len(ticks)})"']
        if events:
            quantile_series.append(f'{data("event-q.dat", quantile_rows([y for _, y in events]))} using 1:2 with '
                                   f'linespoints pt 7 ps 0.5 lc rgb "#d62728" title "lateness ({len(events)})"')
        largest = max(len(ticks), len(events))
        q_end = max(10.0, largest / 0.5) * 1.5

        end = at(report.end)
        script = "\n".join([
            'set terminal pngcairo size 1000,1150 font "sans,10"',
            "set output " + gp_string(os.path.join(scratch, "plot.png")),
            "set multiplot layout 3,1 title " + gp_string(title),
            "set grid",
            "set key below",
            "set xzeroaxis lt -1",
            f"set xrange [0:{max(end, 1) * 1.02:.3f}]",
            'set xlabel "time since first tick (s)"',
            f"set yrange [{tick_range[0]:.6f}:{tick_range[1]:.6f}]",
            'set ylabel "deviation (ms)"',
            'set title "Ticks: deviation from a 3 s schedule fitted to all ticks (estimated start)"',
            *tick_labels,
            "plot " + ", ".join(tick_series),
            "unset label",
            f"set yrange [{event_range[0]:.6f}:{event_range[1]:.6f}]",
            'set ylabel "lateness (ms)"',
            'set title "Delayed events: delivery minus due time"',
            *event_labels,
            "plot " + ", ".join(event_series or ['0 lt -1 notitle']),
            "unset label",
            "set logscale x",
            f"set xrange [1:{q_end:.3f}]",
            'set xtics ("0%%" 1, "50%%" 2, "90%%" 10, "99%%" 100, "99.9%%" 1000, "99.99%%" 10000, "99.999%%" 100000)',
            "set logscale y",
            f"set yrange [{QUANTILE_FLOOR}:*]",
            'set xlabel "percentile (log scale of 1/(1-p))"',
            'set ylabel "ms (log scale; under 1 us drawn at 1 us)"',
            'set title "Percentiles: the share of ticks and events within each value"',
            "plot " + ", ".join(quantile_series),
            "unset multiplot",
            "",
        ])
        done = subprocess.run([gnuplot], input=script.encode(), capture_output=True)
        if done.returncode != 0:
            raise RuntimeError("gnuplot failed: " + done.stderr.decode(errors="replace").strip())
        # Drawn apart and copied when complete: a failed plot leaves no file behind, and the
        # destination's errors are this tool's to report.
        try:
            shutil.copyfile(os.path.join(scratch, "plot.png"), path)
        except OSError as error:
            raise RuntimeError(f"cannot write the plot to {path}: {error.strerror}") from None


def gp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def non_negative(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value >= 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of 0 or more")
    return value


def positive(text):
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number of 1 or more")
    return int(text)


JSON_HELP = """\
--json writes JSON Lines instead of the text: one object per line, each starting with
"time_ns" (UTC nanoseconds since the epoch of the event the record describes) and "type":
  tick     seq, missing (true: data.log has no line for it; time_ns is then its scheduled time),
           scheduled_ns (on the fitted schedule), deviation_ns, interval_ns (from the tick before,
           null where that is not in data.log)
  event    a delayed event: trigger, event, missing, unexpected, requested_ns, delay_ns, due_ns,
           delivered_ns, lateness_ns (null where not known); time_ns is its delivery, or its
           due time when missing
  check    one part of the verdict: name (max_lateness, max_tick_deviation, max_drift_ppm,
           missing_ticks, missing_events, realtime), value, limit, unit (ns, ppm, count,
           bool), passed; a value of null (no such figure in the run) passes
  summary  last: the run's figures (run, runs, ignored_lines, ticks, ticks_missing,
           first_tick_ns, last_tick_ns, schedule_start_ns (the estimated start: tick k is due
           3k s after it), tick_deviation_{min,p50,p99,p99_9,max}_ns,
           tick_deviation_max_abs_ns, fitted_period_ns, drift_ppm, jitter_ns,
           interval_{min,max}_ns, events_delivered, events_missing, events_unexpected,
           lateness_{min,p50,p99,p99_9,max,mean}_ns, realtime (null: not known),
           realtime_error_lines; null where the run has no such figure) and passed; time_ns
           is the end of the record

Exit status: 0 every check passed; 1 a limit exceeded, a tick or delayed event missing, real-
time scheduling required and not shown, or an input or plot that cannot be read or written;
2 a wrong argument.

Example, after ./run --log run.log (Ctrl-C after a few minutes):
  zeq_timing_report run-pd/<dir>/data.log run.log --plot timing.png
  zeq_timing_report run-pd/<dir>/data.log run.log --max-lateness 2 --max-tick-deviation 2 --json
"""


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="zeq_timing_report",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Timing report of a zeq run: the 3-second ticks of data.log against a schedule fitted to\n"
                    "them (deviation, drift, jitter, missing ticks) and the lateness of each delayed event\n"
                    "against its due time (from the Flim/Flam/Flum lines of the console or the monitoring\n"
                    "record), with percentiles (nearest rank), a verdict against limits and a plot.",
        epilog=JSON_HELP)
    parser.add_argument("data_log", metavar="DATA_LOG", help="the data.log the PD wrote in its working directory")
    parser.add_argument("logs", metavar="LOG", nargs="*", default=[],
                        help="the PD's console output, what zeq_monitor printed or the log of ./run (any record of "
                             "the monitoring lines will do; '-': standard input); several may be given, a line seen "
                             "in two counts once")
    parser.add_argument("--plot", metavar="FILE.png", help="also draw the deviations, latenesses and their "
                                                           "percentiles as a PNG (gnuplot)")
    parser.add_argument("--json", action="store_true", help="write JSON Lines instead of the text (below)")
    parser.add_argument("--run", type=positive, metavar="N",
                        help="the run to report when data.log holds several (each starts at seq 1); default: the last")
    parser.add_argument("--grace", type=non_negative, default=MISSING_GRACE / NS, metavar="SECONDS",
                        help="an event not delivered this long after its due time counts as missing "
                             "(default: %(default)g s)")
    limits = parser.add_argument_group("limits", "each fails the verdict (exit status 1) when exceeded")
    limits.add_argument("--max-lateness", type=non_negative, metavar="MS",
                        help="the largest lateness of a delivered delayed event, in ms (needs a LOG)")
    limits.add_argument("--max-tick-deviation", type=non_negative, metavar="MS",
                        help="the largest deviation of a tick from the fitted schedule, either way, in ms")
    limits.add_argument("--max-drift-ppm", type=non_negative, metavar="PPM",
                        help="the largest drift of the ticks' period from 3 s, either way, in parts per million")
    limits.add_argument("--require-realtime", action="store_true",
                        help="fail unless the PD's start-up in the LOG shows it ran with real-time scheduling")
    parser.add_argument("--version", action="version", version=f"%(prog)s (zeq) {project_version()}")
    args = parser.parse_args(argv)
    if [args.data_log, *args.logs].count("-") > 1:
        parser.error("standard input ('-') can be read only once")
    if not args.logs:
        for needs, given in (("--max-lateness", args.max_lateness is not None),
                             ("--require-realtime", args.require_realtime)):
            if given:
                parser.error(f"{needs} needs the PD's console or monitoring record (LOG)")

    try:
        data = read_lines(args.data_log)
        events = None
        if args.logs:
            events = []
            for path in args.logs:
                events.extend(read_lines(path))
        report = analyse(data, events, args.run, round(args.grace * NS))
    except (OSError, ValueError) as error:
        print(f"zeq_timing_report: {error}", file=sys.stderr)
        return 1
    figures = summary(report)
    verdict = checks(report, figures, args)
    if args.json:
        write_json(json_records(report, figures, verdict))
    else:
        sys.stdout.write(format_report(report, figures, verdict, [args.data_log] + args.logs))
    if args.plot:
        rt = {True: "real-time", False: "NOT real-time", None: "real-time not known"}[report.realtime]
        try:
            plot(report, args.plot,
                 f"zeq timing: {len(report.ticks)} ticks ({len(report.missing_ticks)} missing), "
                 f"{len(report.delivered())} delayed events delivered ({len(report.missing())} missing); {rt}")
        except RuntimeError as error:
            print(f"zeq_timing_report: {error}", file=sys.stderr)
            return 1
        if not args.json:
            print(f"plot written to {args.plot}")
    return 0 if all(c.passed for c in verdict) else 1


if __name__ == "__main__":
    # Piped into head or less, end quietly as other command-line tools do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
