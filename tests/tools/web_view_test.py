"""The web view's state, fed records and lines as pf_manager, zeq_monitor, the PD's console and
data.log give them; and its server's guard against other sites' pages and malformed commands."""

import asyncio
import json
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "web"))
sys.path[:0] = [WEB, os.path.join(WEB, "..", "python")]
import pd_threads  # noqa: E402
import view_state  # noqa: E402
import zeq_web  # noqa: E402
from zeq import escape, lines  # noqa: E402

NS = 1_000_000_000
T0 = 1_700_000_000 * NS
MODA = "FlimFlamFlum/FlimFlamFlum_modA_Instance"


def status(t, status_value=1, direction="rx", cause=None):
    record = {"time_ns": t, "type": direction, "fragments": [{"part": 48, "part_name": "BEGIN-END", "counter": 1,
                                                               "size": 32}], "fragment_count": 1,
              "domain": 2, "domain_name": "PD", "from_pd": 1 if direction == "rx" else 0, "id": 1,
              "id_name": "PLATFORM_STATUS", "payload_size": 8, "size": 28, "status": status_value,
              "status_name": {0: "DOWN", 1: "UP"}.get(status_value), "deployment_id": 97314}
    if cause:
        record["cause"] = cause
    return record


def container(t, text, origin="zeq"):
    """The same container line as zeq_monitor reports it and as the console prints it."""
    s, ns = t // NS, t % NS
    line = f"$4_{origin}~Level1/{s} {ns}:{text}\n"
    record = {"time_ns": t + 1000, "type": "monitor", "kind": 4, "kind_name": "container", "line": line,
              "size": len(line), "origin": origin, "level": 6, "level_name": "Level1", "seconds": s,
              "nanoseconds": ns, "text": text}
    return record, line.rstrip("\n").encode("latin-1")


def module(t, text):
    s, ns = t // NS, t % NS
    line = f"$5_zeq~INFO/{s} {ns}:{text}\n"
    record = {"time_ns": t + 1000, "type": "monitor", "kind": 5, "kind_name": "module", "line": line,
              "size": len(line), "pd_name": "zeq", "level": 2, "level_name": "INFO", "seconds": s,
              "nanoseconds": ns, "text": text}
    return record, f"{s} seconds, {ns} nanoseconds:0:INFO:cpu:zeq:{text}".encode("latin-1")


def data_line(seq, t, hexlen=80):
    return f"{seq}:{t // NS}.{t % NS:09d}:#{hexlen}#{'0' * hexlen}#".encode()


def command(t, line, accepted=True, error=None):
    record = {"time_ns": t, "type": "command", "source": "input", "line": line, "accepted": accepted}
    if error:
        record["error"] = error
    return record


class ConsoleTest(unittest.TestCase):
    def test_a_console_line_is_split_into_the_lines_it_holds(self):
        cases = [
            ("plain", "ERROR 1 - pthread_create", [("console", None, None, None, "ERROR 1 - pthread_create")]),
            ("container", "$4_zeq~Level1/12 5:alive - sent PD status",
             [("container", "12", "5", "Level1", "alive - sent PD status")]),
            ("generic", "$4_GENERIC~Level1/-3 5:reassemble ERROR - END received before BEGIN",
             [("generic", "-3", "5", "Level1", "reassemble ERROR - END received before BEGIN")]),
            # A container text without a line end runs into the next line.
            ("glued", "$4_zeq~Level1/1 2:ELI_In received an unhandled message type$4_zeq~Level1/1 3:alive",
             [("container", "1", "2", "Level1", "ELI_In received an unhandled message type"),
              ("container", "1", "3", "Level1", "alive")]),
            ("module after container",
             "$4_zeq~Level1/1 2:ELI_In received UNKNOWN_OPERATION error1700000000 seconds, 7 nanoseconds:0:INFO:cpu:zeq:x",
             [("container", "1", "2", "Level1", "ELI_In received UNKNOWN_OPERATION error"),
              ("module", "1700000000", "7", "INFO", "x")]),
            ("module text with colons", "12 seconds, 5 nanoseconds:0:INFO:cpu:zeq:a: b: c",
             [("module", "12", "5", "INFO", "a: b: c")]),
        ]
        for name, line, expected in cases:
            with self.subTest(name):
                self.assertEqual(lines.split_console(line), expected)

    def test_control_characters_are_shown_as_escapes(self):
        self.assertEqual(escape.escape("sent\a back\\slash \x1b[31m\t\xff"),
                         "sent\\a back\\\\slash \\x1b[31m\\t\\xff")
        state = view_state.ViewState()
        state.console_line(b"12 seconds, 5 nanoseconds:0:INFO:cpu:zeq:reset sent\x07", T0)
        self.assertEqual(state.logs.entries[-1]["text"], "reset sent\\a")

    def test_a_line_on_the_console_and_the_monitoring_port_counts_once(self):
        state = view_state.ViewState()
        for t, text in ((T0, "alive - sent PD status"), (T0 + NS, "reassemble ERROR - MIDDLE received before BEGIN")):
            record, console = container(t, text, "zeq" if t == T0 else "GENERIC")
            state.monitor_record(record)
            state.console_line(console, t + 5000)
        record, console = module(T0 + 2 * NS, "Flam! (DL_Trig2) next in 3.000000000 seconds...")
        state.console_line(console, T0 + 2 * NS)
        state.monitor_record(record)
        self.assertEqual([e["text"] for e in state.logs.entries],
                         ["alive - sent PD status", "Flam! (DL_Trig2) next in 3.000000000 seconds..."])
        self.assertEqual(state.rejected["reassembly-middle-before-begin"]["lines"], 1)
        self.assertEqual(len(state.events), 1)


