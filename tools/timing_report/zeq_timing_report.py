#!/usr/bin/python3
"""Timing report of a zeq run: the tick schedule and the lateness of the delayed events.

Reads the run's data.log (one line per tick) and, optionally, the PD's console output or a record
of its monitoring lines (such as zeq_monitor's output), and reports

  - the tick schedule: the deviation of each tick k from first tick + 3(k-1) s, the drift (the
    least-squares slope of those deviations) and the jitter (the standard deviation of the
    intervals between ticks from 3 s);
  - the lateness of each delayed event against its due time. Due times are reconstructed from what
    the logs show: on the 5th tick of each 21-tick cycle modA asks DL_Trig2 for Flam events after
    10, 11, 12 and 13 s, each "Flam! (DL_Trig2) next in N.000000000 seconds..." line asks for the
    next one after N s, and the 21st tick cancels whatever DL_Trig2 still has pending. Events of one
    trigger fall due in the order of their due times, so each event is matched with the earliest
    due request of its trigger; a request still undelivered a grace time (1 s) after it fell due
    was lost, and is reported as missing rather than matched with a later event.

All arithmetic is in integer nanoseconds. Times in the tables are seconds since the first tick.
"""

import argparse
import datetime
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

NS = 1_000_000_000
TICK_PERIOD = 3 * NS
CYCLE = 21
REQUEST_TICK = 5  # count within the cycle at which the four Trig2Set requests go out
CYCLE_DELAYS = (10 * NS, 11 * NS, 12 * NS, 13 * NS)
RESET_TRIGGER = "DL_Trig2"
# A request still undelivered this long after its due time counts as missing (default of --grace).
MISSING_GRACE = 1 * NS

DATA_LINE = re.compile(r"^(\d+):(\d+)\.(\d{9}):#\d+#[0-9a-f]*#$")
# "%d seconds, %d nanoseconds:0:INFO:cpu:zeq:<text>" on the console. A container text without a
# newline of its own may stand before it on the same line, so at most 10 digits are the seconds.
CONSOLE_LINE = re.compile(r"(-?\d{1,10}) seconds, (-?\d+) nanoseconds:0:[A-Z]+:[^:]*:[^:]*:(.*)$")
# "$5_zeq~INFO/%d %d:<text>" on the monitoring port, however a listener recorded it.
MONITOR_LINE = re.compile(r"\$5_[^~]*~[A-Z]+/(-?\d{1,10}) (-?\d+):(.*)$")
EVENT_TEXT = re.compile(r"^(Flim|Flam|Flum)! \((DL_Trig\d)\).*next in (\d+)\.(\d{9}) seconds\.\.\.")


@dataclass
class Tick:
    k: int
    seq: int
    time: int  # ns, wall clock
    deviation: int = 0
    interval: int | None = None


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
    deliveries: list = field(default_factory=list)
    runs: int = 1
    run: int = 1
    ignored_lines: int = 0
    have_events: bool = False
    end: int = 0
    grace: int = MISSING_GRACE

    @property
    def deviations(self):
        return [t.deviation for t in self.ticks]

    def drift_ppm(self):
        """Least-squares slope of deviation over nominal time, in parts per million."""
        if len(self.ticks) < 2:
            return None
        xs = [(t.k - 1) * TICK_PERIOD for t in self.ticks]
        ys = self.deviations
        mean_x = sum(xs) / len(xs)
        mean_y = sum(ys) / len(ys)
        sxx = sum((x - mean_x) ** 2 for x in xs)
        sxy = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys))
        return sxy / sxx * 1e6

    def jitter(self):
        """Standard deviation of the tick intervals from 3 s, in ns."""
        errors = [t.interval - TICK_PERIOD for t in self.ticks if t.interval is not None]
        if not errors:
            return None
        mean = sum(errors) / len(errors)
        return math.sqrt(sum((e - mean) ** 2 for e in errors) / len(errors))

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


