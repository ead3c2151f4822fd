"""Ctrl-C during long runs, in a child process that gets a real SIGINT part-way: a sweep
(with or without a callback) stops within its current frequency, in the middle of a
factorisation of seconds too, and a transient within one integrator step, both within a
bounded time, and return what they finished (a sweep only frequencies its callback saw);
an eigenmode analysis and a long geometry call (meshing, the kernel build of a large
STEP model, a FEM JSON scene with a long outline) raise KeyboardInterrupt within a
bounded time and the next call works."""

import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import quellon._native as native
from bspline_cylinder import bspline_cylinder
from child_env import child_env

TESTS = os.path.dirname(os.path.abspath(__file__))
# Ctrl-C is answered within a second or so; the bound leaves room for a loaded two-core
# machine running other tests beside these (measured 0.03-0.7 s, 2.4 s once under load).
LATENCY_BOUND_S = 5.0

# The child builds a problem, says "ready" just before the run, and prints when the run
# returned (on the system-wide monotonic clock) and what it returned; the parent sends
# SIGINT a moment after "ready", as a terminal would.
CHILD = r"""
import json, os, signal, sys, time
kind = sys.argv[2]
# NumPy is loaded now, not with the first array a run returns; except for a sweep whose
# first frequency the signal cuts short, which loads it itself for its callback.
if kind != "sweep_first":
    import numpy
sys.path.insert(0, sys.argv[1])
signal.signal(signal.SIGINT, signal.default_int_handler)
from box_grid import box_grid_msh
from quellon._native import Geometry, Simulation, TdSession, GaussianPulse
from quellon.materials import Air

def ready():
    print("ready", flush=True)

if kind.startswith(("sweep", "eigenmode")):
    path = os.path.join(sys.argv[3], "guide.msh")
    with open(path, "w") as f:
        cells = {"sweep": (2, 2, 6), "sweep_callback": (2, 2, 6), "sweep_long": (12, 12, 20),
                 "sweep_long_callback": (12, 12, 20)}.get(kind, (8, 8, 24))
        f.write(box_grid_msh(cells, (1.0, 0.5, 3.0),
                             {"p1": ["zmin"], "p2": ["zmax"], "walls": ["xmin", "xmax", "ymin", "ymax"]}))
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for p in ("p1", "p2"):
        g.add_rect_port([p], width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    if kind == "eigenmode":
        # A factorisation and Lanczos steps of seconds: the interrupt raises.
        sim = Simulation(mesh, g.model(), [200e6], order=2, eigenmode=(200e6, 40))
        ready()
        try:
            sim.run_eigenmode()
            interrupted = False
        except KeyboardInterrupt:
            interrupted = True
        print(json.dumps({"returned": time.monotonic(), "interrupted": interrupted,
                          "second": len(Simulation(mesh, g.model(), [200e6], order=1,
                                                   eigenmode=(200e6, 1)).run_eigenmode())}))
        sys.exit(0)
    if kind in ("sweep_first", "sweep_long", "sweep_long_callback"):
        # A first frequency of seconds (its set-up and factorisation) at order 2; the
        # long one factors for seconds on one thread.
        freqs = [200e6 + 1e6 * k for k in range(5)]
        sim = Simulation(mesh, g.model(), freqs, order=2)
    else:
        freqs = [200e6 + 1e5 * k for k in range(5000)]
        sim = Simulation(mesh, g.model(), freqs)
    seen = []
    callback = None if kind in ("sweep", "sweep_long") else (lambda i, f, s: seen.append(i))
    numpy_before = "numpy" in sys.modules
    ready()
    result = sim.run_sweep(callback)
    stop = time.monotonic()
    done = result.frequencies.tolist()
    out = {"asked": len(freqs), "done": len(done), "prefix": done == freqs[:len(done)],
           "rows": int(result.sparams.shape[0]), "callbacks": len(seen), "numpy_before": numpy_before}
else:
    s = TdSession.box_cavity(3, 3, 3, 1.0, 1.0, 1.0, 2)
    # Frames far longer than the stable step: thousands of substeps each.
    dt = 3000 * s.cfl_dt()
    steps = 400
    ready()
    frames, _ = s.transient(dt=dt, steps=steps, source_dof=0, waveform=GaussianPulse(t0=dt, tau=dt),
                            method=kind, verbose=False)
    stop = time.monotonic()
    out = {"asked": steps + 1, "done": int(frames.shape[0]), "prefix": True, "rows": int(frames.shape[0]),
           "callbacks": 0}
out["returned"] = stop
print(json.dumps(out))
"""


