"""The PD's diagnostics as the build writes them out (share/zeq/diagnostics.json in the build
folder): the form the tools read, and the README's table of rate limits held to it."""

import json
import os
import re
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ZEQ_BUILD_DIR", SOURCE / "build" / "default"))
LAYERS = {"apos", "common_platform", "pd_services", "component_kinds", "assembly", "process"}
PREFIXES = {"console": None, "zeq": "$4_zeq~", "GENERIC": "$4_GENERIC~", "kind": None}
CONVERSION = r"%[-+ #0-9.]*[hljzt]*[diuxXocs]"


def load_table():
    return json.loads((BUILD / "share" / "zeq" / "diagnostics.json").read_text(encoding="ascii"))


def readme_pattern(text):
    """A README text of a line as a pattern of the formats it stands for: "..." leaves out any part,
    a number (or N, P, C) stands for itself or a conversion, a word in capitals for itself or a
    text."""
    pattern = ""
    for piece in re.split(r"(\s*\.\.\.\s*|\b\d+\b|\b[NPC]\b|\b[A-Z][A-Z-]*\b(?![_a-z]))", text):
        if not piece:
            continue
        if piece.strip() == "...":
            pattern += ".*"
        elif re.fullmatch(r"\d+", piece):
            pattern += f"(?:{piece}|{CONVERSION})"
        elif re.fullmatch(r"[NPC]", piece):
            pattern += CONVERSION
        elif re.fullmatch(r"[A-Z][A-Z-]*", piece):
            pattern += f"(?:{re.escape(piece)}|%s)"
        else:
            pattern += re.escape(piece)
    return re.compile(pattern)


def readme_rate_limits():
    """The README's section on rate limits: its rows (kinds, line texts, prefix) and the limit its
    text gives every kind."""
    readme = (SOURCE / "README.md").read_text(encoding="utf-8")
    section = readme[readme.index("### Rate limits"):]
    section = section[:section.index("\n### ", 1)]
    prose = " ".join(section.split())
    inbound = re.search(r"the first (\d+) lines of a window of (\d+) s", prose)
    rows = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        rows.append({
            "kinds": re.findall(r"`([a-z0-9-]+)`", cells[0]),
            "texts": re.findall(r"`([^`]+)`", cells[1]),
            "prefix": re.fullmatch(r"`([^`]+)`", cells[2]).group(1),
        })
    return {"lines": int(inbound.group(1)), "seconds": int(inbound.group(2))}, rows


