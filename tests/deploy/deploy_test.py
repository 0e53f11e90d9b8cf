#!/usr/bin/python3
"""Tests of what an integrator deploys: the hardened and reproducible release build, the Debian
package installed and purged in a throwaway root, and the systemd unit's sandbox against what the
real PD does.

    deploy_test.py prepare              copies the source tree elsewhere, builds the package preset
                                        there and makes the package (the fixture of the others)
    deploy_test.py TestClass...         runs those tests; exit status 77 when all were skipped

CTest passes the folders in the environment: ZEQ_SOURCE_DIR, ZEQ_BUILD_DIR (the default build)
and ZEQ_DEPLOY_SCRATCH (where the copy is built); ZEQ_EXPOSURE_THRESHOLD is the unit's highest
allowed `systemd-analyze security` exposure.
"""

import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("ZEQ_SOURCE_DIR", "")
BUILD = os.environ.get("ZEQ_BUILD_DIR", "")
SCRATCH = os.environ.get("ZEQ_DEPLOY_SCRATCH", "")
HERE = os.path.dirname(os.path.abspath(__file__))
# The copy lies deeper than the original, under another name, so that no path can coincide.
COPY = os.path.join(SCRATCH, "elsewhere", "zeq-source")
COPY_BUILD = os.path.join(COPY, "build", "package")
EXECUTABLES = ("zeq", "tools/pf_manager", "tools/zeq_monitor")


def run(command, **options):
    return subprocess.run(command, check=True, text=True, capture_output=True, **options).stdout


def prepare():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    ignored = {"build", "run-pd", ".git"}
    shutil.copytree(SOURCE, COPY, symlinks=True,
                    ignore=lambda folder, names: ignored & set(names) if folder == SOURCE else ())
    jobs = str(len(os.sched_getaffinity(0)))
    for command in (["cmake", "--preset", "package"], ["cmake", "--build", "--preset", "package", "-j", jobs],
                    ["cpack", "--preset", "package"]):
        subprocess.run(command, cwd=COPY, check=True, stdout=subprocess.DEVNULL)


def package(pattern="zeq_*.deb"):
    found = glob.glob(os.path.join(COPY_BUILD, pattern))
    return found[0] if len(found) == 1 else None


def debug_symbols_package():
    return package("zeq-dbgsym_*.ddeb")


class ReproducibleBuild(unittest.TestCase):
    """The default build here and the package build of a copy elsewhere give the same bytes once
    stripped: no build path, no time stamp in the executables."""

    def test_stripped_executables_are_identical(self):
        with tempfile.TemporaryDirectory() as scratch:
            for executable in EXECUTABLES:
                with self.subTest(executable):
                    stripped = []
                    for build in (BUILD, COPY_BUILD):
                        out = os.path.join(scratch, str(len(stripped)))
                        run(["strip", "-o", out, os.path.join(build, executable)])
                        with open(out, "rb") as file:
                            stripped.append(file.read())
                    if stripped[0] != stripped[1]:
                        at = next(i for i, (a, b) in enumerate(zip(*stripped)) if a != b)
                        self.fail(f"{executable} differs from byte {at} on (sizes {len(stripped[0])} and "
                                  f"{len(stripped[1])})")


