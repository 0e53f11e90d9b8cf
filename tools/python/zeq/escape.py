"""Bytes as zeq_monitor shows them: printable ASCII as itself, a backslash as \\\\, the C escapes
of the control characters that have one (\\a, \\b, \\t, \\n, \\v, \\f, \\r), and every other byte
as \\xNN. The text of a line read as bytes is kept as one character per byte (latin-1), so that
the escape of each character is the escape of its byte."""

_ESCAPES = {"\\": "\\\\", "\a": "\\a", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\v": "\\v", "\f": "\\f", "\r": "\\r"}


def wire_text(raw):
    """Bytes as the tools' JSON keeps them: each byte its own code point."""
    return raw.decode("latin-1")


def escape(text, escaped=False):
    """The text safe on a terminal. `escaped`: the text is escaped already (a peer's line), so a
    backslash in it stays as it is while any control character still becomes its escape."""
    return "".join(c if " " <= c <= "~" and (escaped or c != "\\") else _ESCAPES.get(c, f"\\x{ord(c) & 0xFF:02x}")
                   for c in text)