class RejectedTest(unittest.TestCase):
    def test_rejected_lines_are_counted_by_kind_with_the_summaries(self):
        state = view_state.ViewState()
        lines = [
            ("reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)", "reassembly-no-mark"),
            ("reassemble ERROR - incorrect message format (no ECOA mark in ELI header)", "reassembly-no-mark"),
            ("ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header",
             "reassembly-short-datagram"),
            ("ELI reassembly: dropped a BEGIN-END of 3 data bytes, too short for an ELI header",
             "reassembly-short-header"),
            ("ELI_In received an unhandled message type", "eli-in-unhandled"),
            ("ERROR - failed to Get_Send_VC_ID for PD - 5", "vc-mapping"),
        ]
        for i, (text, _) in enumerate(lines):
            record, _ = container(T0 + i, text, "GENERIC" if "reassem" in text else "zeq")
            state.monitor_record(record)
        record, _ = container(T0 + 100, "rate limit: suppressed 1234 lines of kind reassembly-no-mark "
                                         "(more than 10 in 5 s)", "GENERIC")
        state.monitor_record(record)
        state.console_line(b"sendto failed", T0 + 200)
        counts = {kind: (c["lines"], c["suppressed"]) for kind, c in state.rejected.items()}
        self.assertEqual(counts, {"reassembly-no-mark": (2, 1234), "reassembly-short-datagram": (1, 0),
                                  "reassembly-short-header": (1, 0), "eli-in-unhandled": (1, 0),
                                  "vc-mapping": (1, 0), "sendto": (1, 0)})
        self.assertEqual(len(state.logs.entries), 0, "rejected lines are counted, not listed")

    def test_a_flood_costs_counters_not_rows(self):
        state = view_state.ViewState()
        for i in range(50000):
            record, console = container(T0 + i * 1000, "reassemble ERROR - END received before BEGIN", "GENERIC")
            state.monitor_record(record)
            state.console_line(console, T0 + i * 1000)
        self.assertEqual(state.rejected["reassembly-end-before-begin"]["lines"], 50000)
        self.assertEqual(len(state.logs.entries), 0)
        self.assertLessEqual(len(state.recent), view_state.RECENT_KEYS)
        update = state.take_update()
        self.assertEqual(set(update) - {"type", "latest_ns"}, {"rejected"})

    def test_refusals_of_pf_manager_are_grouped_by_their_words(self):
        state = view_state.ViewState()
        for size in (3, 70000):
            state.pf_record({"time_ns": T0, "type": "refused", "platform_id": 1, "channel": 1,
                             "reason": f"dropped a datagram of {size} bytes"})
        self.assertEqual(state.rejected["pf_manager: dropped a datagram of N bytes"]["lines"], 2)


