#!/usr/bin/python3
"""Timing report of a zeq run: the tick schedule and the lateness of the delayed events.

Reads the run's data.log (one line per tick) and, optionally, the PD's console output or a record
of its monitoring lines (such as zeq_monitor's output, or the log of ./run), and reports the ticks
against the schedule fitted to them, the lateness of each delayed event against its due time, and
whether the PD ran with real-time scheduling (without the privilege it says so at start-up). The
model of the schedule and of the events is the tools' package (tools/python/zeq); the modules
beside this one hold the report's analysis, figures, output and plot.
"""

import argparse
import math
import os
import signal
import sys

# The tools' package, beside this folder in the source tree and installed alike; no bytecode is
# left in either.
sys.dont_write_bytecode = True
sys.path.insert(1, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "python"))

from timing_analysis import analyse  # noqa: E402
from timing_figures import checks, summary  # noqa: E402
from timing_output import format_report, hgrm_text, json_records, write_json  # noqa: E402
from timing_plot import plot  # noqa: E402
from zeq.events import MISSING_GRACE  # noqa: E402
from zeq.lines import NS, parse_time  # noqa: E402
from zeq.version import project_version  # noqa: E402


def non_negative(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value >= 0 or math.isinf(value):
        raise argparse.ArgumentTypeError(f"'{text}' is not a number of 0 or more")
    return value


def moment(text):
    found = parse_time(text)
    if found is None:
        raise argparse.ArgumentTypeError(f"'{text}' is not a time as the logs or the report show it (--help lists the forms)")
    return found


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
           delivered_ns, lateness_ns (null where not known), partial (true: not matched, its
           cycle not whole in the logs) and partial_reason (why, or null); time_ns is its
           delivery, or its due time when missing
  check    one part of the verdict: name (max_lateness, max_tick_deviation, max_drift_ppm,
           missing_ticks, missing_events, realtime), value, limit, unit (ns, ppm, count,
           bool), passed; a value of null (no such figure in the run) passes; max_lateness's
           value is the smallest lateness where one is negative
  summary  last: the run's figures (run, runs, ignored_lines, ticks, ticks_missing,
           first_tick_ns, last_tick_ns, schedule_start_ns (the estimated start: tick k is due
           3k s after it), tick_deviation_{min,p50,p99,p99_9,max}_ns,
           tick_deviation_max_abs_ns, fitted_period_ns, drift_ppm, jitter_ns,
           interval_{min,max}_ns, events_delivered, events_missing, events_unexpected,
           events_partial, lateness_{min,p50,p99,p99_9,max,mean}_ns, realtime (null: not known),
           realtime_error_lines; null where the run has no such figure) and passed; time_ns
           is the end of the record

TIMES (--since, --until) as the logs and this report show them, the PD's clock being UTC:
  1798140256.243362870   data.log's epoch seconds with nanoseconds (or fewer digits; @1798140256)
  1798140253 243078925   the stamp of a $4_ or $5_ line: seconds and nanoseconds
  '1798140253 seconds, 243078925 nanoseconds'   the stamp of a module line on the console
  a whole line of data.log, the console, zeq_monitor or ./run's log: its time is taken
  '2026-12-24 19:24:13.5'   a UTC date and time, as this report's heading prints it (an
                         offset such as +01:00 where it is not UTC)
A slice of a run (--since, --until, a rotated data.log, a console record begun or ended mid-run)
is judged only inside: ticks are missing between data.log's first and last, and delayed events
are matched only in the cycles both logs hold from their request tick on; the others are partial,
marked and not matched.

--hgrm FILE writes the lateness of the delivered delayed events as HdrHistogram's
outputPercentileDistribution writes a percentile distribution (its .hgrm text form, for its
plotter): Value in milliseconds, Percentile, TotalCount, 1/(1-Percentile), each distinct value a
bucket of its own, 5 percentile steps per half distance to 100 %, and the #[Mean ...] and
#[Max ...] footer.

Exit status: 0 every check passed; 1 a limit exceeded (--max-lateness also by a negative
lateness, which only a matching error gives), a tick or delayed event missing, real-time
scheduling required and not shown, or an input, plot or --hgrm file that cannot be read or
written; 2 a wrong argument.

Example, after ./run --log run.log (Ctrl-C after a few minutes):
  zeq_timing_report run-pd/<dir>/data.log run.log --plot timing.png
  zeq_timing_report run-pd/<dir>/data.log run.log --max-lateness 2 --max-tick-deviation 2 --json
"""


def read_lines(path):
    if path == "-":
        return sys.stdin.read().splitlines()
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def parse_arguments(argv):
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
    parser.add_argument("--hgrm", metavar="FILE", help="also write the lateness of the delayed events as a percentile "
                                                       "distribution in HdrHistogram's text form, in milliseconds "
                                                       "(below; needs a LOG)")
    parser.add_argument("--since", type=moment, metavar="TIME", help="only the lines of data.log and the LOGs from "
                                                                    "this time on (TIMES below)")
    parser.add_argument("--until", type=moment, metavar="TIME", help="only the lines up to this time")
    parser.add_argument("--run", type=positive, metavar="N",
                        help="the run to report when data.log holds several (each starts at seq 1); default: the last")
    parser.add_argument("--grace", type=non_negative, default=MISSING_GRACE / NS, metavar="SECONDS",
                        help="an event not delivered this long after its due time counts as missing "
                             "(default: %(default)g s)")
    limits = parser.add_argument_group("limits", "each fails the verdict (exit status 1) when exceeded")
    limits.add_argument("--max-lateness", type=non_negative, metavar="MS",
                        help="the largest lateness of a delivered delayed event, in ms (needs a LOG); a "
                             "negative one fails too, as a matching error")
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
                             ("--require-realtime", args.require_realtime), ("--hgrm", args.hgrm is not None)):
            if given:
                parser.error(f"{needs} needs the PD's console or monitoring record (LOG)")
    if args.since is not None and args.until is not None and args.since > args.until:
        parser.error("--since is after --until")
    return args


def main(argv=None):
    try:
        args = parse_arguments(argv)  # a time given as a whole line reads the build's diagnostics
        data = read_lines(args.data_log)
        events = None
        if args.logs:
            events = []
            for path in args.logs:
                events.extend(read_lines(path))
        report = analyse(data, events, args.run, round(args.grace * NS), args.since, args.until)
    except (OSError, ValueError) as error:  # a data file of the build missing among them
        print(f"zeq_timing_report: {error}", file=sys.stderr)
        return 1
    figures = summary(report)
    verdict = checks(report, figures, args)
    if args.json:
        write_json(json_records(report, figures, verdict))
    else:
        sys.stdout.write(format_report(report, figures, verdict, [args.data_log] + args.logs))
    if args.hgrm:
        lateness = [d.lateness for d in report.delivered()]
        try:
            with open(args.hgrm, "w", encoding="ascii") as f:
                f.write(hgrm_text(lateness))
        except OSError as error:
            print(f"zeq_timing_report: cannot write the percentile distribution to {args.hgrm}: "
                  f"{error.strerror or error}", file=sys.stderr)
            return 1
        if not args.json:
            print(f"percentile distribution of {len(lateness)} latenesses (ms) written to {args.hgrm}")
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
