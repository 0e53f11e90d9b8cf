"""The timing report's figures of a run and its verdict. Percentiles are nearest-rank (the smallest
value at or below which that share of the values lies, as cyclictest and HdrHistogram report
them), so each is a value that was measured."""

import dataclasses
import math
import statistics
from fractions import Fraction

PERCENTILES = ((50, "p50"), (99, "p99"), (99.9, "p99_9"))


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
    s["fitted_period_ns"] = report.fitted_period()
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


@dataclasses.dataclass
class Check:
    name: str
    value: object  # None: the run has no such figure, which passes
    limit: object
    unit: str
    passed: bool
    text: str


def _in_ms(ns):
    return f"{ns / 1e6:.3f} ms"


def _to_ns(ms_value):
    return None if ms_value is None else round(ms_value * 1e6)


def _limit(name, value, bound, unit, what, shown):
    """The check of a figure against a limit asked for, or None when none was."""
    if bound is None:
        return None
    passed = value is None or value <= bound
    if value is None:
        text = f"{what}: none in this run (limit {shown(bound)})"
    else:
        text = f"{what} {shown(value)} {'within' if passed else 'exceeds'} {shown(bound)}"
    return Check(name, value, bound, unit, passed, text)


def checks(report, figures, limits):
    """The verdict: every limit asked for (max_lateness, max_tick_deviation in ms, max_drift_ppm,
    require_realtime, as the command line's options give them), and no tick or delayed event
    missing."""
    drift = figures["drift_ppm"]
    found = [_limit("max_lateness", figures["lateness_max_ns"], _to_ns(limits.max_lateness), "ns",
                    "largest lateness", _in_ms),
             _limit("max_tick_deviation", figures["tick_deviation_max_abs_ns"], _to_ns(limits.max_tick_deviation),
                    "ns", "largest tick deviation", _in_ms),
             _limit("max_drift_ppm", None if drift is None else abs(drift), limits.max_drift_ppm, "ppm", "drift",
                    lambda v: f"{v:.3f} ppm")]
    found = [c for c in found if c is not None]
    missing = len(report.missing_ticks)
    found.append(Check("missing_ticks", missing, 0, "count", missing == 0,
                       f"{missing} ticks missing from data.log" if missing else "no tick missing from data.log"))
    if report.have_events:
        missing = len(report.missing())
        found.append(Check("missing_events", missing, 0, "count", missing == 0,
                           f"{missing} delayed events missing" if missing else "no delayed event missing"))
    if limits.require_realtime:
        known = {True: "in effect", False: "not in effect", None: "not shown by the records"}
        found.append(Check("realtime", report.realtime, True, "bool", report.realtime is True,
                           f"real-time scheduling {known[report.realtime]}"))
    return found
