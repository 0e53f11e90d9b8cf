#!/usr/bin/python3
"""zeq.service under a live systemd: the package built by deploy_test.py's preparation (and its
debug symbols) installed with apt in a container that boots a copy of this machine's root (see
live_systemd.py), the service started, stopped, held (as a whole, and one thread of it through the
fault library of the default build), crashed, refused its port and purged there.

    service_test.py         runs every case, in the order of a deployment; exit status 77 when
                            no container can boot here

CTest passes the folders in the environment, as for deploy_test.py.
"""

import os
import re
import shutil
import sys
import time
import unittest

sys.dont_write_bytecode = True  # the modules beside it leave no bytecode in the source tree
import deploy_test  # noqa: E402
import live_systemd  # noqa: E402

ALIVE = "alive - sent PD status"
# The PD's threads as `ps -L` shows them: name, policy and real-time priority (README, Threads).
THREADS = sorted(["FlimFlamFlum_MQ FIFO 19", "zeq_console OTHER 0", "zeq_stop OTHER 0", "zeq_files OTHER 0",
                  "zeq FIFO 93"] +
                 ["FlimFlamFlum_MQ FIFO 20"] * 6 + ["FlimFlamFlum_TO FIFO 20", "ELI_RX FIFO 20"])
POLICIES = {0: "OTHER", 1: "FIFO", 2: "RR", 3: "BATCH", 5: "IDLE"}
CAP_SYS_NICE = 1 << 23
# The uids systemd gives dynamic users.
DYNAMIC_USERS = range(61184, 65520)
# The fault library of the default build and libfiu's preload, and where the container's PD finds
# them: /run is the container's own tmpfs, so nothing of them is left in its root.
FAULT_LIBRARY = os.path.join(deploy_test.BUILD, "tests", "fault", "library", "libzeq_fault.so")
FIU_PRELOAD = "/usr/lib/fiu/fiu_posix_preload.so"
FAULT_FOLDER = "/run/zeq-fault"
DROP_IN = "/run/systemd/system/zeq.service.d/fault.conf"

machine = None
# What the container held before the package came, for the purge to be judged against.
before_installation = set()


def setUpModule():
    global machine, before_installation
    reason = live_systemd.unavailable()
    if reason:
        raise unittest.SkipTest(reason)
    packages = [deploy_test.package(), deploy_test.debug_symbols_package()]
    if None in packages:
        raise AssertionError("the package or its debug symbols were not made")
    started = time.monotonic()
    try:
        machine = live_systemd.Machine(deploy_test.SCRATCH or None)
    except live_systemd.Unavailable as why:
        raise unittest.SkipTest(str(why))
    unittest.addModuleCleanup(machine.close)
    print(f"container up in {time.monotonic() - started:.1f} s", file=sys.stderr)
    before_installation = machine.changed_files()
    machine.install(*packages)
    print(f"packages installed after {time.monotonic() - started:.1f} s", file=sys.stderr)


def main_pid():
    return int(machine.show("zeq", "MainPID")["MainPID"])


def pd_lines(after):
    return machine.journal("zeq", after=after)


def wait_until_alive(after, what, not_pid=0):
    """The PID of a PD, other than not_pid, once the journal has an alive line since the cursor."""
    def alive():
        pid = main_pid()
        return pid if pid not in (0, not_pid) and ALIVE in "\n".join(pd_lines(after)) else None
    return machine.wait_for(alive, 15, what)


def read_inside(path):
    with open(machine.path(path)) as file:
        return file.read()


def left_in_the_state_directory():
    """What the state directory holds besides data.log (which the first tick makes)."""
    return sorted(name for name in os.listdir(machine.path("/var/lib/private/zeq")) if name != "data.log")


class FaultDropIn:
    """The service started with the fault library preloaded and the rule given, through a drop-in
    of the runtime folder; gone again (and systemd told) at the end of the with."""

    def __init__(self, rule):
        self.rule = rule

    def __enter__(self):
        if not os.path.exists(FAULT_LIBRARY) or not os.path.exists(FIU_PRELOAD):
            raise unittest.SkipTest("needs the fault library of the default build and libfiu")
        os.makedirs(machine.path(FAULT_FOLDER), exist_ok=True)
        shutil.copyfile(FAULT_LIBRARY, machine.path(f"{FAULT_FOLDER}/libzeq_fault.so"))
        os.chmod(machine.path(f"{FAULT_FOLDER}/libzeq_fault.so"), 0o755)
        os.makedirs(os.path.dirname(machine.path(DROP_IN)), exist_ok=True)
        with open(machine.path(DROP_IN), "w") as drop_in:
            drop_in.write("[Service]\n"
                          f'Environment="LD_PRELOAD={FAULT_FOLDER}/libzeq_fault.so {FIU_PRELOAD}" '
                          f'"ZEQ_FAULT={self.rule}"\n')
        machine.systemctl("daemon-reload")
        return self

    def __exit__(self, *exception):
        os.unlink(machine.path(DROP_IN))
        machine.systemctl("daemon-reload")


