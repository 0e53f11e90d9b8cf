#!/usr/bin/python3
"""./run's labeller: marks each line of standard input with where it comes from, coloured on a
terminal, and writes it to the run's log as well, without colour. Control characters and bytes
outside printable ASCII become the escapes zeq_monitor prints, through the tools' one escaper.

    zeq_label.py TAG COLOUR ESCAPED SHOW_COLOUR LOG

COLOUR is the SGR code of the mark; ESCAPED 1 for the lines of a peer that escapes its own (a
backslash in them stays as it is, so that the reset line's BEL reads \\a on the zeq and the monitor
line alike); SHOW_COLOUR 1 on a terminal; LOG the log file, or empty for none."""

import signal
import sys

sys.dont_write_bytecode = True
from zeq.escape import escape, wire_text  # noqa: E402


def main(argv):
    if len(argv) != 6:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    tag, code, escaped, colour, log_path = argv[1:]
    shown = f"\x1b[{code}m{tag}\x1b[0m" if colour == "1" else tag
    try:
        log = open(log_path, "ab", buffering=0) if log_path else None
    except OSError as error:
        print(f"run: {log_path}: {error.strerror}", file=sys.stderr)
        return 1
    out = sys.stdout.buffer
    for raw in sys.stdin.buffer:
        text = escape(wire_text(raw[:-1] if raw.endswith(b"\n") else raw), escaped=escaped == "1")
        # The log first: a line on the screen is then in the log too, however the run ends.
        if log:
            log.write(f"{tag} {text}\n".encode("ascii"))
        out.write(f"{shown} {text}\n".encode("ascii"))
        out.flush()
    return 0


if __name__ == "__main__":
    # Ended with the run's programs like the line filter it is: quietly when its reader goes, and at
    # the end of its input, not at Ctrl-C, so that the last lines a program writes as it stops are
    # still shown (./run ends a labeller that outstays its program).
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(main(sys.argv))
