#!/usr/bin/env python3
"""Where the time of a delayed event and of a tick goes in the real PD, hop by hop.

Reads the records that bench/stamps/zeq_stamps.cpp took in a run of the PD (every wrapped call
with its CLOCK_MONOTONIC time, on each thread) and follows each event through the threads:

  delayed event: the container reads the clock for the expiry time (modA's thread), the request
  is queued for DL_Trig2, DL_Trig2's thread takes it, reads the clock for the time left and arms
  the timer, the timer falls due, the timer signal thread takes the signal and queues the expiry,
  the timer event handler takes it and queues the event for modA, modA's thread takes it (the
  handler is entered) and its line goes to the monitoring port.

  tick: the Ticker's sleep falls due, the Ticker wakes and queues the Tick for modA, modA's thread
  takes it, reads the clock for the tick's time and hands the line to the file writer, which
  appends it to data.log (a PD of before the file writer appends it on modA's thread).

A hand-off is a post on a thread's queue semaphore and that thread's wait on it returning: the
n-th post pairs with the n-th wait that returns (the semaphores count from 0 and every post since
the start is recorded).

  breakdown.py STAMPS --monitoring-port PORT [--figures] [--title TEXT]

Prints a table of each hop (median, p99, largest, in microseconds); with --figures also lines
"figure NAME MICROSECONDS" for the bench. With ZEQ_BENCH_MARKDOWN set the table is appended
there in Markdown.
"""

import argparse
import bisect
import collections
import math
import os
import struct
import sys


class Kinds:
    """The record kinds by name, as the file of records lists them."""


class Thread:
    def __init__(self, tid, role, name, records):
        self.tid, self.role, self.name = tid, role, name
        self.records = records  # (ns, kind, a, b) in time order
        self.times = [r[0] for r in records]

    def after(self, ns, kind, a=None, until=None):
        """The first record of `kind` (with `a`, if given) at or after `ns`, before `until`."""
        for r in self.records[bisect.bisect_left(self.times, ns):]:
            if until is not None and r[0] >= until:
                return None
            if r[1] == kind and (a is None or r[2] == a):
                return r
        return None

    def before(self, ns, kind, a=None, since=None):
        """The last record of `kind` (with `a`, if given) before `ns`, at or after `since`."""
        for r in reversed(self.records[:bisect.bisect_left(self.times, ns)]):
            if since is not None and r[0] < since:
                return None
            if r[1] == kind and (a is None or r[2] == a):
                return r
        return None


def load(path):
    """The threads of a file of zeq_stamps, and how many records were dropped; the file gives its
    own layouts and the numbers of its kinds, which are set on Kinds."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"ZEQSTMP2":
        sys.exit(f"{path}: not a file of zeq_stamps")
    (length,) = struct.unpack_from("<I", data, 8)
    layouts = {}
    for line in data[12:12 + length].decode().splitlines():
        word, name, value = line.split(" ", 2)
        if word == "kind":
            setattr(Kinds, name, int(value))
        else:
            layouts[word] = struct.Struct(name)
    record, header = layouts["record"], layouts["buffer"]
    at = 12 + length
    (buffers,) = struct.unpack_from("<I", data, at)
    at += 4
    threads, dropped = [], 0
    for _ in range(buffers):
        tid, count, lost, role, name = header.unpack_from(data, at)
        at += header.size
        records = [(ns, kind, a, b) for ns, kind, _, a, b in record.iter_unpack(data[at:at + count * record.size])]
        at += count * record.size
        dropped += lost
        threads.append(Thread(tid, role.rstrip(b"\0").decode(), name.rstrip(b"\0").decode(), records))
    return threads, dropped


class Queue:
    """A thread's queue semaphore: the one its waits spend the most time blocked on."""

    def __init__(self, owner, threads):
        blocked = collections.Counter()
        begun = {}
        for ns, kind, a, _ in owner.records:
            if kind == Kinds.SEM_WAIT_BEGIN:
                begun[a] = ns
            elif kind == Kinds.SEM_WAIT_END and a in begun:
                blocked[a] += ns - begun.pop(a)
        self.semaphore = blocked.most_common(1)[0][0] if blocked else None
        self.owner = owner
        self.posts = sorted((r[0], t) for t in threads for r in t.records
                            if r[1] == Kinds.SEM_POST and r[2] == self.semaphore)
        self.takes = [r[0] for r in owner.records if r[1] == Kinds.SEM_WAIT_END and r[2] == self.semaphore and r[3] == 0]
        self.post_times = [p[0] for p in self.posts]

    def taken(self, post_ns):
        """When the post at `post_ns` was taken by the owner."""
        i = bisect.bisect_left(self.post_times, post_ns)
        return self.takes[i] if i < len(self.takes) else None

    def post_taken_at(self, take_ns):
        """The post that the owner's wait returning at `take_ns` took: (time, thread)."""
        i = bisect.bisect_left(self.takes, take_ns)
        return self.posts[i] if i < len(self.posts) and i < len(self.takes) and self.takes[i] == take_ns else None

    def next_post_by(self, thread, ns):
        for t, who in self.posts[bisect.bisect_left(self.post_times, ns):]:
            if who is thread:
                return t
        return None


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(p * len(ordered)) - 1))]


