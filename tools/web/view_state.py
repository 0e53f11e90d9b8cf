"""What the zeq web view knows of a running PD, built from what its peers and files show.

Inputs, one record or line at a time: pf_manager's JSON lines, zeq_monitor's JSON lines, the PD's
console (text, bytes kept), data.log, and the PD's threads from /proc. No protocol code: the link's
messages arrive decoded by pf_manager. The tick schedule and the matching of delayed events with
their requests are the timing report's own functions, so that the view and the report agree.

Everything is kept for a window of time (10 minutes by default) that ends at the newest time seen,
and every list also has a ceiling of entries, so that no rate of input makes the state grow.
Lines of the kinds that outside traffic drives (rejected datagrams and the like) are counted by
kind instead of kept, so a flood costs counters, not rows.
"""

import collections
import importlib.machinery
import os
import re
import shutil
import types

NS = 1_000_000_000
HERE = os.path.dirname(os.path.realpath(__file__))


def load_timing_report():
    """The timing report as a module: beside this file in the source tree, or the installed one."""
    candidates = [
        os.path.join(HERE, "..", "timing_report", "zeq_timing_report.py"),
        # Installed: this file in PREFIX/share/zeq/web, the report in PREFIX/bin.
        os.path.join(HERE, "..", "..", "..", "bin", "zeq_timing_report"),
        shutil.which("zeq_timing_report"),
    ]
    for path in candidates:
        if path and os.path.isfile(path):
            loader = importlib.machinery.SourceFileLoader("zeq_timing_report", os.path.realpath(path))
            module = types.ModuleType(loader.name)
            module.__file__ = loader.path
            loader.exec_module(module)
            return module
    raise ImportError("zeq_timing_report not found beside the web view or on PATH")


timing = load_timing_report()

# Ceilings of the kept lists, whatever the window.
MAX_TRAFFIC = 2000
MAX_LOGS = 3000
MAX_HEARTBEATS = 2000
MAX_TICKS = 2000
MAX_EVENTS = 2000
MAX_COMMANDS = 50
MAX_REPLIES = 12
MAX_SOURCE_NOTES = 20
MAX_PD_VIEW = 40
# Rows handed to the page in one update: beyond it the page is told how many it did not get.
MAX_ROWS_PER_UPDATE = 200
# Recent lines (their hashes), to count once what arrives both on the console and the monitoring
# port: enough for one source to lag the other by this many lines in a flood.
RECENT_KEYS = 16384

# What can answer each command (see ViewState._reply).
REPLIES = {"request": ("status",), "pull": ("rx",), "send": ("rx", "container"), "silent": ("pd_view",)}

PD_PERIOD = 5 * NS  # the PD's status to the PF manager
PF_HEARTBEAT = 3 * NS  # pf_manager's default; its heartbeat note says when it is changed
GAP_FACTOR = 1.5  # an interval this much longer than the period is a gap

INSTANCES = {
    "FlimFlamFlum/FlimFlamFlum_modA_Instance": "modA",
    "FlimFlamFlum/FlimFlamFlum_modB_Instance": "modB",
}
COMPONENTS = ("DL_Trig1", "DL_Trig2", "DL_Trig3", "Ticker", "modA", "modB")

