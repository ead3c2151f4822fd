"""A pytest plugin: where the environment variable CI is set, a test that skips because
a peer of tools/pip-packages.txt cannot be imported (pytest.importorskip), or because a
package of tools/apt-packages.txt is missing or does not work (skip_without_apt_peer),
fails instead, so that a broken install cannot pass CI with its checks quietly skipped."""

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


def listed_apt_packages(listing=Path(__file__).resolve().parent.parent / "tools" / "apt-packages.txt"):
    """The Debian package names the apt list names."""
    return {line.split("#", 1)[0].strip() for line in listing.read_text().splitlines()} - {""}


PEERS = listed_peers()
APT_PEERS = listed_apt_packages()
APT_MISSING = re.compile(r"install the Debian package ([\w.+-]+) \(tools/apt-packages\.txt\)")


def skip_without_apt_peer(package, why):
    """Skips the test for want of the Debian package `package` (missing, or not working:
    `why` says what failed); under CI the plugin fails the test instead."""
    pytest.skip(f"{why}: install the Debian package {package} (tools/apt-packages.txt)")


def missing_peer(report):
    """(the listed peer whose absence skipped this report, the list naming it), or None."""
    if not report.skipped:
        return None
    longrepr = report.longrepr
    text = longrepr[2] if isinstance(longrepr, tuple) else str(longrepr)
    found = MISSING.search(text)
    if found and found[1].split(".")[0] in PEERS:
        return found[1], "tools/pip-packages.txt"
    found = APT_MISSING.search(text)
    if found and found[1] in APT_PEERS:
        return found[1], "tools/apt-packages.txt"
    return None


def fail_under_ci(report):
    missing = missing_peer(report) if os.environ.get("CI") else None
    if missing:
        name, listing = missing
        what = "cannot be imported" if listing.endswith("pip-packages.txt") else "is missing or does not work"
        report.outcome = "failed"
        report.longrepr = (f"{name} {what}, though {listing} lists it: under CI a missing peer fails the run "
                           "instead of skipping the tests that check against it")


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    fail_under_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    fail_under_ci(outcome.get_result())
