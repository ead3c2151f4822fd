"""Geometry.mesh() gives the same mesh on one thread and on four: nodes, triangles,
tetrahedra and their tags bit for bit, the same quality figures and metrics, on three
RF models (tests/rf_models.py). The pool takes its size once per process, so each
thread count meshes in a child process. (The block route's pipeline is checked so in
geometry-kernel/tests/mesher_block_route_test.cpp.)"""
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import hashlib, json, sys
sys.path[:0] = [sys.argv[1], sys.argv[2]]
import numpy as np
import rf_models
from quellon import _native

out = {}
for case in sys.argv[3].split(","):
    name, size = case.split(":")
    model = rf_models.MODELS[name]
    geometry = model.build_ours(float(size)).geometry
    mesh, stats, info = _native._testing.mesh_route(geometry, False)
    h = hashlib.sha1()
    for a in mesh.viewer():
        h.update(np.ascontiguousarray(np.asarray(a)).tobytes())
    metrics = {k: v for k, v in info["metrics"].items() if k.startswith(("mesh.", "mesher.", "finish."))}
    out[case] = dict(mesh=h.hexdigest(), tets=stats.n_tets, min=stats.quality_min.hex(), slivers=stats.n_slivers,
                     groups=repr(stats.groups), metrics={k: float(v).hex() for k, v in metrics.items()})
print(json.dumps(out))
"""


def meshes_on(threads, cases):
    env = dict(os.environ, QUELLON_NUM_THREADS=str(threads), QUELLON_TESTING="1")
    done = subprocess.run([sys.executable, "-c", CHILD, ROOT, HERE, ",".join(cases)], env=env,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.heavy
def test_rf_models_mesh_the_same_on_one_and_four_threads():
    cases = ["patch:20e-3", "wr90:4e-3", "spiral:24e-6"]
    one, four = meshes_on(1, cases), meshes_on(4, cases)
    for case in cases:
        assert one[case]["tets"] > 1000
        assert "mesh.min_dihedral_deg" in one[case]["metrics"]
        assert one[case] == four[case], case