# Lines that a datagram from outside can cause, by the kind under which the PD limits their rate
# (the kind its summary lines name), from the container text or the plain console line.
REJECTED_KINDS = [(kind, re.compile(pattern)) for kind, pattern in (
    ("reassembly-short-datagram", r"ELI reassembly: dropped a datagram of \d+ bytes, shorter than a fragment header"),
    ("reassembly-short-header", r"ELI reassembly: dropped a [A-Z-]+ of \d+ data bytes, too short for an ELI header"),
    ("reassembly-second-message", r"reassemble ERROR - received a 2nd message from same sender"),
    ("reassembly-no-mark", r"reassemble ERROR -  ?incorrect message format \(no ECOA mark"),
    ("reassembly-begin-not-full", r"reassemble ERROR - received a BEGIN message not of full size"),
    ("reassembly-begin-too-large", r"ELI reassembly: dropped a BEGIN announcing \d+ bytes, more than"),
    ("reassembly-begin-too-small", r"ELI reassembly: dropped a BEGIN announcing \d+ bytes, fewer than"),
    ("reassembly-over-budget", r"ELI reassembly: dropped a BEGIN (?:of platform \d+ )?announcing \d+ bytes: unfinished"),
    ("reassembly-given-up", r"ELI reassembly: gave up the unfinished"),
    ("reassembly-middle-before-begin", r"reassemble ERROR - MIDDLE received before BEGIN"),
    ("reassembly-middle-not-full", r"reassemble ERROR - received a MIDDLE message not of full size"),
    ("reassembly-middle-past-end", r"ELI reassembly: dropped a MIDDLE that would pass the end"),
    ("reassembly-end-before-begin", r"reassemble ERROR - END received before BEGIN"),
    ("reassembly-size-mismatch", r"reassemble ERROR - Total assembled size does not match"),
    ("reassembly-begin-end-too-large", r"reassemble ERROR -  received a BEGIN-END message with payload size"),
    ("reassembly-begin-end-size", r"reassemble ERROR -  message size received is not the same"),
    ("eli-in-short-message", r"ELI_In dropped a message of \d+ bytes, shorter than an ELI header"),
    ("eli-in-payload-past-end", r"ELI_In dropped a message of \d+ bytes whose header announces"),
    ("eli-in-missing-field", r"ELI_In dropped platform message \d+: its payload"),
    ("eli-in-own-status", r"ELI_In ignored a PLATFORM_STATUS in the name of this PD"),
    ("eli-in-unknown-operation", r"ELI_In received UNKNOWN_OPERATION error"),
    ("eli-in-unhandled", r"ELI_In received an unhandled message type"),
    ("vc-mapping", r"ERROR - failed to Get_Send_VC_ID for PD"),
    ("sendto", r"sendto failed$"),
)]
SUMMARY = re.compile(r"rate limit: suppressed (\d+) lines of kind ([A-Za-z0-9-]+)")
PD_UP = re.compile(r"PD (\d+) is now up$")
PD_TIMEOUT = re.compile(r"PD Timeout for PD (\d+)$")

# The PD's console: container lines, module lines, and plain lines (APOS and socket diagnostics).
# A container text without a line end of its own runs into the next line, so a console line may
# hold several; a module line's seconds are at most 10 digits, as in the timing report.
CONTAINER_START = re.compile(r"\$4_(zeq|GENERIC)~(Level\d)/(-?\d{1,10}) (-?\d{1,10}):")
MODULE_START = re.compile(r"(-?\d{1,10}) seconds, (-?\d{1,10}) nanoseconds:0:([A-Z]+):[^:]*:[^:]*:")

# seq:seconds.nanoseconds:#length#hex#, as modA writes each tick.
DATA_LINE = re.compile(r"^(\d+):(\d+)\.(\d{9}):#(\d+)#([0-9a-f]*)#$")

SCHED_POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE",
                  6: "SCHED_DEADLINE"}

_ESCAPES = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r"}


def escape(text):
    """Control characters and bytes outside printable ASCII as zeq_monitor shows them."""
    return "".join(c if " " <= c <= "~" and c != "\\" else _ESCAPES.get(c, f"\\x{ord(c) & 0xFF:02x}") for c in text)


def wire_text(raw):
    """Bytes as the tools' JSON keeps them: each byte its own code point."""
    return raw.decode("latin-1")


def rejected_kind(text):
    for kind, pattern in REJECTED_KINDS:
        if pattern.match(text):
            return kind
    return None


def refused_kind(reason):
    """pf_manager's refusals carry numbers in their reasons: grouped by the words alone."""
    return "pf_manager: " + re.sub(r"\d+", "N", reason or "?")


def split_console(line):
    """The records of one console line: (kind, seconds, nanoseconds, level, text) each, where kind is
    container, generic, module or console (a plain line, without time stamp)."""
    starts = []
    for m in CONTAINER_START.finditer(line):
        starts.append((m.start(), m.end(), "generic" if m.group(1) == "GENERIC" else "container",
                       m.group(3), m.group(4), m.group(2)))
    for m in MODULE_START.finditer(line):
        starts.append((m.start(), m.end(), "module", m.group(1), m.group(2), m.group(3)))
    starts.sort()
    records = []
    if not starts or starts[0][0] > 0:
        head = line[:starts[0][0]] if starts else line
        if head.strip():
            records.append(("console", None, None, None, head))
    for i, (_, body, kind, seconds, nanoseconds, level) in enumerate(starts):
        end = starts[i + 1][0] if i + 1 < len(starts) else len(line)
        records.append((kind, seconds, nanoseconds, level, line[body:end]))
    return records


