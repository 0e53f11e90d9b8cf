"""The timing report's figures of a run and its verdict. Percentiles are nearest-rank (the smallest
value at or below which that share of the values lies, as cyclictest and HdrHistogram report
them), so each is a value that was measured; of too few values, one is simply the largest, which
thin_percentiles names. Histograms have bins of one round width over the bulk of the values, and
the percentile distribution steps through the percentiles as HdrHistogram's does."""

import collections
import dataclasses
import math
import statistics
from fractions import Fraction

PERCENTILES = ((50, "p50"), (99, "p99"), (99.9, "p99_9"))


def percentile(ordered, p):
    """Nearest-rank percentile of sorted values (the rank in exact arithmetic: 99.9% of 1000 is 999)."""
    rank = max(1, math.ceil(Fraction(str(p)) * len(ordered) / 100))
    return ordered[rank - 1]


def values_needed(p):
    """The fewest values of which the nearest-rank percentile p is not simply the largest: its rank
    ceil(p n / 100) stays below n only from n = 100 / (100 - p) on (100 for p99, 1000 for p99.9)."""
    return math.ceil(100 / (100 - Fraction(str(p))))


def thin_percentiles(count):
    """The percentiles (their names, as "p99.9", with the values each needs) that of `count`
    values are the largest value only, for want of values."""
    return [(name.replace("_", "."), values_needed(p)) for p, name in PERCENTILES if 0 < count < values_needed(p)]


def bulk(values, floor):
    """The least and the largest of the values that are not far outside the rest: of eight or
    more, those within ten times the distance of the quartiles (at least `floor`) from them."""
    if len(values) < 8:
        return min(values), max(values)
    q1, _, q3 = statistics.quantiles(values, n=4)
    reach = 10 * max(q3 - q1, floor)
    inside = [v for v in values if q1 - reach <= v <= q3 + reach]
    return min(inside), max(inside)


# Histogram bins are a round number of nanoseconds, at least a microsecond (what the text shows).
HISTOGRAM_BINS = 10
SMALLEST_BIN = 1000


def round_width(span, bins=HISTOGRAM_BINS):
    """The smallest width of 1, 2 or 5 times a power of ten (ns, at least SMALLEST_BIN) that cuts
    `span` into at most about `bins` bins."""
    width = SMALLEST_BIN
    while width * bins < span:
        for step in (2, 2.5, 2):
            width = round(width * step)
            if width * bins >= span:
                break
    return width


@dataclasses.dataclass
class Histogram:
    width: int  # ns
    bins: list  # (low, count) of [low, low + width), in order
    below: int = 0  # values below the first bin, far outside the rest
    above: int = 0  # and beyond the last


def histogram(values):
    """The values (ns) in bins of one round width over their bulk, or None when there are none."""
    if not values:
        return None
    low, high = bulk(values, SMALLEST_BIN)
    width = round_width(high - low)
    first, last = low // width, high // width
    counts = [0] * (last - first + 1)
    result = Histogram(width, [])
    for value in values:
        index = value // width - first
        if index < 0:
            result.below += 1
        elif index >= len(counts):
            result.above += 1
        else:
            counts[index] += 1
    result.bins = [((first + i) * width, count) for i, count in enumerate(counts)]
    return result


def percentile_distribution(values, ticks_per_half_distance=5):
    """The rows of HdrHistogram's percentile distribution of the values, as its percentile
    iterator steps: (value, percentile level in %, count of values up to it). The levels step by
    100 / (ticks_per_half_distance * 2^k), k growing by one each time half the distance that is left
    to 100 % is passed (0, 10, ..., 50, 55, ..., 75, 77.5, ...); a level reached by one value shows
    it again. Each distinct value stands for a bucket of its own, as in a histogram of every
    digit; the last row is the largest value at 100 %."""
    total = len(values)
    if not total:
        return []
    counts = collections.Counter(values)
    rows, level, cumulative = [], 0.0, 0
    for value in sorted(counts):
        cumulative += counts[value]
        while (100.0 * cumulative) / total >= level:
            rows.append((value, level, cumulative))
            ticks = ticks_per_half_distance * 2 ** (int(math.log(100.0 / (100.0 - level)) / math.log(2)) + 1)
            level += 100.0 / ticks
            if cumulative == total:
                break
        if cumulative == total:
            break
    rows.append((max(counts), 100.0, total))
    return rows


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
    s["events_partial"] = len(report.partial()) if events else None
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


def _lateness_limit(figures, bound):
    """The check of the lateness against its limit, at both ends: a delivery before its due time
    is no lateness but a delivery matched with a request it does not answer."""
    smallest = figures["lateness_min_ns"]
    if bound is None or smallest is None or smallest >= 0:
        return _limit("max_lateness", figures["lateness_max_ns"], bound, "ns", "largest lateness", _in_ms)
    return Check("max_lateness", smallest, bound, "ns", False,
                 f"smallest lateness {_in_ms(smallest)} below 0: a delayed event matched with a request that "
                 "fell due after it came (a matching error)")


def checks(report, figures, limits):
    """The verdict: every limit asked for (max_lateness, max_tick_deviation in ms, max_drift_ppm,
    require_realtime, as the command line's options give them), and no tick or delayed event
    missing."""
    drift = figures["drift_ppm"]
    found = [_lateness_limit(figures, _to_ns(limits.max_lateness)),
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
