"""For the web view's system test and benchmark: a private network namespace for this process and
its children, and Debian's headless Chromium driven through chromedriver."""

import ctypes
import os
import shutil
import struct
import subprocess
import tempfile

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def enter_private_network_namespace():
    """Moves this process (call it before it starts a thread) into a network namespace of its own
    with loopback up, where nothing else holds the PD's ports or the web view's; as a user without
    the privilege, in a user namespace too. Returns why it could not, or None."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.geteuid(), os.getegid()
    flags = CLONE_NEWNET if uid == 0 else CLONE_NEWUSER | CLONE_NEWNET
    if libc.unshare(flags) != 0:
        return f"unshare: {os.strerror(ctypes.get_errno())}"
    if uid != 0:
        for path, text in (("/proc/self/setgroups", "deny"), ("/proc/self/uid_map", f"0 {uid} 1\n"),
                           ("/proc/self/gid_map", f"0 {gid} 1\n")):
            try:
                with open(path, "w") as f:
                    f.write(text)
            except OSError as error:
                return f"{path}: {error.strerror}"
    done = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"ip link set lo up: {done.stderr.strip()}"


def browser_missing():
    """Why no page can be driven here, or None."""
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(path):
            return f"{path} is missing (Debian's chromium and chromium-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is missing"
    return None


class Browser:
    """Headless Chromium with a fresh profile that is removed afterwards. It may reach nothing but
    what the page loads: no background traffic, no updates, no sync."""

    def __init__(self, width=1600, height=2200):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.profile = tempfile.mkdtemp(prefix="zeq-web-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(argument)
        # Chromium's sandbox refuses to run as root (also as root of a user namespace).
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def js_heap_bytes(self):
        """The page's JavaScript heap in use after a full garbage collection."""
        self.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
        return self.driver.execute_cdp_cmd("Runtime.getHeapUsage", {})["usedSize"]


def eli(message_id, payload, platform=5, part=0x30):
    """One datagram: fragment header, ELI header and payload, from a platform that is not the PF
    manager's, so that its reassembly slots stay the sender's own."""
    header = struct.pack(">HBBIIII", 0xEC0A, 2, 2, platform, message_id, len(payload), 0)
    return bytes([part | platform, 9, 0, 0]) + header + payload


# Datagrams the PD refuses, each with the kind under which it limits the rate of their lines: no
# ECOA mark, a MIDDLE and an END with no BEGIN, shorter than a fragment header, a size that does
# not match its header, a message ID it does not handle.
REJECTED_DATAGRAMS = [
    ("reassembly-no-mark", bytes([0x35, 9, 0, 0]) + bytes(24)),
    ("reassembly-middle-before-begin", bytes([0x15, 9, 0, 0]) + bytes(100)),
    ("reassembly-end-before-begin", bytes([0x25, 9, 0, 0]) + bytes(100)),
    ("reassembly-short-datagram", bytes([0x35, 9])),
    ("reassembly-begin-end-size", eli(1, bytes(8))[:-3]),
    ("eli-in-unhandled", eli(7, bytes(8))),
]
