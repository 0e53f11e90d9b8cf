"""The PD's threads as /proc shows them, and which component or service each one runs: told apart
by the order in which the PD starts them (thread IDs rise in creation order)."""

import os

from zeq.lines import NS

SCHED_POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE",
                  6: "SCHED_DEADLINE"}

# The components in the order the deployment manager starts their threads: the three triggers'
# queue threads first, then the Ticker, modA and modB, and after them the timer event handler.
TRIGGERS = ("DL_Trig1", "DL_Trig2", "DL_Trig3")
TICKER = "Ticker"
COMPONENTS = TRIGGERS + (TICKER, "modA", "modB")
AFTER_TRIGGERS = COMPONENTS[len(TRIGGERS):] + ("timer event handler",)
# Every component thread is named so by the main thread that starts it, but the Ticker, which
# names itself.
QUEUE_THREAD, TICKER_THREAD = "FlimFlamFlum_MQ", "FlimFlamFlum_TO"
SERVICES = {"zeq": "timer signal thread", "ELI_RX": "ELI receiver", "zeq_console": "console writer",
            "zeq_stop": "stop thread", "zeq_files": "file writer"}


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
    """Which component or service each thread serves, by thread ID."""
    roles = {}
    queue_threads = []
    for t in threads:
        if t["tid"] == pid:
            roles[t["tid"]] = "main"
        elif t["name"] in SERVICES:
            roles[t["tid"]] = SERVICES[t["name"]]
        elif t["name"] in (QUEUE_THREAD, TICKER_THREAD):
            queue_threads.append(t)
    ticker = next((i for i, t in enumerate(queue_threads) if t["name"] == TICKER_THREAD), None)
    if ticker is None:
        # Until the Ticker has named itself, only the triggers' threads can be told apart.
        named = list(zip(queue_threads, TRIGGERS))
    else:
        before = queue_threads[max(0, ticker - len(TRIGGERS)):ticker]
        named = list(zip(before, TRIGGERS[len(TRIGGERS) - len(before):])) + \
            list(zip(queue_threads[ticker:], AFTER_TRIGGERS))
    for t, role in named:
        roles[t["tid"]] = role
    return roles