def read_thread(task_dir, clock_ticks):
    """One thread from /proc/PID/task/TID/stat, or None when it has gone."""
    try:
        with open(os.path.join(task_dir, "stat"), "rb") as f:
            stat = f.read().decode("latin-1")
    except OSError:
        return None
    # The name stands in parentheses and may itself hold blanks and parentheses.
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat[stat.rindex(")") + 2:].split()
    # Fields from the state (3rd in proc(5)) on: utime 14, stime 15, rt_priority 40, policy 41.
    utime, stime = int(fields[11]), int(fields[12])
    priority, policy = int(fields[37]), int(fields[38])
    cpu = (utime + stime) / clock_ticks
    # The scheduler's own count, in nanoseconds, where the kernel keeps it: the PD's threads run
    # for far less than the clock ticks of stat in a minute.
    try:
        with open(os.path.join(task_dir, "schedstat")) as f:
            cpu = int(f.read().split()[0]) / NS
    except (OSError, ValueError, IndexError):
        pass
    return {"tid": int(os.path.basename(task_dir)), "name": name, "policy": SCHED_POLICIES.get(policy, str(policy)),
            "priority": priority, "cpu_s": cpu}


def read_threads(pid):
    """The PD's threads, oldest first (thread IDs rise in creation order), or None when it has gone."""
    clock_ticks = os.sysconf("SC_CLK_TCK")
    base = f"/proc/{pid}/task"
    try:
        tids = sorted(int(t) for t in os.listdir(base))
    except OSError:
        return None
    return [t for t in (read_thread(os.path.join(base, str(tid)), clock_ticks) for tid in tids) if t]


