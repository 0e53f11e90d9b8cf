"""A live systemd for the deploy tests: a throwaway copy of this machine's root (throwaway-root
--machine: an overlay on a tmpfs, a machine ID of its own) booted by systemd-nspawn with a
private network, and driven from outside through nsenter.

    reason = unavailable()          why no container can boot here, or None
    machine = Machine(folder)       boots it; Unavailable (with nspawn's words) where it cannot
    try:
        machine.install(deb, ...)                   apt installs packages built outside
        machine.systemctl("start", "zeq")           any command inside: machine.run(...)
        machine.show("zeq", "MainPID")["MainPID"]   a unit's properties
        cursor = machine.cursor()                   the journal's position now...
        machine.journal("zeq", after=cursor)        ...and a unit's lines since
        machine.wait_for(lambda: ..., 10, "what")   the condition's value, or a failure
        open(machine.path("/proc/1/status"))        a file inside, read from outside
    finally:
        machine.close()             always: nothing is left (no process, mount, cgroup, folder)

Every wait is bounded: a command inside that outlasts its time is killed and fails the caller,
and a container that does not halt in time is killed with everything it started. A container
started by a test process that dies goes with it (its empty scratch folder stays, and its
empty cgroups until the next container boots).
"""

import ctypes
import os
import signal
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
THROWAWAY_ROOT = os.path.join(HERE, "throwaway-root")
# What each command inside starts from: the container's own paths, no variable of the test.
ENVIRONMENT = ["env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C.UTF-8",
               "DEBIAN_FRONTEND=noninteractive", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]
BOOT_TIMEOUT = 60
HALT_TIMEOUT = 15
PR_SET_PDEATHSIG = 1
# The name of each container's scratch folder and cgroups.
PREFIX = "zeq-machine-"


class Unavailable(Exception):
    """No container can boot on this machine; the text says why."""


def unavailable():
    """Why no container can boot here, or None."""
    if os.geteuid() != 0:
        return "booting a container needs root"
    missing = [tool for tool in ("systemd-nspawn", "nsenter", "unshare") if not shutil.which(tool)]
    if missing:
        return f"needs {', '.join(missing)} (systemd-container, util-linux)"
    if not os.path.exists("/lib/systemd/systemd"):
        return "this machine's root has no systemd to boot"
    with open("/proc/filesystems") as filesystems:
        if "\toverlay\n" not in filesystems.read():
            return "the kernel has no overlay file system"
    if not _cgroup_parents():
        return "no cgroup hierarchy of systemd's is mounted"
    return None


def _cgroup_parents():
    """This process's group in each hierarchy nspawn puts the container into: the unified one,
    and on a hybrid setup the named systemd one. nspawn makes its groups below its own."""
    own = {}
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            if number == "0" and not controllers:
                own["cgroup2"] = path
            elif controllers == "name=systemd":
                own["systemd"] = path
    parents = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            dash = fields.index("-")
            kind, options = fields[dash + 1], fields[dash + 3].split(",")
            key = "cgroup2" if kind == "cgroup2" else "systemd" if kind == "cgroup" and "name=systemd" in options else None
            if key in own:
                parents.append(os.path.join(fields[4], os.path.relpath(own.pop(key), fields[3])))
    return parents


def _children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            return [int(child) for child in children.read().split()]
    except OSError:
        return []


def _command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as name:
            return name.read().strip()
    except OSError:
        return None


def _remove_group(group, deadline):
    """Removes a cgroup and the groups below it, deepest first; a group empties a moment after
    its last process has gone."""
    for folder, _, _ in sorted(os.walk(group), key=lambda entry: -entry[0].count("/")):
        while os.path.isdir(folder):
            try:
                os.rmdir(folder)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


def _remove_abandoned_groups(parent):
    """The groups of containers whose test was killed before it could remove them: no process
    left in them, and older than any boot in progress."""
    for name in os.listdir(parent):
        group = os.path.join(parent, name)
        if not name.startswith(PREFIX) or time.time() - os.stat(group).st_mtime < 600:
            continue
        if not any(_processes_in(folder) for folder, _, _ in os.walk(group)):
            _remove_group(group, time.monotonic() + 1)


def _processes_in(group):
    with open(os.path.join(group, "cgroup.procs")) as processes:
        return processes.read().split()