class LinkTest(unittest.TestCase):
    def test_status_heartbeat_gaps_and_the_pds_view(self):
        state = view_state.ViewState()
        for t in (0, 5, 10, 22):
            state.pf_record(status(T0 + t * NS))
        state.pf_record(status(T0 + 23 * NS, 0))
        self.assertEqual(state.link["pd_status_name"], "DOWN")
        self.assertEqual(state.link["last_status_ns"], T0 + 23 * NS)
        gaps = [(b["t"], b["gap"]) for b in state.heartbeats.entries if b["gap"]]
        self.assertEqual(gaps, [(T0 + 22 * NS, 12.0)])
        for t, text, view in ((30, "PD Timeout for PD 0", "TIMED OUT"), (40, "PD 0 is now up", "UP")):
            state.monitor_record(container(T0 + t * NS, text)[0])
            self.assertEqual((state.link["pd_view"], state.link["pd_view_ns"]), (view, T0 + t * NS))
        # pf_manager's own heartbeat: a gap where it fell silent.
        for t in (0, 3, 6, 18):
            state.pf_record(status(T0 + t * NS, direction="tx", cause="heartbeat"))
        self.assertEqual([b["gap"] for b in state.heartbeats.entries if b["from"] == "pf"], [None, None, None, 12.0])

    def test_what_came_back_for_each_command(self):
        state = view_state.ViewState()
        t = T0
        state.command_sent("request", t)
        state.command_sent("send 9 131000", t + 1)
        state.pf_record(command(t + 10, "request"))
        state.pf_record({"time_ns": t + 11, "type": "tx", "cause": "command", "id": 2,
                         "id_name": "PLATFORM_STATUS_REQUEST", "sent": True})
        state.pf_record(command(t + 20, "send 9 131000"))
        state.pf_record({"time_ns": t + 21, "type": "tx", "cause": "command", "id": 9, "payload_size": 131000,
                         "payload_head": "000102", "sent": True})
        state.pf_record(status(t + 30))  # the answer to the request, after the send went out
        state.monitor_record(container(t + 40, "ELI_In received an unhandled message type")[0])
        state.pf_record(command(t + 50, "bogus", accepted=False, error="unknown command 'bogus'"))
        state.pf_record(status(t + 5 * NS))  # a heartbeat, later than any answer
        replies = {c["line"]: [r["text"] for r in c["replies"]] for c in state.commands}
        self.assertEqual(replies["request"], ["tx PLATFORM_STATUS_REQUEST",
                                              "rx PLATFORM_STATUS: status UP (1), deployment 97314"])
        self.assertEqual(replies["send 9 131000"], ["tx 9: 131000 payload bytes: 000102...",
                                                    "ELI_In received an unhandled message type"])
        self.assertEqual([(c["state"], c["error"]) for c in state.commands][2], ("refused", "unknown command 'bogus'"))
        # A silence: pf_manager's notes, then the PD's time-out and the return, up to 14 s after.
        state.command_sent("silent 12", t + 6 * NS)
        state.pf_record(command(t + 6 * NS + 1, "silent 12"))
        state.pf_record({"time_ns": t + 6 * NS + 2, "type": "note", "event": "silent", "seconds": 12,
                         "text": "silent for 12 s: no heartbeat until then"})
        self.assertIsNotNone(state.link["pf_silent_until_ns"])
        state.monitor_record(container(t + 15 * NS, "PD Timeout for PD 0")[0])
        state.monitor_record(container(t + 16 * NS, "alive - sent PD status")[0])
        state.pf_record({"time_ns": t + 18 * NS + 2, "type": "note", "event": "silence_over", "text": "silence over"})
        state.monitor_record(container(t + 21 * NS, "PD 0 is now up")[0])
        self.assertEqual([r["text"] for r in state.commands[-1]["replies"]],
                         ["silent for 12 s: no heartbeat until then", "PD Timeout for PD 0", "silence over",
                          "PD 0 is now up"])
        self.assertIsNone(state.link["pf_silent_until_ns"])
        # Two requests in a row: the PD answers each once.
        later = t + 30 * NS
        for i in range(2):
            state.command_sent("request", later + i)
            state.pf_record(command(later + 10 + i, "request"))
        for i in range(2):
            state.pf_record(status(later + 100 + i))
        self.assertEqual([len(c["replies"]) for c in list(state.commands)[-2:]], [1, 1])


class ApplicationTest(unittest.TestCase):
    def test_ticks_deviation_drift_and_gaps(self):
        state = view_state.ViewState()
        devs = {1: 0, 2: 1_000_000, 3: -1_000_000, 5: 0}  # tick 4 is missing from data.log
        for seq, dev in devs.items():
            state.data_line(data_line(seq, T0 + seq * 3 * NS + dev, 150 if seq == 5 else 80))
        state.data_line(b"garbage")
        app = state.take_update()["application"]
        ticks = app["ticks"]
        self.assertEqual([t["seq"] for t in ticks], [1, 2, 3, 5])
        self.assertEqual([t["missing_before"] for t in ticks], [0, 0, 0, 1])
        self.assertEqual(ticks[-1]["length"], 150)
        # The schedule is fitted to the ticks: their deviations sum to zero.
        self.assertEqual(sum(t["deviation_ns"] for t in ticks), 0)
        self.assertEqual(ticks[1]["deviation_ns"] - ticks[0]["deviation_ns"], 1_000_000)
        self.assertIsNotNone(app["drift_ppm"])
        self.assertEqual(app["data_lines_ignored"], 1)
        # A new run of the PD in the same data.log starts the ticks again.
        state.data_line(data_line(1, T0 + 100 * NS))
        self.assertEqual([t["seq"] for t in state.take_update()["application"]["ticks"]], [1])

    def test_the_chains_of_a_cycle_delivered_missing_and_cancelled(self):
        state = view_state.ViewState()
        tick = {seq: T0 + seq * 3 * NS for seq in range(1, 22)}
        for seq in range(1, 22):
            state.data_line(data_line(seq, tick[seq]))
        # Tick 5 asks for 10, 11, 12 and 13 s; each Flam, 1 ms late, asks for the next with the delay
        # it logs. The second link of chain 2 never comes; the last links of chains 1, 3 and 4 fall
        # due after the reset of tick 21 (48 s after tick 5).
        r, ms = tick[5], 1_000_000
        flams = [(r + 10 * NS + ms, 3), (r + 11 * NS + ms, 5), (r + 12 * NS + ms, 7), (r + 13 * NS + ms, 9),
                 (r + 13 * NS + 2 * ms, 11), (r + 19 * NS + 2 * ms, 29), (r + 22 * NS + 2 * ms, 29),
                 (r + 24 * NS + 3 * ms, 29)]
        for t, delay in flams:
            state.monitor_record(module(t, f"Flam! (DL_Trig2) next in {delay}.000000000 seconds...")[0])
        app = state.take_update()["application"]
        chains = app["chains"]
        self.assertEqual((chains["request_seq"], chains["request_t"], chains["reset_t"]), (5, r, tick[21]))
        self.assertEqual([[link["state"] for link in chain] for chain in chains["chains"]],
                         [["delivered", "delivered", "delivered", "cancelled"], ["delivered", "missing"],
                          ["delivered", "delivered", "cancelled"], ["delivered", "delivered", "cancelled"]])
        self.assertEqual([link["due"] for link in chains["chains"][0]],
                         [r + 10 * NS, r + 13 * NS + ms, r + 24 * NS + 2 * ms, r + 53 * NS + 3 * ms])
        for chain in chains["chains"]:
            for before, after in zip(chain, chain[1:]):
                self.assertEqual(after["requested"], before["delivered"], "a chain goes on from its delivery")
        self.assertEqual([lt["lateness_ns"] for lt in app["lateness"]], [ms] * 8)
        self.assertEqual(app["missing_events"], [{"due": r + 16 * NS + ms, "trigger": "DL_Trig2"}])


