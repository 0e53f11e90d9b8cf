"""The data files the build writes out of the PD's own tables (diagnostics.json, application.json),
found where they lie:

  - in the folder that ZEQ_SHARE_DIR names, when it is set (the tests name their build's);
  - installed, and in a build folder, in share/zeq, two folders above this package
    (share/zeq/python/zeq);
  - run from the source tree (tools/python/zeq), in the default build's build/default/share/zeq,
    which ./run builds.
"""

import functools
import json
import os

HERE = os.path.dirname(os.path.realpath(__file__))
ENVIRONMENT = "ZEQ_SHARE_DIR"


class ShareFileMissing(OSError):
    """A data file of the build is nowhere to be found; its text says where it was looked for and
    what to do."""


def folders():
    """Where the data files are looked for, in that order."""
    named = os.environ.get(ENVIRONMENT)
    if named:
        return [named]
    return [os.path.normpath(os.path.join(HERE, "..", "..")),
            os.path.normpath(os.path.join(HERE, "..", "..", "..", "build", "default", "share", "zeq"))]


def path(name):
    """The path of a data file, or ShareFileMissing."""
    looked = folders()
    for folder in looked:
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    raise ShareFileMissing(
        f"{name} is missing: the build writes it from the PD's own tables (looked in {', '.join(looked)}); "
        f"build the PD (cmake --preset default && cmake --build --preset default) or set {ENVIRONMENT} "
        "to the share/zeq folder of a build or an installation")


@functools.cache
def load(name):
    """A data file's JSON, read once."""
    with open(path(name), encoding="ascii") as f:
        return json.load(f)
