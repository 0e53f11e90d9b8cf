"""The lines the tools read, by their forms:

  data.log        "<seq>:<seconds>.<nanoseconds, 9 digits>:#<length>#<hex>#", one per tick
  module line     "<s> seconds, <ns> nanoseconds:0:<level>:<cpu>:<pd>:<text>" on the console
  $5_ line        "$5_<pd>~<level>/<s> <ns>:<text>", the same on the monitoring port
  container line  "<prefix><level>/<s> <ns>:<text>", the prefixes ("$4_zeq~", "$4_GENERIC~")
                  those of the diagnostics table
  $3_ line        "$3_<instance>:<state>", a module instance's lifecycle (monitoring port only)

<s> and <ns> are the PD's wall-clock time stamp: unsigned 32-bit values printed with "%d", so at
most 10 digits and a sign (the nanoseconds not zero-filled: "17 5" is 5 ns after second 17, where
data.log's "17.000000005" fills them to nine digits). A line may come with something before it (the marks of ./run or
zeq_monitor), and a container text without a line end of its own runs into the next line of the
console, so the forms are found within a line, not only at its start.
"""

import dataclasses
import datetime
import functools
import re

from . import diagnostics

NS = 1_000_000_000
STAMP = r"(-?\d{1,10})"
LIFECYCLE_STATES = ("IDLE", "READY", "RUNNING")

DATA_LINE = re.compile(r"(\d+):(\d+)\.(\d{9}):#(\d+)#([0-9a-f]*)#")
MODULE_STAMP = STAMP + " seconds, " + STAMP + " nanoseconds"
MODULE_LINE = re.compile(MODULE_STAMP + r":0:([A-Z]+):[^:]*:[^:]*:")
MONITOR_MODULE_LINE = re.compile(r"\$5_[^~]*~([A-Z]+)/" + STAMP + " " + STAMP + ":")
LIFECYCLE_LINE = re.compile(r"\$3_([^:]*):(" + "|".join(LIFECYCLE_STATES) + ")")


@functools.cache
def container_line():
    """The start of a container line, from the prefixes the diagnostics table gives: (prefix,
    level, seconds, nanoseconds)."""
    prefixes = "|".join(re.escape(prefix) for prefix in diagnostics.table().origins)
    return re.compile(f"({prefixes})(Level\\d)/{STAMP} {STAMP}:")


def clock(seconds, nanoseconds):
    """The PD's time stamp in nanoseconds: its seconds read back modulo 2^32."""
    return (int(seconds) % 2**32) * NS + int(nanoseconds)


@dataclasses.dataclass(frozen=True)
class DataLine:
    seq: int
    time: int  # ns, wall clock
    length: int  # the length field
    hex_length: int  # the characters of hex that follow it


def data_line(text):
    """One line of data.log (without its line end), or None."""
    found = DATA_LINE.fullmatch(text)
    if not found:
        return None
    return DataLine(int(found.group(1)), int(found.group(2)) * NS + int(found.group(3)), int(found.group(4)),
                    len(found.group(5)))


def data_runs(lines):
    """The runs of data.log's ticks, each a list of (seq, time): a run starts wherever seq does not
    go up (the PD was started again); and the count of non-blank lines that are no tick line."""
    runs, ignored = [], 0
    for line in lines:
        tick = data_line(line)
        if tick is None:
            if line.strip():
                ignored += 1
            continue
        if not runs or tick.seq <= runs[-1][-1][0]:
            runs.append([])
        runs[-1].append((tick.seq, tick.time))
    return runs, ignored


def module_message(line):
    """A module's message anywhere in a line, in either form: (time, text to the line's end), or
    None."""
    found = MODULE_LINE.search(line)
    if found:
        return clock(found.group(1), found.group(2)), line[found.end():]
    found = MONITOR_MODULE_LINE.search(line)
    if found:
        return clock(found.group(2), found.group(3)), line[found.end():]
    return None