class DiagnosticsJson(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.table = load_table()
        cls.by_id = {entry["id"]: entry for entry in cls.table}

    def test_each_diagnostic_has_its_fields_once(self):
        self.assertEqual(len(self.by_id), len(self.table), "an id twice")
        for entry in self.table:
            with self.subTest(entry["id"]):
                self.assertEqual(list(entry), ["id", "kind", "origin", "prefix", "monitoring", "format", "buffer",
                                               "limit", "kind_prefix", "layer"])
                self.assertIn(entry["origin"], PREFIXES)
                self.assertEqual(entry["prefix"], PREFIXES[entry["origin"]])
                self.assertEqual(entry["monitoring"], entry["origin"] != "console")
                self.assertIn(entry["layer"], LAYERS)
                self.assertEqual(entry["kind"] is None, entry["limit"] is None)
                self.assertEqual(entry["kind"] is None, entry["kind_prefix"] is None)
                # A fixed text has no buffer and no conversion; a formatted one fits the largest buffer.
                if entry["buffer"] is None:
                    self.assertNotIn("%", entry["format"])
                else:
                    self.assertTrue(0 < entry["buffer"] <= 512)

    def test_formats_are_the_exact_bytes_and_kinds_their_names(self):
        expected = {
            "SEND_BUFFER_REFUSED": {"kind": None, "origin": "console", "format": "failed set size for txSock \n",
                                    "buffer": None, "layer": "apos"},
            "SEND_FAILED": {"kind": "sendto", "origin": "console", "format": "sendto failed\n",
                            "limit": {"lines": 10, "seconds": 5}, "kind_prefix": "$4_zeq~"},
            "ELI_IN_UNHANDLED": {"kind": "eli-in-unhandled", "origin": "zeq", "monitoring": True,
                                 "format": "ELI_In received an unhandled message type", "layer": "pd_services"},
            "REASSEMBLY_SOLE_NO_MARK": {"kind": "reassembly-no-mark", "origin": "GENERIC",
                                        "format": "reassemble ERROR -  incorrect message format "
                                                  "(no ECOA mark in ELI header)\n",
                                        "kind_prefix": "$4_GENERIC~", "layer": "common_platform"},
            "REASSEMBLY_SHORT_HEADER": {"format": "ELI reassembly: dropped a %s of %u data bytes, too short for an ELI "
                                                  "header\n", "buffer": 120},
            "PD_UP": {"kind": "pd-up-%d", "format": "PD %d is now up\n", "limit": {"lines": 10, "seconds": 5}},
            "RATE_LIMIT_SUMMARY": {"kind": None, "origin": "kind", "monitoring": True, "buffer": 200,
                                   "format": "rate limit: suppressed %llu lines of kind %s (more than %u in %lld s)\n"},
            "CONSOLE_WRITE_FAILED": {"format": "console: %llu lines dropped: writing standard output failed "
                                               "(errno %d)\n", "buffer": 128, "layer": "apos"},
            "FILE_LINE_WRITTEN_SHORT": {"format": "%s: line not written, the file took %zd of its %zu bytes and is "
                                                  "cut back to its last whole line\n", "buffer": 256},
        }
        for id, fields in expected.items():
            with self.subTest(id):
                self.assertEqual({name: self.by_id[id][name] for name in fields}, fields)

    def test_the_readme_table_of_rate_limits_is_the_tables(self):
        inbound, rows = readme_rate_limits()
        kinds = {}
        for entry in self.table:
            if entry["kind"] is not None:
                kinds.setdefault(entry["kind"], []).append(entry)
        named = set()
        for row in rows:
            with self.subTest(row["kinds"]):
                entries = []
                for kind in row["kinds"]:
                    matching = [name for name in kinds if re.fullmatch(name.replace("%d", r"\d+"), kind)]
                    self.assertEqual(len(matching), 1, f"{kind} is no kind of the table")
                    named.update(matching)
                    entries += kinds[matching[0]]
                for entry in entries:
                    self.assertEqual(entry["kind_prefix"], row["prefix"], entry["id"])
                    self.assertEqual(entry["limit"], inbound, entry["id"])
                patterns = [readme_pattern(text) for text in row["texts"]]
                formats = [entry["format"].rstrip("\n") for entry in entries]
                for text, pattern in zip(row["texts"], patterns):
                    self.assertTrue(any(pattern.fullmatch(f) for f in formats), f"{text} is none of {formats}")
                for entry, format in zip(entries, formats):
                    self.assertTrue(any(p.fullmatch(format) for p in patterns), f"the row shows no {entry['id']}")
        self.assertEqual(sorted(set(kinds) - named), [], "kinds the README does not list")

    def test_a_readme_text_stands_for_the_formats_it_shows(self):
        cases = [
            ("ELI reassembly: dropped a datagram of N bytes, shorter than a fragment header",
             "ELI reassembly: dropped a datagram of %u bytes, shorter than a fragment header", True),
            ("reassemble ERROR - ... incorrect message format (no ECOA mark in ELI header)",
             "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)", True),
            ("... fewer than the 65503 bytes it carries",
             "ELI reassembly: dropped a BEGIN announcing %u bytes, fewer than the %d bytes it carries", True),
            ("reassemble ERROR - received a BEGIN message not of full size (65503)",
             "reassemble ERROR - received a BEGIN message not of full size (65503)", True),
            ("ELI reassembly: dropped a BEGIN of N data bytes, too short for an ELI header",
             "ELI reassembly: dropped a %s of %u data bytes, too short for an ELI header", True),
            ("PD 0 is now up", "PD Timeout for PD %d", False),
            ("reassemble ERROR - received a BEGIN message not of full size (65503)",
             "reassemble ERROR - received a MIDDLE message not of full size (65503)", False),
            ("ELI_In dropped ...", "ELI_In ignored a PLATFORM_STATUS in the name of this PD (%u)", False),
        ]
        for text, format, matches in cases:
            with self.subTest(text=text, format=format):
                self.assertEqual(bool(readme_pattern(text).fullmatch(format)), matches)


if __name__ == "__main__":
    unittest.main()
