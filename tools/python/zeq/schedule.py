"""The ticks of a run against the schedule the Ticker keeps: an absolute one of one period (3 s)
on the wall clock that data.log's times come from, from a start that is not visible outside the
PD. That start is estimated by least squares with the period fixed (the mean of t_k - k period
over all ticks), and each tick's deviation is measured from it: the estimate centres the
deviations, so a PD late by the same amount on every tick shows none. A free period would absorb
a real drift into the schedule; the drift is the least-squares period of the ticks (time against
tick number) against the fixed one, in parts per million. Jitter is the standard deviation of the
intervals between consecutive ticks from the period. A tick number that data.log skips between its
first tick and its last is a missing tick, not a long interval; a data.log that begins after tick 1
(rotated, or a slice of a longer run) misses nothing before its first line. All arithmetic of times
is in integer nanoseconds."""

import dataclasses
import statistics

from .application import application


@dataclasses.dataclass
class Tick:
    seq: int
    time: int  # ns, wall clock
    scheduled: int = 0  # on the fitted schedule
    deviation: int = 0
    interval: int | None = None  # from the tick before, when data.log has it


@dataclasses.dataclass
class Schedule:
    ticks: list
    missing_ticks: list = dataclasses.field(default_factory=list)  # tick numbers data.log skips inside the run
    schedule_start: int = 0  # the estimated start: tick k falls due k periods after it
    period: int = dataclasses.field(default_factory=lambda: application().tick_period_ns)

    @property
    def deviations(self):
        return [t.deviation for t in self.ticks]

    def scheduled(self, seq):
        return self.schedule_start + seq * self.period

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
        return None if period is None else (period - self.period) / self.period * 1e6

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
        """Population standard deviation of the intervals of consecutive ticks from the period, in ns."""
        errors = [i - self.period for i in self.intervals()]
        return statistics.pstdev(errors) if errors else None


def fit(run, period=None):
    """The Schedule of one run of (seq, time) ticks, in order of seq."""
    period = application().tick_period_ns if period is None else period
    ticks = [Tick(seq=seq, time=time) for seq, time in run]
    t0 = ticks[0].time
    start = t0 + round(statistics.fmean(t.time - t0 - t.seq * period for t in ticks))
    for before, tick in zip([None] + ticks, ticks):
        tick.scheduled = start + tick.seq * period
        tick.deviation = tick.time - tick.scheduled
        if before is not None and before.seq == tick.seq - 1:
            tick.interval = tick.time - before.time
    seen = {t.seq for t in ticks}
    missing = [seq for seq in range(ticks[0].seq, ticks[-1].seq + 1) if seq not in seen]
    return Schedule(ticks=ticks, missing_ticks=missing, schedule_start=start, period=period)
