"""What the zeq web view knows of a running PD, built from what its peers and files show.

Inputs, one record or line at a time: pf_manager's JSON lines, zeq_monitor's JSON lines, the PD's
console (text, bytes kept), data.log, and the PD's threads from /proc. No protocol code: the link's
messages arrive decoded by pf_manager. The line forms, the PD's diagnostics and the application's
cycle are the tools' package's (zeq), and so are the tick schedule and the matching of delayed
events with their requests, so that the view and the timing report agree.

Everything is kept for a window of time (10 minutes by default) that ends at the newest time seen,
and every list also has a ceiling of entries, so that no rate of input makes the state grow.
Lines of the kinds that outside traffic drives (rejected datagrams and the like) are counted by
kind instead of kept, so a flood costs counters, not rows.
"""

import collections
import re

from pd_threads import COMPONENTS, TICKER, TRIGGERS, thread_roles
from view_application import application as application_part
from view_commands import CommandHistory
from zeq import events, lines
from zeq.application import application
from zeq.diagnostics import table
from zeq.escape import escape, wire_text

NS = lines.NS
# Ceilings of the kept lists, whatever the window.
MAX_TRAFFIC = 2000
MAX_LOGS = 3000
MAX_HEARTBEATS = 2000
MAX_TICKS = 2000
MAX_EVENTS = 2000
MAX_SOURCE_NOTES = 20
MAX_PD_VIEW = 40
# Rows handed to the page in one update: beyond it the page is told how many it did not get.
MAX_ROWS_PER_UPDATE = 200
# Recent lines (their hashes), to count once what arrives both on the console and the monitoring
# port: enough for one source to lag the other by this many lines in a flood.
RECENT_KEYS = 16384

PF_HEARTBEAT = 3 * NS  # pf_manager's default; its heartbeat note says when it is changed
GAP_FACTOR = 1.5  # an interval this much longer than the period is a gap

INSTANCES = {
    "FlimFlamFlum/FlimFlamFlum_modA_Instance": "modA",
    "FlimFlamFlum/FlimFlamFlum_modB_Instance": "modB",
}
# The PD's view of its peers is shown as such, not counted with the lines outside traffic drives.
PEER_VIEW = {"PD_UP": True, "PD_TIMED_OUT": False}
ALIVE = "alive - sent PD status"  # the supervision loop's line, which answers no command


def refused_kind(reason):
    """pf_manager's refusals carry numbers in their reasons: grouped by the words alone."""
    return "pf_manager: " + re.sub(r"\d+", "N", reason or "?")


def message_summary(record):
    if "status" in record:
        return f"status {record.get('status_name') or '?'} ({record['status']}), deployment {record.get('deployment_id')}"
    if "euid" in record:
        return f"euid {record.get('euid_name') or hex(record['euid'])}"
    if "too_short_for" in record:
        return f"payload too short for {record['too_short_for']}"
    if "payload_head" in record:
        return f"{record.get('payload_size')} payload bytes: {record['payload_head']}..."
    return ""


def page_constants():
    """What the page draws by, sent with every snapshot so that the page keeps no copy of it."""
    app = application()
    return {"max_rows": {"traffic": MAX_TRAFFIC, "logs": MAX_LOGS, "heartbeats": MAX_HEARTBEATS},
            "tick_period_ns": app.tick_period_ns, "pd_period_ns": app.status_period_ns,
            "components": list(COMPONENTS), "request_tick": app.request_tick, "chains": len(app.request_delays_ns)}


class Window:
    """Entries in time order for a window of time, with a ceiling of entries. Each entry also gets a
    serial number, so that the page can be sent what came since it was last told."""

    def __init__(self, ceiling):
        self.entries = collections.deque(maxlen=ceiling)
        self.serial = 0
        self.sent = 0  # serial of the last entry handed out in an update

    def add(self, entry):
        self.serial += 1
        entry["n"] = self.serial
        self.entries.append(entry)
        return entry

    def prune(self, since):
        while self.entries and self.entries[0]["t"] < since:
            self.entries.popleft()

    def unsent(self, most):
        """The entries added since the last call, at most `most` of them (the newest), and how many
        more there were."""
        fresh = []
        for entry in reversed(self.entries):
            if entry["n"] <= self.sent or len(fresh) == most:
                break
            fresh.append(entry)
        skipped = self.serial - self.sent - len(fresh)
        self.sent = self.serial
        fresh.reverse()
        return fresh, skipped