class Hardening(unittest.TestCase):
    """Debian's hardening, read from the ELF of each executable of both builds."""

    # what it is, which readelf output shows it, how
    FEATURES = (
        ("position-independent", "-hW", r"Type:\s+DYN"),
        ("PIE flag", "-dW", r"FLAGS_1\)\s+Flags:.*\bPIE\b"),
        ("RELRO", "-lW", r"\bGNU_RELRO\b"),
        ("immediate binding", "-dW", r"\(FLAGS\)\s+.*\bBIND_NOW\b"),
        ("non-executable stack", "-lW", r"GNU_STACK(\s+\S+){5}\s+RW\s"),
        ("stack protector", "--dyn-syms", r"\b__stack_chk_fail\b"),
        ("fortified libc calls", "--dyn-syms", r"\b__\w+_chk\b"),
    )

    def test_every_executable_is_hardened(self):
        for build in (BUILD, COPY_BUILD):
            for executable in EXECUTABLES:
                path = os.path.join(build, executable)
                shown = {option: run(["readelf", "-W", option, path]) for option in {f[1] for f in self.FEATURES}}
                missing = [name for name, option, pattern in self.FEATURES if not re.search(pattern, shown[option])]
                self.assertEqual(missing, [], path)

    def test_no_stack_allocation_jumps_the_guard_page(self):
        # With stack clash protection a frame of a page or more is allocated a page at a time,
        # each page touched (a probe) before the next; without it one instruction moves the stack
        # pointer past the guard page (sub rsp,0x10018 for the ELI receiver's buffer).
        for build in (BUILD, COPY_BUILD):
            for executable in EXECUTABLES:
                path = os.path.join(build, executable)
                code = run(["objdump", "--no-show-raw-insn", "-d", "-M", "intel", path])
                # objdump shows a negative immediate as its 64-bit two's complement: sub rsp,-128
                # (0xffffffffffffff80) gives stack back and jumps nothing.
                jumps = [line.strip() for line in code.splitlines()
                         if (size := re.search(r"\ssub\s+rsp,0x([0-9a-f]+)$", line))
                         and 0x1000 < int(size.group(1), 16) < 1 << 63]
                self.assertEqual(jumps, [], path)

    def test_every_unit_records_stack_clash_and_control_flow_protection(self):
        # gcc records the switches each unit was compiled with in its debug information.
        for build in (BUILD, COPY_BUILD):
            for executable in EXECUTABLES:
                path = os.path.join(build, executable)
                producers = re.findall(r"DW_AT_producer\s*:.*?: (.*)", run(["readelf", "--debug-dump=info", path]))
                self.assertTrue(producers, path)
                for flag in ("-fstack-clash-protection", "-fcf-protection"):
                    self.assertEqual([p for p in producers if flag not in p.split() and
                                      not any(word.startswith(flag + "=") for word in p.split())], [], (path, flag))

    @unittest.skipUnless(shutil.which("hardening-check"), "needs hardening-check (Debian's devscripts)")
    def test_hardening_check_finds_every_protection(self):
        # hardening-check is blind to two protections that these executables do have. It knows
        # stack clash protection only by the probe loop of a variable-sized allocation, which
        # none of them makes (their probed frames are checked above). And an executable is marked
        # for indirect-branch tracking and shadow stacks (IBT, SHSTK) only if every object linked
        # into it is: where the C library's start files are not, the marker is lost however the
        # rest was built, and the project's own objects must carry it instead.
        start_files = [run(["cc", f"-print-file-name={name}"]).strip() for name in ("Scrt1.o", "crti.o", "crtn.o")]
        marked = " x86 feature: IBT, SHSTK"
        start_files_marked = all(marked in run(["readelf", "-n", path]) for path in start_files)
        for build in (BUILD, COPY_BUILD):
            for executable in EXECUTABLES:
                path = os.path.join(build, executable)
                result = subprocess.run(["hardening-check", path], text=True, capture_output=True)
                verdicts = dict(re.findall(r"^ ([^:\n]+): (.*)$", result.stdout, re.M))
                with self.subTest(path=path):
                    print(result.stdout, end="")
                    for name in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                                 "Read-only relocations", "Immediate binding"):
                        self.assertRegex(verdicts.get(name, ""), "^yes", (path, name))
                    self.assertRegex(verdicts.get("Stack clash protection", ""), "^(yes|unknown, no -fstack-clash)")
                    if start_files_marked:
                        self.assertRegex(verdicts.get("Control flow integrity", ""), "^yes", path)
                    else:
                        self.assertEqual(verdicts.get("Control flow integrity"), "no, not found!", path)
        if not start_files_marked:
            print(f"the C library's start files carry no IBT, SHSTK marker: {' '.join(start_files)}")
            for build in (BUILD, COPY_BUILD):
                objects = sorted(glob.glob(os.path.join(build, "**", "*.o"), recursive=True))
                self.assertTrue(objects, build)
                unmarked = [path for path in objects if marked not in run(["readelf", "-n", path])]
                self.assertEqual(unmarked, [], "objects built without control-flow protection")


@unittest.skipUnless(os.geteuid() == 0, "installing into a throwaway root needs root (mount and chroot)")
class Package(unittest.TestCase):
    """apt installs and purges the package in a throwaway copy of this machine's root."""

    def test_install_verify_purge(self):
        deb = package()
        self.assertIsNotNone(deb, "no package was made")
        scratch = tempfile.mkdtemp(prefix="zeq-package-")
        try:
            result = subprocess.run([os.path.join(HERE, "throwaway-root"), scratch, os.path.join(HERE, "check-package"),
                                     scratch, deb, os.environ["ZEQ_EXPOSURE_THRESHOLD"]],
                                    text=True, capture_output=True, timeout=300)
        finally:
            os.rmdir(scratch)  # the throwaway root's tmpfs went with its namespace
        sys.stdout.write(result.stdout)
        self.assertEqual(result.returncode, 0, result.stderr)
        print(run(["dpkg-deb", "--field", deb, "Package", "Version", "Depends", "Recommends", "Suggests"]))


