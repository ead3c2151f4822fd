"""Eigenmodes beside SciPy: run_eigenmode and scipy.sparse.linalg.eigs in shift-invert
mode on the same curl-curl and mass matrices.

    python benchmarks/eigenmode_scipy.py [--h MM] [--modes N] [--repeat R]

A PEC box of 40 x 30 x 50 mm, meshed by gmsh with element size --h millimetres (default
3.2: about 10^5 order-2 free DOFs; cached in $TMPDIR), air, order 2. The target is
7.5 GHz, between its lowest resonances; N modes (default 10) are asked for. Ours:
`Simulation.run_eigenmode` (assembly, the factorisations of the shifted system and of
the gradients' Gram matrix, the Lanczos passes and Ritz extractions). Peer:
`_testing.eigen_system` hands the same free K and M (and sigma) to SciPy, whose
`eigs(K, N, M, sigma)` factors K - sigma M with SuperLU and runs ARPACK; the peer's
time excludes the assembly. Both print the median of R runs (default 3) and the
resonances they found.
"""
import argparse
import os
import statistics
import sys
import tempfile

os.environ["QUELLON_TESTING"] = "1"

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as sla  # noqa: E402

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "examples")]
from wr90_mesh import write_wr90_msh  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mesh_mode import quiet, timed  # noqa: E402

import quellon._native as native  # noqa: E402
from quellon import Geometry, Simulation  # noqa: E402
from quellon.materials import Air  # noqa: E402

C0 = 299792458.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--h", type=float, default=3.2)
    ap.add_argument("--modes", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--target", type=float, default=7.5e9)
    args = ap.parse_args()

    path = os.path.join(tempfile.gettempdir(), f"quellon_eig_box_{args.h}.msh")
    if not os.path.exists(path):
        write_wr90_msh(path, h=args.h * 1e-3, a=40e-3, b=30e-3, length=50e-3, threads=4)
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], Air())
    mesh, stats = g.mesh()
    sim = quiet(lambda: Simulation(mesh, g.model(), [args.target], eigenmode=(args.target, args.modes)))
    n, rows, cols, k, m, sigma = quiet(lambda: native._testing.eigen_system(sim))
    print(f"box 40x30x50 mm, h={args.h} mm: {stats.n_tets} tets, {sim.n_dofs} DOFs, {n} free; "
          f"{args.modes} modes near {args.target / 1e9:.2f} GHz; load {os.getloadavg()[0]:.2f}")

    ours, modes = [], None
    for _ in range(args.repeat):
        t, modes = timed(lambda: quiet(sim.run_eigenmode))
        ours.append(t)
    print(f"quellon run_eigenmode: {statistics.median(ours):.3f} s (runs {', '.join(f'{x:.3f}' for x in ours)}), "
          f"{len(modes)} modes: {', '.join(f'{md.frequency_hz / 1e9:.4f}' for md in modes)} GHz")

    kk = sp.csc_matrix((k.real, (rows, cols)), shape=(n, n))
    mm = sp.csc_matrix((m.real, (rows, cols)), shape=(n, n))
    peer, vals = [], None
    for _ in range(args.repeat):
        t, vals = timed(lambda: sla.eigs(kk, k=args.modes, M=mm, sigma=sigma, which="LM",
                                         return_eigenvectors=False))
        peer.append(t)
    # sigma = (L0 2 pi f_target / c0)^2 gives the normalisation length back.
    l0 = np.sqrt(sigma) * C0 / (2 * np.pi * args.target)
    freqs = np.sort(np.sqrt(vals.real) / l0 * C0 / (2 * np.pi))
    ours_f = np.sort([md.frequency_hz for md in modes])
    print(f"scipy eigs (SuperLU + ARPACK): {statistics.median(peer):.3f} s "
          f"(runs {', '.join(f'{x:.3f}' for x in peer)}), {len(vals)} modes: "
          f"{', '.join(f'{x / 1e9:.4f}' for x in freqs)} GHz")
    agree = len(ours_f) == len(freqs) and np.allclose(ours_f, freqs, rtol=1e-7)
    print(f"scipy/quellon time ratio: {statistics.median(peer) / statistics.median(ours):.2f}; "
          f"same modes to 1e-7: {agree}")


if __name__ == "__main__":
    main()
