"""The tools' Python package: the patterns it derives from the PD's printf formats, held against
written-out lines of every diagnostic kind and of the delayed events; the application's timing as
the build writes it out; the escaper against zeq_monitor's for every byte; and what the front ends
say when the build's data files are missing."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools", "python"))
from zeq import escape, lines, printf  # noqa: E402
from zeq.application import application  # noqa: E402
from zeq.diagnostics import table  # noqa: E402

BUILD = os.environ.get("ZEQ_BUILD_DIR", os.path.join(REPO, "build", "default"))
NS = 1_000_000_000

# One line as the PD prints it for every rate-limited kind (the text after a container line's
# time stamp, without its line end), and the kind it is counted under.
KIND_LINES = [
    ("ELI reassembly: dropped a datagram of 0 bytes, shorter than a fragment header", "reassembly-short-datagram"),
    ("ELI reassembly: dropped a BEGIN-END of 3 data bytes, too short for an ELI header", "reassembly-short-header"),
    ("reassemble ERROR - received a 2nd message from same sender without completing 1st!",
     "reassembly-second-message"),
    ("reassemble ERROR - incorrect message format (no ECOA mark in ELI header)", "reassembly-no-mark"),
    ("reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)", "reassembly-no-mark"),
    ("reassemble ERROR - received a BEGIN message not of full size (65503)", "reassembly-begin-not-full"),
    ("ELI reassembly: dropped a BEGIN announcing 4294967296 bytes, more than the largest message of 327515 bytes",
     "reassembly-begin-too-large"),
    ("ELI reassembly: dropped a BEGIN announcing 100 bytes, fewer than the 65503 bytes it carries",
     "reassembly-begin-too-small"),
    ("ELI reassembly: dropped a BEGIN announcing 327515 bytes: unfinished messages hold 1310060 of the 1310060 "
     "bytes allowed", "reassembly-over-budget"),
    ("ELI reassembly: gave up the unfinished 131000-byte message of platform 5 channel 1 to make room",
     "reassembly-given-up"),
    ("reassemble ERROR - MIDDLE received before BEGIN", "reassembly-middle-before-begin"),
    ("reassemble ERROR - received a MIDDLE message not of full size (65503)", "reassembly-middle-not-full"),
    ("ELI reassembly: dropped a MIDDLE that would pass the end of its 131000-byte message at byte 196509",
     "reassembly-middle-past-end"),
    ("reassemble ERROR - END received before BEGIN", "reassembly-end-before-begin"),
    ("reassemble ERROR - Total assembled size does not match expected payload size", "reassembly-size-mismatch"),
    ("reassemble ERROR -  received a BEGIN-END message with payload size > 65503", "reassembly-begin-end-too-large"),
    ("reassemble ERROR -  message size received is not the same as ELI Header payload size",
     "reassembly-begin-end-size"),
    ("ELI_In dropped a message of 12 bytes, shorter than an ELI header", "eli-in-short-message"),
    ("ELI_In dropped a message of 28 bytes whose header announces 900 payload bytes", "eli-in-payload-past-end"),
    ("ELI_In dropped platform message 1: its payload of 2 bytes lacks the field it needs", "eli-in-missing-field"),
    ("ELI_In ignored a PLATFORM_STATUS in the name of this PD (1)", "eli-in-own-status"),
    ("ELI_In received UNKNOWN_OPERATION error", "eli-in-unknown-operation"),
    ("ELI_In received an unhandled message type", "eli-in-unhandled"),
    ("ERROR - failed to Get_Send_VC_ID for PD - 5", "vc-mapping"),
    ("sendto failed", "sendto"),
    ("PD 0 is now up", "pd-up-0"),
    ("PD 1 is now up", "pd-up-1"),
    ("PD Timeout for PD 0", "pd-timeout-0"),
]
# Lines close to one of a kind that are none.
NOT_KIND_LINES = [
    "reassemble ERROR - MIDDLE received before BEGIN!",
    "ELI reassembly: dropped a datagram of -3 bytes, shorter than a fragment header",
    "ELI reassembly: dropped a datagram of  bytes, shorter than a fragment header",
    "ELI_In received an unhandled message typ",
    "reassemble ERROR - incorrect message format [no ECOA mark in ELI header]",
    "PD zero is now up",
    "sendto failed again",
    "alive - sent PD status",
]


class PrintfTest(unittest.TestCase):
    def test_a_format_matches_what_it_prints_and_nothing_else(self):
        cases = [
            ("ERROR %d - sem_wait", "ERROR -4 - sem_wait", ("-4",)),
            ("ERROR %d - sem_wait", "ERROR 4. - sem_wait", None),
            ("%u", "-1", None),
            ("%09u", "000000005", ("000000005",)),
            ("%09u", "5", None),
            ("%09u", "1234567890", ("1234567890",)),
            ("Create_Timer %d (0x%lx)", "Create_Timer 3 (0x7f3a)", ("3", "7f3a")),
            ("(0x%lx)", "(0x7F3A)", None),
            ("%llu lines of kind %s (more", "18446744073709551615 lines of kind a-b (more",
             ("18446744073709551615", "a-b")),
            ("took %zd of its %zu bytes", "took -1 of its 80 bytes", ("-1", "80")),
            ("%s: line", "data.log: line", ("data.log",)),
            ("%s: line", ": line", ("",)),
            ("100%% %c", "100% x", ("x",)),
            ("[%5d]", "[   42]", ("   42",)),
            ("[%-5s]", "[ab   ]", ("ab   ",)),
            ("a.b (c) {d} *e+", "a.b (c) {d} *e+", ()),
            ("a.b", "aXb", None),
        ]
        for format_text, text, groups in cases:
            with self.subTest(format=format_text, text=text):
                found = re.fullmatch(printf.pattern(format_text), text)
                self.assertEqual(found.groups() if found else None, groups)

    def test_a_value_given_stands_for_itself(self):
        found = re.compile(printf.pattern("ERROR %d - pthread_create", {0: 1}))
        self.assertTrue(found.search("zeq     ERROR 1 - pthread_create"))
        for other in ("ERROR 11 - pthread_create", "ERROR 22 - pthread_create", "ERROR - pthread_create"):
            self.assertIsNone(found.search(other), other)


class DiagnosticsTest(unittest.TestCase):
    def test_every_kind_is_recognised_by_the_pattern_of_its_format(self):
        for text, kind in KIND_LINES:
            with self.subTest(text):
                self.assertEqual(table().kind_of(text), kind)
                self.assertEqual(table().kind_of(text + "\n"), kind, "the line end is not the text's")
        # A kind the table gains without a line here is a kind whose pattern nobody has seen match.
        kinds = {d.kind.replace("%d", "0") for d in table().kinded}
        self.assertEqual(kinds - {kind for _, kind in KIND_LINES}, set())

    def test_lines_close_to_a_kind_are_none(self):
        for text in NOT_KIND_LINES:
            with self.subTest(text):
                self.assertIsNone(table().kind_of(text))

    def test_a_rate_limit_summary_gives_its_count_and_kind(self):
        self.assertEqual(table().summary("rate limit: suppressed 1234 lines of kind reassembly-no-mark "
                                         "(more than 10 in 5 s)"), (1234, "reassembly-no-mark"))
        self.assertIsNone(table().summary("rate limit: suppressed many lines of kind x (more than 10 in 5 s)"))


class LinesTest(unittest.TestCase):
    def test_the_pds_lines_are_found_within_what_records_them(self):
        t = 1797915087 * NS + 5
        flam = "Flam! (DL_Trig2) next in 3.000000000 seconds..."
        for line in (f"1797915087 seconds, 5 nanoseconds:0:INFO:cpu:zeq:{flam}",
                     f"zeq     1797915087 seconds, 5 nanoseconds:0:INFO:cpu:zeq:{flam}",
                     f"$5_zeq~INFO/1797915087 5:{flam}",
                     f"monitor 19:24:13.243 module    $5_zeq~INFO/1797915087 5:{flam}"):
            with self.subTest(line):
                self.assertEqual(lines.module_message(line), (t, flam))
        self.assertIsNone(lines.module_message("$4_zeq~Level1/1797915087 5:alive - sent PD status"))
        # Unsigned 32-bit seconds printed with %d read negative after 2038.
        self.assertEqual(lines.stamped_time("$4_GENERIC~Level1/-2 7:x"), (2**32 - 2) * NS + 7)
        self.assertIsNone(lines.stamped_time("$4_other~Level1/1 2:a prefix the table does not give"))
        modb = "FlimFlamFlum/FlimFlamFlum_modB_Instance"
        self.assertEqual(lines.lifecycle(f"monitor 19:24:13.242 lifecycle $3_{modb}:READY"), (modb, "READY"))
        self.assertIsNone(lines.lifecycle(f"$3_{modb}:ASLEEP"))

    def test_data_log_lines(self):
        cases = [
            ("7:1797915087.793358799:#4#0f10#", lines.DataLine(7, 1797915087 * NS + 793358799, 4, 4)),
            ("1:5.000000005:#6#0f10ff#", lines.DataLine(1, 5 * NS + 5, 6, 6)),
            ("7:1797915087.79335879:#4#0f10#", None),  # nanoseconds not nine digits
            ("7:1797915087.793358799:#4#0F10#", None),
            ("7:1797915087.793358799:#4#0f10", None),
            ("-7:1797915087.793358799:#4#0f10#", None),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(lines.data_line(text), expected)
        runs, ignored = lines.data_runs(["1:5.000000000:#0##", "", "junk", "2:8.000000000:#0##", "1:20.000000000:#0##"])
        self.assertEqual((runs, ignored), ([[(1, 5 * NS), (2, 8 * NS)], [(1, 20 * NS)]], 1))


    def test_a_time_in_the_forms_a_user_pastes(self):
        t = 1798140253 * NS + 243078925
        cases = [
            ("1798140253.243078925", t),  # data.log's
            ("1798140253.5", 1798140253 * NS + 500_000_000),
            ("@1798140253", 1798140253 * NS),
            ("1798140253 243078925", t),  # a $4_ or $5_ stamp
            ("1798140253 5", 1798140253 * NS + 5),  # its nanoseconds are not zero-filled
            ("1798140253 seconds, 243078925 nanoseconds", t),
            ("-2 7", (2**32 - 2) * NS + 7),  # printed negative after 2038
            ("$4_zeq~Level1/1798140253 243078925:alive - sent PD status", t),
            ("monitor 19:24:13.243 module    $5_zeq~INFO/1798140253 243078925:Flam! (DL_Trig2) next in 3.000000000 "
             "seconds...", t),
            ("data    7:1798140253.243078925:#4#0f10#", t),
            ("  2026-12-24 19:24:13 ", 1798140253 * NS),
            ("2026-12-24 19:24:13.243078 UTC", t - 925),
            ("2026-12-24T20:24:13+01:00", 1798140253 * NS),
            ("19:24:13", None),
            ("yesterday", None),
            ("1798140253 1000000000", None),
            ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(lines.parse_time(text), expected)


class ApplicationTest(unittest.TestCase):
    def test_the_cycle_as_the_build_writes_it_from_the_pds_constants(self):
        app = application()
        self.assertEqual((app.tick_period_ns, app.status_period_ns), (3 * NS, 5 * NS))
        self.assertEqual((app.cycle_ticks, app.request_tick, app.reset_tick, app.request_trigger),
                         (21, 5, 21, "DL_Trig2"))
        self.assertEqual(app.request_delays_ns, (10 * NS, 11 * NS, 12 * NS, 13 * NS))
        self.assertEqual(app.first_delay_ns, 1 * NS)
        self.assertEqual([(e.event, e.trigger, e.step_ns, e.modulo_ns) for e in app.events],
                         [("Flim", "DL_Trig1", 1 * NS, 10 * NS), ("Flam", "DL_Trig2", 2 * NS, 30 * NS),
                          ("Flum", "DL_Trig3", 3 * NS, 30 * NS)])
        self.assertEqual([seq for seq in range(1, 70) if app.requests_on(seq)], [5, 26, 47, 68])
        self.assertEqual([seq for seq in range(1, 70) if app.resets_on(seq)], [21, 42, 63])

    def test_the_delayed_events_by_the_texts_modA_logs(self):
        cases = [
            ("Flam! (DL_Trig2) next in 3.000000000 seconds...", ("Flam", "DL_Trig2", 3 * NS)),
            ("Flim! (DL_Trig1) a = 1234; b->timeStamp = {3,3594967296}; next in 2.000000000 seconds...",
             ("Flim", "DL_Trig1", 2 * NS)),
            ("Flum! (DL_Trig3) a = -5; b->timeStamp = {0,000000005}; next in 29.000000000 seconds...",
             ("Flum", "DL_Trig3", 29 * NS)),
            ("Flam! (DL_Trig2) next in 3.00000000 seconds...", None),
            ("Flam! (DL_Trig3) next in 3.000000000 seconds...", None),
            ("FlimFlamFlum_modA_Im_container__Trig2Reset__send() sent\a", None),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(application().delayed_event(text), expected)


class EscapeTest(unittest.TestCase):
    def test_every_byte_as_zeq_monitor_shows_it(self):
        monitor = os.path.join(BUILD, "tools", "zeq_monitor")
        if not os.access(monitor, os.X_OK):
            self.skipTest(f"{monitor} is not built")
        every = bytes(range(256))
        # zeq_monitor in a network namespace of its own, sent one datagram of every byte value.
        port = 60421
        script = (f'"$1" > "$3" & monitor=$!; '
                  f'for i in $(seq 100); do grep -qi ":{port:04X} " /proc/net/udp && break; sleep 0.1; done; '
                  '"$2" -c "import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)'
                  f'.sendto(bytes(range(256)), (\'127.0.0.1\', {port}))"; '
                  'for i in $(seq 100); do [ -s "$3" ] && break; sleep 0.1; done; kill $monitor; wait; cat "$3"')
        with tempfile.NamedTemporaryFile() as output:
            done = subprocess.run([os.path.join(REPO, "scripts", "in-private-netns"), "bash", "-c", script, "inner",
                                   monitor, sys.executable, output.name], capture_output=True, timeout=60)
        if done.returncode != 0 and b"unshare" in done.stderr:
            self.skipTest(f"no network namespace here: {done.stderr.decode(errors='replace')}")
        shown = done.stdout.decode("ascii").splitlines()
        self.assertEqual(len(shown), 1, done.stdout + done.stderr)
        self.assertEqual(shown[0].split(" ", 1)[1][:10], "other     ")
        self.assertEqual(shown[0].split(" ", 1)[1][10:], escape.escape(escape.wire_text(every)))

    def test_the_escapes(self):
        self.assertEqual(escape.escape(escape.wire_text(b"\x00\x07\x08\t\n\x0b\x0c\r\x1b\\ ~\x7f\x80\xff")),
                         "\\x00\\a\\b\\t\\n\\v\\f\\r\\x1b\\\\ ~\\x7f\\x80\\xff")
        # A line a peer has escaped already: its backslashes stay, its control characters do not.
        self.assertEqual(escape.escape("sent\\a\x07", escaped=True), "sent\\a\\a")


class MissingDataTest(unittest.TestCase):
    def test_a_front_end_without_the_builds_data_files_says_so(self):
        with tempfile.TemporaryDirectory() as empty:
            data = os.path.join(empty, "data.log")
            with open(data, "w") as f:
                f.write("1:5.000000000:#0##\n")
            environment = dict(os.environ, ZEQ_SHARE_DIR=empty)
            for front_end, args in (("timing_report/zeq_timing_report.py", [data]),
                                    ("web/zeq_web.py", ["--port", "0", "--no-pf-manager", "--no-monitor"])):
                with self.subTest(front_end):
                    done = subprocess.run([sys.executable, os.path.join(REPO, "tools", front_end), *args],
                                          env=environment, capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    name = os.path.basename(front_end).removesuffix(".py")
                    self.assertEqual(done.stderr,
                                     f"{name}: application.json is missing: the build writes it from the PD's own "
                                     f"tables (looked in {empty}); build the PD (cmake --preset default && cmake "
                                     "--build --preset default) or set ZEQ_SHARE_DIR to the share/zeq folder of a "
                                     "build or an installation\n")


if __name__ == "__main__":
    unittest.main()
