"""./run as a newcomer meets it: wrong options, and a run stopped by Ctrl-C or by a program that
ends. Stand-ins for the three programs (shell scripts in a folder given to --bin) print what the
real ones might, so that the labelling, the log and the ending of every program can be checked in
a second, in a network namespace that --private-net makes."""

import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
RUN = os.path.join(REPO, "run")

# Prints a console line with control characters in it, appends a line to data.log, then waits to
# be ended (or ends with FAKE_ZEQ_EXIT).
FAKE_ZEQ = r"""#!/bin/bash
echo $$ > "$FAKE_PIDS/zeq"
printf 'console \a bell \\ back \033[31m esc\n'
echo "1:1700000000.000000000:#80#$(printf '0%.0s' {1..80})#" >> data.log
[ -z "${FAKE_ZEQ_EXIT:-}" ] || exit "$FAKE_ZEQ_EXIT"
exec sleep 60
"""
# A peer holds its port, as ./run waits for both to listen before it starts the PD.
FAKE_PEER = """#!/bin/bash
echo $$ > "$FAKE_PIDS/{name}"
exec {python} -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", {port}))
print("{name} listening", flush=True)
print("{line}", flush=True)
time.sleep(60)'
"""
# What zeq_monitor prints of the reset line: escaped already, so its backslash stays as it is.
MONITOR_LINE = r"module    $5_zeq~INFO/1700000000 5:sent\\a"


def private_net_works():
    done = subprocess.run([os.path.join(REPO, "scripts", "in-private-netns"), "true"], capture_output=True,
                          timeout=30)
    return done.returncode == 0


class RunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeq-run-test-")
        self.pids = os.path.join(self.dir, "pids")
        os.mkdir(self.pids)
        os.makedirs(os.path.join(self.dir, "fake", "tools"))
        self.write_program("zeq", FAKE_ZEQ)
        for name, port, line in (("pf_manager", 60001, "tx"), ("zeq_monitor", 60421, MONITOR_LINE)):
            self.write_program(os.path.join("tools", name),
                               FAKE_PEER.format(name=name, port=port, python=sys.executable, line=line))
        self.env = dict(os.environ, FAKE_PIDS=self.pids)
        self.env.pop("ZEQ_RUN_LOG_KEEP", None)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write_program(self, name, text):
        path = os.path.join(self.dir, "fake", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def run_script(self, *args, **kwargs):
        return subprocess.run([RUN, *args], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, **kwargs)

    def assert_programs_ended(self):
        for name in ("zeq", "pf_manager", "zeq_monitor"):
            with open(os.path.join(self.pids, name)) as f:
                pid = int(f.read())
            with self.assertRaises(ProcessLookupError, msg=f"{name} (PID {pid}) still runs"):
                os.kill(pid, 0)

    def test_wrong_options_say_what_is_wrong(self):
        os.mkdir(os.path.join(self.dir, "empty"))
        cases = [
            (["--bin"], 2, "run: --bin needs a value: ./run --bin DIR"),
            (["--dir"], 2, "run: --dir needs a value: ./run --dir DIR"),
            (["--log"], 2, "run: --log needs a value: ./run --log FILE"),
            (["--bin", "--no-build"], 2, "run: --bin needs a value: ./run --bin DIR"),
            (["--frobnicate"], 2, "run: unknown option '--frobnicate'"),
            (["--web-port"], 2, "run: --web-port needs a value: ./run --web-port PORT"),
            (["--web", "--web-port", "80x"], 2, "run: --web-port 80x: not a port number"),
            (["--web", "--web-port", "65536"], 2, "run: --web-port 65536: not a port number"),
            (["--bin", "/nonexistent", "--no-build"], 2, "run: --bin /nonexistent: no such directory"),
            (["--no-build", "--log", "absent/run.log"], 2,
             f"run: --log {self.dir}/absent/run.log: cannot write that file"),
            (["--no-build", "--bin", "empty"], 1, f"run: {self.dir}/empty/zeq is not built"),
        ]
        for args, status, message in cases:
            with self.subTest(" ".join(args)):
                done = self.run_script(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr.splitlines()[0].split(" (")[0], message)
                self.assertNotIn("Usage:", done.stderr)
                self.assertEqual(done.stdout, "")
        done = self.run_script("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("--log FILE", done.stdout)

    def test_ctrl_c_stops_everything_and_the_log_keeps_the_closing_line(self):
        if not private_net_works():
            self.skipTest("no network namespace can be made here")
        work, log = os.path.join(self.dir, "work"), os.path.join(self.dir, "run.log")
        with open(log, "w") as f:
            f.write("an earlier run\n")
        # On a terminal, as a newcomer runs it: the marks are coloured there, never in the log.
        terminal, side = pty.openpty()
        run = subprocess.Popen([RUN, "--private-net", "--no-build", "--bin", "fake", "--dir", "work", "--log",
                                "run.log"], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL, stdout=side,
                               stderr=side, start_new_session=True)
        os.close(side)
        shown = b""
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not (b"run: zeq (PID" in shown and b"data " in shown):
                if select.select([terminal], [], [], 0.2)[0]:
                    shown += os.read(terminal, 65536)
            self.assertIn(b"data ", shown)
            # Ctrl-C: the terminal signals every process of the foreground group.
            os.killpg(run.pid, signal.SIGINT)
            self.assertEqual(run.wait(timeout=20), 0)
            while True:
                try:
                    more = os.read(terminal, 65536)
                except OSError:
                    break
                if not more:
                    break
                shown += more
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            os.close(terminal)
        with open(log, "rb") as f:
            logged = f.read().decode("ascii")
        lines = logged.splitlines()
        self.assertNotIn("an earlier run", logged)
        self.assertNotIn("\x1b", logged)
        self.assertIn("zeq     console \\a bell \\\\ back \\x1b[31m esc", lines)
        self.assertIn("data    1:1700000000.000000000:#80#" + "0" * 80 + "#", lines)
        self.assertIn("pf      pf_manager listening", lines)
        self.assertIn("monitor zeq_monitor listening", lines)
        self.assertIn("monitor module    $5_zeq~INFO/1700000000 5:sent\\a", lines)
        self.assertEqual(lines[-1], f"run: stopped; data.log and the PD's files are in {work}")
        self.assertIn(b"\x1b[32mzeq    \x1b[0m console \\a bell", shown)
        self.assertIn(f"run: stopped; data.log and the PD's files are in {work}".encode(), shown)
        self.assert_programs_ended()

    def test_a_program_that_ends_ends_the_run(self):
        if not private_net_works():
            self.skipTest("no network namespace can be made here")
        self.env["FAKE_ZEQ_EXIT"] = "3"
        done = self.run_script("--private-net", "--no-build", "--bin", "fake", "--dir", "work")
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("run: zeq ended (exit status 3); stopping the others", lines)
        self.assertEqual(lines[-1], f"run: stopped; data.log and the PD's files are in {self.dir}/work")
        self.assert_programs_ended()

    def test_a_peer_that_ends_before_the_pd_starts_ends_the_run(self):
        if not private_net_works():
            self.skipTest("no network namespace can be made here")
        self.write_program(os.path.join("tools", "zeq_monitor"),
                           '#!/bin/bash\necho $$ > "$FAKE_PIDS/zeq_monitor"\nexit 4\n')
        done = self.run_script("--private-net", "--no-build", "--bin", "fake", "--dir", "work")
        self.assertEqual(done.returncode, 1, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("run: zeq_monitor ended (exit status 4); stopping the others", lines)
        self.assertEqual(lines[-1], f"run: stopped; data.log and the PD's files are in {self.dir}/work")
        self.assertFalse(os.path.exists(os.path.join(self.pids, "zeq")), "the PD was started")
        with open(os.path.join(self.pids, "pf_manager")) as f:
            pid = int(f.read())
        with self.assertRaises(ProcessLookupError, msg=f"pf_manager (PID {pid}) still runs"):
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main()
