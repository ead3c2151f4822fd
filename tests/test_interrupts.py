"""Ctrl-C during long runs, in a child process that gets a real SIGINT part-way: a sweep
(with or without a callback) stops within its current frequency, in its assembly and in
the middle of a factorisation of seconds too, and a transient within one integrator
step, both after little work, and return what they finished (a sweep only frequencies
its callback saw, none finished after the signal); an eigenmode analysis and a long
geometry call (meshing, the kernel build of a large STEP model, a FEM JSON scene with a
long outline) raise KeyboardInterrupt after little work and the next call works.

"Little work" is the child's processor time from the signal to the call's return, not
the wall time, which a busy machine stretches: the children run on a fixed number of
threads, and the bound grows with the sanitizer build's slowness."""

import os
import pathlib
import re

import pytest

from bspline_cylinder import bspline_cylinder
from signalled_child import WORK_SCALE, interrupt

TESTS = os.path.dirname(os.path.abspath(__file__))
# The children's threads: the work after the signal is summed over them.
THREADS = "2"
# Ctrl-C is answered after at most this much processor time of the child, plain build
# (measured up to 0.1 s on two threads).
WORK_BOUND_S = 1.0 * WORK_SCALE
# The same for the sweeps' and the eigenmode analysis's set-up: measured 0.02-0.1 s;
# 0.4 s where an eigenmode analysis took no stop request between its assembly and its
# factorisation. That bound tells such a regression only by some 10-30 %; the C++ tests
# catch it every run (a stop requested before the analysis must end it in its assembly,
# fd/tests/eigenmode_test.cpp; the sweep's set-up stopped at each stage,
# fd/tests/sweep_test.cpp).
SETUP_WORK_BOUND_S = 0.25 * WORK_SCALE


def assert_answered_soon(run, bound=WORK_BOUND_S):
    assert run.work_after_signal_s < bound, (run.work_after_signal_s, run.after_signal_s, run.report)

# The child builds a problem, says "ready" just before the run, and prints when the run
# returned (on the system-wide monotonic clock) and what it returned; the parent sends
# SIGINT a moment after "ready", as a terminal would.
CHILD = r"""
import json, os, resource, signal, sys, time
kind = sys.argv[2]
if kind == "sweep_limited":
    # An address-space limit set first, as ulimit -v is: room for the run and one of
    # OpenBLAS's work buffers, which the eight threads of the factorisation share.
    with open("/proc/self/statm") as f:
        held = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (held + 1200 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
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

if kind == "resonances":
    # A factorisation and Krylov steps of seconds: the interrupt raises.
    s = TdSession.box_cavity(4, 4, 4, 1.0, 0.8, 0.6, 2)
    ready()
    try:
        s.resonances(4)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    returned, cpu = time.monotonic(), time.process_time()
    print(json.dumps({"returned": returned, "cpu": cpu, "interrupted": interrupted,
                      "second": len(TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 1).resonances(1))}))
    sys.exit(0)
if kind.startswith(("sweep", "eigenmode")):
    path = os.path.join(sys.argv[3], "guide.msh")
    with open(path, "w") as f:
        cells = {"sweep": (2, 2, 6), "sweep_callback": (2, 2, 6), "sweep_long": (12, 12, 20),
                 "sweep_long_callback": (12, 12, 20), "sweep_long_adaptive": (12, 12, 20),
                 "sweep_limited": (6, 6, 16)}.get(kind, (8, 8, 24))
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
        returned, cpu = time.monotonic(), time.process_time()
        print(json.dumps({"returned": returned, "cpu": cpu, "interrupted": interrupted,
                          "second": len(Simulation(mesh, g.model(), [200e6], order=1,
                                                   eigenmode=(200e6, 1)).run_eigenmode())}))
        sys.exit(0)
    if kind in ("sweep_first", "sweep_long", "sweep_long_callback", "sweep_adaptive", "sweep_long_adaptive",
                "sweep_limited"):
        # A first frequency of seconds (its set-up and factorisation) at order 2; the
        # long one factors for seconds on one thread. An adaptive sweep's samples each
        # take as long.
        freqs = [200e6 + 1e6 * k for k in range(5)]
        sim = Simulation(mesh, g.model(), freqs, order=2, adaptive_tol=1e-6 if "adaptive" in kind else None)
    else:
        freqs = [200e6 + 1e5 * k for k in range(5000)]
        sim = Simulation(mesh, g.model(), freqs)
    seen = []
    callback = None if kind in ("sweep", "sweep_long", "sweep_limited") else (lambda i, f, s: seen.append(i))
    numpy_before = "numpy" in sys.modules
    ready()
    result = sim.run_sweep(callback)
    stop, cpu = time.monotonic(), time.process_time()
    done = result.frequencies.tolist()
    out = {"asked": len(freqs), "done": len(done), "prefix": done == freqs[:len(done)],
           "rows": int(result.sparams.shape[0]), "callbacks": len(seen), "numpy_before": numpy_before,
           "samples": list(result.full_solve_frequencies),
           "shapes": [list(result.sparams.shape), list(result.port_impedances.shape),
                      list(result.renormalize(50.0).shape)]}
    if not done:
        try:
            result.to_touchstone(os.path.join(sys.argv[3], "empty.s2p"))
        except ValueError as e:
            out["touchstone"] = str(e)
else:
    s = TdSession.box_cavity(3, 3, 3, 1.0, 1.0, 1.0, 2)
    # Frames far longer than the stable step: thousands of substeps each.
    dt = 3000 * s.cfl_dt()
    steps = 400
    ready()
    frames, _ = s.transient(dt=dt, steps=steps, source_dof=0, waveform=GaussianPulse(t0=dt, tau=dt),
                            method=kind, verbose=False)
    stop, cpu = time.monotonic(), time.process_time()
    out = {"asked": steps + 1, "done": int(frames.shape[0]), "prefix": True, "rows": int(frames.shape[0]),
           "callbacks": 0}
out["returned"], out["cpu"] = stop, cpu
print(json.dumps(out))
"""


