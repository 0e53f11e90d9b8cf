"""A printf format as the pattern of the texts it prints, so that a reader of the PD's lines takes
its patterns from the formats the PD prints with instead of writing its own. Each conversion
becomes a group; a conversion may instead be given its value, which then stands for itself.

The patterns follow C's rules for the conversions the PD uses: %d and %i (a sign, digits), %u,
%x, %X and %o (digits of their base), %c (one character), %s (any text, as short as the rest
allows), with flags, a field width (a 0 flag pads digits with zeros, otherwise blanks pad) and a
precision, the length modifiers (hh, h, l, ll, j, z, t, L) changing nothing of the text; %% is a
percent sign.
"""

import re

CONVERSION = re.compile(r"%(?P<flags>[-+ #0]*)(?P<width>\d*)(?:\.(?P<precision>\d*))?(?:hh|h|ll|l|j|z|t|L)?"
                        r"(?P<type>[diouxXcs%])")
_DIGITS = {"d": r"\d", "i": r"\d", "u": r"\d", "x": "[0-9a-f]", "X": "[0-9A-F]", "o": "[0-7]"}


def _conversion(match):
    flags, width, precision, kind = (match.group(name) for name in ("flags", "width", "precision", "type"))
    width = int(width) if width else 0
    zeros = width and "0" in flags and "-" not in flags and kind not in "cs"
    if kind == "c":
        text = "."
    elif kind == "s":
        text = ".*?" if precision is None else f".{{0,{int(precision or 0)}}}"
    else:
        sign = ("[-+]" if "+" in flags else "[- ]" if " " in flags else "-?") if kind in "di" else ""
        # Zeros fill the field after the sign.
        least = max(1, width - (1 if sign else 0)) if zeros else 1
        text = f"{sign}{_DIGITS[kind]}{{{least},}}"
    if width and not zeros:
        text = f"{text} *" if "-" in flags else f" *{text}"
    return f"({text})"


def pattern(format_text, values=None):
    """The regular expression (unanchored source) of what the format prints. `values` maps the
    number of a conversion (0 for the first) to the text it is known to print there."""
    values = values or {}
    parts, position, index = [], 0, 0
    for match in CONVERSION.finditer(format_text):
        parts.append(re.escape(format_text[position:match.start()]))
        position = match.end()
        if match.group("type") == "%":
            parts.append("%")
            continue
        parts.append(re.escape(str(values[index])) if index in values else _conversion(match))
        index += 1
    parts.append(re.escape(format_text[position:]))
    return "".join(parts)


def conversions(format_text):
    """How many values the format takes."""
    return sum(1 for match in CONVERSION.finditer(format_text) if match.group("type") != "%")
