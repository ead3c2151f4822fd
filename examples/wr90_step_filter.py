"""A WR-90 iris filter from a STEP file to S21, solved in the frequency and the time domain.

    python examples/wr90_step_filter.py [OUT_DIR] [--coarse] [--h SIZE] [--iris-h SIZE] [--order N]

The filter is a WR-90 guide (a = 22.86 mm, b = 10.16 mm) with three inductive irises,
2 mm thick plates from both side walls, which leave two half-wave cavities between
them: a two-pole band-pass filter near 10 GHz. gmsh's OpenCASCADE kernel (pip gmsh)
draws it and writes OUT_DIR/wr90_filter.step, in millimetres, as any CAD tool would;
quellon reads that file, scales it to metres, fills it with air, makes every face but
the two ends a perfect conductor and the ends TE10 ports, and meshes it with its own
mesher (element size SIZE in metres, finer on the irises). The same mesh is then
solved twice:

- in the frequency domain, a sweep from 8 to 12 GHz (order-N elements, default 2);
- in the time domain, two runs that drive each port in turn with a pulse on a 10 GHz
  carrier; the spectra of the ports' incident and reflected waves give the
  S-parameters at the sweep's frequencies.

It prints the time of every stage (model build, mesh, set-up, solve) and a line per
frequency, writes the sweep to OUT_DIR/wr90_filter.s2p and both |S21| curves to
OUT_DIR/wr90_filter_s21.png. `--coarse` takes a coarser mesh, fewer frequencies and a
shorter time-domain run: a quick check that everything runs, not a converged answer.
The irises' edges want small elements: near the pass band's edges the two solvers' S21
part by up to about 0.4 on the coarse mesh and 0.2 at the default sizes; finer
--iris-h closes the gap (the time-domain runs slow down with the smallest element).
"""

import argparse
import contextlib
import os
import sys
import time

import numpy as np

A, B = 22.86, 10.16                # WR-90 inner size, mm
PLATE = 2.0                        # iris plate thickness, mm
WINDOWS = (13.0, 10.6, 13.0)       # iris openings (widths along x), mm
CAVITIES = (15.6, 15.6)            # guide lengths between the irises, mm
FEED = 15.0                        # guide length from each port to the first iris, mm
LENGTH = 2 * FEED + sum(CAVITIES) + len(WINDOWS) * PLATE

F_START, F_STOP = 8e9, 12e9


class StageError(RuntimeError):
    """A stage failed: the message names the stage, the object and what to try."""


@contextlib.contextmanager
def stage(name, subject, advice, times):
    """Times one stage into `times[name]` and prints it; a failure inside is re-raised
    as StageError naming the stage, what it worked on and what to change."""
    start = time.perf_counter()
    try:
        yield
    except Exception as err:
        raise StageError(f"{name}: {subject} failed: {err} -- {advice}") from err
    times[name] = times.get(name, 0.0) + time.perf_counter() - start
    print(f"[{name}] {time.perf_counter() - start:.2f} s", flush=True)