def run_child(kind, delay, tmp_path, script=CHILD, ready="ready", threads=THREADS):
    """The signalled child (signalled_child.Interrupted), which must have ended well; a
    `ready` other than "ready" is a line of its log (standard error)."""
    run = interrupt(["-c", script, TESTS, kind, str(tmp_path)], ready=ready, delay=delay,
                    stream="out" if ready == "ready" else "err", QUELLON_NUM_THREADS=threads)
    assert run.returncode == 0, run.err[-3000:]
    return run


@pytest.mark.parametrize("kind, delay, line", [
    ("sweep", 1.0, "sweep stopped early after frequency"),
    ("sweep_callback", 1.0, "sweep stopped early after frequency"),
    ("explicit", 1.0, "transient stopped early after frame"),
    ("adaptive", 1.0, "transient stopped early after frame"),
])
def test_ctrl_c_returns_what_was_done(kind, delay, line, tmp_path):
    run = run_child(kind, delay, tmp_path)
    out = run.report
    # Stopped part-way, after little work, with the finished part and no exception.
    assert_answered_soon(run)
    assert 0 < out["done"] < out["asked"], out
    assert out["prefix"] and out["rows"] == out["done"], out
    if kind == "sweep_callback":
        # The frequency whose callback the interrupt cut short is kept.
        assert out["done"] - 1 <= out["callbacks"] <= out["done"], out
    assert line in run.err


def assert_stopped_in_the_first_frequency(run):
    # Nothing finished after the signal: no frequency returned, reported or called back
    # (a sweep that finished the frequency it was in would return one).
    out = run.report
    assert out["done"] == 0 and out["rows"] == 0 and out["callbacks"] == 0, out
    # Its arrays keep their port axes: (0, 2, 2) and (0, 2); a file of it is refused.
    assert out["shapes"] == [[0, 2, 2], [0, 2], [0, 2, 2]], out
    assert out["touchstone"].startswith("the SweepResult holds no frequency (its sweep was interrupted before the "
                                        "first): nothing to write to "), out
    assert not run.lines_after_signal("Hz ["), run.err[-3000:]
    assert "sweep stopped early after frequency 0/5" in run.err
    assert "PanicException" not in run.err and "Traceback" not in run.err, run.err[-3000:]


