"""The web view's application panel: data.log's ticks of one run against the fitted schedule, the
lateness of the delayed events and the chains of the current cycle, from the package's model (the
timing report's own), as the page is sent them."""

from zeq import events, schedule


def application(ticks, delayed, latest, complete_since=None, grace=events.MISSING_GRACE):
    """From data.log's ticks of one run, as (seq, time, length field, hex length), and the delayed
    events seen, up to the newest time seen. The events are matched only within the whole cycles
    the window holds (complete_since: from when it holds every event)."""
    result = {"ticks": [], "drift_ppm": None, "drift_line": None, "lateness": [], "missing_events": [],
              "chains": None}
    if not ticks:
        return result
    fitted = schedule.fit([(seq, t) for seq, t, _, _ in ticks])
    by_seq = {seq: (length, hexlen) for seq, _, length, hexlen in ticks}
    previous = None
    for tick in fitted.ticks:
        length, hexlen = by_seq[tick.seq]
        result["ticks"].append({"seq": tick.seq, "t": tick.time, "deviation_ns": tick.deviation, "length": length,
                                "hex_length": hexlen,
                                "missing_before": tick.seq - previous - 1 if previous is not None else 0})
        previous = tick.seq
    result["drift_ppm"] = fitted.drift_ppm()
    line = fitted.drift_line()
    if line:
        result["drift_line"] = [{"seq": seq, "t": fitted.scheduled(seq), "deviation_ns": dev} for seq, dev in line]
    cycle_ticks, delayed, _ = events.whole_cycles(fitted.ticks, delayed, complete_since)
    for d in events.reconstruct(cycle_ticks, delayed, latest, grace):
        if d.lateness is not None:
            result["lateness"].append({"t": d.delivered, "due": d.due, "lateness_ns": d.lateness,
                                       "trigger": d.trigger, "name": d.name})
        elif d.delivered is None:
            result["missing_events"].append({"due": d.due, "trigger": d.trigger})
    result["chains"] = events.cycle_chains(cycle_ticks, delayed, latest, grace)
    return result
