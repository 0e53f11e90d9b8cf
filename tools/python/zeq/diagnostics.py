"""The PD's diagnostics, as the build writes its table out (share/zeq/diagnostics.json, its form in
the README: "The diagnostics as data"): every line the PD defines with its printf format, and the
rate-limited kind it is counted under. A text is recognised by the pattern of its format, so that
what the PD prints and what the tools look for cannot drift apart.

A text is matched whole, without its line end. One cut at the size of its buffer (only a long %s
value can make it that long) is not recognised.
"""

import dataclasses
import functools
import re

from . import printf, share

FILE = "diagnostics.json"


@dataclasses.dataclass(frozen=True)
class Diagnostic:
    id: str
    kind: str | None  # the kind its rate limit counts it under; "%d" stands for the PD's ID
    origin: str  # console, zeq, GENERIC or kind
    prefix: str | None  # of its container line
    monitoring: bool
    format: str  # printf's, byte for byte, its line end (if it has one) included
    buffer: int | None
    limit: dict | None  # {"lines": N, "seconds": S}
    kind_prefix: str | None
    layer: str

    @functools.cached_property
    def text_format(self):
        """The format without its line end: the texts are matched without theirs."""
        return self.format[:-1] if self.format.endswith("\n") else self.format

    @functools.cached_property
    def regex(self):
        return re.compile(printf.pattern(self.text_format))

    def match(self, text):
        """The match of a whole text (its line end left out) of this diagnostic, or None: its
        groups are the values in the order of the format's conversions."""
        return self.regex.fullmatch(text[:-1] if text.endswith("\n") else text)

    def searcher(self, *values):
        """A pattern that finds the text anywhere in a line, with its first values fixed."""
        return re.compile(printf.pattern(self.text_format, dict(enumerate(values))))

    def kind_of(self, match):
        """The kind a matched text is counted under: a kind kept per PD takes the PD's ID, the
        text's first value."""
        if self.kind is None or "%d" not in self.kind:
            return self.kind
        return self.kind.replace("%d", str(int(match.group(1))))


class Diagnostics:
    """The table, by identifier, with the texts of its kinds told apart."""

    def __init__(self, rows):
        self.rows = [Diagnostic(**row) for row in rows]
        self.by_id = {d.id: d for d in self.rows}
        self.kinded = [d for d in self.rows if d.kind is not None]
        # The container lines' prefixes and the origins they name ("$4_GENERIC~": GENERIC).
        self.origins = {d.prefix: d.origin for d in self.rows if d.prefix}

    def __getitem__(self, identifier):
        return self.by_id[identifier]

    def rate_limited(self, text):
        """The rate-limited diagnostic a text is, with its match, or (None, None)."""
        for diagnostic in self.kinded:
            found = diagnostic.match(text)
            if found:
                return diagnostic, found
        return None, None

    def kind_of(self, text):
        """The rate-limited kind of a diagnostic's text, or None."""
        diagnostic, found = self.rate_limited(text)
        return diagnostic.kind_of(found) if diagnostic else None

    def summary(self, text):
        """A rate-limit summary as (lines suppressed, kind), or None."""
        found = self["RATE_LIMIT_SUMMARY"].match(text)
        return (int(found.group(1)), found.group(2)) if found else None


@functools.cache
def table():
    return Diagnostics(share.load(FILE))