@unittest.skipUnless(shutil.which("lintian"), "needs lintian")
class Lintian(unittest.TestCase):
    """The package and its debug symbols, as lintian judges them: no error, no warning."""

    def test_lintian_finds_no_error_and_no_warning(self):
        packages = [package(), debug_symbols_package()]
        self.assertNotIn(None, packages, "the package or its debug symbols were not made")
        # Every tag is shown, overridden ones with their reasons (an overridden tag shows as "O:");
        # the verdict is read from the tags, since lintian's own --fail-on counts overridden ones.
        result = subprocess.run(["lintian", "--pedantic", "--display-info", "--show-overrides", "--fail-on", "none",
                                 *packages], text=True, capture_output=True, timeout=300)
        print(result.stdout, end="")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)], [])


def unit_settings(name):
    with open(os.path.join(SOURCE, "deploy", "zeq.service.in")) as unit:
        return [line.split("=", 1)[1].strip() for line in unit if line.startswith(name + "=")]


def system_call_group(name, seen=None):
    """The system calls of a systemd group such as @system-service, nested groups expanded."""
    seen = set() if seen is None else seen
    calls = set()
    for line in run(["systemd-analyze", "syscall-filter", name]).splitlines()[1:]:
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        if entry.startswith("@"):
            if entry not in seen:
                seen.add(entry)
                calls |= system_call_group(entry, seen)
        else:
            calls.add(entry)
    return calls


def unit_system_calls():
    """What the unit's SystemCallFilter= lines allow: the first allow list, less each ~ list."""
    allowed = None
    for setting in unit_settings("SystemCallFilter"):
        deny = setting.startswith("~")
        calls = set()
        for name in setting.lstrip("~").split():
            calls |= system_call_group(name) if name.startswith("@") else {name}
        if deny:
            allowed = (allowed if allowed is not None else set()) - calls
        else:
            allowed = calls if allowed is None else allowed | calls
    return allowed


