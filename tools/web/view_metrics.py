"""The web view's figures for Prometheus: what the page shows of the link, the ticks and delayed
events, the refused datagrams, the lines that were lost, foreign or far from their time, the
threads' CPU and the health check's verdicts, as counters, gauges and histograms since the view started (not the
window the page keeps). Totals holds them without any library; metrics_text() writes them in
Prometheus's text format through Debian's python3-prometheus-client."""

import collections

from zeq.application import application
from zeq.diagnostics import table
from zeq.lines import NS

# Upper bounds of the histograms' buckets, in seconds: a tick's deviation from the fitted schedule
# lies either side of it; a delayed event comes after its due time, by well under a millisecond on
# a quiet machine.
DEVIATION_BUCKETS = (-0.01, -0.005, -0.002, -0.001, -0.0005, -0.0002, -0.0001, 0.0, 0.0001, 0.0002, 0.0005,
                     0.001, 0.002, 0.005, 0.01)
LATENESS_BUCKETS = (0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.5, 1.0)
# What a window can hand over again: each tick, delivery and missing request counts once.
MAX_OBSERVED = 20000

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class Histogram:
    def __init__(self, bounds):
        self.bounds = bounds
        self.counts = [0] * (len(bounds) + 1)  # the last one: above every bound
        self.sum = 0.0

    def observe(self, value):
        self.sum += value
        for i, bound in enumerate(self.bounds):
            if value <= bound:
                self.counts[i] += 1
                return
        self.counts[-1] += 1

    def cumulative(self):
        """(upper bound as Prometheus writes it, observations up to it), +Inf last."""
        running, buckets = 0, []
        for bound, count in zip(list(self.bounds) + [float("inf")], self.counts):
            running += count
            buckets.append(("+Inf" if bound == float("inf") else repr(bound), running))
        return buckets


class Observed:
    """Keys already counted, the oldest forgotten first."""

    def __init__(self):
        self.keys = set()
        self.order = collections.deque()

    def first(self, key):
        if key in self.keys:
            return False
        self.keys.add(key)
        self.order.append(key)
        if len(self.order) > MAX_OBSERVED:
            self.keys.discard(self.order.popleft())
        return True


# The health check's lines of the PD, by its table: a part (a platform thread, a socket) stuck in
# one call or missing since start is unhealthy until it makes progress again.
HEALTH = {"HEALTH_PART_STUCK": False, "HEALTH_PART_MISSING": False, "HEALTH_PART_RECOVERED": True}


def health_diagnostics():
    """(diagnostic, healthy) of each health line the table has; its first value names the part."""
    return [(table()[identifier], healthy) for identifier, healthy in HEALTH.items() if identifier in table().by_id]


class Totals:
    def __init__(self):
        self.pd_statuses = 0
        self.pf_heartbeats = 0
        self.timeouts = {}  # peer PD -> the PD's time-outs of it
        self.ticks = 0
        self.ticks_missing = 0  # tick numbers data.log skipped: lines that never went in
        self.console_dropped = 0  # lines the PD's console writer said it dropped
        self.file_dropped = {}  # file -> lines the PD's file writer said it dropped for it
        self.deviation = Histogram(DEVIATION_BUCKETS)
        self.lateness = {}  # event -> Histogram
        self.missing = {}  # event -> requests never delivered
        self.health = {}  # part -> healthy
        self._observed = Observed()
        self._health = None

    def observe(self, derived):
        """The ticks, deliveries and missing requests of the page's application part, each once."""
        for tick in derived["ticks"]:
            if self._observed.first(("tick", tick["seq"], tick["t"])):
                self.deviation.observe(tick["deviation_ns"] / NS)
        for late in derived["lateness"]:
            if self._observed.first(("late", late["trigger"], late["t"])):
                self.lateness.setdefault(late["name"], Histogram(LATENESS_BUCKETS)).observe(late["lateness_ns"] / NS)
        for missing in derived["missing_events"]:
            if self._observed.first(("missing", missing["trigger"], missing["due"])):
                name = application().event_of(missing["trigger"]) or missing["trigger"]
                self.missing[name] = self.missing.get(name, 0) + 1

    def health_line(self, text):
        """A container text of the PD: True when it told a part's health."""
        if self._health is None:
            self._health = health_diagnostics()
        for diagnostic, healthy in self._health:
            found = diagnostic.match(text)
            if found:
                self.health[found.group(1)] = healthy
                return True
        return False


def metrics_text(state, now_ns):
    """The view's figures in Prometheus's text format, or raises ImportError without the client."""
    from prometheus_client import CollectorRegistry, generate_latest
    registry = CollectorRegistry(auto_describe=False)
    registry.register(_Collector(state, now_ns))
    return generate_latest(registry)


