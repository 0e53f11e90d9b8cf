"""The web view's history of pf_manager's commands and what came back for each: pf_manager's own
records of a command follow the command record that caused them; of the rest, each command takes
what can answer it, within its time for an answer."""

import collections

from zeq.escape import escape
from zeq.lines import NS

MAX_COMMANDS = 50
MAX_REPLIES = 12
# What can answer each command: a request the PD's status, a pull a message of the PD, a send what
# the PD receives and logs of it, a silence the PD's view of its peer.
REPLIES = {"request": ("status",), "pull": ("rx",), "send": ("rx", "container"), "silent": ("pd_view",)}


def reply_window(line):
    """How long after a command its answers may come: the PD answers within milliseconds; a silence
    lasts its seconds and the PD takes up to 11 s more to time the peer out, and then its return."""
    words = line.split()
    if words[:1] == ["silent"] and len(words) > 1:
        try:
            return int((float(words[1]) + 14) * NS)
        except ValueError:
            pass
    return int(1.5 * NS)


class CommandHistory:
    def __init__(self):
        self.entries = collections.deque(maxlen=MAX_COMMANDS)
        self.serial = 0

    def _new(self, t, line, source):
        self.serial += 1
        entry = {"id": self.serial, "t": t, "line": line, "source": source, "state": "sent", "error": None,
                 "replies": [], "until": t + reply_window(line)}
        self.entries.append(entry)
        return entry

    def sent(self, line, t):
        """A command the page asked for, as written to pf_manager."""
        return self._new(t, line, "page")

    def record(self, record):
        """pf_manager's record of a command it took: the page's, or one of its own input."""
        t = record.get("time_ns")
        line = escape(record.get("line", ""))
        entry = next((c for c in self.entries if c["state"] == "sent" and c["line"] == line), None)
        if entry is None:
            entry = self._new(t, line, record.get("source"))
        entry["state"] = "accepted" if record.get("accepted") else "refused"
        entry["error"] = escape(record["error"]) if record.get("error") else None
        entry["until"] = t + reply_window(line)

    def reply(self, t, text, category):
        """A record that may be what came back for a command, of a category of REPLIES or "own"
        (pf_manager's own records); True when a command took it."""
        if t is None or not self.entries:
            return False
        if category == "own":
            entry = next((c for c in reversed(self.entries) if c["state"] != "sent"), None)
        else:
            eligible = [c for c in self.entries if c["state"] == "accepted" and c["t"] <= t <= c["until"]
                        and category in REPLIES.get(c["line"].split(" ", 1)[0], ())]
            if category == "status":
                # The oldest request still without one: the PD answers each once.
                eligible = [c for c in eligible if not c.get("answered")]
                entry = eligible[0] if eligible else None
                if entry:
                    entry["answered"] = True
            else:
                entry = eligible[-1] if eligible else None
        if entry is None or len(entry["replies"]) >= MAX_REPLIES:
            return False
        entry["replies"].append({"t": t, "text": text})
        return True

    def page(self):
        """The history as the page is sent it."""
        return [{k: v for k, v in c.items() if k not in ("until", "answered")} for c in self.entries]