def run_child(kind, delay, tmp_path, script=CHILD, **env):
    """The child's report, with "after_signal_s" the time from SIGINT to the run's return,
    and its standard error."""
    child = subprocess.Popen([sys.executable, "-c", script, TESTS, kind, str(tmp_path)], env=child_env(**env),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=300)
    finally:
        child.kill()
    assert child.returncode == 0, err[-3000:]
    report = json.loads(out.splitlines()[-1])
    report["after_signal_s"] = report["returned"] - sent
    return report, err


@pytest.mark.parametrize("kind, delay, line", [
    ("sweep", 1.0, "sweep stopped early after frequency"),
    ("sweep_callback", 1.0, "sweep stopped early after frequency"),
    ("explicit", 1.0, "transient stopped early after frame"),
    ("adaptive", 1.0, "transient stopped early after frame"),
])
def test_ctrl_c_returns_what_was_done(kind, delay, line, tmp_path):
    out, err = run_child(kind, delay, tmp_path)
    # Stopped part-way, soon after the signal, with the finished part and no exception.
    assert out["after_signal_s"] < LATENCY_BOUND_S, out
    assert 0 < out["done"] < out["asked"], out
    assert out["prefix"] and out["rows"] == out["done"], out
    if kind == "sweep_callback":
        # The frequency whose callback the interrupt cut short is kept.
        assert out["done"] - 1 <= out["callbacks"] <= out["done"], out
    assert line in err


def test_ctrl_c_in_the_first_frequency_of_a_sweep_with_a_callback(tmp_path):
    # The signal comes while the first frequency is solved, NumPy not imported by the
    # program: the sweep stops there or soon after, and every frequency it returns
    # reached the callback (none, when the signal met the first one's solve), without
    # a panic.
    out, err = run_child("sweep_first", 0.3, tmp_path)
    assert not out["numpy_before"], out
    assert out["after_signal_s"] < LATENCY_BOUND_S, out
    assert out["done"] < out["asked"] and out["prefix"] and out["rows"] == out["done"], out
    assert out["callbacks"] == out["done"], out
    assert f"sweep stopped early after frequency {out['done']}/5" in err
    assert "PanicException" not in err and "NumPy" not in err, err[-3000:]


# A first frequency whose factorisation takes seconds on one thread (about 8 s here, of
# which 5 s or more are left when the signal comes): the sweep stops inside it, returns
# no frequency, and answers within the bound that waiting for the frequency would miss.
# Heavy for its memory (about 1.5 GB).
@pytest.mark.heavy
@pytest.mark.parametrize("kind", ["sweep_long", "sweep_long_callback"])
def test_ctrl_c_inside_a_long_factorisation(kind, tmp_path):
    out, err = run_child(kind, 2.5, tmp_path, QUELLON_NUM_THREADS="1")
    assert out["after_signal_s"] < LATENCY_BOUND_S, out
    assert out["done"] == 0 and out["rows"] == 0 and out["callbacks"] == 0, out
    assert "sweep stopped early after frequency 0/5" in err
    assert "PanicException" not in err and "Traceback" not in err, err[-3000:]


def test_ctrl_c_stops_an_eigenmode_analysis(tmp_path):
    # The analysis raises KeyboardInterrupt within the bound; the next one works.
    out, err = run_child("eigenmode", 1.0, tmp_path)
    assert out["interrupted"], out
    assert out["after_signal_s"] < LATENCY_BOUND_S, out
    assert out["second"] >= 1, out
    assert "PanicException" not in err and "Traceback" not in err, err[-3000:]


