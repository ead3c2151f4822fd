"""The adaptive reduced-model sweep beside the full sweep on 401 points.

    python benchmarks/adaptive_sweep.py [--h MM] [--points N] [--repeat R] [--tol T]

A WR-90 resonator between two inductive irises (1 mm plates with a centred 9 mm
window, 16 mm apart), 60 mm long, meshed by gmsh with element size --h millimetres
(default 2.5; cached in $TMPDIR), TE10 ports on both ends, order 2, N frequencies
(default 401) over 8-12 GHz. Each sweep runs R times (default 3): its median time,
the number of factorisations (the full sweep: frequencies solved by a numeric
factorisation rather than by COCG on an old factor; the adaptive one: its full
solves), and the largest |S| difference between the two.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "tests")]

from quellon import Simulation  # noqa: E402
from guide_models import guide_model, write_iris_resonator_msh  # noqa: E402


def captured(fn):
    """Runs fn with standard error captured; returns (result, text)."""
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 2)
        try:
            out = fn()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        tmp.seek(0)
        return out, tmp.read().decode()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--h", type=float, default=2.5)
    ap.add_argument("--points", type=int, default=401)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--tol", type=float, default=1e-4)
    args = ap.parse_args()
    path = os.path.join(tempfile.gettempdir(), f"quellon_iris_{args.h}.msh")
    if not os.path.exists(path):
        write_iris_resonator_msh(path, h=args.h * 1e-3)
    mesh, model = guide_model(path)
    freqs = np.linspace(8e9, 12e9, args.points)

    rows = {}
    for name, kwargs in (("full", {}), ("adaptive", {"adaptive_tol": args.tol})):
        sim, _ = captured(lambda: Simulation(mesh, model, freqs, **kwargs))
        times, result, log = [], None, ""
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            result, log = captured(sim.run_sweep)
            times.append(time.perf_counter() - t0)
        if name == "full":
            factorisations = sum(1 for line in log.splitlines() if line.strip().startswith("f=") and "kestrix" in line)
        else:
            factorisations = len(result.full_solve_frequencies)
        rows[name] = (statistics.median(times), factorisations, result, times)
        if name == "full":
            print(f"two-iris WR-90 resonator, h={args.h} mm: {sim.n_tets} tets, {sim.n_dofs} DOFs, "
                  f"{args.points} points; load {os.getloadavg()[0]:.2f}")
    for name, (t, fac, _, times) in rows.items():
        print(f"{name:>8}: {t:.2f} s (runs {', '.join(f'{x:.2f}' for x in times)}), {fac} factorisations")
    diff = np.abs(rows["full"][2].sparams - rows["adaptive"][2].sparams).max()
    print(f"speed-up {rows['full'][0] / rows['adaptive'][0]:.1f}x, largest |S| difference {diff:.2e}")


if __name__ == "__main__":
    main()