def restarted_by_the_watchdog(cursor, pid, since):
    """Waits for the watchdog's kill of the PD `pid` and its restart; the seconds from `since` to
    each, and systemd's lines and the PD's since the cursor."""
    def killed():
        return any("Watchdog timeout" in line for line in pd_lines(cursor))
    machine.wait_for(killed, 40, "the watchdog's timeout")
    killed_after = time.monotonic() - since
    wait_until_alive(cursor, "the PD restarted after the watchdog's kill", not_pid=pid)
    return killed_after, time.monotonic() - since, pd_lines(cursor)


class Start(unittest.TestCase):
    """The installed service, started by hand as an integrator would."""

    @classmethod
    def setUpClass(cls):
        cls.enabled = machine.systemctl("is-enabled", "zeq.service", check=False).stdout.strip()
        cls.cursor = machine.cursor()
        machine.systemctl("start", "zeq.service")
        cls.pid = wait_until_alive(cls.cursor, "the started PD's alive line in the journal")

    def test_the_installation_does_not_enable_it_and_start_runs_it(self):
        self.assertEqual(self.enabled, "disabled")
        self.assertEqual(machine.show("zeq", "ActiveState", "SubState"), {"ActiveState": "active", "SubState": "running"})
        self.assertGreater(self.pid, 0)

    def test_threads_run_sched_fifo_as_the_dynamic_user_with_only_the_units_capability(self):
        threads = []
        # Threads that name themselves do it as they start: the table settles within a moment.
        for _ in range(50):
            threads = []
            for tid in sorted(os.listdir(machine.path(f"/proc/{self.pid}/task")), key=int):
                name = read_inside(f"/proc/{self.pid}/task/{tid}/comm").strip()
                fields = read_inside(f"/proc/{self.pid}/task/{tid}/stat").rsplit(")", 1)[1].split()
                # stat's fields 40 and 41 (rt_priority, policy), counted from the state (field 3)
                threads.append(f"{name} {POLICIES.get(int(fields[38]), fields[38])} {fields[37]}")
            if sorted(threads) == THREADS:
                break
            time.sleep(0.1)
        self.assertEqual(sorted(threads), THREADS)
        status = dict(line.split(":", 1) for line in read_inside(f"/proc/{self.pid}/status").splitlines())
        # Real, effective, saved and file-system user: the one systemd made for this run.
        self.assertEqual(status["Uid"].split(), [machine.show("zeq", "UID")["UID"]] * 4)
        self.assertIn(int(status["Uid"].split()[0]), DYNAMIC_USERS)
        for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            self.assertEqual(int(status[capabilities], 16), CAP_SYS_NICE, capabilities)
        self.assertEqual(status["NoNewPrivs"].strip(), "1")
        self.assertEqual(status["Seccomp"].strip(), "2")

    def test_the_unit_is_of_type_notify_with_the_watchdog_of_two_loops(self):
        self.assertEqual(machine.show("zeq", "Type", "NotifyAccess", "WatchdogUSec"),
                         {"Type": "notify", "NotifyAccess": "main", "WatchdogUSec": "10s"})

    def test_the_journal_has_the_start_and_the_alive_line(self):
        lines = pd_lines(self.cursor)
        self.assertTrue(any(line.startswith("Started zeq.service") for line in lines), lines)
        self.assertTrue(any(re.fullmatch(r"\$4_zeq~Level1/\d+ \d+:alive - sent PD status", line) for line in lines),
                        lines)
        # Neither a refused priority nor any other failure.
        self.assertEqual([line for line in lines if "ERROR" in line or "failed" in line], [], lines)


class Stop(unittest.TestCase):
    """systemctl stop: the PD drains its console before SIGTERM ends it."""

    def test_the_line_logged_just_before_the_stop_is_in_the_journal(self):
        if machine.show("zeq", "ActiveState")["ActiveState"] != "active":
            cursor = machine.cursor()
            machine.systemctl("start", "zeq.service")
            wait_until_alive(cursor, "the PD started again")
        cursor = machine.cursor()
        started = time.monotonic()
        # A PF manager's first heartbeat makes the PD log that it is up; the stop follows at once.
        machine.run("sh", "-c", "timeout 0.5 pf_manager </dev/null >/dev/null 2>&1; systemctl stop zeq.service")
        took = time.monotonic() - started - 0.5
        lines = pd_lines(cursor)
        self.assertTrue(any(re.fullmatch(r"\$4_zeq~Level1/\d+ \d+:PD 0 is now up", line) for line in lines), lines)
        self.assertIn("zeq.service: Deactivated successfully.", lines)
        self.assertEqual(machine.show("zeq", "ActiveState", "Result"), {"ActiveState": "inactive", "Result": "success"})
        print(f"stop took {took:.2f} s", file=sys.stderr)
        self.assertLess(took, 2)