def stamped_time(line):
    """The time stamp of the PD's first container or module line within a line, or None."""
    for form, seconds in ((container_line(), 3), (MODULE_LINE, 1), (MONITOR_MODULE_LINE, 2)):
        found = form.search(line)
        if found:
            return clock(found.group(seconds), found.group(seconds + 1))
    return None


def lifecycle(line):
    """A lifecycle line within a line: (instance, state), or None."""
    found = LIFECYCLE_LINE.search(line)
    return (found.group(1), found.group(2)) if found else None


def split_console(line):
    """The records of one console line: (kind, seconds, nanoseconds, level, text) each, where kind is
    container, generic (a container line of the shared code), module or console (a plain line,
    without time stamp)."""
    origins = diagnostics.table().origins
    starts = []
    for m in container_line().finditer(line):
        kind = "generic" if origins[m.group(1)] == "GENERIC" else "container"
        starts.append((m.start(), m.end(), kind, m.group(3), m.group(4), m.group(2)))
    for m in MODULE_LINE.finditer(line):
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


def record_span(record, before=None):
    """The first and the last time stamp of the PD's lines in a record (a line of the console, of
    zeq_monitor or of ./run's log), of those before `before` if it is given, or None when it has none."""
    stamps = [t for t in map(stamped_time, record) if t is not None and (before is None or t < before)]
    return (min(stamps), max(stamps)) if stamps else None


def between(record, since=None, until=None, time_of=stamped_time):
    """The lines of a record whose time (`time_of` a line, or None) lies from `since` to `until` (ns,
    both included; None: open). A line without a time of its own (a plain console line, a line of
    data.log that is not a tick) goes with the nearest one before it, the first ones with the first."""
    if since is None and until is None:
        return list(record)
    times = [time_of(line) for line in record]
    current = next((t for t in times if t is not None), None)
    kept = []
    for line, time in zip(record, times):
        current = time if time is not None else current
        if current is not None and (since is None or current >= since) and (until is None or current <= until):
            kept.append(line)
    return kept


def data_time(line):
    """The time of a data.log line, or None when it is not a tick line."""
    tick = data_line(line)
    return tick.time if tick else None


# A moment as a user pastes it from the logs or the report: epoch seconds with a fraction
# (data.log's "1798140256.243362870", also "@1798140256"), the PD's stamp of seconds and
# nanoseconds ("1798140253 243078925", "1798140253 seconds, 243078925 nanoseconds"), or a whole
# line of data.log, of the console or of the monitoring port, whose time is taken.
_EPOCH = re.compile(r"@?(-?\d{1,10})(?:\.(\d{1,9}))?")
_STAMP_PAIR = re.compile(STAMP + r" (\d{1,9})")
_MODULE_STAMP = re.compile(MODULE_STAMP)
_UTC = re.compile(r"(?i)\s*(UTC|Z)$")


def parse_time(text):
    """A moment in the forms the logs show it (above), or a UTC date and time as the timing report
    prints it ("2026-12-24 19:24:13.5", an offset such as "+01:00" where it is not UTC): UTC
    nanoseconds since the epoch, or None when the text is none of them."""
    text = text.strip()
    found = _EPOCH.fullmatch(text)
    if found:
        return clock(found.group(1), (found.group(2) or "").ljust(9, "0"))
    found = _STAMP_PAIR.fullmatch(text) or _MODULE_STAMP.fullmatch(text)
    if found:
        return clock(found.group(1), found.group(2))
    stamp = stamped_time(text)
    if stamp is not None:
        return stamp
    tick = DATA_LINE.search(text)
    if tick:
        return int(tick.group(2)) * NS + int(tick.group(3))
    return _date_time(text)


def _date_time(text):
    utc = _UTC.search(text)
    try:
        moment = datetime.datetime.fromisoformat(text[:utc.start()] if utc else text)
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    since_epoch = moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    return (since_epoch.days * 86400 + since_epoch.seconds) * NS + since_epoch.microseconds * 1000
