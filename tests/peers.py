"""A pytest plugin: where the environment variable CI is set, a test that skips because
a peer of tools/pip-packages.txt cannot be imported (pytest.importorskip) fails instead,
so that a broken install cannot pass CI with its reference checks quietly skipped."""

import os
import re
from pathlib import Path

import pytest

# pip names whose module is named otherwise.
IMPORT_NAMES = {"scikit-rf": "skrf", "numpy-stl": "stl", "scikit-build-core": "scikit_build_core"}
MISSING = re.compile(r"could not import '([\w.]+)'")


def listed_peers(requirements=Path(__file__).resolve().parent.parent / "tools" / "pip-packages.txt"):
    """The top-level module names of the packages the requirements file lists."""
    names = set()
    for line in requirements.read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            pip_name = re.split(r"[<>=!~\[ ;]", line, maxsplit=1)[0].lower()
            names.add(IMPORT_NAMES.get(pip_name, pip_name.replace("-", "_")))
    return names


PEERS = listed_peers()


def missing_peer(report):
    """The listed peer whose failed import skipped this report, or None."""
    if not report.skipped:
        return None
    longrepr = report.longrepr
    found = MISSING.search(longrepr[2] if isinstance(longrepr, tuple) else str(longrepr))
    return found[1] if found and found[1].split(".")[0] in PEERS else None


def fail_under_ci(report):
    name = missing_peer(report) if os.environ.get("CI") else None
    if name:
        report.outcome = "failed"
        report.longrepr = (f"{name} cannot be imported, though tools/pip-packages.txt lists it: under CI a missing "
                           "peer fails the run instead of skipping the tests that check against it")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    fail_under_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    fail_under_ci(outcome.get_result())