# The signal comes in the first frequency on one thread. The small model's (an assembly
# of about half a second, then seconds of factorisation) while its element matrices are
# made (soon after the start, NumPy not imported by the program, which the sweep then
# loads for its callback), or once they are made, in the system's set-up for the solver.
# The model of four times the unknowns (heavy for its memory, about 1.5 GB), where the
# assembly and the set-up for the solver take a second or more each and the
# factorisation about 8 s, inside each of them too. The sweep stops after a small part
# of the work that finishing the step would take. Which stage a signal sent at a fixed
# time lands in varies from run to run: the C++ tests stop the set-up at each of its
# stages in turn (fd/tests/sweep_test.cpp).
@pytest.mark.parametrize("kind, ready, delay", [
    ("sweep_first", "ready", 0.3),
    ("sweep_first", "Assembled E,B", 0.0),
    pytest.param("sweep_long", "ready", 0.3, marks=pytest.mark.heavy),
    pytest.param("sweep_long_callback", "Assembled E,B", 0.0, marks=pytest.mark.heavy),
    pytest.param("sweep_long", "kestrix: ", 1.0, marks=pytest.mark.heavy),
    pytest.param("sweep_long_callback", "kestrix: ", 1.0, marks=pytest.mark.heavy),
])
def test_ctrl_c_in_the_first_frequency_of_a_sweep(kind, ready, delay, tmp_path):
    run = run_child(kind, delay, tmp_path, ready=ready, threads="1")
    assert_stopped_in_the_first_frequency(run)
    assert_answered_soon(run, SETUP_WORK_BOUND_S)
    if kind == "sweep_first":
        assert not run.report["numpy_before"], run.report
        assert "NumPy" not in run.err, run.err[-3000:]


# An adaptive sweep on one thread stopped while it samples returns the samples finished
# before the signal that are frequencies of the list, as solved in full (it returned
# none): the band's first end (200 MHz, the first sample) once solved. Signalled once
# the system's set-up has begun, the large model stops in the making of its reduced
# model (about 0.4 s of work then) or in the first sample's assembly; signalled as the
# first sample's line comes, in the second sample's assembly, after which the first
# sample's factorisation is let go (up to 0.2 s of the system's time, hence the wider
# bound).
@pytest.mark.parametrize("kind, ready, delay, samples, bound", [
    ("sweep_adaptive", "adaptive sample  1 at", 0.0, [200e6], WORK_BOUND_S),
    pytest.param("sweep_long_adaptive", "Assembled E,B", 0.35, [], SETUP_WORK_BOUND_S, marks=pytest.mark.heavy),
    pytest.param("sweep_long_adaptive", "adaptive sample  1 at", 0.0, [200e6], WORK_BOUND_S,
                 marks=pytest.mark.heavy),
])
def test_ctrl_c_while_an_adaptive_sweep_samples(kind, ready, delay, samples, bound, tmp_path):
    run = run_child(kind, delay, tmp_path, ready=ready, threads="1")
    out = run.report
    if samples:
        # The finished sample, with its S-matrix, and the callback saw it (with one).
        assert (out["done"], out["rows"], out["prefix"]) == (1, 1, True), out
        assert out["callbacks"] == 1, out
        assert "sweep stopped early after frequency 1/5" in run.err
    else:
        assert_stopped_in_the_first_frequency(run)
    assert out["samples"] == samples, out
    assert not run.lines_after_signal("adaptive sample"), run.err[-3000:]
    assert not run.lines_after_signal("Hz ["), run.err[-3000:]
    assert_answered_soon(run, bound)


