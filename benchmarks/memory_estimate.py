"""The estimated peak of a run (what the refusal compares with the memory limit) beside
its measured peak: the WR-90 example's order-2 sweep at h = 4, 2 and 1.5 mm and a
time-domain run on the h = 4 mm guide recording every frame.

    python benchmarks/memory_estimate.py [--repeat N]

Each run is its own process; the measured peak is its maximum resident set (as
/usr/bin/time -v reports it), the estimate is the process's resident memory when the
run starts plus the run's estimate (the `_testing` hooks of the module). Prints one line
per case with the medians of N runs and the 1-minute load average."""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

CHILD = r"""
import re, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from wr90 import guide_geometry
from wr90_mesh import write_wr90_msh
from quellon import Simulation, TdSession, GaussianPulse
from quellon import _native

kind, h, msh = sys.argv[2], float(sys.argv[3]), sys.argv[4]
write_wr90_msh(msh, h=h)
g = guide_geometry(msh)
mesh, stats = g.mesh()

def resident():
    return int(re.search(r"VmRSS:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024

if kind == "sweep":
    sim = Simulation(mesh, g.model(), np.linspace(8e9, 12e9, 9), order=2)
    now = resident()
    parts = _native._testing.sweep_estimate(sim)
    sim.run_sweep()
else:
    s = TdSession.from_model(mesh, g.model(), 2)
    steps, n = 300, s.n_dofs()
    now = resident()
    parts = _native._testing.transient_estimate(n, steps, n, True, "exponential", 40, 0)
    s.transient(dt=2e-12, steps=steps, source_dof=n // 2, waveform=GaussianPulse(t0=20e-12, tau=5e-12),
                verbose=False)
print("ESTIMATE", now + sum(b for _, b in parts), flush=True)
"""

CASES = [("sweep", 0.004), ("sweep", 0.002), ("sweep", 0.0015), ("transient", 0.004)]


def run_case(kind, h, folder):
    path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, QUELLON_TESTING="1", PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", CHILD, os.path.join(ROOT, "examples"), kind, str(h),
                          os.path.join(folder, f"wr90_{h}.msh")], env=env, capture_output=True, text=True, check=True)
    # The largest resident set of any child of this process: the one run's own, since
    # every run has a parent of its own (see main).
    peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    estimate = int(out.stdout.split("ESTIMATE")[1].split()[0])
    return estimate / 1e6, peak_kb * 1024 / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs")
    print(f"{'case':<24} {'estimate MB':>12} {'measured MB':>12} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as folder:
        for kind, h in CASES:
            runs = []
            for _ in range(args.repeat):
                out = subprocess.run([sys.executable, __file__, "--one", kind, str(h), folder],
                                     capture_output=True, text=True, check=True)
                runs.append(tuple(map(float, out.stdout.split())))
            est = statistics.median(r[0] for r in runs)
            peak = statistics.median(r[1] for r in runs)
            label = f"{kind} h = {h * 1e3:g} mm"
            print(f"{label:<24} {est:12.0f} {peak:12.0f} {est / peak:7.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        est, peak = run_case(sys.argv[2], float(sys.argv[3]), sys.argv[4])
        print(est, peak)
    else:
        main()
