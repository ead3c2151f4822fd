"""Time-domain runs on a box cavity or on a gmsh-meshed WR-90 section with TE10 ports
(`TdSession.from_model`): a trajectory of exponential frames beside SciPy's
`expm_multiply` over the same operator (its `state_space` CSR) and the same frame
times, and the explicit (LSERK4) run's throughput in operator applications and in
DOF-steps per second, undriven and driven by a carrier pulse (sampled at every stage).

    python benchmarks/td_runs.py [--mesh box|wr90] [--cells 6] [--h 4e-3] [--order 2]
                                 [--frames 200] [--repeat 3]
    python benchmarks/td_runs.py --devices [--frames 10] [--repeat 3]
    python benchmarks/td_runs.py --readme [--h 4e-3] [--dt 5e-12 30e-12] [--repeat 3]

Prints one line per case: the median seconds of `--repeat` runs, the largest relative
difference of the frames from SciPy's, DOF updates per second and DOF-steps per second.

With `--devices`, explicit frames per second of box cavities of 10^5 to 10^6 DOFs at
orders 2 and 3, on the CPU and with device="gpu" in the same process, the runs
alternating; without a GPU, QUELLON_OPENCL_DEVICE_TYPE=cpu (the default here) puts the
GPU path on PoCL's CPU device.

With `--readme`, the README's driven WR-90 run (the pulse on a 10 GHz carrier, 5 ns, TE10
port 1 driven) with each integrator at each frame step --dt: the median wall and
processor time of --repeat runs on the pool's threads, and |S21| at 10 GHz."""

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


def wr90_session(h, order, c=1.0):
    """The unstructured WR-90 section (50 mm) with TE10 ports at both ends, and the face
    tags of its ports."""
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
    return TdSession.from_model(mesh, g.model(), order, c=c), [g.physics_tag(p) for p in ports]


# (order, cells) of the device table: about 1.2e5 to 7.9e5 DOFs.
DEVICE_CASES = [(2, 7), (2, 10), (2, 13), (3, 6), (3, 8), (3, 10)]


def device_table(frames, repeat):
    os.environ.setdefault("QUELLON_OPENCL_DEVICE_TYPE", "cpu")
    print(f"explicit frames (1 substep each), median of {repeat} alternating runs; "
          f"QUELLON_OPENCL_DEVICE_TYPE={os.environ['QUELLON_OPENCL_DEVICE_TYPE']}")
    print(f"{'order':>5} {'cells':>5} {'DOFs':>8} {'cpu frames/s':>13} {'gpu frames/s':>13} {'gpu/cpu':>8}")
    for order, n in DEVICE_CASES:
        s = TdSession.box_cavity(n, n, n, 1.0, 1.0, 1.0, order, "upwind", 1.0)
        if not s.gpu_available():
            print(f"{order:>5} {n:>5} {s.n_dofs():>8}  no GPU operator")
            continue
        y0 = np.random.default_rng(0).standard_normal(s.n_dofs())
        dt = 0.9 * s.cfl_dt()
        times = {"cpu": [], "gpu": []}
        for _ in range(repeat):
            for device in ("cpu", "gpu"):
                t = time.perf_counter()
                s.transient(y0, dt=dt, steps=frames, method="explicit", device=device, probes=[0], verbose=False)
                times[device].append(time.perf_counter() - t)
        cpu, gpu = (frames / statistics.median(times[d]) for d in ("cpu", "gpu"))
        print(f"{order:>5} {n:>5} {s.n_dofs():>8} {cpu:>13.2f} {gpu:>13.2f} {gpu / cpu:>8.2f}")


def readme_runs(h, order, dts, repeat):
    s, tags = wr90_session(h, order, c=299792458.0)  # a mesh in metres
    pulse = GaussianPulse(t0=0.8e-9, tau=0.2e-9, f0=10e9)
    threads = os.environ.get("QUELLON_NUM_THREADS", "all CPUs")
    print(f"WR-90 (gmsh, h = {h:g} m, {s.n_tets()} tets, order {order}): {s.n_dofs()} DOFs, stable step "
          f"{s.cfl_dt() * 1e12:.3f} ps; medians of {repeat} runs, QUELLON_NUM_THREADS={threads}")
    print(f"{'dt (ps)':>8} {'frames':>7} {'method':>12} {'wall (s)':>9} {'cpu (s)':>9} {'|S21| 10 GHz':>13}")
    for dt in dts:
        steps = int(round(5e-9 / dt)) - 1
        kernel = np.exp(-2j * np.pi * np.arange(steps + 1) * dt * 10e9)
        for method in ("exponential", "explicit"):
            walls, cpus = [], []
            for _ in range(repeat):
                w0, c0 = time.perf_counter(), time.process_time()
                frames, _ = s.transient(dt=dt, steps=steps, port=tags[0], waveform=pulse, method=method,
                                        verbose=False)
                walls.append(time.perf_counter() - w0)
                cpus.append(time.process_time() - c0)
            a = s.port_signals(frames, tags, "incident", dt) @ kernel
            b = s.port_signals(frames, tags, "reflected", dt) @ kernel
            print(f"{dt * 1e12:>8.0f} {steps:>7} {method:>12} {statistics.median(walls):>9.2f} "
                  f"{statistics.median(cpus):>9.2f} {abs(b[1] / a[0]):>13.5f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mesh", choices=("box", "wr90"), default="box")
    ap.add_argument("--cells", type=int, default=6)
    ap.add_argument("--h", type=float, default=4e-3, help="WR-90 element size in metres")
    ap.add_argument("--order", type=int, default=2)
    ap.add_argument("--frames", type=int, default=None, help="frames per run (200; 10 with --devices)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--devices", action="store_true", help="explicit frames/s on the CPU and the GPU path")
    ap.add_argument("--readme", action="store_true", help="the README's driven WR-90 run with both integrators")
    ap.add_argument("--dt", type=float, nargs="+", default=[5e-12, 30e-12], help="frame steps of --readme, s")
    args = ap.parse_args()
    if args.readme:
        readme_runs(args.h, args.order, args.dt, args.repeat)
        return
    if args.devices:
        device_table(args.frames or 10, args.repeat)
        return
    args.frames = args.frames or 200

    n = args.cells
    if args.mesh == "box":
        s = TdSession.box_cavity(n, n, n, 1.0, 1.0, 1.0, args.order, "upwind", 1.0)
        port = None
        case = f"box {n}^3 cells"
    else:
        s, tags = wr90_session(args.h, args.order)
        port = tags[0]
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
