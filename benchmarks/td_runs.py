"""Time-domain runs on a box cavity or on a gmsh-meshed WR-90 section with TE10 ports
(`TdSession.from_model`): a trajectory of exponential frames beside SciPy's
`expm_multiply` over the same operator (its `state_space` CSR) and the same frame
times, and the explicit (LSERK4) run's throughput in operator applications and in
DOF-steps per second, undriven and driven by a carrier pulse (sampled at every stage).

    python benchmarks/td_runs.py [--mesh box|wr90] [--cells 6] [--h 4e-3] [--order 2]
                                 [--frames 200] [--repeat 3]

Prints one line per case: the median seconds of `--repeat` runs, the largest relative
difference of the frames from SciPy's, DOF updates per second and DOF-steps per second."""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import scipy.sparse
import scipy.sparse.linalg

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "examples")]
from quellon import GaussianPulse, Geometry, TdSession  # noqa: E402
from quellon.materials import Air  # noqa: E402


def median_time(fn, repeat):
    times, out = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def wr90_session(h, order):
    """The unstructured WR-90 section (50 mm) with TE10 ports at both ends, c = 1, and
    the face tag of its first port."""
    from wr90_mesh import A, B, write_wr90_msh

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "wr90.msh")
        write_wr90_msh(path, h=h)
        g = Geometry()
        g.load_msh(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    ports = [g.add_rect_port([p], width=A, height=B, mode=(1, 0), er=1.0, power=1.0) for p in ("port1", "port2")]
    mesh, _ = g.mesh()
    return TdSession.from_model(mesh, g.model(), order, c=1.0), g.physics_tag(ports[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mesh", choices=("box", "wr90"), default="box")
    ap.add_argument("--cells", type=int, default=6)
    ap.add_argument("--h", type=float, default=4e-3, help="WR-90 element size in metres")
    ap.add_argument("--order", type=int, default=2)
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    n = args.cells
    if args.mesh == "box":
        s = TdSession.box_cavity(n, n, n, 1.0, 1.0, 1.0, args.order, "upwind", 1.0)
        port = None
        case = f"box {n}^3 cells"
    else:
        s, port = wr90_session(args.h, args.order)
        case = f"WR-90 (gmsh, h = {args.h:g} m, {s.n_tets()} tets)"
    dofs = s.n_dofs()
    cfl = s.cfl_dt()
    dt = 4.0 * cfl  # a frame of four stable steps
    rng = np.random.default_rng(0)
    y0 = rng.standard_normal(dofs)
    size, row_ptr, col_idx, values = s.state_space()
    a = scipy.sparse.csr_matrix((values, col_idx, row_ptr), shape=(size, size))
    print(f"{case}, order {args.order}: {dofs} DOFs, {args.frames} frames of {dt:.4g} (4 stable steps)")

    ours_t, (ours, _) = median_time(
        lambda: s.transient(y0, dt=dt, steps=args.frames, verbose=False), args.repeat)
    peer_t, peer = median_time(
        lambda: scipy.sparse.linalg.expm_multiply(a, y0, start=0.0, stop=args.frames * dt, num=args.frames + 1,
                                                  endpoint=True), args.repeat)
    diff = np.max(np.linalg.norm(ours - peer, axis=1) / np.maximum(np.linalg.norm(peer, axis=1), 1e-300))
    print(f"exponential frames: ours {ours_t:.3f} s, scipy expm_multiply {peer_t:.3f} s "
          f"(ratio {peer_t / ours_t:.2f}), largest relative frame difference {diff:.1e}")

    lserk_t, _ = median_time(lambda: s.transient(y0, dt=dt, steps=args.frames, method="explicit", verbose=False),
                             args.repeat)
    applies = args.frames * 4 * 5
    print(f"explicit frames: {lserk_t:.3f} s, {applies} applications, "
          f"{applies * dofs / lserk_t / 1e6:.1f} MDOF/s per application")
    # The same frames driven (at a port of the guide, else at one DOF) by a carrier pulse,
    # sampled at every LSERK4 stage: DOF-steps/s beside the undriven run's.
    drive = {"port": port} if port is not None else {"source_dof": s.nearest_node_dof((0.5, 0.5, 0.5), "E", "y")}
    period = args.frames * dt
    pulse = GaussianPulse(t0=0.3 * period, tau=0.1 * period, f0=10.0 / period)
    driven_t, _ = median_time(lambda: s.transient(dt=dt, steps=args.frames, waveform=pulse, method="explicit",
                                                  verbose=False, **drive), args.repeat)
    steps = args.frames * 4
    print(f"LSERK4 steps: {steps * dofs / driven_t / 1e6:.1f} MDOF-steps/s driven "
          f"({'port' if port is not None else 'point'} source, 5 drive samples per step), "
          f"{steps * dofs / lserk_t / 1e6:.1f} MDOF-steps/s undriven")
    apply_t, _ = median_time(lambda: [s.apply(y0) for _ in range(100)], args.repeat)
    print(f"bare apply from Python: {apply_t / 100 * 1e3:.3f} ms, {100 * dofs / apply_t / 1e6:.1f} MDOF/s")


if __name__ == "__main__":
    main()
