"""The application's timing, as the build writes it out of the PD's own tables
(share/zeq/application.json): the Ticker's period, the PD's status period, modA's 21-tick cycle
(on its request tick four requests to DL_Trig2 with their delays, on its reset tick the
cancellation of what DL_Trig2 has pending) and the delayed events, each with the text modA logs of
it and the step by which it moves the next delay."""

import dataclasses
import functools
import re

from . import printf, share
from .lines import NS

FILE = "application.json"


@dataclasses.dataclass(frozen=True)
class EventKind:
    event: str  # Flim, Flam, Flum
    trigger: str  # the dynamic trigger that delivers it
    format: str  # what modA logs of it; its last two values are the next delay's seconds and nanoseconds
    step_ns: int  # every such event sets the next delay to (delay + step) mod modulo
    modulo_ns: int

    @functools.cached_property
    def regex(self):
        return re.compile(printf.pattern(self.format))

    def next_delay(self, text):
        """The delay a module text of this event asks for next, in ns, or None when it is not one."""
        found = self.regex.fullmatch(text)
        return int(found.group(found.lastindex - 1)) * NS + int(found.group(found.lastindex)) if found else None


@dataclasses.dataclass(frozen=True)
class Application:
    tick_period_ns: int
    status_period_ns: int
    cycle_ticks: int
    request_tick: int  # a tick whose number is this modulo cycle_ticks sends the requests
    reset_tick: int  # and one whose number is this (modulo cycle_ticks) cancels what is pending
    request_trigger: str
    request_delays_ns: tuple
    first_delay_ns: int
    events: tuple

    def requests_on(self, seq):
        return seq % self.cycle_ticks == self.request_tick % self.cycle_ticks

    def resets_on(self, seq):
        return seq % self.cycle_ticks == self.reset_tick % self.cycle_ticks

    def event_of(self, trigger):
        return next((kind.event for kind in self.events if kind.trigger == trigger), None)

    def delayed_event(self, text):
        """A module text that logs a delayed event: (event, trigger, next delay in ns), or None."""
        for kind in self.events:
            delay = kind.next_delay(text)
            if delay is not None:
                return kind.event, kind.trigger, delay
        return None


@functools.cache
def application():
    model = share.load(FILE)
    return Application(**dict(model, request_delays_ns=tuple(model["request_delays_ns"]),
                              events=tuple(EventKind(**event) for event in model["events"])))