class Hops:
    def __init__(self):
        self.rows = collections.OrderedDict()

    def add(self, key, text, first, second):
        if first is None or second is None:
            return
        self.rows.setdefault(key, (text, []))[1].append((second - first) / 1000.0)


def delayed_events(roles, queues, hops, monitoring_port):
    trigger, moda = roles["DL_Trig2"], roles["modA"]
    signal, handler = roles["timer signal thread"], roles["timer event handler"]
    trigger_q, moda_q, handler_q = queues["DL_Trig2"], queues["modA"], queues["timer event handler"]
    counts = collections.Counter()
    for ns, kind, timer, left in trigger.records:
        if kind != Kinds.TIMER_SETTIME or left == 0:
            continue
        take = trigger.before(ns, Kinds.SEM_WAIT_END, trigger_q.semaphore)
        read = trigger.before(ns, Kinds.CLOCK_REALTIME_READ, since=take[0] if take else None)
        created = trigger.before(ns, Kinds.TIMER_CREATE, timer)
        if take is None or read is None or created is None:
            counts["incomplete"] += 1
            continue
        due = read[0] + left
        queued = trigger_q.post_taken_at(take[0])
        expiry_read = moda.before(queued[0], Kinds.CLOCK_REALTIME_READ) if queued and queued[1] is moda else None
        # What sent the request: a tick (tick 5 of the cycle) or the previous Flam.
        entry = moda.before(queued[0], Kinds.SEM_WAIT_END, moda_q.semaphore) if queued else None
        origin = moda_q.post_taken_at(entry[0]) if entry else None
        chained = origin is not None and origin[1] is handler
        sig = signal.after(ns, Kinds.SIGWAIT_END, created[3])
        if sig is None:
            counts["cancelled or not yet due"] += 1
            continue
        queued_expiry = handler_q.next_post_by(signal, sig[0])
        taken_expiry = handler_q.taken(queued_expiry) if queued_expiry else None
        sent = moda_q.next_post_by(handler, taken_expiry) if taken_expiry else None
        entered = moda_q.taken(sent) if sent else None
        if entered is None:
            counts["incomplete"] += 1
            continue
        logged = moda.after(entered, Kinds.SENDTO, monitoring_port)
        stopped = handler.after(sent, Kinds.TIMER_SETTIME, timer)
        deleted = handler.after(sent, Kinds.TIMER_DELETE, timer)
        counts["chained" if chained else "from a tick"] += 1
        if chained and entry is not None:
            line = moda.after(entry[0], Kinds.CLOCK_REALTIME_READ)
            hops.add("e_app", "chained: the previous Flam line's clock reading -> the container's expiry reading "
                     "(modA's own work)", line[0] if line else None, expiry_read[0] if expiry_read else None)
            send = moda.after(line[0], Kinds.SENDTO, monitoring_port) if line else None
            sent_line = moda.after(send[0], getattr(Kinds, "SENDTO_END", -1), monitoring_port) if send else None
            if sent_line is not None:
                hops.add("e_app_format", "  of it: the line formatted and copied for the console (clock -> sendto)",
                         line[0], send[0])
                hops.add("e_app_send", "  of it: the line's sendto to the monitoring port", send[0], sent_line[0])
                hops.add("e_app_rest", "  of it: sendto returned -> the container's expiry reading", sent_line[0],
                         expiry_read[0] if expiry_read else None)
        hops.add("e_queue", "expiry read by the container -> request queued for DL_Trig2 (modA)",
                 expiry_read[0] if expiry_read else None, queued[0] if queued else None)
        hops.add("e_take", "queued -> DL_Trig2's thread takes it", queued[0] if queued else None, take[0])
        hops.add("e_left", "taken -> time left read (DL_Trig2)", take[0], read[0])
        hops.add("e_arm", "time left read -> timer armed (slot, copy, timer_create, sched_yield)", read[0], ns)
        hops.add("e_sig", "due (time left read + time left) -> timer signal thread takes the signal", due, sig[0])
        hops.add("e_sigq", "signal taken -> expiry queued for the timer event handler", sig[0], queued_expiry)
        hops.add("e_handler", "expiry queued -> timer event handler takes it", queued_expiry, taken_expiry)
        hops.add("e_send", "handler takes it -> Flam queued for modA (look-up, slot, out__send)", taken_expiry, sent)
        hops.add("e_enter", "Flam queued -> modA's thread takes it (handler entered)", sent, entered)
        post_end = handler.after(sent, getattr(Kinds, "SEM_POST_END", -1), moda_q.semaphore)
        hops.add("e_post", "  of it: the handler's sem_post itself (the wake-up's cost on the poster)", sent,
                 post_end[0] if post_end else None)
        hops.add("e_log", "handler entered -> its line sent to the monitoring port", entered, logged[0] if logged else None)
        hops.add("e_delete", "Flam queued -> timeout deleted by the handler (timer_settime, timer_delete)",
                 sent, deleted[0] if deleted else (stopped[0] if stopped else None))
        hops.add("event_handler", "END TO END: handler entered, against the due time", due, entered)
        hops.add("event_logged", "END TO END: line sent, against the due time", due, logged[0] if logged else None)
    return counts