class ViewState:
    def __init__(self, window_seconds=600):
        self.window = int(window_seconds * NS)
        self.pd_period = application().status_period_ns
        self.latest = 0  # newest time seen in any input: the end of the window
        self.traffic = Window(MAX_TRAFFIC)
        self.logs = Window(MAX_LOGS)
        self.heartbeats = Window(MAX_HEARTBEATS)
        self.ticks = collections.deque(maxlen=MAX_TICKS)  # (seq, time, length field, hex length) of one run
        self.events = collections.deque(maxlen=MAX_EVENTS)  # zeq.events.Event of the delayed-event lines
        self.recent = collections.OrderedDict()
        self.last_beat = {}  # "pd"/"pf" -> time of the last heartbeat
        self.link = {"pd_status": None, "pd_status_name": None, "deployment_id": None, "last_status_ns": None,
                     "pd_view": None, "pd_view_ns": None, "pf_silent_until_ns": None, "pf_heartbeat_s": PF_HEARTBEAT / NS}
        self.pd_view = collections.deque(maxlen=MAX_PD_VIEW)  # the PD's lines about its peers
        self.components = {name: {"state": None, "t": None} for name in COMPONENTS}
        self.threads = []
        self.pd = {"pid": None, "running": None}
        self.rejected = {}  # kind -> counts
        self.history = CommandHistory()
        self.sources = {}
        self.source_notes = collections.deque(maxlen=MAX_SOURCE_NOTES)
        self.data_lines_ignored = 0
        self._dirty = set()
        self._derived = None  # tick schedule, latenesses and chains, computed when asked for

    @property
    def commands(self):
        return self.history.entries

    # ----- time and bookkeeping
    def _seen(self, t):
        if t and t > self.latest:
            self.latest = t

    def _once(self, key):
        """True the first time a line is seen, whether on the console or the monitoring port."""
        key = hash(key)
        if key in self.recent:
            return False
        self.recent[key] = True
        if len(self.recent) > RECENT_KEYS:
            self.recent.popitem(last=False)
        return True

    def _mark(self, *parts):
        self._dirty.update(parts)

    def _reply(self, t, text, category):
        if self.history.reply(t, text, category):
            self._mark("commands")

    # ----- pf_manager
    def pf_record(self, record):
        t = record.get("time_ns")
        self._seen(t)
        kind = record.get("type")
        if kind in ("rx", "tx"):
            self._message(record)
        elif kind == "refused":
            self._count(refused_kind(record.get("reason")), t, record.get("reason", ""), shown=1)
        elif kind == "raw":
            row = self.traffic.add({"t": t, "dir": "tx", "cause": "command", "id": "raw datagram",
                                    "summary": record.get("bytes", ""), "fragments": "", "size": record.get("size"),
                                    "sent": record.get("sent"), "fields": ""})
            self._reply(t, f"tx raw datagram of {row['size']} bytes" + ("" if row["sent"] else " (not sent)"), "own")
            self._mark("traffic")
        elif kind == "command":
            self.history.record(record)
            self._mark("commands")
        elif kind == "note":
            self._note(record)

    def _message(self, record):
        t = record["time_ns"]
        direction = record["type"]
        id_text = record.get("id_name") or (str(record["id"]) if "id" in record else "?")
        summary = message_summary(record)
        fragments = " ".join(f"{f.get('part_name') or f.get('part')}#{f.get('counter')} ({f.get('size')} B)"
                             for f in record.get("fragments", []))
        listed = len(record.get("fragments", []))
        if record.get("fragment_count", listed) > listed:
            fragments += f" ... {record['fragment_count']} in all"
        fields = " ".join(f"{k}={record[k]}" for k in ("ecoa_mark", "version", "domain", "from_pd", "id",
                                                        "payload_size", "sequence_number", "platform_id", "channel")
                          if k in record)
        self.traffic.add({"t": t, "dir": direction, "cause": record.get("cause"), "id": id_text,
                                "domain": record.get("domain_name") or record.get("domain"),
                                "from_pd": record.get("from_pd"), "summary": summary, "fragments": fragments,
                                "size": record.get("size"), "sent": record.get("sent"), "fields": fields})
        self._mark("traffic")
        status_message = record.get("id_name") == "PLATFORM_STATUS"
        if direction == "rx" and status_message and record.get("from_pd") == 1:
            self.link.update(pd_status=record.get("status"), pd_status_name=record.get("status_name"),
                             deployment_id=record.get("deployment_id"), last_status_ns=t)
            self._beat("pd", t, self.pd_period)
            self._mark("link")
        elif direction == "tx" and status_message and record.get("cause") in ("heartbeat", "announce"):
            self._beat("pf", t, int(self.link["pf_heartbeat_s"] * NS))
        text = f"{direction} {id_text}: {summary}".rstrip(": ")
        if direction == "rx":
            self._reply(t, text, "status" if status_message else "rx")
        elif record.get("cause") == "command":
            self._reply(t, text + ("" if record.get("sent", True) else " (not sent)"), "own")

    def _beat(self, who, t, period):
        before = self.last_beat.get(who)
        gap = None
        if before is not None and t - before > period * GAP_FACTOR:
            gap = (t - before) / NS
        self.last_beat[who] = t
        self.heartbeats.add({"t": t, "from": who, "gap": gap})
        self._mark("heartbeats")

    def _note(self, record):
        t = record.get("time_ns")
        event = record.get("event")
        if event == "silent":
            self.link["pf_silent_until_ns"] = t + int(record.get("seconds", 0) * NS)
            self._mark("link")
        elif event == "silence_over":
            self.link["pf_silent_until_ns"] = None
            self._mark("link")
        elif event == "heartbeat" and "seconds" in record:
            self.link["pf_heartbeat_s"] = record["seconds"]
            self._mark("link")
        if event in ("silent", "silence_over", "heartbeat", "help"):
            self._reply(t, record.get("text", event), "own")
        elif event in ("listening", "input_ended"):
            self.source_note("pf_manager", record.get("text", event), t)

    # ----- commands the page sends
    def command_sent(self, line, t):
        """A command the page asked for, as written to pf_manager."""
        self._mark("commands")
        return self.history.sent(line, t)

    # ----- zeq_monitor
    def monitor_record(self, record):
        t = record.get("time_ns")
        self._seen(t)
        kind = record.get("kind")
        if kind == 3:
            name = INSTANCES.get(record.get("instance"), record.get("instance"))
            if name in self.components:
                self.components[name] = {"state": record.get("state_name"), "t": t}
                self._mark("components")
            self._log(t, "lifecycle", escape(record.get("line", "")), "monitor")
        elif kind == 4 and "text" in record:
            self._pd_line("generic" if record.get("origin") == "GENERIC" else "container", record["seconds"],
                          record["nanoseconds"], record["text"], "monitor", record.get("level_name"))
        elif kind == 5 and "text" in record:
            self._pd_line("module", record["seconds"], record["nanoseconds"], record["text"], "monitor",
                          record.get("level_name"))
        else:
            self._log(t, "other", escape(record.get("line", "").rstrip("\n")), "monitor")

    # ----- the PD's console
    def console_line(self, raw, t):
        """One line of the PD's standard output (bytes, without its line end), seen at time t. Its
        time-stamped lines carry the PD's own time; a plain line only the time it was read."""
        for kind, seconds, nanoseconds, level, text in lines.split_console(wire_text(raw)):
            if kind == "console":
                self._plain_line(text, t)
            else:
                self._pd_line(kind, int(seconds), int(nanoseconds), text, "console", level)

    def _plain_line(self, text, t):
        diagnostic, found = table().rate_limited(text)
        if diagnostic is not None and diagnostic.id not in PEER_VIEW:
            self._count(diagnostic.kind_of(found), t, text)
            return
        self._log(t, "console", escape(text), "console")

    def _pd_line(self, kind, seconds, nanoseconds, text, source, level):
        """A time-stamped container or module line, counted once from either source."""
        if not self._once((kind, seconds % 2**32, nanoseconds, text)):
            return
        t = lines.clock(seconds, nanoseconds)
        self._seen(t)
        body = text.rstrip("\n")
        escaped = escape(body)
        if kind in ("container", "generic"):
            if self._counted(t, body, escaped):
                return
        else:
            event = events.event_at(t, body)
            if event:
                self.events.append(event)
                self._derived = None
                self._mark("application")
        self._log(t, kind, escaped, source, level)
        if kind in ("container", "generic") and body != ALIVE:
            self._reply(t, escaped, "container")

    def _counted(self, t, body, escaped):
        """A container text counted by its kind instead of listed (a rate-limit summary, a line
        outside traffic drives); the PD's view of its peers noted."""
        summary = table().summary(body)
        if summary:
            self._count(summary[1], t, escaped, shown=0, suppressed=summary[0])
            return True
        diagnostic, found = table().rate_limited(body)
        if diagnostic is None:
            return False
        if diagnostic.id not in PEER_VIEW:
            self._count(diagnostic.kind_of(found), t, escaped)
            self._reply(t, escaped, "container")
            return True
        up, peer = PEER_VIEW[diagnostic.id], int(found.group(1))
        self.pd_view.append({"t": t, "pd": peer, "up": up, "text": body})
        if peer == 0:
            self.link.update(pd_view="UP" if up else "TIMED OUT", pd_view_ns=t)
        self._mark("link")
        self._reply(t, escaped, "pd_view")
        return False

    def _log(self, t, kind, text, source, level=None):
        self.logs.add({"t": t, "kind": kind, "text": text, "src": source, "level": level})
        self._mark("logs")

    def _count(self, kind, t, text, shown=1, suppressed=0):
        entry = self.rejected.setdefault(kind, {"lines": 0, "suppressed": 0, "last_ns": None, "last_text": ""})
        entry["lines"] += shown
        entry["suppressed"] += suppressed
        if shown:
            entry["last_ns"], entry["last_text"] = t, text
        self._mark("rejected")

    # ----- data.log
    def data_line(self, raw, t=None):
        line = wire_text(raw).rstrip("\r\n")
        tick = lines.data_line(line)
        if tick is None:
            if line.strip():
                self.data_lines_ignored += 1
                self._mark("application")
            return
        if self.ticks and tick.seq <= self.ticks[-1][0]:
            self.ticks.clear()  # a new run of the PD in the same data.log
            self.events.clear()
        self.ticks.append((tick.seq, tick.time, tick.length, tick.hex_length))
        self._seen(tick.time)
        self._derived = None
        self._mark("application")

    # ----- threads
    def set_threads(self, pid, threads, t):
        """The PD's threads as /proc shows them at time t (None: the PD is not running)."""
        running = threads is not None
        if running != self.pd["running"] or pid != self.pd["pid"]:
            self.pd = {"pid": pid, "running": running}
            self._mark("components")
        if not running:
            if self.threads:
                self.threads = []
                self._mark("components")
            return
        roles = thread_roles(pid, threads)
        listed = [dict(t, role=roles.get(t["tid"], "")) for t in threads]
        if listed != self.threads:
            self.threads = listed
            self._mark("components")
        for thread in listed:
            role = thread["role"]
            if role in TRIGGERS + (TICKER,) and self.components[role]["state"] is None:
                # A trigger is RUNNING once its queue thread runs; the Ticker has no lifecycle.
                self.components[role] = {"state": "RUNNING" if role != TICKER else "started", "t": t}
                self._mark("components")

    # ----- the sources themselves
    def source_state(self, name, state):
        if self.sources.get(name) != state:
            self.sources[name] = state
            self._mark("sources")

    def source_note(self, name, text, t):
        self.source_notes.append({"t": t, "source": name, "text": escape(text)})
        self._mark("sources")

    # ----- what the page is sent
    def prune(self):
        since = self.latest - self.window
        for window in (self.traffic, self.logs, self.heartbeats):
            window.prune(since)
        while self.ticks and self.ticks[0][1] < since:
            self.ticks.popleft()
            self._derived = None
        while self.events and self.events[0].time < since:
            self.events.popleft()
            self._derived = None
        while self.pd_view and self.pd_view[0]["t"] < since:
            self.pd_view.popleft()

    def derived(self):
        if self._derived is None:
            self._derived = application_part(list(self.ticks), list(self.events), self.latest)
        return self._derived

    def _parts(self, names):
        parts = {}
        if "link" in names:
            parts["link"] = dict(self.link, pd_view_lines=list(self.pd_view))
        if "components" in names:
            parts["components"] = {"states": self.components, "threads": self.threads, "pd": self.pd}
        if "application" in names:
            parts["application"] = dict(self.derived(), data_lines_ignored=self.data_lines_ignored)
        if "rejected" in names:
            parts["rejected"] = self.rejected
        if "commands" in names:
            parts["commands"] = self.history.page()
        if "sources" in names:
            parts["sources"] = {"states": self.sources, "notes": list(self.source_notes)}
        return parts

    def snapshot(self):
        """Everything, for a page that has just connected."""
        self.prune()
        message = {"type": "snapshot", "latest_ns": self.latest, "window_ns": self.window,
                   "constants": page_constants()}
        message.update(self._parts({"link", "components", "application", "rejected", "commands", "sources"}))
        for name in ("traffic", "logs", "heartbeats"):
            window = getattr(self, name)
            rows = list(window.entries)
            message[name] = rows[-MAX_ROWS_PER_UPDATE:] if name != "heartbeats" else rows
            message[name + "_skipped"] = len(rows) - len(message[name])
        return message

    def take_update(self):
        """What changed since the last update, or None; rows beyond what one update carries are only
        counted."""
        if not self._dirty:
            return None
        self.prune()
        dirty, self._dirty = self._dirty, set()
        message = {"type": "update", "latest_ns": self.latest}
        message.update(self._parts(dirty))
        for name in ("traffic", "logs", "heartbeats"):
            if name in dirty:
                rows, skipped = getattr(self, name).unsent(MAX_ROWS_PER_UPDATE)
                message[name] = rows
                message[name + "_skipped"] = skipped
        return message