class ThreadsTest(unittest.TestCase):
    def test_thread_roles_follow_the_start_up_order(self):
        names = ["FlimFlamFlum_MQ", "zeq_console", "zeq_stop", "zeq_files", "zeq", "FlimFlamFlum_MQ",
                 "FlimFlamFlum_MQ", "FlimFlamFlum_MQ", "FlimFlamFlum_TO", "FlimFlamFlum_MQ", "FlimFlamFlum_MQ",
                 "FlimFlamFlum_MQ", "ELI_RX"]
        threads = [{"tid": 100 + i, "name": n} for i, n in enumerate(names)]
        roles = pd_threads.thread_roles(100, threads)
        self.assertEqual([roles.get(100 + i) for i in range(len(names))],
                         ["main", "console writer", "stop thread", "file writer", "timer signal thread", "DL_Trig1",
                          "DL_Trig2", "DL_Trig3", "Ticker", "modA", "modB", "timer event handler", "ELI receiver"])
        # Before the Ticker has named itself only the triggers are known.
        early = [dict(t, name="FlimFlamFlum_MQ") if t["name"] == "FlimFlamFlum_TO" else t for t in threads[:10]]
        self.assertEqual(sorted(r for r in pd_threads.thread_roles(100, early).values() if r.startswith("DL_")),
                         ["DL_Trig1", "DL_Trig2", "DL_Trig3"])
        self.assertNotIn("modA", pd_threads.thread_roles(100, early).values())

    def test_a_thread_is_read_from_its_stat_file(self):
        with tempfile.TemporaryDirectory() as task:
            os.mkdir(os.path.join(task, "4242"))
            # The name may hold blanks and parentheses; fields as proc(5) numbers them.
            fields = ["S"] + ["0"] * 10 + ["150", "50"] + ["0"] * 24 + ["20", "1"] + ["0"] * 10
            with open(os.path.join(task, "4242", "stat"), "w") as f:
                f.write("4242 (a (b) c) " + " ".join(fields) + "\n")
            thread = pd_threads.read_thread(os.path.join(task, "4242"), 100)
            self.assertEqual(thread, {"tid": 4242, "name": "a (b) c", "policy": "SCHED_FIFO", "priority": 20,
                                      "cpu_s": 2.0})
            # The scheduler's nanoseconds, where the kernel has them, rather than clock ticks.
            with open(os.path.join(task, "4242", "schedstat"), "w") as f:
                f.write("1234567 890 12\n")
            self.assertEqual(pd_threads.read_thread(os.path.join(task, "4242"), 100)["cpu_s"], 0.001234567)

    def test_threads_of_this_process(self):
        threads = pd_threads.read_threads(os.getpid())
        self.assertEqual(threads[0]["tid"], os.getpid())
        self.assertIsNone(pd_threads.read_threads(2**22 + 1))

    def test_components_start_as_their_threads_appear(self):
        state = view_state.ViewState()
        names = ["FlimFlamFlum_MQ", "zeq", "FlimFlamFlum_MQ", "FlimFlamFlum_MQ", "FlimFlamFlum_MQ", "FlimFlamFlum_TO"]
        threads = [{"tid": 10 + i, "name": n, "policy": "SCHED_FIFO", "priority": 20, "cpu_s": 0.0}
                   for i, n in enumerate(names)]
        state.set_threads(10, threads, T0)
        state.monitor_record({"time_ns": T0 + 1, "type": "monitor", "kind": 3, "line": f"$3_{MODA}:READY",
                              "instance": MODA, "state": 1, "state_name": "READY"})
        states = {name: c["state"] for name, c in state.components.items()}
        self.assertEqual(states, {"DL_Trig1": "RUNNING", "DL_Trig2": "RUNNING", "DL_Trig3": "RUNNING",
                                  "Ticker": "started", "modA": "READY", "modB": None})
        state.set_threads(10, None, T0 + NS)
        self.assertEqual((state.pd["running"], state.threads), (False, []))