# Under an address-space limit the threads of the factorisation share few of OpenBLAS's
# work buffers (one for eight threads here) and most of them wait for one at any moment:
# the signal, in the first factorisation, ends those waits with the rest.
@pytest.mark.unsanitized(reason="AddressSanitizer cannot run under an address-space limit")
def test_ctrl_c_while_threads_wait_for_a_work_buffer(tmp_path):
    run = interrupt(["-c", CHILD, TESTS, "sweep_limited", str(tmp_path)], ready="kestrix: ", delay=0.3,
                    stream="err", QUELLON_NUM_THREADS="8", KSX_LOG="debug")
    assert run.returncode == 0, run.err[-3000:]
    buffers = re.findall(r"dense products: (\d+) OpenBLAS work buffers under the address-space limit", run.err)
    assert buffers and int(buffers[0]) < 8, run.err[-3000:]
    assert_stopped_in_the_first_frequency(run)
    assert_answered_soon(run)


# The signal comes in the analysis (two threads), or once its element matrices are made.
@pytest.mark.parametrize("ready, delay", [("ready", 1.0), ("Eigenmode: assembled E,B", 0.0)])
def test_ctrl_c_stops_an_eigenmode_analysis(ready, delay, tmp_path):
    # The analysis raises KeyboardInterrupt after little work; the next one works.
    run = run_child("eigenmode", delay, tmp_path, ready=ready)
    assert run.report["interrupted"], run.report
    assert_answered_soon(run, SETUP_WORK_BOUND_S)
    assert run.report["second"] >= 1, run.report
    assert "PanicException" not in run.err and "Traceback" not in run.err, run.err[-3000:]


# The set-up of a guide whose wave ports' faces cross a dielectric slab: each port solves
# its mode at f0 and at most of the sweep's 21 frequencies, each solve a tenth of a
# second or so, and says so. Signalled as the third solve of the first port is reported,
# the set-up stops in the next solve and raises; no solve is reported after the signal
# but one that was finishing then.
SETUP_CHILD = r"""
import json, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
signal.signal(signal.SIGINT, signal.default_int_handler)
from box_grid import box_grid_msh
from quellon._native import Geometry, Simulation
from quellon.materials import Air, Dielectric

path = os.path.join(sys.argv[3], "slab.msh")
with open(path, "w") as f:
    f.write(box_grid_msh((3, 8, 6), (2.0, 1.0, 0.5), {"p1": ["xmin"], "p2": ["xmax"],
                                                     "walls": ["ymin", "ymax", "zmin", "zmax"]}, slab=("slab", 3)))
g = Geometry()
g.load_msh(path)
g.set_material(["air"], Air())
g.set_material(["slab"], Dielectric(4.0))
g.add_pec(["walls"])
for p in ("p1", "p2"):
    g.add_wave_port([p], mode_kind="auto", mode_index=0, power=1.0, f0=250e6)
mesh, _ = g.mesh()
try:
    Simulation(mesh, g.model(), [150e6 + 10e6 * k for k in range(21)], order=2)
    interrupted = False
except KeyboardInterrupt:
    interrupted = True
returned, cpu = time.monotonic(), time.process_time()
print(json.dumps({"returned": returned, "cpu": cpu, "interrupted": interrupted}))
"""


def test_ctrl_c_stops_the_set_up_in_its_wave_ports_mode_solves(tmp_path):
    run = run_child("setup", 0.0, tmp_path, script=SETUP_CHILD, ready="mode solve 3 of")
    assert run.report["interrupted"], run.err[-3000:]
    assert len(run.lines_after_signal("mode solve")) <= 1, run.err[-3000:]
    assert "Set up basis" not in run.err and "Traceback" not in run.err, run.err[-3000:]
    assert_answered_soon(run, SETUP_WORK_BOUND_S)


