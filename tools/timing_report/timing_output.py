"""The timing report's output: the text report, JSON Lines (records tick, event, check and a
closing summary) and the percentile distribution in HdrHistogram's text form. Times in the text's
tables are seconds since the first tick."""

import datetime
import json
import statistics
import sys

from timing_figures import PERCENTILES, histogram, percentile_distribution, thin_percentiles
from zeq.lines import NS

# The bar of the fullest histogram bin, in characters.
HISTOGRAM_BAR = 40


def ms(ns):
    return f"{ns / 1e6:.3f}"


def seconds(ns):
    return f"{ns // NS}.{ns % NS:09d}" if ns >= 0 else "-" + seconds(-ns)


def spread(figures, prefix):
    parts = [f"min {ms(figures[prefix + '_min_ns'])}"]
    parts += [f"{name.replace('_', '.')} {ms(figures[f'{prefix}_{name}_ns'])}" for _, name in PERCENTILES]
    parts.append(f"max {ms(figures[prefix + '_max_ns'])} ms")
    return ", ".join(parts)


def _utc(ns):
    return datetime.datetime.fromtimestamp(ns // NS, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def _notes(count):
    """What the percentiles of `count` values cannot tell, for want of values."""
    thin = thin_percentiles(count)
    if not thin:
        return []
    names = ", ".join(name for name, _ in thin[:-1]) + (" and " if len(thin) > 1 else "") + thin[-1][0]
    needs = ", ".join(f"a {name} {needed}" for name, needed in thin[1:])
    values = "value" if count == 1 else "values"
    return [f"  ({names} of {count} {values} {'is' if len(thin) == 1 else 'are'} simply the largest: a {thin[0][0]} "
            f"needs {thin[0][1]} values or more to be another{', ' + needs if needs else ''})"]


def _histogram(values, what):
    found = histogram(values)
    if found is None:
        return []
    fullest = max([count for _, count in found.bins] + [found.below, found.above])

    def bar(count):
        return "#" * round(count * HISTOGRAM_BAR / fullest)

    out = [f"  histogram of the {what} (ms, bins of {ms(found.width)}):"]
    if found.below:
        out.append(f"    {'below':>9}    {ms(found.bins[0][0]):>9} {found.below:>6} {bar(found.below)}")
    for low, count in found.bins:
        out.append(f"    {ms(low):>9} to {ms(low + found.width):>9} {count:>6} {bar(count)}".rstrip())
    if found.above:
        out.append(f"    {'from':>9}    {ms(found.bins[-1][0] + found.width):>9} {found.above:>6} {bar(found.above)}")
    return out


def realtime_text(report):
    if report.realtime is False:
        return (f"real-time scheduling: NOT IN EFFECT ({report.realtime_errors} lines of the PD say it may not use "
                "SCHED_FIFO): its ticks and events are only as punctual as the time-sharing scheduler allows")
    if report.realtime is True:
        return "real-time scheduling: in effect (the PD's start-up shows no refusal)"
    return "real-time scheduling: not known (no record of the PD's start-up given)"


def _heading(report, names):
    t0 = report.ticks[0].time
    out = [f"zeq timing report: {', '.join(names)}",
           f"run {report.run} of {report.runs} in data.log: {len(report.ticks)} ticks, "
           f"first at {seconds(t0)} s ({_utc(t0)} UTC), last {seconds(report.ticks[-1].time - t0)} s later"]
    if report.since is not None or report.until is not None:
        bounds = [f"from {seconds(report.since)} s ({_utc(report.since)} UTC)" if report.since is not None else "",
                  f"until {seconds(report.until)} s ({_utc(report.until)} UTC)" if report.until is not None else ""]
        out.append(f"(only the lines {' '.join(b for b in bounds if b)})")
    if report.ticks[0].seq > 1:
        out.append(f"(data.log begins at tick {report.ticks[0].seq}: the ticks before it are not in this slice)")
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
    out += _notes(len(report.ticks))
    out += _histogram(report.deviations, "deviations")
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
        lateness = (ms(d.lateness) if d.lateness is not None else "partial" if d.partial is not None
                    else "unexpected" if d.due is None else "missing")
        out.append(f"{i:>4} {d.trigger:<9} {d.name:<5} {requested:>14} {delay:>10} {due:>14} "
                   f"{delivered:>14} {lateness:>14}")
    lateness = [d.lateness for d in report.delivered()]
    if lateness:
        out.append(f"  lateness of {figures['events_delivered']} events: {spread(figures, 'lateness')}; "
                   f"mean {ms(round(figures['lateness_mean_ns']))} ms")
        out += _notes(len(lateness))
        out += _histogram(lateness, "lateness")
        early = sum(1 for value in lateness if value < 0)
        if early:
            out.append(f"  {early} delivered before their due time: matched with requests they did not answer "
                       "(a matching error)")
    else:
        out.append("  no delayed event was delivered")
    out.append(f"  missing (not delivered within {report.grace / NS:g} s of the due time): {figures['events_missing']}")
    out.append(f"  unexpected (delivered with no request pending): {figures['events_unexpected']}")
    out += _partial(report)
    return out + [""]


def _partial(report):
    """The events left out of the matching, by why, and where the matching begins."""
    partial = report.partial()
    if not partial:
        return []
    t0 = report.ticks[0].time
    first = report.first_cycle
    out = [f"  partial (in a cycle that the logs do not hold whole, not matched): {len(partial)}"]
    for reason in dict.fromkeys(d.partial for d in partial):
        out.append(f"    {sum(1 for d in partial if d.partial == reason)} {reason}")
    if first is not None:
        out.append(f"  (matched from tick {first.seq} at {seconds(first.time - t0)} s, the first request tick whose "
                   "cycle both logs hold)")
    return out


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
               "trigger": d.trigger, "event": d.name, "missing": d.delivered is None,
               "unexpected": d.due is None and d.partial is None, "requested_ns": d.requested, "delay_ns": d.delay,
               "due_ns": d.due, "delivered_ns": d.delivered, "lateness_ns": d.lateness,
               "partial": d.partial is not None, "partial_reason": d.partial}
    for c in verdict:
        yield {"time_ns": report.end, "type": "check", "name": c.name, "value": c.value, "limit": c.limit,
               "unit": c.unit, "passed": c.passed}
    yield {"time_ns": report.end, "type": "summary", **figures, "passed": all(c.passed for c in verdict)}


