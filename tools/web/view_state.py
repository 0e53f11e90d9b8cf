"""What the zeq web view knows of a running PD, built from what its peers and files show.

Inputs, one record or line at a time: pf_manager's JSON lines, zeq_monitor's JSON lines, the PD's
console (text, bytes kept), data.log, and the PD's threads from /proc. No protocol code: the link's
messages arrive decoded by pf_manager. The line forms, the PD's diagnostics and the application's
cycle are the tools' package's (zeq), and so are the tick schedule and the matching of delayed
events with their requests, so that the view and the timing report agree.

Everything is kept for a window of time (10 minutes by default) that ends at the view's clock, and
every list also has a ceiling of entries, so that no rate of input makes the state grow. A live
line is placed, windowed and moves the clock by the time it was received; the time it names itself
is only shown, and marked when it is far from that. A line replayed from a file (what the file held
when the view started) keeps its own time, as long as it keeps the order of the lines before it.
Monitoring lines that zeq_monitor saw come from elsewhere than the PD's own sockets are counted and
shown apart, and change nothing else.
Lines of the kinds that outside traffic drives (rejected datagrams and the like) are counted by
kind instead of kept, so a flood costs counters, not rows.
"""

import collections
import re
import time

from pd_threads import COMPONENTS, TICKER, TRIGGERS, thread_roles
from view_application import application as application_part
from view_commands import CommandHistory
from view_metrics import Totals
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
MAX_FOREIGN = 20  # foreign monitoring lines shown
MAX_FAR = 20  # lines stamped far from when they came, shown
# Rows handed to the page in one update: beyond it the page is told how many it did not get.
MAX_ROWS_PER_UPDATE = 200
# Recent lines (their hashes), to count once what arrives both on the console and the monitoring
# port: enough for one source to lag the other by this many lines in a flood.
RECENT_KEYS = 16384

PF_HEARTBEAT = 3 * NS  # pf_manager's default; its heartbeat note says when it is changed
GAP_FACTOR = 1.5  # an interval this much longer than the period is a gap
# A line whose own time lies further than this from when it came is shown as such, and neither
# places it nor enters the model of ticks and events. The console is read every 0.2 s and a busy
# machine may hold up a reader for seconds: the PD's own lines stay well within it.
FAR_NS = 30 * NS
# A source that has said nothing for this many of its periods has gone quiet: what it gave is shown
# as of when it was last seen.
QUIET_PERIODS = 2
THREAD_POLL_NS = NS  # how often the server reads the PD's threads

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


class Placement:
    """Where one source's entries go on the view's time line. A live entry goes where it was
    received; a replayed one at its own time while that keeps the order of the replay, else after
    the last one in order, marked. Gives (time placed, whether a time of its own is far from there,
    whether the placement may move the view's clock)."""

    def __init__(self, now):
        self.now = now
        self.replayed = None  # the last time placed in order, of this source's replay

    def place(self, stamp, received, replay):
        if not replay:
            return received, stamp is not None and abs(stamp - received) > FAR_NS, True
        # A record of zeq_monitor or pf_manager keeps the time it was received; a line of text
        # only has the time it names itself.
        own = received if received is not None else stamp
        if own is None:
            # A replayed line without a time of its own goes with the lines before it.
            return self.replayed, False, False
        in_order = (self.replayed is None or own >= self.replayed - FAR_NS) and own <= self.now() + FAR_NS
        if not in_order:
            return self.replayed, True, False
        self.replayed = max(own, self.replayed or own)
        return own, stamp is not None and abs(stamp - own) > FAR_NS, True


