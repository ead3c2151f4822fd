"""The input fuzz of tests/fuzz_inputs.py on a small budget: mutated STEP, GDSII, STL and
OBJ, FEM JSON, stack JSON, stackup XML and Gmsh MSH files, each case in a child process under a
time limit and an address-space limit, none of which may panic, hang or reach the
limit. The environment sets a longer run: QUELLON_FUZZ_CASES (cases per format),
QUELLON_FUZZ_SEED, QUELLON_FUZZ_SECONDS (time limit of a case) and QUELLON_FUZZ_GB
(address-space limit of a case)."""

import json
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from child_env import child_env

TESTS = Path(__file__).resolve().parent
# Cases per format on the default budget: the formats that mesh take longer per case.
CASES = {"step": 16, "surface": 24, "gds": 40, "fem_json": 40, "stack_json": 80, "xml": 80, "msh": 40}


@pytest.mark.heavy  # address-space limits do not go with the sanitizers' shadow memory
@pytest.mark.parametrize("fmt", list(CASES))
def test_mutated_inputs_are_refused_or_read(fmt, tmp_path):
    cases = int(os.environ.get("QUELLON_FUZZ_CASES", CASES[fmt]))
    seconds = float(os.environ.get("QUELLON_FUZZ_SECONDS", 20))
    jobs = max(1, min(2, len(os.sched_getaffinity(0))))
    run = subprocess.run(
        [sys.executable, str(TESTS / "fuzz_inputs.py"), fmt, "--cases", str(cases),
         "--seed", os.environ.get("QUELLON_FUZZ_SEED", "1"), "--jobs", str(jobs), "--seconds", str(seconds),
         "--gb", os.environ.get("QUELLON_FUZZ_GB", "2"), "--save", str(tmp_path)],
        env=child_env(OPENBLAS_NUM_THREADS="1"), capture_output=True, text=True,
        timeout=120 + 2 * seconds * cases / jobs)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    counts = json.loads(lines[-1])
    assert counts["cases"] == cases
    # Every finding with its case number; the inputs are in tmp_path.
    assert counts["panic"] == counts["hang"] == counts["blowup"] == 0, "\n".join(lines)


# GDSII cases that ran past the time limit: an array of a thousand cells a small step
# apart, whose thousands of overlapping boxes of one layer were united in one pass.
@pytest.mark.heavy
@pytest.mark.parametrize("case", [493, 1158])
def test_gds_cases_that_hung_end_soon(case, tmp_path):
    seconds = 20
    run = subprocess.run(
        [sys.executable, str(TESTS / "fuzz_inputs.py"), "gds", "--cases", "1", "--first", str(case), "--seed", "1",
         "--jobs", "1", "--seconds", str(seconds), "--gb", "2", "--save", str(tmp_path)],
        env=child_env(OPENBLAS_NUM_THREADS="1"), capture_output=True, text=True, timeout=120 + seconds)
    assert run.returncode == 0, run.stderr[-3000:]
    counts = json.loads(run.stdout.splitlines()[-1])
    assert counts["hang"] == counts["panic"] == counts["blowup"] == 0, run.stdout
    assert counts["refused"] == 1, run.stdout


# A binary STL cylinder with one vertex thrown a thousand times as far from the origin:
# a needle 0.1 wide and 940 long on the side face, which the thin-region size meshes at
# about 0.3. The remesher split the face across the needle as well as along it, four
# times the triangles a round, for minutes and gigabytes.
NEEDLE_SCRIPT = """
import struct, sys
from quellon._native import Geometry
data = bytearray(open(sys.argv[1], "rb").read())
count = struct.unpack("<I", data[80:84])[0]
old = struct.pack("<3f", 0.11935538798570633, 0.3817777931690216, 0.8519101738929749)
new = struct.pack("<3f", 119.35538482666016, 381.7778015136719, 851.91015625)
moved = 0
for r in range(84, 84 + 50 * count, 50):
    for k in range(3):
        at = r + 12 + 12 * k
        if data[at:at + 12] == old:
            data[at:at + 12] = new
            moved += 1
assert moved == 7, moved
open(sys.argv[2], "wb").write(bytes(data))
g = Geometry()
g.add_import(sys.argv[2])
try:
    g.mesh()
except RuntimeError as e:
    print("refused:", e)
else:
    print("meshed")
"""


def test_stl_needle_far_thinner_than_its_size_is_refused_soon(tmp_path):
    run = subprocess.run(
        [sys.executable, "-c", NEEDLE_SCRIPT, str(TESTS / "fuzz_seeds" / "surface" / "cylinder.stl"),
         str(tmp_path / "needle.stl")],
        env=child_env(OPENBLAS_NUM_THREADS="1"), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    if "curved layer" in run.stdout:
        # Refused before the surfaces by the thin-layer rule, which names the size to give.
        assert run.stdout.startswith("refused: cannot mesh: region 1"), run.stdout
        assert "cells_across=" in run.stdout, run.stdout
        return
    assert run.stdout.startswith("refused: cannot mesh face "), run.stdout
    assert "keep splitting" in run.stdout and "thinner than the size" in run.stdout, run.stdout
    # The spot named is on the needle, outside the cylinder (radius 0.4, height 1).
    worst = re.search(r"worst at \(([^)]*)\) where the mesh size is ([0-9.]+(?:e-?[0-9]+)?) m", run.stdout)
    assert worst, run.stdout
    x, y, z = (float(v) for v in worst.group(1).split(","))
    assert math.hypot(x, y) > 0.5 or z > 1.1, run.stdout
    assert 0 < float(worst.group(2)) < 1, run.stdout
