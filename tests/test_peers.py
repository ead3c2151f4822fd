"""Where CI is set, a test that skips because a listed peer cannot be imported (a pip
package) or is missing (a Debian package) fails the run instead; elsewhere, and for a
package the lists do not name, it skips."""

import os
import subprocess
import sys

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
TEST_FILE = """
import pytest
from peers import skip_without_apt_peer
shapely = pytest.importorskip("shapely")  # at import: a collection report

def test_in_a_test():
    pytest.importorskip("skrf.network")

def test_unlisted():
    pytest.importorskip("nonesuch_peer")

def test_apt_package():
    skip_without_apt_peer("pocl-opencl-icd", "no OpenCL device")

def test_unlisted_apt_package():
    skip_without_apt_peer("nonesuch-package", "no such thing")
"""


@pytest.mark.parametrize("module_level", [True, False])
@pytest.mark.parametrize("ci", [True, False])
def test_a_missing_listed_peer_fails_under_ci(tmp_path, ci, module_level):
    hidden = tmp_path / "hidden"
    for name in ("shapely", "skrf"):
        (hidden / name).mkdir(parents=True)
        (hidden / name / "__init__.py").write_text("raise ModuleNotFoundError('hidden by the test')\n")
    text = TEST_FILE if module_level else TEST_FILE.replace('shapely = pytest.importorskip("shapely")', "")
    (tmp_path / "test_peer.py").write_text(text)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hidden), TESTS]))
    env.pop("CI", None)
    if ci:
        env["CI"] = "1"
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "peers", "-p", "no:cacheprovider",
                          "-p", "no:xdist", "test_peer.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    said = out.stdout
    if not ci:
        assert out.returncode in (0, 5), said  # 5: the whole module skipped
        assert "failed" not in said
        return
    assert out.returncode != 0, said
    first = "shapely" if module_level else "skrf.network"
    assert f"{first} cannot be imported, though tools/pip-packages.txt lists it" in said
    if not module_level:
        assert "pocl-opencl-icd is missing or does not work, though tools/apt-packages.txt lists it" in said
        assert "2 failed" in said and "2 skipped" in said  # the unlisted ones still skip