class ViewState:
    def __init__(self, window_seconds=600, now=time.time_ns):
        self.window = int(window_seconds * NS)
        self.now = now
        self.pd_period = application().status_period_ns
        self.latest = 0  # the view's clock: the newest time an entry was placed at
        self.traffic = Window(MAX_TRAFFIC)
        self.logs = Window(MAX_LOGS)
        self.heartbeats = Window(MAX_HEARTBEATS)
        # (seq, its own time, length field, hex length, time placed) of one run
        self.ticks = collections.deque()
        self.events = collections.deque()  # zeq.events.Event of the delayed-event lines
        self.event_placed = collections.deque()  # the time each of them was placed
        self.events_complete_since = None  # the own time from which no event was dropped for room
        self.recent = collections.OrderedDict()
        self.last_beat = {}  # "pd"/"pf" -> time of the last heartbeat
        self.link = {"pd_status": None, "pd_status_name": None, "deployment_id": None, "last_status_ns": None,
                     "pd_view": None, "pd_view_ns": None, "pf_silent_until_ns": None, "pf_heartbeat_s": PF_HEARTBEAT / NS}
        self.pd_view = collections.deque(maxlen=MAX_PD_VIEW)  # the PD's lines about its peers
        self.components = {name: {"state": None, "t": None} for name in COMPONENTS}
        self.threads = []
        self.pd = {"pid": None, "running": None, "ended_ns": None}
        self.rejected = {}  # kind -> counts
        self.history = CommandHistory()
        self.sources = {}
        self.source_notes = collections.deque(maxlen=MAX_SOURCE_NOTES)
        self.data_lines_ignored = 0
        # When each kind of input last brought something, by the view's clock: what the page greys
        # when it has gone quiet.
        self.seen = {"pd_status": None, "pf_manager": None, "pd_lines": None, "data_log": None, "threads": None}
        self.foreign = {"lines": 0, "last": collections.deque(maxlen=MAX_FOREIGN)}
        self.monitor_checked = None  # whether zeq_monitor tells the PD's lines from foreign ones
        self.far = {"lines": 0, "last": collections.deque(maxlen=MAX_FAR)}
        self.placements = {}
        self.totals = Totals()
        self._dirty = set()
        self._derived = None  # tick schedule, latenesses and chains, computed when asked for

    @property
    def commands(self):
        return self.history.entries

    # ----- time and bookkeeping
    def _seen(self, t):
        if t and t > self.latest:
            self.latest = t

    def _place(self, source, stamp, received, replay, text=None):
        """The time an entry of a source is placed at, with the view's clock moved to it; a line
        whose own time is far from there is noted."""
        placement = self.placements.get(source)
        if placement is None:
            placement = self.placements[source] = Placement(self.now)
        t, far, moves = placement.place(stamp, received, replay)
        if t is None:
            t = self.latest or self.now()
        if moves:
            self._seen(t)
        if far:
            self.far["lines"] += 1
            self.far["last"].append({"t": t, "stamp": stamp, "source": source, "text": escape(text or "")})
            self._mark("sources")
        return t, far

    def _fresh(self, what, t):
        if t is not None and (self.seen[what] is None or t > self.seen[what]):
            self.seen[what] = t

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
    def pf_record(self, record, replay=False):
        """One of pf_manager's records, whose time is when pf_manager received, sent or noted what
        it describes."""
        t, _ = self._place("pf_manager", None, record.get("time_ns"), replay)
        record = dict(record, time_ns=t)
        self._fresh("pf_manager", t)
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
            self._fresh("pd_status", t)
            self.totals.pd_statuses += 1
            self._mark("link")
        elif direction == "tx" and status_message and record.get("cause") in ("heartbeat", "announce"):
            self._beat("pf", t, int(self.link["pf_heartbeat_s"] * NS))
            self.totals.pf_heartbeats += 1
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
        elif event == "listening" and "listen_port" in record:
            # Its own text offers typing help, which the page has no place for: the ports alone.
            self.source_note("pf_manager", f"listening on port {record['listen_port']}, sending to the PD's "
                                           f"{record.get('pd_port')}", t)
        elif event in ("listening", "input_ended"):
            self.source_note("pf_manager", record.get("text", event), t)

    # ----- commands the page sends
    def command_sent(self, line, t):
        """A command the page asked for, as written to pf_manager."""
        self._mark("commands")
        return self.history.sent(line, t)

    # ----- zeq_monitor
    def monitor_record(self, record, replay=False):
        """One of zeq_monitor's records: a datagram of the monitoring port, with the time it was
        received. One that did not come from the PD's own socket is only counted and shown apart."""
        received = record.get("time_ns")
        if "from_pd" in record or self.monitor_checked is None:
            self.monitor_checked = "from_pd" in record
        if record.get("from_pd") is False:
            t, _ = self._place("zeq_monitor", None, received, replay)
            self.foreign["lines"] += 1
            self.foreign["last"].append({"t": t, "source": f"{record.get('source_address')}:{record.get('source_port')}",
                                         "text": escape(record.get("line", "").rstrip("\n"))})
            self._mark("sources")
            return
        stamp = lines.clock(record["seconds"], record["nanoseconds"]) if "seconds" in record else None
        t, far = self._place("zeq_monitor", stamp, received, replay, record.get("line"))
        kind = record.get("kind")
        if kind == 3:
            name = INSTANCES.get(record.get("instance"), record.get("instance"))
            if name in self.components:
                self.components[name] = {"state": record.get("state_name"), "t": t}
                self._mark("components")
            self._fresh("pd_lines", t)
            self._log(t, "lifecycle", escape(record.get("line", "")), "monitor")
        elif kind == 4 and "text" in record:
            self._pd_line("generic" if record.get("origin") == "GENERIC" else "container", record["seconds"],
                          record["nanoseconds"], record["text"], "monitor", record.get("level_name"), t, far)
        elif kind == 5 and "text" in record:
            self._pd_line("module", record["seconds"], record["nanoseconds"], record["text"], "monitor",
                          record.get("level_name"), t, far)
        else:
            self._log(t, "other", escape(record.get("line", "").rstrip("\n")), "monitor")

    # ----- the PD's console
    def console_line(self, raw, t=None):
        """One line of the PD's standard output (bytes, without its line end), read at time t, or
        replayed (t None). Its time-stamped lines carry the PD's own time; a plain line only the
        time it was read."""
        for kind, seconds, nanoseconds, level, text in lines.split_console(wire_text(raw)):
            if kind == "console":
                placed, _ = self._place("console", None, t, t is None)
                self._plain_line(text, placed)
                continue
            stamp = lines.clock(seconds, nanoseconds)
            placed, far = self._place("console", stamp, t, t is None, text)
            self._pd_line(kind, int(seconds), int(nanoseconds), text, "console", level, placed, far)

    def _plain_line(self, text, t):
        self._fresh("pd_lines", t)
        for identifier in ("CONSOLE_DID_NOT_KEEP_UP", "CONSOLE_WRITE_FAILED"):
            found = table()[identifier].match(text)
            if found:
                self.totals.console_dropped += int(found.group(1))
        diagnostic, found = table().rate_limited(text)
        if diagnostic is not None and diagnostic.id not in PEER_VIEW:
            self._count(diagnostic.kind_of(found), t, text)
            return
        self._log(t, "console", escape(text), "console")

    def _pd_line(self, kind, seconds, nanoseconds, text, source, level, placed, far=False):
        """A time-stamped container or module line, counted once from either source and placed
        where it first came. One whose own time is far from that is only listed, marked so."""
        if not self._once((kind, seconds % 2**32, nanoseconds, text)):
            return
        t = placed
        stamp = lines.clock(seconds, nanoseconds)
        body = text.rstrip("\n")
        escaped = escape(body)
        if far:
            self._log(t, kind, escaped, source, level, stamp=stamp, far=True)
            return
        self._fresh("pd_lines", t)
        if kind in ("container", "generic"):
            self.totals.health_line(body)
            self._file_dropped(body)
            if self._counted(t, body, escaped, stamp):
                return
        else:
            # The event model runs on the PD's own times, which a lateness is measured in.
            event = events.event_at(stamp, body)
            if event:
                if len(self.events) == MAX_EVENTS:
                    self.events.popleft()
                    self.event_placed.popleft()
                    self.events_complete_since = self.events[0].time
                self.events.append(event)
                self.event_placed.append(t)
                self._derived = None
                self._mark("application")
        self._log(t, kind, escaped, source, level, stamp=stamp)
        if kind in ("container", "generic") and body != ALIVE:
            self._reply(t, escaped, "container")

    def _file_dropped(self, body):
        """Lines the PD's file writer said it dropped, counted by the file they were for."""
        for identifier in ("FILE_LINES_NOT_QUEUED", "FILE_FIFO_FULL"):
            found = table()[identifier].match(body)
            if found:
                name = found.group(1)
                self.totals.file_dropped[name] = self.totals.file_dropped.get(name, 0) + int(found.group(2))

    def _counted(self, t, body, escaped, stamp):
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
        if not up:
            self.totals.timeouts[peer] = self.totals.timeouts.get(peer, 0) + 1
        self.pd_view.append({"t": t, "pd": peer, "up": up, "text": body})
        if peer == 0:
            # Since the time the PD says: its own line, not far from when it came.
            self.link.update(pd_view="UP" if up else "TIMED OUT", pd_view_ns=stamp)
        self._mark("link")
        self._reply(t, escaped, "pd_view")
        return False

    def _log(self, t, kind, text, source, level=None, stamp=None, far=False):
        """A listed line, placed at t; a line of the PD with the time it names itself."""
        entry = {"t": t, "kind": kind, "text": text, "src": source, "level": level}
        if stamp is not None:
            entry["stamp"] = stamp
        if far:
            entry["far"] = True
        self.logs.add(entry)
        self._mark("logs")

    def _count(self, kind, t, text, shown=1, suppressed=0):
        """Counts since the view started: the page and the metrics show the same figures."""
        entry = self.rejected.setdefault(kind, {"lines": 0, "suppressed": 0, "last_ns": None, "last_text": ""})
        entry["lines"] += shown
        entry["suppressed"] += suppressed
        if shown:
            entry["last_ns"], entry["last_text"] = t, text
        self._mark("rejected")

    # ----- data.log
    def data_line(self, raw, t=None):
        """One line of data.log, read at time t, or replayed (t None)."""
        line = wire_text(raw).rstrip("\r\n")
        tick = lines.data_line(line)
        if tick is None:
            if line.strip():
                self.data_lines_ignored += 1
                self._mark("application")
            return
        placed, far = self._place("data.log", tick.time, t, t is None, line)
        if far:
            return
        self._fresh("data_log", placed)
        if self.ticks and tick.seq <= self.ticks[-1][0]:
            self.ticks.clear()  # a new run of the PD in the same data.log
            self.events.clear()
            self.event_placed.clear()
            self.events_complete_since = None
        elif self.ticks:
            self.totals.ticks_missing += tick.seq - self.ticks[-1][0] - 1
        self.totals.ticks += 1
        if len(self.ticks) == MAX_TICKS:
            self.ticks.popleft()
        self.ticks.append((tick.seq, tick.time, tick.length, tick.hex_length, placed))
        self._derived = None
        self._mark("application")

    # ----- threads
    def set_threads(self, pid, threads, t):
        """The PD's threads as /proc shows them at time t (None: the PD is not running)."""
        running = threads is not None
        if running != self.pd["running"] or pid != self.pd["pid"]:
            # A PD seen to have gone has ended; one never seen running is just not there.
            ended = t if not running and self.pd["running"] and pid == self.pd["pid"] else None
            self.pd = {"pid": pid, "running": running, "ended_ns": ended}
            self._mark("components")
        if running:
            self._fresh("threads", t)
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
        while self.ticks and self.ticks[0][4] < since:
            self.ticks.popleft()
            self._derived = None
        while self.events and self.event_placed[0] < since:
            self.events.popleft()
            self.event_placed.popleft()
            self._derived = None
        while self.pd_view and self.pd_view[0]["t"] < since:
            self.pd_view.popleft()

    def derived(self):
        if self._derived is None:
            ticks = [tick[:4] for tick in self.ticks]
            self._derived = application_part(ticks, list(self.events), self.latest, self.events_complete_since)
            self.totals.observe(self._derived)
        return self._derived

    def freshness(self):
        """When each kind of input was last seen and after how long it counts as quiet, by the
        view's clock, with the server's own time: the page ages them with its clock."""
        periods = {"pd_status": self.pd_period, "pf_manager": int(self.link["pf_heartbeat_s"] * NS),
                   "pd_lines": self.pd_period, "data_log": application().tick_period_ns, "threads": THREAD_POLL_NS}
        return {"now_ns": self.now(), "monitor_checked": self.monitor_checked, "sources": {name: {"last_ns": self.seen[name],
                                                         "quiet_after_ns": QUIET_PERIODS * periods[name]}
                                                  for name in self.seen}}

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
            parts["sources"] = {"states": self.sources, "notes": list(self.source_notes),
                                "monitor_checked": self.monitor_checked,
                                "foreign": {"lines": self.foreign["lines"], "last": list(self.foreign["last"])},
                                "far": {"lines": self.far["lines"], "last": list(self.far["last"])}}
        return parts

    def snapshot(self):
        """Everything, for a page that has just connected."""
        self.prune()
        message = {"type": "snapshot", "latest_ns": self.latest, "window_ns": self.window,
                   "constants": page_constants(), "fresh": self.freshness()}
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
        self.derived()
        dirty, self._dirty = self._dirty, set()
        message = {"type": "update", "latest_ns": self.latest}
        message.update(self._parts(dirty))
        for name in ("traffic", "logs", "heartbeats"):
            if name in dirty:
                rows, skipped = getattr(self, name).unsent(MAX_ROWS_PER_UPDATE)
                message[name] = rows
                message[name + "_skipped"] = skipped
        return message