def thread_roles(pid, threads):
    """Which component each thread serves, from the PD's start-up order: the three triggers' queue
    threads start first, then the Ticker (which names itself FlimFlamFlum_TO), then modA's and
    modB's queue threads and the timer event handler, all named FlimFlamFlum_MQ as the main thread
    was when it started them."""
    roles = {}
    queue_threads = []
    for t in threads:
        if t["tid"] == pid:
            roles[t["tid"]] = "main"
        elif t["name"] == "zeq":
            roles[t["tid"]] = "timer signal thread"
        elif t["name"] == "ELI_RX":
            roles[t["tid"]] = "ELI receiver"
        elif t["name"] == "zeq_console":
            roles[t["tid"]] = "console writer"
        elif t["name"] in ("FlimFlamFlum_MQ", "FlimFlamFlum_TO"):
            queue_threads.append(t)
    ticker = next((i for i, t in enumerate(queue_threads) if t["name"] == "FlimFlamFlum_TO"), None)
    triggers = ["DL_Trig1", "DL_Trig2", "DL_Trig3"]
    if ticker is None:
        # Until the Ticker has named itself, only the triggers' threads can be told apart.
        named = list(zip(queue_threads, triggers))
    else:
        before = queue_threads[max(0, ticker - 3):ticker]
        named = list(zip(before, triggers[3 - len(before):])) + \
            list(zip(queue_threads[ticker:], ["Ticker", "modA", "modB", "timer event handler"]))
    for t, role in named:
        roles[t["tid"]] = role
    return roles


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
        self.latest = 0  # newest time seen in any input: the end of the window
        self.traffic = Window(MAX_TRAFFIC)
        self.logs = Window(MAX_LOGS)
        self.heartbeats = Window(MAX_HEARTBEATS)
        self.ticks = collections.deque(maxlen=MAX_TICKS)  # (seq, time, length field, hex length) of one run
        self.events = collections.deque(maxlen=MAX_EVENTS)  # timing.Event of the delayed-event lines
        self.recent = collections.OrderedDict()
        self.last_beat = {}  # "pd"/"pf" -> time of the last heartbeat
        self.link = {"pd_status": None, "pd_status_name": None, "deployment_id": None, "last_status_ns": None,
                     "pd_view": None, "pd_view_ns": None, "pf_silent_until_ns": None, "pf_heartbeat_s": PF_HEARTBEAT / NS}
        self.pd_view = collections.deque(maxlen=MAX_PD_VIEW)  # the PD's lines about its peers
        self.components = {name: {"state": None, "t": None} for name in COMPONENTS}
        self.threads = []
        self.pd = {"pid": None, "running": None}
        self.rejected = {}  # kind -> counts
        self.commands = collections.deque(maxlen=MAX_COMMANDS)
        self.command_serial = 0
        self.sources = {}
        self.source_notes = collections.deque(maxlen=MAX_SOURCE_NOTES)
        self.data_lines_ignored = 0
        self._dirty = set()
        self._derived = None  # tick schedule, latenesses and chains, computed when asked for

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
            self._command_record(record)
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
            self._beat("pd", t, PD_PERIOD)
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

    # ----- commands and what came back
    def command_sent(self, line, t):
        """A command the page asked for, as written to pf_manager."""
        self.command_serial += 1
        entry = {"id": self.command_serial, "t": t, "line": line, "source": "page", "state": "sent",
                 "error": None, "replies": [], "until": t + reply_window(line)}
        self.commands.append(entry)
        self._mark("commands")
        return entry

    def _command_record(self, record):
        t = record.get("time_ns")
        line = escape(record.get("line", ""))
        entry = next((c for c in self.commands if c["state"] == "sent" and c["line"] == line), None)
        if entry is None:
            self.command_serial += 1
            entry = {"id": self.command_serial, "t": t, "line": line, "source": record.get("source"),
                     "state": "sent", "error": None, "replies": [], "until": t + reply_window(line)}
            self.commands.append(entry)
        entry["state"] = "accepted" if record.get("accepted") else "refused"
        entry["error"] = escape(record["error"]) if record.get("error") else None
        entry["until"] = t + reply_window(line)
        self._mark("commands")

    def _reply(self, t, text, category):
        """A record that may be what came back for a command. pf_manager's own records (category
        "own") follow the command record that caused them. Of the rest, each command takes what can
        answer it, within its time for an answer: a request the PD's status (the oldest request
        still without one: the PD answers each once), a send what the PD receives and logs of it, a
        silence the PD's view of its peer."""
        if t is None or not self.commands:
            return
        if category == "own":
            entry = next((c for c in reversed(self.commands) if c["state"] != "sent"), None)
        else:
            eligible = [c for c in self.commands if c["state"] == "accepted" and c["t"] <= t <= c["until"]
                        and category in REPLIES.get(c["line"].split(" ", 1)[0], ())]
            if category == "status":
                eligible = [c for c in eligible if not c.get("answered")]
                entry = eligible[0] if eligible else None
                if entry:
                    entry["answered"] = True
            else:
                entry = eligible[-1] if eligible else None
        if entry is not None and len(entry["replies"]) < MAX_REPLIES:
            entry["replies"].append({"t": t, "text": text})
            self._mark("commands")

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
        for kind, seconds, nanoseconds, level, text in split_console(wire_text(raw)):
            if kind == "console":
                self._plain_line(text, t)
            else:
                self._pd_line(kind, int(seconds), int(nanoseconds), text, "console", level)

    def _plain_line(self, text, t):
        found = rejected_kind(text)
        if found:
            self._count(found, t, text)
            return
        self._log(t, "console", escape(text), "console")

    def _pd_line(self, kind, seconds, nanoseconds, text, source, level):
        """A time-stamped container or module line, counted once from either source."""
        if not self._once((kind, seconds % 2**32, nanoseconds, text)):
            return
        t = timing.clock(seconds, nanoseconds)
        self._seen(t)
        body = text.rstrip("\n")
        escaped = escape(body)
        if kind in ("container", "generic"):
            summary = SUMMARY.match(body)
            found = rejected_kind(body)
            if summary:
                self._count(summary.group(2), t, escaped, shown=0, suppressed=int(summary.group(1)))
                return
            if found:
                self._count(found, t, escaped)
                self._reply(t, escaped, "container")
                return
            up, down = PD_UP.match(body), PD_TIMEOUT.match(body)
            if up or down:
                peer = int((up or down).group(1))
                self.pd_view.append({"t": t, "pd": peer, "up": bool(up), "text": body})
                if peer == 0:
                    self.link.update(pd_view="UP" if up else "TIMED OUT", pd_view_ns=t)
                self._mark("link")
                self._reply(t, escaped, "pd_view")
        else:
            event = timing.EVENT_TEXT.match(body)
            if event:
                delay = int(event.group(3)) * NS + int(event.group(4))
                self.events.append(timing.Event(t, event.group(2), event.group(1), delay))
                self._derived = None
                self._mark("application")
        self._log(t, kind, escaped, source, level)
        if kind in ("container", "generic") and body != "alive - sent PD status":
            self._reply(t, escaped, "container")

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
        m = DATA_LINE.match(line)
        if not m:
            if line.strip():
                self.data_lines_ignored += 1
                self._mark("application")
            return
        seq, time_ns = int(m.group(1)), int(m.group(2)) * NS + int(m.group(3))
        if self.ticks and seq <= self.ticks[-1][0]:
            self.ticks.clear()  # a new run of the PD in the same data.log
            self.events.clear()
        self.ticks.append((seq, time_ns, int(m.group(4)), len(m.group(5))))
        self._seen(time_ns)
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
            if role in ("DL_Trig1", "DL_Trig2", "DL_Trig3", "Ticker") and self.components[role]["state"] is None:
                # A trigger is RUNNING once its queue thread runs; the Ticker has no lifecycle.
                self.components[role] = {"state": "RUNNING" if role != "Ticker" else "started", "t": t}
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
            self._derived = application(list(self.ticks), list(self.events), self.latest, timing.MISSING_GRACE)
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
            parts["commands"] = [{k: v for k, v in c.items() if k not in ("until", "answered")} for c in self.commands]
        if "sources" in names:
            parts["sources"] = {"states": self.sources, "notes": list(self.source_notes)}
        return parts

    def snapshot(self):
        """Everything, for a page that has just connected."""
        self.prune()
        message = {"type": "snapshot", "latest_ns": self.latest, "window_ns": self.window}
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


