"""The project's version: filled in by the build for the copy it installs; from the source tree it
is read from the project's CMakeLists.txt, the one place that states it."""

import os
import re

VERSION = "@PROJECT_VERSION@"


def project_version():
    if not VERSION.startswith("@"):
        return VERSION
    cmake = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "..", "CMakeLists.txt")
    try:
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"^project\(\s*zeq\s+VERSION\s+([0-9.]+)", f.read(), re.MULTILINE)
    except OSError:
        found = None
    return found.group(1) if found else "(version unknown)"
