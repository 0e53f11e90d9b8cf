"""The timing report's output: the text report, and JSON Lines (records tick, event, check and a
closing summary). Times in the text's tables are seconds since the first tick."""

import datetime
import json
import sys

from timing_figures import PERCENTILES
from zeq.lines import NS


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


def _heading(report, names):
    t0 = report.ticks[0].time
    first = datetime.datetime.fromtimestamp(t0 // NS, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    out = [f"zeq timing report: {', '.join(names)}",
           f"run {report.run} of {report.runs} in data.log: {len(report.ticks)} ticks, "
           f"first at {seconds(t0)} s ({first} UTC), last {seconds(report.ticks[-1].time - t0)} s later"]
    if report.ignored_lines:
        out.append(f"({report.ignored_lines} lines of data.log are not tick lines and were ignored)")
    out += [realtime_text(report), ""]
    return out


def _ticks(report, figures):
    t0 = report.ticks[0].time
    period = report.period / NS
    out = [f"Tick schedule: deviation of tick k from start + {period:g}k s, the start estimated by least squares "
           f"with the period fixed at {period:g} s",
           f"  (an estimate: the Ticker's start is not visible outside the PD; it is put "
           f"{seconds(t0 - report.schedule_start)} s before the first tick)",
           f"{'k':>6} {'since first (s)':>16} {'interval (s)':>13} {'deviation (ms)':>15}"]
    rows = [(t.seq, t) for t in report.ticks] + [(seq, None) for seq in report.missing_ticks]
    for seq, t in sorted(rows, key=lambda row: row[0]):
        if t is None:
            out.append(f"{seq:>6} {seconds(report.scheduled(seq) - t0):>16} {'-':>13} {'missing':>15}")
            continue
        interval = seconds(t.interval) if t.interval is not None else "-"
        out.append(f"{seq:>6} {seconds(t.time - t0):>16} {interval:>13} {ms(t.deviation):>15}")
    out.append(f"  deviation of {len(report.ticks)} ticks: {spread(figures, 'tick_deviation')}")
    if report.missing_ticks:
        numbers = ", ".join(map(str, report.missing_ticks))
        out.append(f"  missing: {len(report.missing_ticks)} ticks (numbers {numbers}) have no line in data.log")
    drift = figures["drift_ppm"]
    if drift is not None:
        out.append(f"  drift: {drift:+.3f} ppm ({drift * period:+.3f} us per tick; least-squares period "
                   f"{figures['fitted_period_ns'] / NS:.9f} s)")
    jitter = figures["jitter_ns"]
    if jitter is not None:
        out.append(f"  jitter: {jitter / 1e6:.3f} ms (standard deviation of the intervals from {period:g} s); "
                   f"intervals {seconds(figures['interval_min_ns'])} to {seconds(figures['interval_max_ns'])} s")
    return out + [""]


def _events(report, figures):
    if not report.have_events:
        return ["Delayed events: no console output or monitoring record given", ""]
    t0 = report.ticks[0].time
    out = ["Delayed events: lateness against due time (request time + requested delay)",
           f"{'#':>4} {'trigger':<9} {'event':<5} {'requested (s)':>14} {'delay (s)':>10} "
           f"{'due (s)':>14} {'delivered (s)':>14} {'lateness (ms)':>14}"]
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
    return out + [""]


def format_report(report, figures, verdict, names):
    failed = [c for c in verdict if not c.passed]
    out = _heading(report, names) + _ticks(report, figures) + _events(report, figures)
    out.append("Verdict: " + ("FAILED" if failed else "passed"))
    out += [f"  {'ok    ' if c.passed else 'FAILED'} {c.text}" for c in verdict]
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