def ticks(roles, queues, hops):
    ticker, moda = roles["Ticker"], roles["modA"]
    moda_q = queues["modA"]
    writer, writer_q = roles.get("file writer"), queues.get("file writer")
    count = 0
    for ns, kind, asked, _ in ticker.records:
        if kind != Kinds.SLEEP_BEGIN:
            continue
        read = ticker.before(ns, Kinds.CLOCK_REALTIME_READ)
        woke = ticker.after(ns, Kinds.SLEEP_END)
        if read is None or woke is None:
            continue
        due = read[0] + asked
        sent = moda_q.next_post_by(ticker, woke[0])
        entered = moda_q.taken(sent) if sent else None
        if entered is None:
            continue
        count += 1
        done = moda.after(entered, Kinds.SEM_WAIT_BEGIN, moda_q.semaphore)
        stamp = moda.after(entered, Kinds.CLOCK_REALTIME_READ)
        # Where modA writes data.log itself, it opens it, reads the clock for the tick's time, then
        # writes and closes; with the file writer it hands the line over at the end of the tick.
        written = moda.after(stamp[0], Kinds.WRITE_END, until=done[0] if done else None) if stamp else None
        closed = moda.after(written[0], Kinds.CLOSE, until=done[0] if done else None) if written else None
        handed = writer_q and stamp and moda.after(stamp[0], Kinds.SEM_POST, writer_q.semaphore,
                                                   until=done[0] if done else None)
        in_file = writer.after(handed[0], Kinds.WRITE_END) if handed else None
        hops.add("t_wake", "due -> the Ticker wakes", due, woke[0])
        hops.add("t_send", "Ticker wakes -> Tick queued for modA", woke[0], sent)
        hops.add("t_enter", "Tick queued -> modA's thread takes it (handler entered)", sent, entered)
        hops.add("t_stamp", "handler entered -> the tick's clock reading (data.log opened before it by modA)",
                 entered, stamp[0] if stamp else None)
        hops.add("t_write", "clock reading -> the data.log line written by modA (sensors, BLOB, format, write)",
                 stamp[0] if stamp else None, written[0] if written else None)
        hops.add("t_close", "written -> data.log closed by modA", written[0] if written else None,
                 closed[0] if closed else None)
        hops.add("t_handed", "clock reading -> the line handed to the file writer (sensors, BLOB, format, copy; "
                 "at the tick's end)", stamp[0] if stamp else None, handed[0] if handed else None)
        hops.add("t_file", "handed -> the file writer has written it (its wake-up, open, write)",
                 handed[0] if handed else None, in_file[0] if in_file else None)
        hops.add("t_handler", "the whole Tick handler (modA, entered -> waits again)", entered,
                 done[0] if done else None)
        hops.add("tick_handler", "END TO END: Tick handler entered, against the due time", due, entered)
    return count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("stamps")
    parser.add_argument("--monitoring-port", type=int, required=True, help="where the PD sends its log lines")
    parser.add_argument("--figures", action="store_true")
    parser.add_argument("--title", default="the real PD")
    options = parser.parse_args()
    threads, dropped = load(options.stamps)
    roles = {t.role: t for t in threads}
    needed = ["DL_Trig2", "modA", "timer signal thread", "timer event handler", "Ticker"]
    missing = [role for role in needed if role not in roles]
    if missing:
        sys.exit(f"{options.stamps}: no records of {', '.join(missing)}")
    queues = {role: Queue(roles[role], threads)
              for role in ["DL_Trig2", "modA", "timer event handler", "file writer"] if role in roles}
    hops = Hops()
    counts = delayed_events(roles, queues, hops, options.monitoring_port)
    tick_count = ticks(roles, queues, hops)

    out = [f"Breakdown, {options.title}: {sum(counts[k] for k in ('chained', 'from a tick'))} delayed events "
           f"({counts['chained']} chained, {counts['from a tick']} from a tick; "
           f"{counts['cancelled or not yet due']} cancelled or not yet due, {counts['incomplete']} incomplete), "
           f"{tick_count} ticks; {dropped} records dropped"]
    width = max(len(text) for text, _ in hops.rows.values())
    out.append(f"  {'hop':<{width}}  {'count':>5}  {'p50 us':>9}  {'p99 us':>9}  {'max us':>9}")
    md = [f"\n| Breakdown, {options.title} (microseconds) | count | p50 | p99 | max |", "|---|---:|---:|---:|---:|"]
    for key, (text, values) in hops.rows.items():
        p50, p99, top = percentile(values, 0.5), percentile(values, 0.99), max(values)
        out.append(f"  {text:<{width}}  {len(values):>5}  {p50:>9.1f}  {p99:>9.1f}  {top:>9.1f}")
        md.append(f"| {text} | {len(values)} | {p50:.1f} | {p99:.1f} | {top:.1f} |")
        if options.figures:
            out.append(f"figure {key}_p50 {p50:.3f}")
            out.append(f"figure {key}_p99 {p99:.3f}")
    print("\n".join(out))
    markdown = os.environ.get("ZEQ_BENCH_MARKDOWN")
    if markdown:
        with open(markdown, "a") as f:
            f.write("\n".join(md) + "\n")


if __name__ == "__main__":
    main()