def schedule(run):
    first_seq, first_time = run[0]
    ticks = []
    for i, (seq, time) in enumerate(run):
        k = seq - first_seq + 1
        tick = Tick(k=k, seq=seq, time=time, deviation=time - first_time - (k - 1) * TICK_PERIOD)
        if i > 0:
            tick.interval = time - run[i - 1][1]
        ticks.append(tick)
    return ticks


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
    ticks = schedule(runs[index - 1])
    report = Report(ticks=ticks, runs=len(runs), run=index, ignored_lines=ignored, grace=grace)
    report.end = ticks[-1].time
    if event_lines is not None:
        report.have_events = True
        start = ticks[0].time
        stop = runs[index][0][1] if index < len(runs) else None
        events = [e for e in parse_events(event_lines) if e.time >= start and (stop is None or e.time < stop)]
        if events:
            report.end = max(report.end, events[-1].time)
        report.deliveries = reconstruct(ticks, events, report.end, grace)
    return report


def ms(ns):
    return f"{ns / 1e6:.3f}"


def seconds(ns):
    return f"{ns // NS}.{ns % NS:09d}" if ns >= 0 else "-" + seconds(-ns)


def stats(values):
    ordered = sorted(values)
    n = len(ordered)
    median = ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2
    return sum(ordered) / n, median, ordered[0], ordered[-1]


def format_report(report, names):
    out = []
    t0 = report.ticks[0].time
    last = report.ticks[-1]
    out.append(f"zeq timing report: {', '.join(names)}")
    first = datetime.datetime.fromtimestamp(t0 // NS, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    out.append(f"run {report.run} of {report.runs} in data.log: {len(report.ticks)} ticks, "
               f"first at {seconds(t0)} s ({first} UTC), last {seconds(last.time - t0)} s later")
    if report.ignored_lines:
        out.append(f"({report.ignored_lines} lines of data.log are not tick lines and were ignored)")
    out.append("")
    out.append("Tick schedule: deviation of tick k from first tick + 3(k-1) s")
    out.append(f"{'k':>5} {'seq':>6} {'since first (s)':>16} {'interval (s)':>13} {'deviation (ms)':>15}")
    for t in report.ticks:
        interval = seconds(t.interval) if t.interval is not None else "-"
        out.append(f"{t.k:>5} {t.seq:>6} {seconds(t.time - t0):>16} {interval:>13} {ms(t.deviation):>15}")
    mean, median, low, high = stats(report.deviations)
    out.append(f"  deviation: mean {mean / 1e6:.3f} ms, median {median / 1e6:.3f} ms, "
               f"min {ms(low)} ms, max {ms(high)} ms")
    drift = report.drift_ppm()
    if drift is not None:
        out.append(f"  drift: {drift:+.3f} ppm ({drift * 3:+.3f} us per tick, least-squares slope); "
                   f"last tick {ms(last.deviation)} ms")
        jitter = report.jitter()
        largest = max(t.interval for t in report.ticks if t.interval is not None)
        out.append(f"  jitter: {jitter / 1e6:.3f} ms (standard deviation of the intervals from 3 s); "
                   f"largest interval {seconds(largest)} s")
    out.append("")
    if not report.have_events:
        out.append("Delayed events: no console output or monitoring record given")
        return "\n".join(out) + "\n"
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
    late = [d.lateness for d in report.delivered()]
    if late:
        mean, median, low, high = stats(late)
        out.append(f"  lateness of {len(late)} events: mean {mean / 1e6:.3f} ms, median {median / 1e6:.3f} ms, "
                   f"min {ms(low)} ms, max {ms(high)} ms")
    else:
        out.append("  no delayed event was delivered")
    out.append(f"  missing (not delivered within {report.grace / NS:g} s of the due time): {len(report.missing())}")
    out.append(f"  unexpected (delivered with no request pending): {len(report.unexpected())}")
    return "\n".join(out) + "\n"


