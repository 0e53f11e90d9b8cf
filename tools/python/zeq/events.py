"""Delayed events matched with their requests, as the logs show them: on the request tick of each
cycle modA asks the request trigger (DL_Trig2) for an event after each of the cycle's delays, each
event's line asks for the next one after the delay it names, and the reset tick cancels whatever
that trigger still has pending. Events of one trigger fall due in the order of their due times, so
each event is matched with the earliest due request of its trigger; a request still undelivered a
grace time after it fell due was lost, and is reported as missing rather than matched with a later
event. A window over a long run matches only the whole cycles it holds (whole_cycles)."""

import dataclasses

from . import lines
from .application import application
from .schedule import Tick

# A request still undelivered this long after its due time counts as missing.
MISSING_GRACE = 1 * lines.NS
# A chain is followed for at most this many links; a cycle's chains hold far fewer.
MAX_CHAIN_LINKS = 64


@dataclasses.dataclass(frozen=True)
class Event:
    time: int
    trigger: str
    name: str
    next_delay: int


# Why an event is left out of the matching (Delivery.partial). A slice of the logs (a rotated
# data.log, a record begun or ended mid-run, a window of time) holds cycles that are not whole: the
# requests of one whose request tick lies before the slice, and the earlier links of its chains,
# are not in it, so its events would be matched with other chains' requests (match, below).
BEFORE_FIRST_CYCLE = "before the first cycle that both logs hold from its request tick on"
REQUEST_TICK_MISSING = "its cycle's request tick has no line in data.log"
AFTER_LAST_TICK = "after data.log's last tick"


@dataclasses.dataclass
class Delivery:
    trigger: str
    name: str
    requested: int | None  # when the request was made (None: no pending request matched)
    delay: int | None
    due: int | None
    delivered: int | None  # None: never delivered (missing)
    partial: str | None = None  # why it is not matched: its cycle is not whole in the slice

    @property
    def lateness(self):
        if self.due is None or self.delivered is None:
            return None
        return self.delivered - self.due


def event_at(time, text):
    """The delayed event a module text logs at a time, or None."""
    found = application().delayed_event(text)
    if found is None:
        return None
    name, trigger, delay = found
    return Event(time, trigger, name, delay)


def parse_events(record):
    """The delayed events of a record of the PD's lines (its console, zeq_monitor's output, the log
    of ./run), in time order; the same line on the console and on the monitoring port counts once."""
    events = set()
    for line in record:
        message = lines.module_message(line)
        event = message and event_at(*message)
        if event:
            events.add(event)
    return sorted(events, key=lambda ev: ev.time)


class _Pending:
    """Each trigger's requests not delivered yet, in order of their due times."""

    def __init__(self, grace, deliveries):
        self.queues = {}  # trigger -> sorted list of (due, requested, delay)
        self.grace = grace
        self.deliveries = deliveries

    def expire(self, trigger, now):
        queue = self.queues.get(trigger, [])
        while queue and queue[0][0] + self.grace < now:
            due, requested, delay = queue.pop(0)
            self.deliveries.append(Delivery(trigger, application().event_of(trigger) or "?", requested, delay, due,
                                            None))

    def request(self, trigger, due, requested, delay):
        queue = self.queues.setdefault(trigger, [])
        queue.append((due, requested, delay))
        queue.sort()


def reconstruct(ticks, events, end, grace=MISSING_GRACE):
    """Matches each event with the earliest due pending request of its trigger.

    A request due more than `grace` before an event of its trigger, or before the end of the
    record, was never delivered: it is missing, and later events are not matched with it."""
    app = application()
    deliveries = []
    pending = _Pending(grace, deliveries)
    timeline = [(t.time, 0, t) for t in ticks] + [(e.time, 1, e) for e in events]
    timeline.sort(key=lambda item: (item[0], item[1]))
    for time, _, item in timeline:
        if isinstance(item, Tick):
            if app.resets_on(item.seq):
                pending.expire(app.request_trigger, time)
                pending.queues.pop(app.request_trigger, None)  # cancelled: neither delivered nor missing
            if app.requests_on(item.seq):
                for delay in app.request_delays_ns:
                    pending.request(app.request_trigger, time + delay, time, delay)
            continue
        pending.expire(item.trigger, time)
        queue = pending.queues.get(item.trigger)
        if queue:
            due, requested, delay = queue.pop(0)
            deliveries.append(Delivery(item.trigger, item.name, requested, delay, due, time))
        else:
            deliveries.append(Delivery(item.trigger, item.name, None, None, None, time))
        pending.request(item.trigger, time + item.next_delay, time, item.next_delay)
    for trigger in list(pending.queues):
        pending.expire(trigger, end)
    deliveries.sort(key=_in_order)
    return deliveries


def whole_cycles(ticks, events, complete_since=None):
    """Of the ticks and events a window holds, those that can be matched without a request the
    window has lost: from the first request tick on (at or after `complete_since`, from when the
    window holds every event, when it has had to drop some by number rather than age). An event
    before it belongs to a cycle whose requests, or the events that asked for its own, may be gone,
    and would be matched with another chain's request. Gives (ticks, events, the time of that
    request tick); no ticks or events at all before a request tick."""
    app = application()
    start = next((t for t in ticks if app.requests_on(t.seq) and (complete_since is None or t.time >= complete_since)),
                 None)
    if start is None:
        return [], [], None
    return [t for t in ticks if t.time >= start.time], [e for e in events if e.time >= start.time], start.time