@pytest.mark.parametrize("delay", [0.2, 1.0])
def test_ctrl_c_stops_a_resonance_search(delay, tmp_path):
    # In its factorisation or its Krylov steps (the factorisation did not look at the
    # signals: seconds late); the next search works.
    run = run_child("resonances", delay, tmp_path)
    assert run.report["interrupted"], run.report
    assert_answered_soon(run)
    assert run.report["second"] >= 1, run.report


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
elif kind == "wire":
    # A wire far thinner than the box around it: the box's faces are graded down to it,
    # and the surface meshing of such a face takes seconds.
    from quellon.materials import Dielectric
    g.add_box((2.0, 2.0, 1.0), (-1.0, -1.0, 0.0))
    g.set_material([g.add_cylinder(3e-4, 1.0)], Dielectric(2.0))
    g.bbox()
    small = Geometry()
    small.add_box((1.0, 1.0, 1.0))
    first, second = (lambda: g.mesh()), (lambda: small.mesh(maxh=0.2)[1].n_tets)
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
stop, cpu = time.monotonic(), time.process_time()
out = {"interrupted": interrupted, "returned": stop, "cpu": cpu, "second": second()}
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


# step: the child builds its 1000-solid model a second time after the signal, which
# under the sanitizers takes minutes.
@pytest.mark.parametrize("kind", ["mesh", "wire", pytest.param("step", marks=pytest.mark.heavy), "fem_json", "bspline"])
def test_ctrl_c_stops_a_long_geometry_call(kind, request, tmp_path):
    # bspline: reading a 7 MB STEP file whose B-spline of 10^5 control points makes a cap
    # of 2e5 spiky bound segments (the reading answered Ctrl-C 72 s late). wire: the
    # signal lands in the surface meshing of a face graded down to a thin wire, which
    # answered it only at the face's end, 2 s of work later.
    folders = {"step": "step_folder", "bspline": "bspline_folder"}
    folder = request.getfixturevalue(folders[kind]) if kind in folders else tmp_path
    run = run_child(kind, 1.0, folder, GEOMETRY_CHILD)
    assert run.report["interrupted"], run.report
    assert_answered_soon(run)
    assert run.report["second"] > 0, run.report
    assert "PanicException" not in run.err and "Traceback" not in run.err, run.err[-3000:]


def test_ctrl_c_pending_while_keywords_are_bound():
    # The signal comes just before a call with a keyword argument, with no bytecode
    # between them to run its handler: the call raises KeyboardInterrupt (the binding
    # ran the handler and lost its exception with the keyword's name, and refused '').
    import _thread
    import functools
    import operator

    from quellon._native import TdSession
    s = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 1)
    calls = [_thread.interrupt_main, functools.partial(s.cfl_dt, recompute=True)]
    with pytest.raises(KeyboardInterrupt):
        list(map(operator.call, calls))


# A long call on a daemon thread, the lock let go (a resonance search, watched as a
# sweep is), while the main thread ends: the interpreter shuts down (a slow finaliser
# keeps it at that) and the call's thread must not take the lock back (the interpreter
# ends such a thread with a forced unwind, which aborted the process) nor return into
# Python.
SHUTDOWN_CHILD = r"""
import sys, threading, time
from quellon._native import TdSession
started = threading.Event()
def search():
    s = TdSession.box_cavity(4, 4, 4, 1.0, 0.8, 0.6, 2)
    started.set()
    s.resonances(4)
    print("the search returned into a shut-down interpreter", flush=True)
threading.Thread(target=search, daemon=True).start()
started.wait()
time.sleep(0.3)

class SlowFinaliser:
    def __del__(self, sleep=time.sleep):
        sleep(0.5)
slow = SlowFinaliser()
print("main ends", flush=True)
"""


def test_a_long_call_on_a_daemon_thread_while_the_interpreter_shuts_down():
    import subprocess
    import sys

    from child_env import child_env
    child = subprocess.run([sys.executable, "-c", SHUTDOWN_CHILD], capture_output=True,
                           text=True, timeout=300, env=child_env(QUELLON_NUM_THREADS=THREADS))
    assert child.returncode == 0, (child.returncode, child.stderr[-3000:])
    assert "main ends" in child.stdout and "returned into" not in child.stdout, child.stdout
    assert "Traceback" not in child.stderr, child.stderr[-3000:]
