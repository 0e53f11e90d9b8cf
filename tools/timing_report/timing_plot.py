"""The timing report's plot, drawn by gnuplot: each tick's deviation from the fitted schedule with
the drift, each delayed event's lateness, and the percentiles of both. A value far outside the
rest is drawn at the edge of its axis, marked and labelled, so that it does not flatten the
others."""

import os
import shutil
import subprocess
import tempfile

from timing_figures import bulk
from zeq.lines import NS

QUANTILE_FLOOR = 1e-3  # ms: the bottom of the percentile plot's log scale
TICK_COLOUR, DRIFT_COLOUR, EVENT_COLOUR = "#1f77b4", "#ff7f0e", "#d62728"


def axis(values):
    """A y range that holds 0 and the bulk of the values; the values beyond it are outliers.

    One value far out would otherwise flatten everything else into a line: a value further from
    the quartiles than ten times their distance is drawn at the edge, marked and labelled."""
    low, high = bulk(values, 1e-3) if values else (0.0, 0.0)  # ms; the quartiles at least a microsecond apart
    low, high = min(low, 0.0), max(high, 0.0)
    pad = (high - low) * 0.08 or 0.01
    return low - pad, high + pad


def gp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class _Drawing:
    """The data files of one plot in a scratch folder, and the labels of the panel being drawn."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.labels = []

    def data(self, name, rows):
        file = os.path.join(self.scratch, name)
        with open(file, "w") as f:
            f.writelines(" ".join(map(str, row)) + "\n" for row in rows)
        return gp_string(file)

    def take_labels(self):
        labels, self.labels = self.labels, []
        return labels

    def clipped(self, name, points, yrange, colour):
        """The points inside the range, and a marker at the edge for each one beyond it."""
        low, high = yrange
        # The marker just inside the edge, where the rounding of the range cannot hide it.
        margin = (high - low) * 0.03
        inside = [(x, y) for x, y in points if low <= y <= high]
        beyond = [(x, min(max(y, low + margin), high - margin), y) for x, y in points if not low <= y <= high]
        series = []
        if inside:
            series.append(f'{self.data(name + ".dat", inside)} using 1:2 with points pt 7 ps 0.6 lc rgb "{colour}" '
                          f'title "{name} ({len(inside)})"')
        if beyond:
            series.append(f'{self.data(name + "-beyond.dat", [(x, e) for x, e, _ in beyond])} using 1:2 with points '
                          f'pt 9 ps 1.4 lc rgb "{colour}" title "{name} beyond the axis ({len(beyond)}), '
                          f'labelled with its value"')
            for x, edge, y in sorted(beyond, key=lambda b: -abs(b[2]))[:6]:
                self.labels.append(f'set label "{y:.3f} ms" at {x:.6f},{edge:.6f} offset 1.2,0 front font ",8"')
        return series


def _tick_panel(drawing, report, at):
    ticks = [(at(t.time), t.deviation / 1e6) for t in report.ticks]
    yrange = axis([y for _, y in ticks])
    series = drawing.clipped("tick", ticks, yrange, TICK_COLOUR)
    line = report.drift_line()
    if line is not None:
        rows = [(at(report.scheduled(seq)), dev / 1e6) for seq, dev in line]
        series.append(f'{drawing.data("drift.dat", rows)} using 1:2 with lines lw 2 lc rgb "{DRIFT_COLOUR}" '
                      f'title "fitted drift {report.drift_ppm():+.3f} ppm"')
    if report.missing_ticks:
        rows = [(at(report.scheduled(seq)), 0) for seq in report.missing_ticks]
        series.append(f'{drawing.data("missing-ticks.dat", rows)} using 1:2 with points pt 2 ps 1.5 lc rgb "black" '
                      f'title "missing tick, at its scheduled time ({len(rows)})"')
    return ticks, yrange, series, drawing.take_labels()


def _event_panel(drawing, report, at):
    events = [(at(d.delivered), d.lateness / 1e6) for d in report.delivered()]
    yrange = axis([y for _, y in events])
    series = drawing.clipped("delivered", events, yrange, EVENT_COLOUR)
    if report.missing():
        rows = [(at(d.due), 0) for d in report.missing()]
        series.append(f'{drawing.data("missing.dat", rows)} using 1:2 with points pt 2 ps 1.5 lc rgb "black" '
                      f'title "missing, at its due time ({len(rows)})"')
    if not series:
        drawing.labels.append('set label "'
                              + ("no delayed event in the record" if report.have_events
                                 else "no console output or monitoring record given")
                              + '" at graph 0.5,0.7 center front')
    return events, yrange, series, drawing.take_labels()


def _quantile_rows(values):
    """A percentile plot (as HdrHistogram draws one): value against 1/(1-p) on a log scale, each
    sorted value at the middle of its share, so the tail is spread out and the last point is the
    largest value. The values are on a log scale too, so that the bulk and a tail a hundred times
    larger are both read; what lies below a microsecond is drawn at one."""
    ordered = sorted(values)
    n = len(ordered)
    return [(n / (n - i + 0.5), max(v, QUANTILE_FLOOR)) for i, v in enumerate(ordered, 1)]


def _quantile_series(drawing, ticks, events):
    series = [f'{drawing.data("tick-q.dat", _quantile_rows([abs(y) for _, y in ticks]))} using 1:2 with '
              f'linespoints pt 7 ps 0.5 lc rgb "{TICK_COLOUR}" title "|tick deviation| ({len(ticks)})"']
    if events:
        series.append(f'{drawing.data("event-q.dat", _quantile_rows([y for _, y in events]))} using 1:2 with '
                      f'linespoints pt 7 ps 0.5 lc rgb "{EVENT_COLOUR}" title "lateness ({len(events)})"')
    return series


def _script(output, title, end, period, tick_panel, event_panel, quantile_series, quantile_end):
    _, tick_range, tick_series, tick_labels = tick_panel
    _, event_range, event_series, event_labels = event_panel
    return "\n".join([
        'set terminal pngcairo size 1000,1150 font "sans,10"',
        "set output " + gp_string(output),
        "set multiplot layout 3,1 title " + gp_string(title),
        "set grid",
        "set key below",
        "set xzeroaxis lt -1",
        f"set xrange [0:{max(end, 1) * 1.02:.3f}]",
        'set xlabel "time since first tick (s)"',
        f"set yrange [{tick_range[0]:.6f}:{tick_range[1]:.6f}]",
        'set ylabel "deviation (ms)"',
        f'set title "Ticks: deviation from a {period / NS:g} s schedule fitted to all ticks (estimated start)"',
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
        f"set xrange [1:{quantile_end:.3f}]",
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


def plot(report, path, title):
    """Draws the report into a PNG at path, or raises RuntimeError with what went wrong."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise RuntimeError("gnuplot is not installed (Debian package gnuplot-nox; scripts/install-dependencies)")
    t0 = report.ticks[0].time

    def at(ns):
        return (ns - t0) / NS

    with tempfile.TemporaryDirectory() as scratch:
        drawing = _Drawing(scratch)
        tick_panel = _tick_panel(drawing, report, at)
        event_panel = _event_panel(drawing, report, at)
        ticks, events = tick_panel[0], event_panel[0]
        quantile_end = max(10.0, max(len(ticks), len(events)) / 0.5) * 1.5
        output = os.path.join(scratch, "plot.png")
        script = _script(output, title, at(report.end), report.period, tick_panel, event_panel,
                         _quantile_series(drawing, ticks, events), quantile_end)
        done = subprocess.run([gnuplot], input=script.encode(), capture_output=True)
        if done.returncode != 0:
            raise RuntimeError("gnuplot failed: " + done.stderr.decode(errors="replace").strip())
        # Drawn apart and copied when complete: a failed plot leaves no file behind, and the
        # destination's errors are this tool's to report.
        try:
            shutil.copyfile(output, path)
        except OSError as error:
            raise RuntimeError(f"cannot write the plot to {path}: {error.strerror}") from None