# Geometry calls: the child makes a call that runs far longer than the delay, says
# "ready" just before it, and reports whether it raised KeyboardInterrupt and when; then
# a second call (a smaller one, or the same one on the same geometry) must work.
GEOMETRY_CHILD = r"""
import json, math, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
signal.signal(signal.SIGINT, signal.default_int_handler)
from quellon._native import Geometry, rfic_from_fem_json

kind, folder = sys.argv[2], sys.argv[3]

def spiral(n, turns=3.0, r0=40.0, pitch=15.0, width=8.0):
    half = n // 2
    inner, outer = [], []
    for k in range(half):
        t = turns * 2 * math.pi * k / (half - 1)
        r = r0 + pitch * t / (2 * math.pi)
        outer.append([(r + width / 2) * math.cos(t), (r + width / 2) * math.sin(t)])
        inner.append([(r - width / 2) * math.cos(t), (r - width / 2) * math.sin(t)])
    return outer + inner[::-1]

def fem_json(n):
    doc = {"schema_version": 1,
           "stack": {"layers": [{"id": "M1", "z_um": 2.0, "thickness_um": 1.0, "type": "metal"},
                                {"id": "M2", "z_um": 5.0, "thickness_um": 2.0, "type": "metal"}]},
           "conductors": [{"layer": "M2", "polygon": spiral(n)}],
           "ports": [{"name": "P1", "layer": "M2", "x_um": 44, "y_um": 0}]}
    return rfic_from_fem_json(doc, stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0,
                              conductor_maxh_um=5.0, port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None,
                              port_z0=50.0)

g = Geometry()
if kind == "mesh":
    g.add_box((1.0, 1.0, 1.0))
    g.bbox()  # the kernel model now: the mesher is what the signal stops
    first, second = (lambda: g.mesh(maxh=0.015)), (lambda: g.mesh(maxh=0.2)[1].n_tets)
elif kind == "step":
    g.add_step(os.path.join(folder, "grid.step"))
    first = second = lambda: len(g.bbox())
elif kind == "bspline":
    # The reading now takes about a second: the build of the kernel model follows it.
    first = lambda: (g.add_step(os.path.join(folder, "bspline.step")), g.bbox())
    second = lambda: len(g.add_step(os.path.join(folder, "cylinder.step")))
else:
    first, second = (lambda: fem_json(30000)), (lambda: len(fem_json(200)[1]["conductors"]))
print("ready", flush=True)
try:
    first()
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
stop = time.monotonic()
out = {"interrupted": interrupted, "returned": stop, "second": second()}
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def step_folder(tmp_path_factory):
    gmsh_step = pytest.importorskip("gmsh_step")
    folder = tmp_path_factory.mktemp("interrupt_step")
    # 1000 boxes, cylinders and spheres: a kernel build of several seconds.
    gmsh_step.write_step(str(folder / "grid.step"), "grid", 1000)
    return folder


@pytest.fixture
def bspline_folder(tmp_path):
    seed = (pathlib.Path(TESTS) / "fuzz_seeds" / "step" / "cylinder.step").read_text()
    (tmp_path / "cylinder.step").write_text(seed)
    (tmp_path / "bspline.step").write_text(bspline_cylinder(100000))
    return tmp_path


@pytest.mark.parametrize("kind", ["mesh", "step", "fem_json", "bspline"])
def test_ctrl_c_stops_a_long_geometry_call(kind, request, tmp_path):
    # bspline: reading a 7 MB STEP file whose B-spline of 10^5 control points makes a cap
    # of 2e5 spiky bound segments (the reading answered Ctrl-C 72 s late).
    folders = {"step": "step_folder", "bspline": "bspline_folder"}
    folder = request.getfixturevalue(folders[kind]) if kind in folders else tmp_path
    out, err = run_child(kind, 1.0, folder, GEOMETRY_CHILD)
    assert out["interrupted"], out
    assert out["after_signal_s"] < LATENCY_BOUND_S, out
    assert out["second"] > 0, out
    assert "PanicException" not in err and "Traceback" not in err, err[-3000:]
