"""The layers of the PD as its build gives them (layers.txt in the build folder): every product file
has one layer, no file includes one of a higher layer but where the system calls upward, each
diagnostic is logged by the layer the table names, and docs/architecture.md places every unit
where the build does."""

import json
import os
import re
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ZEQ_BUILD_DIR", SOURCE / "build" / "default"))
PRODUCT_FOLDERS = ("include", "inc-gen", "src", "src-gen", "4-ComponentImplementations")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
REPORT = re.compile(r"\bZEQ_DIAGNOSTIC\(\s*([A-Z][A-Z0-9_]*)\b")


class LayerMap:
    """What layers.txt says: the layers in order, each file's layer, the headers a lower layer may
    include for a call upward."""

    def __init__(self, text):
        self.order = {}
        self.layer_of = {}
        self.upcalls = set()
        for line in text.splitlines():
            fields = line.split("\t")
            if fields[0] == "layer":
                self.order[fields[2]] = int(fields[1])
            elif fields[0] == "file":
                if fields[2] in self.layer_of:
                    raise ValueError(f"{fields[2]} is in two layers")
                self.layer_of[fields[2]] = fields[1]
            elif fields[0] == "upcall":
                self.upcalls.add((fields[1], fields[2]))

    def units(self, layer):
        return {Path(path).stem for path, of in self.layer_of.items() if of == layer}


def upward_includes(layers, read):
    """Every include of a file of a higher layer, as (file, included, its layer), and every quoted
    include no layer's file answers (its layer None). Headers are included by their unit name, so
    a name must stand for one file."""
    by_name = {}
    for path in layers.layer_of:
        by_name.setdefault(Path(path).name, []).append(path)
    found = []
    for path, layer in sorted(layers.layer_of.items()):
        for name in INCLUDE.findall(read(path)):
            candidates = by_name.get(Path(name).name, [])
            if len(candidates) != 1:
                found.append((path, name, None))
                continue
            included = candidates[0]
            above = layers.layer_of[included]
            if layers.order[above] > layers.order[layer] and (layer, included) not in layers.upcalls:
                found.append((path, included, above))
    return found


def read_source(path):
    return (SOURCE / path).read_text(encoding="utf-8")


class Layers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layers = LayerMap((BUILD / "layers.txt").read_text(encoding="utf-8"))

    def test_every_product_file_has_a_layer_and_every_layer_file_exists(self):
        on_disk = {
            str(path.relative_to(SOURCE))
            for folder in PRODUCT_FOLDERS
            for path in (SOURCE / folder).rglob("*")
            if path.suffix in (".hpp", ".cpp")
        }
        self.assertEqual(sorted(on_disk - set(self.layers.layer_of)), [], "files no layer places")
        self.assertEqual(sorted(set(self.layers.layer_of) - on_disk), [], "files a layer names that do not exist")

    def test_no_file_includes_a_higher_layer(self):
        self.assertEqual(upward_includes(self.layers, read_source), [])

    def test_an_include_of_a_higher_layer_or_of_an_unknown_file_is_found(self):
        layers = LayerMap(
            "layer\t1\tlow\nlayer\t2\thigh\n"
            "file\tlow\ta/low.hpp\nfile\tlow\ta/low.cpp\nfile\thigh\tb/high.hpp\nfile\thigh\tb/upcall.hpp\n"
            "upcall\tlow\tb/upcall.hpp\n")
        texts = {
            "a/low.hpp": '#include "upcall.hpp"\n',
            "a/low.cpp": '#include "low.hpp"\n  #  include "high.hpp"\n#include "gone.hpp"\n#include <vector>\n',
            "b/high.hpp": '#include "low.hpp"\n',
            "b/upcall.hpp": "",
        }
        self.assertEqual(upward_includes(layers, texts.__getitem__),
                         [("a/low.cpp", "b/high.hpp", "high"), ("a/low.cpp", "gone.hpp", None)])

    def test_each_diagnostic_is_logged_by_the_layer_the_table_names_and_by_no_other(self):
        logged_by = {}
        for path, layer in self.layers.layer_of.items():
            if path == "include/diagnostics.hpp":
                continue
            for name in REPORT.findall(read_source(path)):
                logged_by.setdefault(name, set()).add(layer)
        table = json.loads((BUILD / "share" / "zeq" / "diagnostics.json").read_text(encoding="ascii"))
        for entry in table:
            with self.subTest(entry["id"]):
                self.assertEqual(logged_by.pop(entry["id"], set()), {entry["layer"]})
        self.assertEqual(logged_by, {}, "reports of no diagnostic of the table")

    def test_the_architecture_page_places_every_unit_in_its_layer(self):
        page = (SOURCE / "docs" / "architecture.md").read_text(encoding="utf-8")
        all_units = {unit for layer in self.layers.order for unit in self.layers.units(layer)}
        placed = {}
        for match in re.finditer(r"^## [^\n]*\(`zeq_([a-z_]+)`\)\n(.*?)(?=^#)", page + "\n#", re.MULTILINE | re.DOTALL):
            layer, section = match.group(1), match.group(2)
            placed[layer] = set(re.findall(r"`([A-Za-z0-9_]+)`", section)) & all_units
        self.assertEqual(sorted(placed), sorted(self.layers.order), "a section per layer")
        for layer, units in placed.items():
            with self.subTest(layer):
                self.assertEqual(sorted(units), sorted(self.layers.units(layer)))


if __name__ == "__main__":
    unittest.main()