def reply_window(line):
    """How long after a command its answers may come: the PD answers within milliseconds; a silence
    lasts its seconds and the PD takes up to 11 s more to time the peer out, and then its return."""
    words = line.split()
    if words[:1] == ["silent"] and len(words) > 1:
        try:
            return int((float(words[1]) + 14) * NS)
        except ValueError:
            pass
    return int(1.5 * NS)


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


def application(ticks, events, latest, grace):
    """The tick schedule, the latenesses of the delayed events and the chains of the current cycle,
    from data.log's ticks of one run and the delayed-event lines."""
    result = {"ticks": [], "drift_ppm": None, "drift_line": None, "lateness": [], "missing_events": [],
              "chains": None}
    if not ticks:
        return result
    tick_objects, _, start = timing.schedule([(seq, t) for seq, t, _, _ in ticks])
    by_seq = {seq: (length, hexlen) for seq, _, length, hexlen in ticks}
    previous = None
    for tick in tick_objects:
        length, hexlen = by_seq[tick.seq]
        result["ticks"].append({"seq": tick.seq, "t": tick.time, "deviation_ns": tick.deviation, "length": length,
                                "hex_length": hexlen,
                                "missing_before": tick.seq - previous - 1 if previous is not None else 0})
        previous = tick.seq
    report = timing.Report(ticks=tick_objects, schedule_start=start)
    result["drift_ppm"] = report.drift_ppm()
    line = report.drift_line()
    if line:
        result["drift_line"] = [{"seq": seq, "t": start + seq * timing.TICK_PERIOD, "deviation_ns": dev}
                                for seq, dev in line]
    first = tick_objects[0].time
    events = [e for e in events if e.time >= first]
    for d in timing.reconstruct(tick_objects, events, latest, grace):
        if d.lateness is not None:
            result["lateness"].append({"t": d.delivered, "due": d.due, "lateness_ns": d.lateness,
                                       "trigger": d.trigger, "name": d.name})
        elif d.delivered is None:
            result["missing_events"].append({"due": d.due, "trigger": d.trigger})
    result["chains"] = current_chains(tick_objects, events, latest, grace)
    return result


def current_chains(ticks, events, latest, grace):
    """The four Flam chains of the newest cycle: each link's request, due time and outcome
    (delivered, missing, cancelled by the cycle's reset, or pending)."""
    starts = [t for t in ticks if t.seq % timing.CYCLE == timing.REQUEST_TICK]
    if not starts:
        return None
    begin = starts[-1]
    reset = next((t for t in ticks if t.seq > begin.seq and t.seq % timing.CYCLE == 0), None)
    cycle_ticks = [t for t in ticks if t.seq >= begin.seq]
    trigger = timing.RESET_TRIGGER
    cycle_events = [e for e in events if e.time >= begin.time and e.trigger == trigger
                    and (reset is None or e.time <= reset.time)]
    deliveries = timing.reconstruct(cycle_ticks, cycle_events, reset.time if reset else latest, grace)
    outcome = {(d.requested, d.due): d for d in deliveries if d.requested is not None}
    next_delay = {e.time: e.next_delay for e in cycle_events}
    chains = []
    for delay in timing.CYCLE_DELAYS:
        links = []
        requested = begin.time
        while delay is not None and len(links) < 64:
            due = requested + delay
            d = outcome.get((requested, due))
            link = {"requested": requested, "delay_ns": delay, "due": due, "delivered": None}
            if d is not None and d.delivered is not None:
                link.update(state="delivered", delivered=d.delivered, lateness_ns=d.lateness)
                links.append(link)
                requested, delay = d.delivered, next_delay.get(d.delivered)
                continue
            if d is not None:
                link["state"] = "missing"
            elif reset is not None:
                link.update(state="cancelled", cancelled=reset.time)
            else:
                link["state"] = "pending"
            links.append(link)
            delay = None
        chains.append(links)
    return {"request_seq": begin.seq, "request_t": begin.time, "reset_t": reset.time if reset else None,
            "chains": chains}