class WindowTest(unittest.TestCase):
    def test_lists_keep_the_window_and_a_ceiling(self):
        state = view_state.ViewState(window_seconds=60)
        for i in range(3 * view_state.MAX_TRAFFIC):
            state.pf_record(status(T0 + i * NS // 100))
        self.assertEqual(len(state.traffic.entries), view_state.MAX_TRAFFIC)
        state.pf_record(status(T0 + 1000 * NS))
        state.prune()
        self.assertEqual(len(state.traffic.entries), 1)

    def test_updates_carry_what_is_new_and_count_what_one_cannot_hold(self):
        state = view_state.ViewState()
        self.assertEqual(state.take_update(), None)
        for i in range(1000):
            state.console_line(f"plain line {i}".encode(), T0 + i)
        update = state.take_update()
        self.assertEqual(len(update["logs"]), view_state.MAX_ROWS_PER_UPDATE)
        self.assertEqual(update["logs"][-1]["text"], "plain line 999")
        self.assertEqual(update["logs_skipped"], 1000 - view_state.MAX_ROWS_PER_UPDATE)
        self.assertIsNone(state.take_update())
        state.console_line(b"one more", T0 + 2000)
        update = state.take_update()
        self.assertEqual(([r["text"] for r in update["logs"]], update["logs_skipped"]), (["one more"], 0))
        snapshot = state.snapshot()
        self.assertEqual(snapshot["logs"][-1]["text"], "one more")


def a_long_run(minutes, late=300_000):
    """The ticks and Flam events of a PD running for so many minutes, as data.log lines and
    zeq_monitor records in the order they come: every Flam `late` ns after its due time, and each
    asking for the next as modA does (the delay stepped by 2 s modulo 30 s)."""
    app = view_state.application()
    end = T0 + minutes * 60 * NS
    due = []  # (time, seq of a tick or None for a Flam)
    inputs, delay = [], app.first_delay_ns // NS
    for seq in range(1, minutes * 20 + 1):
        due.append((T0 + seq * 3 * NS, seq))
    due.sort()
    while due:
        t, seq = due.pop(0)
        if seq is not None:
            inputs.append(("tick", t, data_line(seq, t)))
            if app.resets_on(seq):
                due = [d for d in due if d[1] is not None]
            if app.requests_on(seq):
                due += [(t + d + late, None) for d in app.request_delays_ns]
        else:
            delay = (delay + 2) % 30
            inputs.append(("flam", t, module(t, f"Flam! (DL_Trig2) next in {delay}.000000000 seconds...")[0]))
            if t + delay * NS < end:
                due.append((t + delay * NS + late, None))
        due.sort(key=lambda d: d[0])
    return inputs


class FalsePairingTest(unittest.TestCase):
    def test_a_window_shorter_than_the_run_matches_no_event_with_another_chains_request(self):
        # A 100 s window drops, every cycle, requests whose events it still holds: matched with the
        # next request due, they would be seconds early.
        state = view_state.ViewState(window_seconds=100)
        latenesses, delivered = set(), 0
        for kind, t, item in a_long_run(10):
            if kind == "tick":
                state.data_line(item, t + 1000)
            else:
                state.monitor_record(item)
            update = state.take_update()
            if update and "application" in update:
                latenesses |= {late["lateness_ns"] for late in update["application"]["lateness"]}
                delivered = max(delivered, len(update["application"]["lateness"]))
        self.assertEqual(latenesses, {300_000})
        self.assertGreater(delivered, 10, "the cycles the window holds whole are matched")

    def test_whole_cycles_start_at_the_first_request_tick_the_window_holds_every_event_from(self):
        from zeq import events, schedule
        ticks = [schedule.Tick(seq, T0 + seq * 3 * NS, 0) for seq in range(3, 30)]
        flams = [events.Event(T0 + t * NS, "DL_Trig2", "Flam", 3 * NS) for t in (20, 30, 90, 100)]
        kept_ticks, kept_events, start = events.whole_cycles(ticks, flams)
        # Tick 5 is the first request tick: the events from then on are its cycle's.
        self.assertEqual((kept_ticks[0].seq, [e.time for e in kept_events], start),
                         (5, [T0 + 20 * NS, T0 + 30 * NS, T0 + 90 * NS, T0 + 100 * NS], T0 + 15 * NS))
        # Once events before 25 s were dropped for room, tick 5's cycle is no longer whole: tick 26's is.
        kept_ticks, kept_events, start = events.whole_cycles(ticks, flams, complete_since=T0 + 25 * NS)
        self.assertEqual((kept_ticks[0].seq, [e.time for e in kept_events], start),
                         (26, [T0 + 90 * NS, T0 + 100 * NS], T0 + 78 * NS))
        self.assertEqual(events.whole_cycles(ticks[:2], flams), ([], [], None))


class ForgedTest(unittest.TestCase):
    def test_a_line_from_another_socket_is_counted_apart_and_moves_nothing(self):
        state = view_state.ViewState()
        record, _ = container(T0, "PD Timeout for PD 0")
        state.monitor_record(dict(record, source_address="127.0.0.1", source_port=40000, from_pd=False))
        self.assertEqual((state.link["pd_view"], list(state.logs.entries), state.latest), (None, [], T0 + 1000))
        sources = state.take_update()["sources"]
        self.assertEqual((sources["foreign"]["lines"], sources["monitor_checked"]), (1, True))
        self.assertEqual(sources["foreign"]["last"], [{"t": T0 + 1000, "source": "127.0.0.1:40000",
                                                        "text": f"$4_zeq~Level1/{T0 // NS} 0:PD Timeout for PD 0"}])
        # The PD's own line of the same text is the PD's view.
        record, _ = container(T0 + NS, "PD Timeout for PD 0")
        state.monitor_record(dict(record, source_address="127.0.0.1", source_port=41000, from_pd=True))
        self.assertEqual(state.link["pd_view"], "TIMED OUT")

    def test_a_line_stamped_far_from_when_it_came_is_marked_and_never_moves_the_clock(self):
        state = view_state.ViewState()
        now = T0 + 100 * NS
        year_2096 = 3_978_000_000 * NS
        state.console_line(f"$4_zeq~Level1/{year_2096 // NS} 0:PD Timeout for PD 0".encode(), now)
        state.monitor_record(dict(module(year_2096, "Flam! (DL_Trig2) next in 3.000000000 seconds...")[0],
                                  time_ns=now))
        state.console_line(f"$4_zeq~Level1/{T0 // NS + 101} 0:alive - sent PD status".encode(), now + NS)
        snapshot = state.snapshot()
        self.assertEqual((snapshot["latest_ns"], state.link["pd_view"], len(state.events)), (now + NS, None, 0))
        self.assertEqual([(e["t"], e.get("stamp"), e.get("far")) for e in snapshot["logs"]],
                         [(now, year_2096, True), (now, year_2096, True),
                          (now + NS, T0 + 101 * NS, None)])
        self.assertEqual(snapshot["sources"]["far"]["lines"], 2)

    def test_a_replay_keeps_its_own_times_in_order(self):
        state = view_state.ViewState(now=lambda: T0 + 3600 * NS)
        for seconds in (100, 200, 9000, 300, 150):
            state.console_line(f"$4_zeq~Level1/{T0 // NS + seconds} 0:line at {seconds}".encode())
        # 9000 s lies beyond the present of the view, 150 s before the replay's order: each is listed
        # after the lines before it in order, marked, and the clock stays where the replay is.
        self.assertEqual([(e["t"] - T0, e.get("far")) for e in state.logs.entries],
                         [(100 * NS, None), (200 * NS, None), (200 * NS, True), (300 * NS, None), (300 * NS, True)])
        self.assertEqual(state.latest, T0 + 300 * NS)


class StaleTest(unittest.TestCase):
    def test_each_source_says_when_it_last_brought_something(self):
        clock = [T0 + 60 * NS]
        state = view_state.ViewState(now=lambda: clock[0])
        state.pf_record(status(T0))
        state.pf_record(status(T0 + 3 * NS, direction="tx", cause="heartbeat"))
        state.monitor_record(container(T0 + 4 * NS, "alive - sent PD status")[0])
        state.data_line(data_line(1, T0 + 6 * NS), T0 + 6 * NS)
        fresh = state.snapshot()["fresh"]
        self.assertEqual(fresh["now_ns"], T0 + 60 * NS)
        self.assertEqual({name: (s["last_ns"], s["quiet_after_ns"]) for name, s in fresh["sources"].items()},
                         {"pd_status": (T0, 10 * NS), "pf_manager": (T0 + 3 * NS, 6 * NS),
                          "pd_lines": (T0 + 4 * NS + 1000, 10 * NS), "data_log": (T0 + 6 * NS, 6 * NS),
                          "threads": (None, 2 * NS)})

    def test_a_pd_that_was_running_and_has_gone_has_ended(self):
        state = view_state.ViewState()
        state.set_threads(10, None, T0)
        self.assertEqual(state.pd, {"pid": 10, "running": False, "ended_ns": None})
        state.set_threads(10, [{"tid": 10, "name": "FlimFlamFlum_MQ", "policy": "SCHED_FIFO", "priority": 19,
                                "cpu_s": 0.0}], T0 + NS)
        state.set_threads(10, None, T0 + 2 * NS)
        self.assertEqual(state.snapshot()["components"]["pd"], {"pid": 10, "running": False, "ended_ns": T0 + 2 * NS})


class CommandTest(unittest.TestCase):
    def test_only_known_commands_with_whole_numbers_pass(self):
        good = [({"command": "request"}, "request"), ({"command": "pull"}, "pull"),
                ({"command": "send", "id": 9, "size": 131000}, "send 9 131000"),
                ({"command": "silent", "seconds": 12}, "silent 12")]
        for message, line in good:
            self.assertEqual(zeq_web.command_line(message), line)
        bad = [{"command": "request\nsilent 99"}, {"command": "raw", "id": 1}, {"command": "send", "id": "9\nquit",
                                                                                   "size": 1},
               {"command": "send", "id": 9}, {"command": "send", "id": -1, "size": 1},
               {"command": "send", "id": 9, "size": 2**20 + 1}, {"command": "silent", "seconds": True},
               {"command": "silent", "seconds": 1.5}, {"command": "quit"}, {}]
        for message in bad:
            with self.subTest(message):
                with self.assertRaises(ValueError):
                    zeq_web.command_line(message)

    def test_a_message_nested_deeper_than_a_command_is_refused_unparsed(self):
        self.assertEqual(zeq_web.page_request('{"command": "silent", "seconds": 12, "x": ["[[[", 1]}'), "silent 12")
        for nested in ("[" * 2000 + "]" * 2000, '{"command": "request", "x": [[{}]]}', "[" * 30000):
            with self.subTest(nested[:40]):
                with self.assertRaisesRegex(ValueError, "not nested deeper than 2"):
                    zeq_web.page_request(nested)


class InputTest(unittest.TestCase):
    def test_an_input_that_cannot_be_opened_fails_its_reader(self):
        async def opened(path):
            return await asyncio.wait_for(zeq_web.open_in_thread(path, os.O_RDONLY), 10)

        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(FileNotFoundError):
                asyncio.run(opened(os.path.join(folder, "absent.jsonl")))


class ArgumentTest(unittest.TestCase):
    def test_a_window_that_is_no_number_of_seconds_is_a_usage_error(self):
        for window in ("inf", "1e300", "nan", "0", "-5", "ten"):
            with self.subTest(window=window):
                done = subprocess.run([sys.executable, os.path.join(WEB, "zeq_web.py"), "--window", window,
                                       "--port", "0", "--no-pf-manager", "--no-monitor"],
                                      capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(f"argument --window: '{window}' is not a number of seconds", done.stderr)
                self.assertNotIn("Traceback", done.stderr)


def start_server(*arguments, files=None):
    """zeq_web on ports of loopback chosen by the system, with no peers to start: the process, the
    page's port, the metrics' own port (with --metrics-port) and the file its errors go to."""
    errors = tempfile.NamedTemporaryFile("w+", prefix="zeq-web-errors-")

    def limited():
        if files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
    server = subprocess.Popen([sys.executable, os.path.join(WEB, "zeq_web.py"), "--port", "0", "--no-pf-manager",
                               "--no-monitor", *arguments], stdout=subprocess.PIPE, stderr=errors, text=True,
                              preexec_fn=limited)
    ports = []
    for _ in range(2 if "--metrics-port" in arguments else 1):
        line = server.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not found:
            server.kill()
            errors.seek(0)
            raise AssertionError(f"no address in {line!r}: {errors.read()}")
        ports.append(int(found.group(1)))
    return server, ports[0], ports[1] if len(ports) > 1 else None, errors


def stop_server(server, errors):
    server.terminate()
    status = server.wait(timeout=10)
    server.stdout.close()
    errors.seek(0)
    said = errors.read()
    errors.close()
    return status, said


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fetch(port, path, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class ServerTest(unittest.TestCase):
    """The server itself, on a port of loopback chosen by the system, with no peers to start."""

    @classmethod
    def setUpClass(cls):
        cls.server, cls.port, _, cls.errors = start_server()

    @classmethod
    def tearDownClass(cls):
        cls.status, said = stop_server(cls.server, cls.errors)
        assert "Traceback" not in said, said

    def test_a_websocket_message_too_large_or_too_deep_is_refused_and_the_server_goes_on(self):
        import aiohttp

        async def exchange():
            seen = []
            async with aiohttp.ClientSession() as session:
                url = f"http://127.0.0.1:{self.port}/ws"
                async with session.ws_connect(url) as ws:
                    await ws.receive()  # the snapshot
                    await ws.send_str("[" * 30000 + "]" * 30000)  # 60 KB
                    while (await ws.receive(timeout=10)).type == aiohttp.WSMsgType.TEXT:
                        pass
                    seen.append(ws.close_code)
                async with session.ws_connect(url) as ws:
                    await ws.receive()
                    for text in ("[" * 1500 + "]" * 1500, '{"command": "request"}'):
                        await ws.send_str(text)
                        while True:
                            message = json.loads((await ws.receive(timeout=10)).data)
                            if message["type"] == "refused":
                                seen.append(message["text"])
                                break
            return seen

        self.assertEqual(asyncio.run(exchange()),
                         [1009,
                          "refused: a command is one JSON object, not nested deeper than 2",
                          "request: pf_manager takes no commands now"])
        self.errors.seek(0)
        self.assertNotIn("Error", self.errors.read())

    def fetch(self, path, headers):
        return fetch(self.port, path, headers)

    def test_pages_of_other_sites_and_other_host_names_are_refused(self):
        upgrade = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
                   "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        here = f"127.0.0.1:{self.port}"
        cases = [
            ("/", {}, 200),
            ("/static/app.js", {}, 200),
            ("/static/../view_state.py", {}, 404),
            ("/", {"Host": f"attacker.example:{self.port}"}, 403),
            ("/ws", dict(upgrade, Origin=f"http://{here}"), 101),
            ("/ws", dict(upgrade, Origin="http://attacker.example"), 403),
            ("/ws", dict(upgrade, Host=f"attacker.example:{self.port}", Origin=f"http://attacker.example:{self.port}"),
             403),
        ]
        for path, headers, expected in cases:
            with self.subTest(path=path, headers=headers):
                if expected == 101:
                    # urllib cannot take a protocol switch: a raw request shows the answer.
                    import socket
                    with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                        lines = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
                        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {here}\r\n{lines}\r\n".encode())
                        self.assertIn(b" 101 ", s.recv(200))
                    continue
                code, _ = self.fetch(path, headers)
                self.assertEqual(code, expected)


class StarvedTest(unittest.TestCase):
    def test_idle_connections_beyond_the_descriptors_neither_spin_nor_flood_and_time_out(self):
        # 128 descriptors and 300 connections that send nothing: asyncio's own accept loop, out of
        # descriptors, retried at once and logged a traceback each time.
        server, port, _, errors = start_server("--request-timeout", "2", files=128)
        idle = []
        try:
            for _ in range(300):
                sock = socket.socket()
                sock.setblocking(False)
                sock.connect_ex(("127.0.0.1", port))
                idle.append(sock)
            before = cpu_seconds(server.pid)
            time.sleep(4)
            self.assertLess(cpu_seconds(server.pid) - before, 1.0, "the server spins")
            # Those it held have been closed for sending no request: a page is served again, though
            # none of the idle clients has let go.
            self.assertEqual(fetch(port, "/")[0], 200)
        finally:
            for sock in idle:
                sock.close()
            status, said = stop_server(server, errors)
        lines = said.splitlines()
        self.assertLessEqual(len(lines), 8, said[:3000])
        self.assertTrue(all(re.fullmatch(r"zeq_web: refused \d+ connections?: \d+ open, the most this view holds "
                                         r"\(64\)", line) for line in lines), said[:3000])


class MetricsTest(unittest.TestCase):
    """/metrics, beside the page and on a listener of its own, against the lines the view was given."""

    def test_the_figures_since_the_start_in_prometheus_text(self):
        work = tempfile.mkdtemp(prefix="zeq-web-metrics-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work])
        console, data = os.path.join(work, "console.log"), os.path.join(work, "data.log")
        open(console, "w").close()
        open(data, "w").close()
        server, port, alone, errors = start_server("--console", console, "--data-log", data, "--metrics-port", "0")
        self.addCleanup(stop_server, server, errors)
        now = time.time_ns() // NS
        with open(data, "a") as f:
            for seq in (1, 2, 4):  # tick 3 never went in
                f.write(f"{seq}:{now + 3 * seq}.000000000:#2#00#\n")
        with open(console, "a") as f:
            for i, text in enumerate(["PD Timeout for PD 0", "PD 0 is now up", "ELI_In received an unhandled message type",
                                      "rate limit: suppressed 7 lines of kind eli-in-unhandled (more than 10 in 5 s)"]):
                f.write(f"$4_zeq~Level1/{now + i} 0:{text}\n")
            f.write("console: 12 lines dropped: standard output did not keep up\n")
            f.write(f"$4_zeq~Level1/{now + 5} 0:health: Ticker thread stuck in one call for 10 s\n")
            f.write(f"$4_zeq~Level1/{now + 6} 0:health: send socket missing since start\n")
            f.write(f"$4_zeq~Level1/{now + 7} 0:health: Ticker thread making progress again\n")
            f.write(f"$4_GENERIC~Level1/{now + 8} 0:data.log: 3 lines dropped: its writer did not keep up\n")
            f.write(f"$4_GENERIC~Level1/{now + 9} 0:data.log: 2 lines dropped: the FIFO was full\n")
        wanted = {"zeq_ticks_total 3.0", "zeq_data_log_ticks_missing_total 1.0", 'zeq_link_timeouts_total{pd="0"} 1.0',
                  "zeq_link_pd_view_up 1.0", 'zeq_rejected_lines_total{kind="eli-in-unhandled"} 1.0',
                  'zeq_rejected_suppressed_total{kind="eli-in-unhandled"} 7.0', "zeq_console_lines_dropped_total 12.0",
                  'zeq_file_lines_dropped_total{file="data.log"} 5.0',
                  "zeq_monitor_foreign_lines_total 0.0", 'zeq_part_healthy{part="Ticker thread"} 1.0',
                  'zeq_part_healthy{part="send socket"} 0.0', 'zeq_tick_deviation_seconds_bucket{le="+Inf"} 3.0'}
        deadline = time.monotonic() + 10
        while True:
            code, body = fetch(port, "/metrics")
            got = set(body.decode().splitlines())
            if wanted <= got or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        self.assertEqual((code, wanted - got), (200, set()))
        self.assertIn("# TYPE zeq_delayed_event_lateness_seconds histogram", got)
        # The metrics' own listener has them too, whatever host name it is reached by, and nothing else.
        code, body = fetch(alone, "/metrics", {"Host": "metrics.example:9100"})
        self.assertEqual(code, 200)
        self.assertLessEqual(wanted, set(body.decode().splitlines()))
        for path in ("/", "/ws", "/static/app.js"):
            self.assertEqual(fetch(alone, path)[0], 404, path)
        self.assertEqual(fetch(port, "/metrics", {"Host": f"attacker.example:{port}"})[0], 403)


if __name__ == "__main__":
    unittest.main()