class _Collector:
    def __init__(self, state, now_ns):
        self.state, self.now_ns = state, now_ns

    def collect(self):
        from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily
        state = self.state
        state.derived()
        totals = state.totals
        link = state.link

        def gauge(name, text, value, labels=None):
            family = GaugeMetricFamily(name, text, labels=list(labels or {}))
            if value is not None:
                family.add_metric(list((labels or {}).values()), value)
            return family

        yield gauge("zeq_link_pd_status", "The PD's status as the PF manager last received it (1 UP, 0 DOWN)",
                    link["pd_status"])
        last = link["last_status_ns"]
        yield gauge("zeq_link_pd_status_age_seconds", "Seconds since the PF manager last received the PD's status",
                    None if last is None else max(0, self.now_ns - last) / NS)
        yield CounterMetricFamily("zeq_link_pd_statuses", "PD statuses the PF manager received", value=totals.pd_statuses)
        yield CounterMetricFamily("zeq_link_pf_heartbeats", "Heartbeats pf_manager sent the PD", value=totals.pf_heartbeats)
        view = {"UP": 1, "TIMED OUT": 0}.get(link["pd_view"])
        yield gauge("zeq_link_pd_view_up", "The PD's view of the PF manager (PD 0): 1 up, 0 timed out", view)
        timeouts = CounterMetricFamily("zeq_link_timeouts", "The PD's time-outs of a peer PD (PD Timeout for PD N)",
                                       labels=["pd"])
        for peer, count in sorted(totals.timeouts.items()):
            timeouts.add_metric([str(peer)], count)
        yield timeouts

        yield CounterMetricFamily("zeq_ticks", "Ticks read from data.log", value=totals.ticks)
        yield CounterMetricFamily("zeq_data_log_ticks_missing", "Tick numbers data.log skipped (lines that never "
                                  "went in)", value=totals.ticks_missing)
        deviation = HistogramMetricFamily("zeq_tick_deviation_seconds", "Each tick's deviation from the schedule "
                                          "fitted to the ticks the view held when it came")
        deviation.add_metric([], totals.deviation.cumulative(), totals.deviation.sum)
        yield deviation
        lateness = HistogramMetricFamily("zeq_delayed_event_lateness_seconds", "Each delayed event's delivery after "
                                         "its due time", labels=["event"])
        for name, histogram in sorted(totals.lateness.items()):
            lateness.add_metric([name], histogram.cumulative(), histogram.sum)
        yield lateness
        missing = CounterMetricFamily("zeq_delayed_events_missing", "Requests for a delayed event never delivered",
                                      labels=["event"])
        for name, count in sorted(totals.missing.items()):
            missing.add_metric([name], count)
        yield missing

        shown = CounterMetricFamily("zeq_rejected_lines", "Lines of a rate-limited kind that the PD logged (refused "
                                    "datagrams and the like), and pf_manager's refusals", labels=["kind"])
        suppressed = CounterMetricFamily("zeq_rejected_suppressed", "Lines of a kind that the PD's rate limit "
                                         "suppressed, as its summaries count them", labels=["kind"])
        for kind, counts in sorted(state.rejected.items()):
            shown.add_metric([kind], counts["lines"])
            suppressed.add_metric([kind], counts["suppressed"])
        yield shown
        yield suppressed
        yield CounterMetricFamily("zeq_console_lines_dropped", "Lines the PD's console writer dropped, as it said",
                                  value=totals.console_dropped)
        file_dropped = CounterMetricFamily("zeq_file_lines_dropped", "Lines for a file (data.log) that the PD's "
                                           "file writer dropped, as it said", labels=["file"])
        for name, count in sorted(totals.file_dropped.items()):
            file_dropped.add_metric([name], count)
        yield file_dropped
        yield CounterMetricFamily("zeq_monitor_foreign_lines", "Monitoring lines that came from elsewhere than the "
                                  "PD's own sockets", value=state.foreign["lines"])
        yield CounterMetricFamily("zeq_lines_far_stamped", "Lines whose own time lay far from when they came",
                                  value=state.far["lines"])

        pd = state.pd
        yield gauge("zeq_pd_running", "Whether the PD process named to the view runs (1) or not (0)",
                    None if pd["running"] is None else int(pd["running"]))
        cpu = CounterMetricFamily("zeq_thread_cpu_seconds", "CPU time of each of the PD's threads",
                                  labels=["thread", "tid"])
        for thread in state.threads:
            cpu.add_metric([thread["role"] or thread["name"], str(thread["tid"])], thread["cpu_s"])
        yield cpu
        health = GaugeMetricFamily("zeq_part_healthy", "A part's health as the PD's health check last said it (1 "
                                   "making progress again, 0 stuck or missing); none while it has said nothing",
                                   labels=["part"])
        for part, healthy in sorted(totals.health.items()):
            health.add_metric([part], int(healthy))
        yield health