class Readiness(unittest.TestCase):
    """Type=notify: the unit is active once the PD has said READY=1, after its start-up."""

    def test_the_unit_is_activating_until_start_up_is_through(self):
        machine.systemctl("stop", "zeq.service")
        # Start-up held for 2 s at its first step, the main thread's priority.
        with FaultDropIn("pthread_setschedparam=hold,for=2"):
            started = time.monotonic()
            machine.systemctl("start", "--no-block", "zeq.service")
            states = []
            while time.monotonic() - started < 10 and (not states or states[-1][1] != "active"):
                states.append((time.monotonic() - started, machine.show("zeq", "ActiveState")["ActiveState"]))
                time.sleep(0.1)
        activating = [at for at, state in states if state == "activating"]
        active = [at for at, state in states if state == "active"]
        self.assertTrue(activating and active, states)
        self.assertGreater(max(activating), 1.5, states)
        self.assertGreater(min(active), 2, states)
        machine.systemctl("restart", "zeq.service")


class Watchdog(unittest.TestCase):
    """A PD that stops pinging is ended by the watchdog (SIGABRT) and restarted; it leaves no core
    behind (the service's core size limit is systemd's default, 0, here)."""

    def setUp(self):
        if machine.show("zeq", "ActiveState")["ActiveState"] != "active":
            cursor = machine.cursor()
            machine.systemctl("start", "zeq.service")
            wait_until_alive(cursor, "the PD started again")

    def assert_ended_by_the_watchdog(self, lines):
        for expected in ("zeq.service: Watchdog timeout (limit 10s)!", "zeq.service: Failed with result 'watchdog'."):
            self.assertIn(expected, lines)
        self.assertTrue(any(re.fullmatch(r"zeq.service: Killing process \d+ \(\S+\) with signal SIGABRT\.", line)
                            for line in lines), lines)
        self.assertTrue(any("code=killed, status=6/ABRT" in line for line in lines), lines)
        self.assertFalse(any("dumped core" in line for line in lines), lines)

    def test_a_pd_held_as_a_whole_is_ended_and_restarted(self):
        cursor = machine.cursor()
        pid = main_pid()
        held = time.monotonic()
        machine.run("kill", "-STOP", str(pid))
        killed, restarted, lines = restarted_by_the_watchdog(cursor, pid, held)
        print(f"SIGSTOP: ended by the watchdog after {killed:.1f} s, running again after {restarted:.1f} s",
              file=sys.stderr)
        self.assert_ended_by_the_watchdog(lines)
        # The last ping came at most one loop before the stop.
        self.assertGreater(killed, 4)
        self.assertLess(killed, 12)
        self.assertEqual(left_in_the_state_directory(), [])

    def test_a_pd_with_one_thread_held_says_which_and_is_ended_and_restarted(self):
        machine.systemctl("stop", "zeq.service")
        cursor = machine.cursor()
        # The Ticker held inside its first tick, 3 s after the start, for good.
        with FaultDropIn("sem_wait=hold,thread=FlimFlamFlum_TO"):
            started = time.monotonic()
            machine.systemctl("start", "zeq.service")
            pid = main_pid()
            killed, restarted, lines = restarted_by_the_watchdog(cursor, pid, started)
        print(f"Ticker held 3 s after the start: ended by the watchdog {killed:.1f} s after the start, running "
              f"again after {restarted:.1f} s", file=sys.stderr)
        self.assert_ended_by_the_watchdog(lines)
        stuck = [index for index, line in enumerate(lines)
                 if re.fullmatch(r"\$4_zeq~Level1/\d+ \d+:health: Ticker thread stuck in one call for 1\d s", line)]
        timeout = lines.index("zeq.service: Watchdog timeout (limit 10s)!")
        self.assertTrue(stuck and stuck[0] < timeout, lines)
        self.assertLess(killed, 26)
        self.assertEqual(left_in_the_state_directory(), [])
        # The restarted PD is the unit's own again, without the library.
        machine.systemctl("restart", "zeq.service")