def write_json(records):
    for record in records:
        # ensure_ascii: every character outside ASCII as an escape, so a line is plain ASCII.
        sys.stdout.write(json.dumps(record, ensure_ascii=True, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def hgrm_text(values):
    """The percentile distribution of values (ns) as HdrHistogram's outputPercentileDistribution
    writes it, the values in milliseconds with three decimals: a table of Value, Percentile
    (0 to 1), TotalCount and 1/(1-Percentile) (left empty on the last row, at 100 %), and a footer
    of the mean and population standard deviation, the largest value and the count. The footer's
    third line, the histogram's buckets, is left out: these values were never put into buckets."""
    out = [f"{'Value':>12} {'Percentile':>14} {'TotalCount':>10} {'1/(1-Percentile)':>14}", ""]
    for value, level, count in percentile_distribution(values):
        fraction = level / 100
        row = f"{value / 1e6:12.3f} {fraction:2.12f} {count:10d}"
        out.append(row if level == 100.0 else f"{row} {1 / (1 - fraction):14.2f}")
    mean = statistics.fmean(values) if values else 0.0
    deviation = statistics.pstdev(values) if values else 0.0
    out.append(f"#[Mean    = {mean / 1e6:12.3f}, StdDeviation   = {deviation / 1e6:12.3f}]")
    out.append(f"#[Max     = {(max(values) if values else 0) / 1e6:12.3f}, Total count    = {len(values):12d}]")
    return "\n".join(out) + "\n"