def write_filter_step(path):
    """Draws the filter with gmsh's OpenCASCADE kernel (guide along z, broad side along
    x, millimetres) and writes it as a STEP file: one solid, the air inside the guide."""
    import gmsh

    gmsh.initialize(["-noenv"], readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("wr90_filter")
        occ = gmsh.model.occ
        guide = occ.addBox(0, 0, 0, A, B, LENGTH)
        plates, z = [], FEED
        for k, window in enumerate(WINDOWS):
            side = (A - window) / 2
            plates += [(3, occ.addBox(0, 0, z, side, B, PLATE)), (3, occ.addBox(A - side, 0, z, side, B, PLATE))]
            z += PLATE + (CAVITIES[k] if k < len(CAVITIES) else 0.0)
        occ.cut([(3, guide)], plates)
        occ.synchronize()
        with quiet_stdout():  # OpenCASCADE prints its transfer statistics there
            gmsh.write(path)
    finally:
        gmsh.finalize()


@contextlib.contextmanager
def quiet_stdout():
    """Sends what native code writes to the standard output to /dev/null meanwhile."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def filter_geometry(step_path, iris_h=None):
    """The filter as a quellon Geometry: the STEP solid in metres, air inside, TE10
    ports on its two ends (z = 0 first) and perfect conductor on every other face;
    with `iris_h`, that element size on the irises' faces. Returns (geometry, solid
    id, [port record of each end])."""
    from quellon import Geometry
    from quellon.materials import Air

    g = Geometry()
    ids, unit_m = g.add_step(step_path)
    if len(ids) != 1:
        raise ValueError(f"expected one solid in the file, found {len(ids)}")
    solid = ids[0]
    # STEP keeps the file's unit (millimetres here); the solvers work in metres.
    g.stretch(solid, (unit_m, unit_m, unit_m), (0.0, 0.0, 0.0))
    g.set_name(solid, "filter")
    g.set_material([solid], Air())

    faces = g.faces_of(solid)
    ends = [g.select_extreme(faces, "z", at_max) for at_max in (False, True)]
    if any(len(e) != 1 for e in ends):
        raise ValueError(f"expected one flat face at each end of the guide, found {[len(e) for e in ends]}")
    walls = [f for k, f in enumerate(faces) if k not in (ends[0][0], ends[1][0])]
    g.add_pec(walls)
    if iris_h is not None:
        # The field is singular at the irises' edges: finer elements there settle the
        # resonances far sooner than a finer mesh everywhere.
        extents = g.extents(walls)
        plate = PLATE * unit_m * (1 + 1e-6)
        g.set_maxh([f for f, (_, _, box) in zip(walls, extents) if box[5] - box[2] <= plate], iris_h)
    ports = [g.add_rect_port([faces[e[0]]], width=A * unit_m, height=B * unit_m, mode=(1, 0), er=1.0, power=1.0)
             for e in ends]
    return g, solid, ports


def tet_volume(mesh):
    """The volume the tetrahedra of a solver mesh fill (m^3)."""
    nodes, _, _, tets, _ = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    a, b, c, d = (p[t[:, k]] for k in range(4))
    return float(np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))).sum() / 6.0)


def td_sparams(session, tags, freqs, pulse, dt, steps):
    """S-parameters at `freqs` from time-domain runs: each port driven in turn by
    `pulse`, then S = B A^-1 from the spectra of the ports' incident (A) and reflected
    (B) waves, each taken straight at the frequencies wanted (the Fourier sum of the
    frames, which must have rung down by the end)."""
    kernel = np.exp(-2j * np.pi * np.outer(np.arange(steps + 1) * dt, freqs))
    incident, reflected = [], []
    for k, drive in enumerate(tags):
        start = time.perf_counter()
        frames, _ = session.transient(dt=dt, steps=steps, port=drive, waveform=pulse, method="explicit",
                                      verbose=False)
        incident.append(session.port_signals(frames, tags, "incident", dt) @ kernel)
        reflected.append(session.port_signals(frames, tags, "reflected", dt) @ kernel)
        del frames
        print(f"  time domain: port {k + 1} driven, {steps} frames of {dt * 1e12:.0f} ps in "
              f"{time.perf_counter() - start:.1f} s", flush=True)
    # [frequency, port, driven port]
    a = np.stack(incident, axis=-1).transpose(1, 0, 2)
    b = np.stack(reflected, axis=-1).transpose(1, 0, 2)
    return b @ np.linalg.inv(a)


def plot_s21(path, freqs, fd, td):
    """|S21| in dB of both solvers over frequency, as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.2))
    db = lambda s: 20 * np.log10(np.maximum(np.abs(s), 1e-6))  # noqa: E731
    ax.plot(freqs / 1e9, db(fd[:, 1, 0]), "-", lw=2, label="frequency domain")
    ax.plot(freqs / 1e9, db(td[:, 1, 0]), "o", ms=4, label="time domain")
    ax.set_xlabel("frequency (GHz)")
    ax.set_ylabel("|S21| (dB)")
    ax.set_title("WR-90 iris filter from a STEP file")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def run(out_dir=".", coarse=False, h=None, iris_h=None, order=2, n_freqs=None, duration=None, plot=True):
    """The whole path; returns a dict with the frequencies, both S-parameter arrays
    ("fd", "td"), the mesh's volume in m^3, the STEP path, the stage times and the
    mesh statistics. Without `coarse` the irises' faces get elements of `iris_h`
    (default 2 mm); `duration` is the length of each time-domain run in seconds."""
    from quellon import GaussianPulse, Simulation, TdSession

    h = h if h is not None else (6e-3 if coarse else 4e-3)
    iris_h = iris_h if iris_h is not None or coarse else 2e-3
    n_freqs = n_freqs if n_freqs is not None else (5 if coarse else 21)
    duration = duration if duration is not None else (3e-9 if coarse else 5e-9)
    if not (h > 0 and (iris_h is None or iris_h > 0)):
        raise ValueError(f"element sizes must be positive, got h={h}, iris_h={iris_h}")
    freqs = np.linspace(F_START, F_STOP, n_freqs)
    os.makedirs(out_dir, exist_ok=True)
    step_path = os.path.join(out_dir, "wr90_filter.step")
    times = {}

    with stage("model build", step_path, "check that pip gmsh is installed and OUT_DIR is writable", times):
        write_filter_step(step_path)
        g, solid, ports = filter_geometry(step_path, iris_h)

    with stage("mesh", "object 'filter'", "try a larger --h (fewer elements) or a smaller one (finer irises)",
               times):
        mesh, stats = g.mesh(maxh=h)
        model = g.model()
        tags = [g.physics_tag(p) for p in ports]
    volume = tet_volume(mesh)
    print(f"  {stats.n_tets} tetrahedra, {stats.n_nodes} nodes, smallest dihedral angle {stats.quality_min:.1f} deg; "
          f"volume {volume * 1e9:.3f} mm^3")

    with stage("set-up", "the mesh of 'filter'", "try a larger --h or --order 1 (fewer unknowns)", times):
        sim = Simulation(mesh, model, freqs, order=order)
        session = TdSession.from_model(mesh, model, order)

    def progress(k, f, s):
        print(f"  frequency {k + 1}/{len(freqs)}: {f / 1e9:6.3f} GHz  |S21| {abs(s[1, 0]):.4f}  "
              f"|S11| {abs(s[0, 0]):.4f}", flush=True)

    with stage("solve FD", f"the sweep of 'filter' ({len(freqs)} frequencies)",
               "try a larger --h or --order 1", times):
        sweep = sim.run_sweep(callback=progress)
        sweep.to_touchstone(os.path.join(out_dir, "wr90_filter.s2p"))

    # A pulse on a 10 GHz carrier whose spectrum covers the band (-8 dB at its edges);
    # the run lasts until the cavities have rung down. Frames every 20 ps resolve up to
    # 25 GHz; the integrator takes as many stable steps inside each frame as it needs.
    tau = 0.15e-9
    pulse = GaussianPulse(t0=4 * tau, tau=tau, f0=10e9)
    dt = 20e-12
    with stage("solve TD", "the time-domain runs of 'filter'",
               "try a larger --h (the stable step follows the smallest element) or --order 1", times):
        td = td_sparams(session, tags, freqs, pulse, dt, int(round(duration / dt)))

    fd = sweep.sparams
    print(f"{'f (GHz)':>8} {'|S21| FD':>9} {'|S21| TD':>9} {'|dS21|':>8}")
    for i, f in enumerate(freqs):
        print(f"{f / 1e9:8.3f} {abs(fd[i, 1, 0]):9.4f} {abs(td[i, 1, 0]):9.4f} {abs(td[i, 1, 0] - fd[i, 1, 0]):8.4f}")
    png = os.path.join(out_dir, "wr90_filter_s21.png")
    if plot:
        plot_s21(png, freqs, fd, td)
        print(f"wrote {png}")
    print("stage times: " + ", ".join(f"{k} {v:.2f} s" for k, v in times.items()))
    return {"freqs": freqs, "fd": fd, "td": td, "volume_m3": volume, "step": step_path, "times": times,
            "stats": stats, "png": png, "geometry": g, "solid": solid}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--coarse", action="store_true", help="coarse mesh, 5 frequencies, short run")
    parser.add_argument("--h", type=float, default=None, help="element size in metres (4e-3; 6e-3 coarse)")
    parser.add_argument("--iris-h", type=float, default=None, help="element size on the irises (2e-3; none coarse)")
    parser.add_argument("--order", type=int, default=2, help="element order of both solvers")
    args = parser.parse_args(argv)
    try:
        run(args.out_dir, coarse=args.coarse, h=args.h, iris_h=args.iris_h, order=args.order)
    except StageError as err:
        print(err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
