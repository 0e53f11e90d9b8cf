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


@dataclasses.dataclass
class Delivery:
    trigger: str
    name: str
    requested: int | None  # when the request was made (None: no pending request matched)
    delay: int | None
    due: int | None
    delivered: int | None  # None: never delivered (missing)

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
    deliveries.sort(key=lambda d: d.due if d.due is not None else d.delivered)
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