def cycle_chains(ticks, events, latest, grace=MISSING_GRACE):
    """The chains of the newest cycle, one per request of its request tick: each link's request,
    delay, due time and state (delivered, with its delivery and lateness; missing; cancelled by the
    cycle's reset; pending), as plain data; None before the first request tick."""
    app = application()
    starts = [t for t in ticks if app.requests_on(t.seq)]
    if not starts:
        return None
    begin = starts[-1]
    reset = next((t for t in ticks if t.seq > begin.seq and app.resets_on(t.seq)), None)
    cycle_ticks = [t for t in ticks if t.seq >= begin.seq]
    cycle_events = [e for e in events if e.time >= begin.time and e.trigger == app.request_trigger
                    and (reset is None or e.time <= reset.time)]
    deliveries = reconstruct(cycle_ticks, cycle_events, reset.time if reset else latest, grace)
    outcome = {(d.requested, d.due): d for d in deliveries if d.requested is not None}
    next_delay = {e.time: e.next_delay for e in cycle_events}
    chains = [_chain(begin.time, delay, outcome, next_delay, reset) for delay in app.request_delays_ns]
    return {"request_seq": begin.seq, "request_t": begin.time, "reset_t": reset.time if reset else None,
            "chains": chains}


def _chain(requested, delay, outcome, next_delay, reset):
    """One chain's links, from its first request on."""
    links = []
    while delay is not None and len(links) < MAX_CHAIN_LINKS:
        due = requested + delay
        d = outcome.get((requested, due))
        link = {"requested": requested, "delay_ns": delay, "due": due, "delivered": None}
        links.append(link)
        if d is not None and d.delivered is not None:
            link.update(state="delivered", delivered=d.delivered, lateness_ns=d.lateness)
            requested, delay = d.delivered, next_delay.get(d.delivered)
            continue
        if d is not None:
            link["state"] = "missing"
        elif reset is not None:
            link.update(state="cancelled", cancelled=reset.time)
        else:
            link["state"] = "pending"
        delay = None
    return links


def _in_order(delivery):
    return delivery.due if delivery.due is not None else delivery.delivered


def first_whole_cycle(fitted, record_start=None, opening_event=None, grace=MISSING_GRACE):
    """The first request tick of data.log whose cycle a record that begins at `record_start` holds
    whole, or None. Every event of a cycle comes at least the shortest request delay after its
    request tick, so a record that begins by then holds them all; so does one that begins with an
    event (`opening_event`, its time) no later than the grace after that, which can only be the
    cycle's first: any earlier one would have come before its due time."""
    app = application()
    earliest = min(app.request_delays_ns)

    def whole(tick):
        due = tick.time + earliest
        return (record_start is None or due >= record_start
                or (opening_event is not None and due <= opening_event <= due + grace))

    return next((t for t in fitted.ticks if app.requests_on(t.seq) and whole(t)), None)


@dataclasses.dataclass
class Matching:
    deliveries: list  # of Delivery, the partial ones among them
    first_cycle: Tick | None  # the request tick the request trigger's events are matched from


def match(fitted, events, record_span=None, grace=MISSING_GRACE):
    """The Matching of a slice of the logs: data.log's ticks as fitted (a schedule.Schedule) and
    the delayed events of a record of the PD's lines, whose first and last time stamps are
    `record_span` (None: it covers the ticks). The request trigger's events are matched from the
    first whole cycle on (first_whole_cycle), except in a cycle whose request tick data.log lacks; a reset tick that
    data.log lacks still cancelled what was pending, at its scheduled time. Events after data.log's
    last tick and the one tick that may follow it unseen are not matched either. Those left out
    are deliveries of their own, with the reason in `partial`.

    A request is missing when it is still undelivered `grace` after it fell due, within what both
    logs hold: up to the last tick or event, or to the record's end where the record ends more
    than a status period (in which the PD logs at least its alive line) before the last tick."""
    app = application()
    trigger = app.request_trigger
    record_start, record_end = record_span or (None, None)
    opening = next((e.time for e in events if e.trigger == trigger), None)
    first = first_whole_cycle(fitted, record_start, opening if opening == record_start else None, grace)
    last = fitted.ticks[-1].time
    after = last + fitted.period
    at = {t.seq: t.time for t in fitted.ticks}
    missing = set(fitted.missing_ticks)
    resets = [Tick(seq=seq, time=fitted.scheduled(seq)) for seq in fitted.missing_ticks if app.resets_on(seq)]
    unseen = []  # (from, to) of each cycle whose request tick data.log lacks
    for seq in fitted.missing_ticks:
        if app.requests_on(seq):
            reset = next(r for r in range(seq + 1, seq + app.cycle_ticks + 1) if app.resets_on(r))
            end = at[reset] if reset in at else fitted.scheduled(reset) if reset in missing else after
            unseen.append((fitted.scheduled(seq), end))

    def left_out(event):
        if event.time > after:
            return AFTER_LAST_TICK
        if event.trigger != trigger:
            return None
        if first is None or event.time < first.time:
            return BEFORE_FIRST_CYCLE
        if any(start <= event.time <= end for start, end in unseen):
            return REQUEST_TICK_MISSING
        return None

    matched, partial = [], []
    for event in events:
        reason = left_out(event)
        if reason is None:
            matched.append(event)
        else:
            partial.append(Delivery(event.trigger, event.name, None, None, None, event.time, reason))
    end = max([last] + [e.time for e in matched])
    if record_end is not None and record_end + app.status_period_ns < last:
        end = min(end, record_end)
    # A tick beyond the end would judge requests against events the record no longer holds.
    ticks = [t for t in fitted.ticks + resets if first is not None and first.time <= t.time <= end]
    return Matching(sorted(reconstruct(ticks, matched, end, grace) + partial, key=_in_order), first)
