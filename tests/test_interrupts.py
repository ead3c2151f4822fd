"""Ctrl-C during long runs, in a child process that gets a real SIGINT part-way: a sweep
(with or without a callback) stops after the current frequency and a transient within
one integrator step, both within a bounded time, and return what they finished."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import quellon._native as native
from child_env import child_env

TESTS = os.path.dirname(os.path.abspath(__file__))

# The child builds a problem, says "ready" just before the run, and prints when the run
# returned (on the system-wide monotonic clock) and what it returned; the parent sends
# SIGINT a moment after "ready", as a terminal would.
CHILD = r"""
import json, os, signal, sys, time
import numpy  # loaded now, not with the first array a run returns
sys.path.insert(0, sys.argv[1])
signal.signal(signal.SIGINT, signal.default_int_handler)
from box_grid import box_grid_msh
from quellon._native import Geometry, Simulation, TdSession, GaussianPulse
from quellon.materials import Air

kind = sys.argv[2]

def ready():
    print("ready", flush=True)

if kind.startswith("sweep"):
    path = os.path.join(sys.argv[3], "guide.msh")
    with open(path, "w") as f:
        f.write(box_grid_msh((2, 2, 6), (1.0, 0.5, 3.0),
                             {"p1": ["zmin"], "p2": ["zmax"], "walls": ["xmin", "xmax", "ymin", "ymax"]}))
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for p in ("p1", "p2"):
        g.add_rect_port([p], width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    freqs = [200e6 + 1e5 * k for k in range(5000)]
    sim = Simulation(mesh, g.model(), freqs)
    seen = []
    callback = (lambda i, f, s: seen.append(i)) if kind == "sweep_callback" else None
    ready()
    result = sim.run_sweep(callback)
    stop = time.monotonic()
    done = result.frequencies.tolist()
    out = {"asked": len(freqs), "done": len(done), "prefix": done == freqs[:len(done)],
           "rows": int(result.sparams.shape[0]), "callbacks": len(seen)}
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


def run_child(kind, delay, tmp_path):
    """The child's report, with "after_signal_s" the time from SIGINT to the run's return,
    and its standard error."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, TESTS, kind, str(tmp_path)], env=child_env(),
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
    assert out["after_signal_s"] < 2.0, out
    assert 0 < out["done"] < out["asked"], out
    assert out["prefix"] and out["rows"] == out["done"], out
    if kind == "sweep_callback":
        # The frequency whose callback the interrupt cut short is kept.
        assert out["done"] - 1 <= out["callbacks"] <= out["done"], out
    assert line in err
