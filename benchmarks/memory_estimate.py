"""The estimated peak of a run (what the refusal compares with the memory limit) beside
its measured peak: the WR-90 example's order-2 sweep at h = 4, 2 and 1.5 mm, the
eigenmodes of a 30 mm WR-90 cavity at h = 2 and 1.5 mm, a time-domain run on the h = 4 mm
guide recording every frame, the graded microstrip of tests/test_rfic_microstrip.py
(3 um conductors in a 60 um shell) swept and analysed for eigenmodes at order 2, the
stepped-impedance microstrip filter of tests/test_filter_ports.py with its two "auto"
wave ports swept over 21 frequencies at maxh 2 mm, and the mesher on a 1 m box at maxh
20 and 15 mm, a cylinder at 20 mm and a sphere at 15 mm.

    python benchmarks/memory_estimate.py [--repeat N] [--large] [--only TEXT]

Each run is its own process; the measured peak is its maximum resident set (as
/usr/bin/time -v reports it), the estimate is the process's resident memory when the
run starts plus the run's estimate (the `_testing` hooks of the module): with the
factor that the nested dissection forecasts, and with the factor of the solver's own
analysis of the free pattern (what decides a refusal that the forecast would make). The
mesher's estimate is the one its refusal names, made under an address-space limit that
leaves it 256 MB (the mesh is then made without the limit). `--large` adds the 100 and
200 um microstrip sweeps (about 3 and 7 GB) and the filter at maxh 1 mm (about 6 GB).
`--only` keeps the cases whose name holds TEXT. Prints one line per case with the
medians of N runs and the 1-minute load average."""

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
import pathlib, re, sys, tempfile
sys.path.insert(0, sys.argv[1])
import numpy as np
from wr90 import guide_geometry
from wr90_mesh import write_wr90_msh
from quellon import Simulation, TdSession, GaussianPulse, Geometry
from quellon import _native
from quellon.materials import Air

kind, size, msh = sys.argv[2], float(sys.argv[3]), sys.argv[4]
testing = _native._testing