class Restart(unittest.TestCase):
    """What the unit's Restart=on-failure does with a crash and with a port held by another."""

    def restart_interval(self):
        return int(machine.show("zeq", "RestartUSec")["RestartUSec"].rstrip("s"))

    def test_a_crash_is_restarted_after_restart_sec(self):
        if machine.show("zeq", "ActiveState")["ActiveState"] != "active":
            cursor = machine.cursor()
            machine.systemctl("start", "zeq.service")
            wait_until_alive(cursor, "the PD started again")
        crashed = main_pid()
        restarts = int(machine.show("zeq", "NRestarts")["NRestarts"])
        cursor = machine.cursor()
        machine.run("kill", "-SEGV", str(crashed))
        restarted = wait_until_alive(cursor, "the crashed PD restarted", not_pid=crashed)
        shown = machine.show("zeq", "NRestarts", "ActiveExitTimestampMonotonic", "ActiveEnterTimestampMonotonic")
        self.assertEqual(int(shown["NRestarts"]), restarts + 1)
        down = int(shown["ActiveEnterTimestampMonotonic"]) - int(shown["ActiveExitTimestampMonotonic"])
        self.assertGreaterEqual(down, self.restart_interval() * 1_000_000)
        lines = pd_lines(cursor)
        self.assertTrue(any("status=11/SEGV" in line for line in lines), lines)

    def test_bind_failed_fails_its_start_with_status_0_and_is_not_restarted(self):
        machine.systemctl("stop", "zeq.service")
        # Another program on the PD's receive port: a transient service of the container's own.
        machine.systemctl("reset-failed", "zeq-port-holder.service", check=False)
        machine.run("systemd-run", "--unit=zeq-port-holder", "--collect", "/usr/bin/python3", "-c",
                    "import socket, time\n"
                    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "s.bind(('127.0.0.1', 60000))\n"
                    "time.sleep(600)\n")
        try:
            # /proc/net is the reader's own: the container's is its first process's.
            machine.wait_for(lambda: ":EA60 " in read_inside("/proc/1/net/udp"), 10, "UDP port 60000 taken")
            cursor = machine.cursor()
            # The PD ends before it is ready: a start that fails, which systemctl reports.
            self.assertNotEqual(machine.systemctl("start", "zeq.service", check=False).returncode, 0)
            # Past the time a restart would have come.
            time.sleep(self.restart_interval() + 1)
            shown = machine.show("zeq", "ActiveState", "Result", "ExecMainStatus", "NRestarts")
            self.assertEqual(shown, {"ActiveState": "failed", "Result": "protocol", "ExecMainStatus": "0",
                                     "NRestarts": "0"})
            lines = pd_lines(cursor)
            self.assertEqual(lines.count("Bind failed"), 1, lines)
        finally:
            machine.systemctl("stop", "zeq-port-holder.service", check=False)
            machine.systemctl("reset-failed", "zeq.service", check=False)


class Purge(unittest.TestCase):
    """apt purge takes everything the package and the service brought, the enabling an
    administrator added included."""

    def test_purge_leaves_nothing(self):
        files = machine.run("dpkg-query", "--listfiles", "zeq", "zeq-dbgsym").stdout.split("\n")
        machine.systemctl("enable", "zeq.service")
        machine.systemctl("start", "zeq.service")
        machine.wait_for(lambda: os.path.exists(machine.path("/var/lib/private/zeq/data.log")), 10,
                         "data.log written in the state directory")
        machine.run("apt-get", "purge", "--quiet", "--yes", "zeq", "zeq-dbgsym", timeout=180)
        # dpkg forgets a purged package, or knows it as not installed.
        statuses = machine.run("dpkg-query", "--show", "--showformat=${db:Status-Status}\n", "zeq", "zeq-dbgsym",
                               check=False).stdout.split()
        self.assertEqual([status for status in statuses if status != "not-installed"], [])
        self.assertEqual(machine.show("zeq", "LoadState")["LoadState"], "not-found")
        self.assertEqual(machine.run("pgrep", "--exact", "zeq", check=False).stdout, "")
        left = [path for path in files if path.startswith("/") and not os.path.isdir(machine.path(path))
                and os.path.lexists(machine.path(path))]
        self.assertEqual(left, [], "files of the packages left")
        # Anything else it or its scripts wrote: package bookkeeping (PackageKit's too, which apt
        # tells of every change, and dpkg's daily backup of its database, which a timer may make
        # while the tests run), caches and logs aside.
        kept = re.compile(r"^/var/(lib/dpkg|lib/apt|lib/PackageKit|backups|cache|log)/")
        added = sorted(path for path in machine.changed_files() - before_installation if not kept.match(path))
        self.assertEqual(added, [])


def main():
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case)
                               for case in (Start, Stop, Readiness, Watchdog, Restart, Purge))
    started = time.monotonic()
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    print(f"{time.monotonic() - started:.1f} s in all")
    if not result.wasSuccessful():
        return 1
    # A skip in setUpModule counts as one skip of no test run.
    return 77 if result.skipped and len(result.skipped) >= result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