@unittest.skipUnless(shutil.which("strace") and shutil.which("systemd-analyze"), "needs strace and systemd-analyze")
class Sandbox(unittest.TestCase):
    """The real PD, traced through start-up and a whole delayed event (request, timer, signal,
    delivery), does nothing that the unit's sandbox forbids."""

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="zeq-sandbox-")
        trace = os.path.join(cls.directory, "trace")
        console = open(os.path.join(cls.directory, "console"), "w")
        # -y: every descriptor shown with what it is, so a file is known by its real path however
        # it was opened.
        tracer = subprocess.Popen([os.path.join(SOURCE, "scripts", "in-private-netns"), "strace", "-f", "-qq", "-y",
                                   "-o", trace, os.path.join(BUILD, "zeq")],
                                  cwd=cls.directory, stdout=console, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL)
        try:
            # The first Flam comes 10 s after the fifth tick, some 26 s after the start.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and "Flam! (DL_Trig2)" not in cls.read("console"):
                time.sleep(0.5)
            time.sleep(1)
        finally:
            # The exec chain keeps the tracer's PID; the PD is its child.
            with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as children:
                for pid in children.read().split():
                    os.kill(int(pid), signal.SIGKILL)
            tracer.wait(timeout=30)
            console.close()
        # A call that another thread's line interrupted is one call again.
        cls.calls, unfinished = [], {}
        for line in cls.read("trace").splitlines():
            pid = line.split(" ", 1)[0]
            if line.endswith(" <unfinished ...>"):
                unfinished[pid] = line[:-len(" <unfinished ...>")]
            elif (resumed := re.match(r"\d+\s+<\.\.\. \w+ resumed>(.*)$", line)) and pid in unfinished:
                cls.calls.append(unfinished.pop(pid) + resumed.group(1))
            else:
                cls.calls.append(line)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.directory)

    @classmethod
    def read(cls, name):
        with open(os.path.join(cls.directory, name), errors="replace") as file:
            return file.read()

    def arguments_of(self, call):
        return [line for line in self.calls if re.match(rf"\d+\s+{call}\(", line)]

    def test_the_trace_holds_a_whole_delayed_event(self):
        self.assertIn("Flam! (DL_Trig2)", self.read("console"))
        self.assertTrue(self.arguments_of("timer_settime"))

    def test_every_system_call_passes_the_filter(self):
        allowed = unit_system_calls()
        self.assertIn("sched_setscheduler", allowed)
        used = {match.group(1) for line in self.calls if (match := re.match(r"\d+\s+(\w+)\(", line))}
        self.assertEqual(used - allowed, set(), "system calls the unit's SystemCallFilter= refuses")

    def test_sockets_are_of_the_allowed_families_and_reach_only_the_loopback(self):
        families = set(unit_settings("RestrictAddressFamilies")[0].split())
        self.assertTrue(self.arguments_of("socket") and self.arguments_of("sendto"))
        for line in self.arguments_of("socket"):
            self.assertIn(re.search(r"socket\((\w+)", line).group(1), families, line)
        for line in self.arguments_of("sendto") + self.arguments_of("connect"):
            address = re.search(r'inet_addr\("([\d.]+)"\)', line)
            if address:
                self.assertTrue(address.group(1).startswith("127."), line)

    def test_files_are_written_in_the_working_directory_only(self):
        # ProtectSystem=strict leaves only the state directory writable; ProtectHome= hides the
        # homes, ProcSubset=pid and ProtectProc= all of /proc but the PD's own processes.
        written = 0
        for line in self.arguments_of("openat"):
            path, flags = re.search(r'openat\([^,]+, "([^"]*)", (\w[\w|]*)', line).groups()
            opened = re.search(r"= \d+<([^>]*)>$", line)
            if opened and re.search(r"O_WRONLY|O_RDWR|O_CREAT", flags):
                self.assertEqual(os.path.dirname(opened.group(1)), os.path.realpath(self.directory), line)
                written += 1
            self.assertNotRegex(path, r"^/(home|root|run/user)(/|$)", line)
            if path.startswith("/proc/"):
                self.assertRegex(path, r"^/proc/(self|thread-self|\d+)/", line)
        self.assertGreater(written, 0, "data.log was never opened for writing")


class RunCpus(unittest.TestCase):
    """./run --cpus places the PD, and only the PD, on the CPUs given."""

    def test_the_pd_runs_on_the_cpus_given(self):
        cpu = max(os.sched_getaffinity(0))
        with tempfile.TemporaryDirectory() as directory:
            started = subprocess.Popen([os.path.join(SOURCE, "run"), "--private-net", "--no-build", "--bin", BUILD,
                                        "--dir", directory, "--cpus", str(cpu)],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            seen = b""
            pids = rb"zeq \(PID (\d+)\), pf_manager \(PID (\d+)\)"
            try:
                # Once the PD's own line is shown, every program runs as itself.
                deadline = time.monotonic() + 30
                while not (re.search(pids, seen) and b"alive - sent PD status" in seen) and \
                        time.monotonic() < deadline:
                    ready, _, _ = select.select([started.stdout], [], [], 1)
                    if ready:
                        chunk = os.read(started.stdout.fileno(), 65536)
                        if not chunk:
                            break
                        seen += chunk
                found = re.search(pids, seen)
                self.assertTrue(found and b"alive - sent PD status" in seen, seen.decode(errors="replace"))
                self.assertEqual(os.sched_getaffinity(int(found.group(1))), {cpu})
                self.assertEqual(os.sched_getaffinity(int(found.group(2))), os.sched_getaffinity(0))
            finally:
                started.send_signal(signal.SIGINT)
                try:
                    started.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    # What ./run started must not outlive the test: each by its PID.
                    for pid in [started.pid] + [int(p) for p in re.findall(rb"\(PID (\d+)\)", seen)]:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    started.wait()
                    raise
                finally:
                    started.stdout.close()

    def test_a_list_naming_no_cpu_of_this_machine_is_refused(self):
        result = subprocess.run([os.path.join(SOURCE, "run"), "--no-build", "--cpus", str(os.cpu_count() + 64)],
                                text=True, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("names no CPU", result.stderr)


def main():
    if sys.argv[1:] == ["prepare"]:
        prepare()
        return 0
    suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[1:], sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    return 77 if result.testsRun and len(result.skipped) == result.testsRun else 0


if __name__ == "__main__":
    sys.exit(main())