def resident():
    return int(re.search(r"VmRSS:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024

if kind.startswith("mesh"):
    import resource
    g = Geometry()
    shape = kind.split()[1]
    solid = {"box": lambda: g.add_box((1.0, 1.0, 1.0), (0, 0, 0)),
             "cylinder": lambda: g.add_cylinder(0.5, 1.0, (0, 0, 0)),
             "sphere": lambda: g.add_sphere(0.5, (0, 0, 0))}[shape]()
    g.set_material([solid], Air())
    g.bbox()  # the kernel model, built before the limit
    address = int(re.search(r"VmSize:\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address + (256 << 20), hard))
    try:
        g.mesh(maxh=size)
        sys.exit("the mesh fitted in 256 MB: take a smaller maxh")
    except MemoryError as e:
        refusal = str(e)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    estimate = int(re.search(r"estimated peak (\d+) MB \(", refusal).group(1)) * 10**6
    g.mesh(maxh=size)
    print("ESTIMATE", estimate, estimate, flush=True)
    sys.exit(0)
if kind.startswith("filter"):
    sys.path.insert(0, sys.argv[5])
    from test_filter_ports import python_filter
    g = python_filter("wave")
    mesh, _ = g.mesh(maxh=size)
    sim = Simulation(mesh, g.model(), list(np.linspace(0.5e9, 4e9, 21)), order=2)
elif kind.startswith("microstrip"):
    sys.path.insert(0, sys.argv[5])
    from quellon._native import MeshSpec
    from test_rfic_microstrip import microstrip
    um = 1e-6
    g, _ = microstrip(pathlib.Path(tempfile.mkdtemp()), gnd_half=40 * um, air=40 * um, top=80 * um,
                      mesh=MeshSpec(conductor=3 * um, port=3 * um, global_h=60 * um), length=size * um)
    mesh, _ = g.mesh()
    target = (1.2e12, 1) if kind.endswith("eigenmode") else None
    sim = Simulation(mesh, g.model(), [1e10], order=2, eigenmode=target)
elif kind == "eigenmode":
    write_wr90_msh(msh, h=size, length=30e-3)
    g = Geometry()
    g.load_msh(msh)
    g.set_material(["air"], Air())
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [12e9], order=2, eigenmode=(12e9, 4))
else:
    write_wr90_msh(msh, h=size)
    g = guide_geometry(msh)
    mesh, stats = g.mesh()
    sim = Simulation(mesh, g.model(), np.linspace(8e9, 12e9, 9), order=2)
now = resident()
if kind == "transient":
    s = TdSession.from_model(mesh, g.model(), 2)
    steps, n = 300, s.n_dofs()
    now = resident()
    parts = analysed = testing.transient_estimate(n, steps, n, True, "exponential", 40, 0)
    s.transient(dt=2e-12, steps=steps, source_dof=n // 2, waveform=GaussianPulse(t0=20e-12, tau=5e-12),
                verbose=False)
else:
    hook = testing.eigenmode_estimate if kind.endswith("eigenmode") else testing.sweep_estimate
    parts, analysed = hook(sim), hook(sim, testing.analysed_factor_entries(sim))
    sim.run_eigenmode() if kind.endswith("eigenmode") else sim.run_sweep()
print("ESTIMATE", now + sum(b for _, b in parts), now + sum(b for _, b in analysed), flush=True)
"""

CASES = [("sweep", 0.004), ("sweep", 0.002), ("sweep", 0.0015), ("eigenmode", 0.002), ("eigenmode", 0.0015),
         ("transient", 0.004), ("microstrip sweep", 50), ("microstrip eigenmode", 50), ("filter sweep", 0.002),
         ("mesh box", 0.02), ("mesh box", 0.015), ("mesh cylinder", 0.02), ("mesh sphere", 0.015)]
LARGE = [("microstrip sweep", 100), ("microstrip sweep", 200), ("filter sweep", 0.001)]


def run_case(kind, size, folder):
    path = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    env = dict(os.environ, QUELLON_TESTING="1", PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", CHILD, os.path.join(ROOT, "examples"), kind, str(size),
                          os.path.join(folder, f"guide_{size}.msh"), os.path.join(ROOT, "tests")], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"{kind} {size} failed:\n{out.stderr[-3000:]}")
    # The largest resident set of any child of this process: the one run's own, since
    # every run has a parent of its own (see main).
    peak_kb = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    forecast, analysed = map(int, out.stdout.split("ESTIMATE")[1].split()[:2])
    return forecast / 1e6, analysed / 1e6, peak_kb * 1024 / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="add the 100 and 200 um microstrip sweeps")
    parser.add_argument("--only", default="", help="the cases whose name holds this text")
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs")
    print(f"{'case':<28} {'forecast MB':>12} {'analysed MB':>12} {'measured MB':>12} {'ratio':>7} {'fc/meas':>7}")
    with tempfile.TemporaryDirectory() as folder:
        for kind, size in CASES + (LARGE if args.large else []):
            if args.only not in kind:
                continue
            runs = []
            for _ in range(args.repeat):
                out = subprocess.run([sys.executable, __file__, "--one", kind, str(size), folder],
                                     capture_output=True, text=True)
                if out.returncode != 0:
                    sys.exit(out.stderr[-3000:])
                runs.append(tuple(map(float, out.stdout.split())))
            forecast, analysed, peak = (statistics.median(r[i] for r in runs) for i in range(3))
            unit = "um" if kind.startswith("microstrip") else "mm"
            label = f"{kind} {size if unit == 'um' else size * 1e3:g} {unit}"
            print(f"{label:<28} {forecast:12.0f} {analysed:12.0f} {peak:12.0f} {analysed / peak:7.2f} "
                  f"{forecast / peak:7.2f}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--one":
        print(*run_case(sys.argv[2], float(sys.argv[3]), sys.argv[4]))
    else:
        main()