class Machine:
    def __init__(self, scratch_parent=None):
        """Boots the container; its scratch folder (empty once it is closed) goes in
        scratch_parent, the system's temporary folder by default."""
        self._scratch = tempfile.mkdtemp(prefix=PREFIX, dir=scratch_parent)
        self._console = tempfile.TemporaryFile()
        # A group of the container's own in each hierarchy, so that the groups nspawn and the
        # container's systemd make are apart from any other container's, and go with it.
        parents = _cgroup_parents()
        for parent in parents:
            _remove_abandoned_groups(parent)
        self._cgroups = [os.path.join(parent, os.path.basename(self._scratch)) for parent in parents]
        self._holder = self._nspawn = self._systemd = None
        try:
            for group in self._cgroups:
                os.mkdir(group)
            self._boot()
        except BaseException:
            self.close()
            raise

    def _enter_cgroups_and_die_with_parent(self):
        for group in self._cgroups:
            with open(os.path.join(group, "cgroup.procs"), "w") as procs:
                procs.write("0")
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)

    def _boot(self):
        root = os.path.join(self._scratch, "root")
        self._holder = subprocess.Popen(
            [THROWAWAY_ROOT, "--machine", self._scratch, "systemd-nspawn", "-D", root, "--private-network",
             "--register=no", "--keep-unit", "--link-journal=no", "-b", "--console=pipe",
             # systemd's own services and sockets, none of the machine's servers (a database, a
             # web server) that would otherwise start with the copy and write their state there
             "systemd.unit=basic.target"],
            stdin=subprocess.DEVNULL, stdout=self._console, stderr=subprocess.STDOUT,
            preexec_fn=self._enter_cgroups_and_die_with_parent)
        deadline = time.monotonic() + BOOT_TIMEOUT
        # The holder execs unshare, whose one child becomes nspawn (PID 1 of the namespace);
        # nspawn's child is the container's systemd.
        while self._systemd is None:
            if self._holder.poll() is not None:
                raise Unavailable(f"systemd-nspawn could not boot a container here: {self.console()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no systemd in the container within {BOOT_TIMEOUT} s: {self.console()}")
            for child in _children(self._holder.pid):
                if _command_name(child) == "systemd-nspawn":
                    self._nspawn = child
                    self._systemd = next((pid for pid in _children(child) if _command_name(pid) == "systemd"), None)
            time.sleep(0.05)
        state = ""
        while state not in ("running", "degraded"):
            left = deadline - time.monotonic()
            if left <= 0 or self._holder.poll() is not None:
                raise AssertionError(f"the container did not come up (state '{state}'): {self.console()}")
            # Refused at once until systemd listens; then it waits for the boot to end.
            answer = self.run("systemctl", "is-system-running", "--wait", check=False, timeout=left)
            state = answer.stdout.strip()
            if state not in ("running", "degraded"):
                time.sleep(0.1)

    def path(self, inside):
        """The host's path to a file inside the container."""
        return f"/proc/{self._systemd}/root/{inside.lstrip('/')}"

    def changed_files(self):
        """Every file the container holds that is not this machine's (the overlay's upper
        layer), as paths inside; folders aside."""
        upper = f"/proc/{self._nspawn}/root/{self._scratch.lstrip('/')}/upper"
        found = set()
        for folder, _, names in os.walk(upper):
            found |= {os.path.join("/", os.path.relpath(folder, upper), name) for name in names}
        return {os.path.normpath(name) for name in found}

    def run(self, *command, check=True, timeout=60, **options):
        """A command inside the container, with its output (text); fails unless it exits 0 when
        check is true."""
        answer = subprocess.run(["nsenter", "-t", str(self._systemd), "-m", "-u", "-i", "-n", "-p", "-r", "-w",
                                 *ENVIRONMENT, *command], text=True, capture_output=True, timeout=timeout, **options)
        if check and answer.returncode != 0:
            raise AssertionError(f"{' '.join(command)} exited with {answer.returncode}: {answer.stdout}{answer.stderr}")
        return answer

    def systemctl(self, *arguments, **options):
        return self.run("systemctl", *arguments, **options)

    def show(self, unit, *properties):
        shown = self.systemctl("show", unit, *(f"--property={name}" for name in properties)).stdout
        return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)

    def cursor(self):
        """The journal's position now, for journal(after=)."""
        for line in self.run("journalctl", "--lines=1", "--output=export").stdout.splitlines():
            if line.startswith("__CURSOR="):
                return line.split("=", 1)[1]
        return None

    def journal(self, unit, after=None):
        """A unit's lines (its own and systemd's about it), after the cursor if one is given."""
        where = [f"--after-cursor={after}"] if after else []
        return self.run("journalctl", f"--unit={unit}", "--output=cat", "--no-pager", *where).stdout.splitlines()

    def wait_for(self, condition, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if not value:
            raise AssertionError(f"{what}: not within {timeout} s")
        return value

    def install(self, *packages):
        """apt installs the given package files (.deb, .ddeb) inside, from its own copies."""
        folder = "/var/tmp/zeq-install"
        os.mkdir(self.path(folder), 0o755)
        names = []
        for package in packages:
            # apt reads local packages as its own user.
            name = os.path.basename(package)
            shutil.copyfile(package, self.path(f"{folder}/{name}"))
            os.chmod(self.path(f"{folder}/{name}"), 0o644)
            names.append(f"{folder}/{name}")
        try:
            return self.run("apt-get", "install", "--quiet", "--yes", "--no-install-recommends", *names, timeout=180)
        finally:
            shutil.rmtree(self.path(folder))

    def console(self):
        self._console.seek(0)
        return self._console.read().decode(errors="replace")

    def close(self):
        """Halts the container (killed if it does not halt in time), then removes what booting
        it made. Safe to call more than once, and after a failed boot."""
        if self._holder is not None:
            if self._holder.poll() is None and self._nspawn is not None:
                try:
                    os.kill(self._nspawn, signal.SIGTERM)  # nspawn halts the container
                except ProcessLookupError:
                    pass
            try:
                self._holder.wait(timeout=HALT_TIMEOUT)
            except subprocess.TimeoutExpired:
                # unshare's child, nspawn, dies with it: with the namespace's first process
                # every process of the namespace, the container's among them.
                self._holder.kill()
                self._holder.wait(timeout=HALT_TIMEOUT)
            self._holder = None
        deadline = time.monotonic() + 10
        for group in self._cgroups:
            _remove_group(group, deadline)
        self._cgroups = []
        if self._scratch is not None:
            os.rmdir(self._scratch)  # the tmpfs on it went with the namespace
            self._scratch = None
