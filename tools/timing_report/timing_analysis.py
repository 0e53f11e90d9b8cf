"""The timing report's analysis of one run: its ticks against the fitted schedule, its delayed
events matched with their requests (both the package's model), and whether the PD had real-time
scheduling, from a record of its lines. The logs may be a slice of a run (a rotated data.log, a
record begun or ended mid-run, a window of time): only what lies inside it is judged."""

import dataclasses
import errno

from zeq import events, lines, schedule
from zeq.diagnostics import table

# The PD announces itself within this long before its first tick (3 s after the Ticker starts):
# a record with a line of the PD in that window covers its start-up.
STARTUP_WINDOW = 10 * lines.NS


@dataclasses.dataclass
class Report(schedule.Schedule):
    deliveries: list = dataclasses.field(default_factory=list)
    runs: int = 1
    run: int = 1
    ignored_lines: int = 0
    have_events: bool = False
    realtime: bool | None = None  # None: the records do not show the PD's start-up
    realtime_errors: int = 0
    end: int = 0
    grace: int = events.MISSING_GRACE
    since: int | None = None  # the window of time asked for (ns), None: open
    until: int | None = None
    record_span: tuple | None = None  # the first and last time stamp of the PD's lines in the record
    first_cycle: schedule.Tick | None = None  # the request tick the events are matched from

    def delivered(self):
        return [d for d in self.deliveries if d.lateness is not None]

    def missing(self):
        return [d for d in self.deliveries if d.delivered is None]

    def unexpected(self):
        return [d for d in self.deliveries if d.due is None and d.partial is None]

    def partial(self):
        return [d for d in self.deliveries if d.partial is not None]


def not_realtime():
    """What the PD prints when it may not use SCHED_FIFO (and then starts its threads with ordinary
    scheduling): its threads refused for want of the privilege, its main thread not raised."""
    return [table()["THREAD_NOT_CREATED"].searcher(errno.EPERM), table()["MAIN_THREAD_NOT_RAISED"].searcher()]


def analyse(data_lines, event_lines=None, run=None, grace=events.MISSING_GRACE, since=None, until=None):
    """The Report of one run of data.log (default: the last), with the delayed events of the record
    of the PD's lines when one is given; of both, only the lines from `since` to `until` (ns)."""
    data_lines = lines.between(data_lines, since, until, lines.data_time)
    if event_lines is not None:
        event_lines = lines.between(event_lines, since, until)
    runs, ignored = lines.data_runs(data_lines)
    if not runs:
        raise ValueError("no data.log lines found" + ("" if since is None and until is None else " in that time"))
    index = len(runs) if run is None else run
    if not 1 <= index <= len(runs):
        raise ValueError(f"run {index} asked for, data.log holds {len(runs)}")
    fitted = schedule.fit(runs[index - 1])
    report = Report(**vars(fitted), runs=len(runs), run=index, ignored_lines=ignored, grace=grace, since=since,
                    until=until)
    report.end = report.ticks[-1].time
    if event_lines is not None:
        stop = runs[index][0][1] if index < len(runs) else None
        _add_events(report, event_lines, stop)
    return report


def _add_events(report, event_lines, stop):
    """The run's delayed events (from its first tick to the next run's, `stop`) and what the record
    shows of its scheduling."""
    report.have_events = True
    first = report.ticks[0].time
    found = [e for e in events.parse_events(event_lines) if e.time >= first and (stop is None or e.time < stop)]
    report.record_span = lines.record_span(event_lines, before=stop)
    matching = events.match(report, found, report.record_span, report.grace)
    report.deliveries, report.first_cycle = matching.deliveries, matching.first_cycle
    if found:
        report.end = max(report.end, found[-1].time)
    refusals = not_realtime()
    report.realtime_errors = sum(1 for line in event_lines if any(r.search(line) for r in refusals))
    if report.realtime_errors:
        report.realtime = False
    elif report.ticks[0].seq == 1 and any(first - STARTUP_WINDOW <= t < first
                                          for t in map(lines.stamped_time, event_lines) if t is not None):
        report.realtime = True