def plot(report, path, title):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise RuntimeError("gnuplot is not installed (Debian package gnuplot-nox; scripts/install-dependencies)")
    t0 = report.ticks[0].time
    with tempfile.TemporaryDirectory() as scratch:
        ticks = os.path.join(scratch, "ticks.dat")
        events = os.path.join(scratch, "events.dat")
        with open(ticks, "w") as f:
            for t in report.ticks:
                f.write(f"{(t.time - t0) / NS:.9f} {t.deviation / 1e6:.6f}\n")
        missing = os.path.join(scratch, "missing.dat")
        with open(events, "w") as f:
            for d in report.delivered():
                f.write(f"{(d.delivered - t0) / NS:.9f} {d.lateness / 1e6:.6f}\n")
        with open(missing, "w") as f:
            for d in report.missing():
                f.write(f"{(d.due - t0) / NS:.9f} 0\n")
        series = []
        if report.delivered():
            series.append(f'{gp_string(events)} using 1:2 with points pt 7 ps 0.8 lc rgb "#d62728" '
                          f'title "delivered (at delivery time)"')
        if report.missing():
            series.append(f'{gp_string(missing)} using 1:2 with points pt 2 ps 1.5 lc rgb "black" '
                          f'title "missing (at due time)"')
        if not series:
            series.append('NaN title "no delayed event"')
        end = (report.end - t0) / NS
        script = f"""
set terminal pngcairo size 1000,760 font "sans,10"
set output {gp_string(path)}
set multiplot layout 2,1 title {gp_string(title)}
set grid
set key below
set xrange [0:{max(end, 1) * 1.02:.3f}]
set xlabel "time since first tick (s)"
set ylabel "deviation (ms)"
set title "Ticks: deviation from first tick + 3(k-1) s"
plot {gp_string(ticks)} using 1:2 with linespoints pt 7 ps 0.6 lc rgb "#1f77b4" title "tick"
set ylabel "lateness (ms)"
set title "Delayed events: delivery minus due time"
plot {", ".join(series)}
unset multiplot
"""
        done = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
        if done.returncode != 0:
            raise RuntimeError("gnuplot failed: " + done.stderr.strip())


def gp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="zeq_timing_report",
        description="Timing report of a zeq run: deviation, drift and jitter of the 3-second ticks "
                    "(from data.log) and the lateness of each delayed event against its due time "
                    "(from the Flam/Flim/Flum lines of the console or the monitoring record).",
        epilog="Example: zeq > console.log & ... ; zeq_timing_report data.log console.log --plot timing.png")
    parser.add_argument("data_log", metavar="DATA_LOG", help="the data.log the PD wrote in its working directory")
    parser.add_argument("logs", metavar="LOG", nargs="*",
                        help="the PD's console output, or what zeq_monitor printed (any record of the monitoring "
                             "lines will do; '-': standard input); both may be given, a line seen in both counts once")
    parser.add_argument("--plot", metavar="FILE.png", help="also draw the deviations and latenesses as a PNG (gnuplot)")
    parser.add_argument("--run", type=int, metavar="N",
                        help="the run to report when data.log holds several (each starts at seq 1); default: the last")
    parser.add_argument("--grace", type=float, default=MISSING_GRACE / NS, metavar="SECONDS",
                        help="an event not delivered this long after its due time counts as missing "
                             "(default: %(default)g s)")
    args = parser.parse_args(argv)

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
    sys.stdout.write(format_report(report, [args.data_log] + args.logs))
    if args.plot:
        try:
            plot(report, args.plot,
                 f"zeq timing: {len(report.ticks)} ticks, {len(report.delivered())} delayed events delivered, "
                 f"{len(report.missing())} missing")
        except RuntimeError as error:
            print(f"zeq_timing_report: {error}", file=sys.stderr)
            return 1
        print(f"plot written to {args.plot}")
    return 0


if __name__ == "__main__":
    # Piped into head or less, end quietly as other command-line tools do.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
