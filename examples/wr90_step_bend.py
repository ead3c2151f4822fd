"""A WR-90 E-plane bend from a STEP file to S21, solved in the frequency and the time domain.

    python examples/wr90_step_bend.py [OUT_DIR] [--coarse] [--h SIZE] [--order N]

The bend is a WR-90 guide (a = 22.86 mm, b = 10.16 mm) turned through a right angle in
the plane of its electric field (the narrow walls bend), with 20 mm of straight guide
at each end. Its outer corner is mitred: cut off by a flat wall 8 mm from the corner
along each side, which matches the bend (|S11| below 0.03 across the band). gmsh's
OpenCASCADE kernel (pip gmsh) draws it and writes OUT_DIR/wr90_bend.step, in
millimetres, as any CAD tool would. quellon reads that file, scales it to metres, fills
it with air, makes every face but the two ends a perfect conductor and the ends TE10
ports, and meshes it with its own mesher (element size SIZE in metres). The same mesh is
then solved twice:

- in the frequency domain, a sweep from 8 to 12 GHz (order-N elements, default 2);
- in the time domain, two runs that drive each port in turn with a pulse on a 10 GHz
  carrier; the spectra of the ports' incident and reflected waves give the
  S-parameters at the sweep's frequencies.

It prints the time of every stage (model build, mesh, set-up, solve) and a line per
frequency, writes the sweep to OUT_DIR/wr90_bend.s2p and both solvers' S21 (magnitude
and phase) on one plot, OUT_DIR/wr90_bend_s21.png (when matplotlib is installed).
`--coarse` takes a coarser mesh and fewer frequencies: a quick check that everything
runs. The two solvers' S21 agree to
within about 0.006 (as complex numbers) on the coarse mesh and at the default size; the
difference grows with frequency, as the two discretisations' phase errors part.

Ctrl-C stops the run where it is and ends it with status 130, saying which stage it
stopped in and which files it wrote before: a sweep cut short writes its finished
frequencies to OUT_DIR/wr90_bend_partial.s2p and skips the time domain; time-domain
runs cut short give no time-domain S-parameters (the sweep's file is whole). No file is
left cut short.
"""

from stages import start_up

with start_up(__name__):
    import argparse
    import contextlib
    import os
    import sys
    import time

    import numpy as np
    from stages import (STATUS, Interrupted, guarded, held_interrupt, interrupted_status, partial_name, run_sweep,
                        sweep_line, whole_file)
    from stages import stage as interrupt_stage
    from plotting import pyplot

A, B = 22.86, 10.16                # WR-90 inner size, mm
MITRE = 8.0                        # the outer corner cut back this far along each wall, mm
FEED = 20.0                        # straight guide at each end, mm

F_START, F_STOP = 8e9, 12e9


class StageError(RuntimeError):
    """A stage failed: the message names the stage, the object and what to try."""


@contextlib.contextmanager
def stage(name, subject, advice, times, written=()):
    """Times one stage into `times[name]` and prints it; a failure inside is re-raised
    as StageError naming the stage, what it worked on and what to change, a Ctrl-C as
    Interrupted naming the stage and the files `written` before it. The block gets a
    dict whose "cut" it sets when Ctrl-C cut its work short (the sweep): its time is then
    not printed as a finished stage's."""
    start = time.perf_counter()
    state = {"cut": False}  # set by a stage that Ctrl-C cut short and that goes on with what it has
    try:
        with interrupt_stage(name, written):
            yield state
    except Exception as err:
        raise StageError(f"{name}: {subject} failed: {err} -- {advice}") from err
    times[name] = times.get(name, 0.0) + time.perf_counter() - start
    if not state["cut"]:
        print(f"[{name}] {time.perf_counter() - start:.2f} s", flush=True)


def write_bend_step(path):
    """Draws the bend with gmsh's OpenCASCADE kernel (millimetres) and writes it as a
    STEP file: one solid, the air inside the guide. The guide runs along +z from z = 0
    with its broad side along x, turns at z = FEED and leaves along +y; its outer corner
    is cut off by a plane MITRE from the corner along each wall."""
    with held_interrupt():
        import gmsh

    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("wr90_bend")
        occ = gmsh.model.occ
        # The side-wall outline in the (y, z) plane at x = 0, swept across the broad side.
        outline = [(0, 0), (B, 0), (B, FEED), (B + FEED, FEED), (B + FEED, FEED + B), (MITRE, FEED + B),
                   (0, FEED + B - MITRE)]
        points = [occ.addPoint(0, y, z) for y, z in outline]
        lines = [occ.addLine(points[k], points[(k + 1) % len(points)]) for k in range(len(points))]
        side = occ.addPlaneSurface([occ.addCurveLoop(lines)])
        occ.extrude([(2, side)], A, 0, 0)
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


def bend_geometry(step_path):
    """The bend as a quellon Geometry: the STEP solid in metres, air inside, TE10 ports
    on its two ends (the z = 0 end first) and perfect conductor on every other face.
    Returns (geometry, solid id, [port record of each end])."""
    from quellon import Geometry
    from quellon.materials import Air

    g = Geometry()
    ids, unit_m = g.add_step(step_path)
    if len(ids) != 1:
        raise ValueError(f"expected one solid in the file, found {len(ids)}")
    solid = ids[0]
    # STEP keeps the file's unit (millimetres here); the solvers work in metres.
    g.stretch(solid, (unit_m, unit_m, unit_m), (0.0, 0.0, 0.0))
    g.set_name(solid, "bend")
    g.set_material([solid], Air())

    faces = g.faces_of(solid)
    ends = [g.select_extreme(faces, "z", False), g.select_extreme(faces, "y", True)]
    if any(len(e) != 1 for e in ends):
        raise ValueError(f"expected one flat face at each end of the guide, found {[len(e) for e in ends]}")
    g.add_pec([f for k, f in enumerate(faces) if k not in (ends[0][0], ends[1][0])])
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


def td_sparams(session, tags, freqs, pulse, dt, steps, written=()):
    """S-parameters at `freqs` from time-domain runs: each port driven in turn by
    `pulse`, then S = B A^-1 from the spectra of the ports' incident (A) and reflected
    (B) waves, each taken straight at the frequencies wanted (the Fourier sum of the
    frames, which must have rung down by the end). A run that Ctrl-C stopped (it returns
    the frames it finished) raises Interrupted."""
    kernel = np.exp(-2j * np.pi * np.outer(np.arange(steps + 1) * dt, freqs))
    incident, reflected = [], []
    for k, drive in enumerate(tags):
        start = time.perf_counter()
        frames, _ = session.transient(dt=dt, steps=steps, port=drive, waveform=pulse, method="explicit",
                                      verbose=False)
        if frames.shape[0] < steps + 1:
            raise Interrupted("solve TD", written,
                              f"the run driving port {k + 1} stopped after frame {frames.shape[0] - 1} of {steps}")
        incident.append(session.port_signals(frames, tags, "incident", dt) @ kernel)
        reflected.append(session.port_signals(frames, tags, "reflected", dt) @ kernel)
        del frames
        print(f"  time domain: port {k + 1} driven, {steps} frames of {dt * 1e12:.0f} ps in "
              f"{time.perf_counter() - start:.1f} s", flush=True)
    # [frequency, port, driven port]
    a = np.stack(incident, axis=-1).transpose(1, 0, 2)
    b = np.stack(reflected, axis=-1).transpose(1, 0, 2)
    return b @ np.linalg.inv(a)


def plot_s21(plt, path, freqs, fd, td):
    """|S21| in dB and its phase in degrees, both solvers, and |S11|, as a PNG."""
    fig, (mag, phase) = plt.subplots(2, 1, figsize=(7, 6), sharex=True)
    db = lambda s: 20 * np.log10(np.maximum(np.abs(s), 1e-6))  # noqa: E731
    ghz = freqs / 1e9
    mag.plot(ghz, db(fd[:, 1, 0]), "-", lw=2, label="|S21| frequency domain")
    mag.plot(ghz, db(td[:, 1, 0]), "o", ms=4, label="|S21| time domain")
    mag.plot(ghz, db(fd[:, 0, 0]), "--", lw=1.5, label="|S11| frequency domain")
    mag.plot(ghz, db(td[:, 0, 0]), "s", ms=3, label="|S11| time domain")
    mag.set_ylabel("dB")
    mag.set_title("WR-90 mitred E-plane bend from a STEP file")
    mag.legend(fontsize=8)
    phase.plot(ghz, np.degrees(np.unwrap(np.angle(fd[:, 1, 0]))), "-", lw=2, label="frequency domain")
    phase.plot(ghz, np.degrees(np.unwrap(np.angle(td[:, 1, 0]))), "o", ms=4, label="time domain")
    phase.set_xlabel("frequency (GHz)")
    phase.set_ylabel("phase of S21, unwrapped (deg)")
    phase.legend(fontsize=8)
    for ax in (mag, phase):
        ax.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def run(out_dir=".", coarse=False, h=None, order=2, n_freqs=None, duration=3e-9, plot=True, written=None):
    """The whole path; returns a dict with the frequencies, both S-parameter arrays
    ("fd", "td"), the mesh with its volume in m^3 and statistics, the STEP path and the
    stage times. `duration` is the length of each time-domain run in seconds. After a
    sweep that Ctrl-C cut short, "partial" says how many frequencies finished of how
    many, "fd" holds those, and "td" is None (the time domain is skipped). `written` (a
    list) gets the name of every file done."""
    from quellon import GaussianPulse, Simulation, TdSession

    written = [] if written is None else written
    plt = pyplot() if plot else None
    h = h if h is not None else (5e-3 if coarse else 4e-3)
    n_freqs = n_freqs if n_freqs is not None else (5 if coarse else 21)
    if not h > 0:
        raise ValueError(f"the element size must be positive, got h={h}")
    freqs = np.linspace(F_START, F_STOP, n_freqs)
    os.makedirs(out_dir, exist_ok=True)
    step_path = os.path.join(out_dir, "wr90_bend.step")
    times = {}

    with stage("model build", step_path, "check that pip gmsh is installed and OUT_DIR is writable", times, written):
        with whole_file(step_path) as tmp:
            write_bend_step(tmp)
        written.append("wr90_bend.step")
        g, solid, ports = bend_geometry(step_path)

    with stage("mesh", "object 'bend'", "try another --h (a larger one gives fewer elements)", times, written):
        mesh, stats = g.mesh(maxh=h)
        model = g.model()
        tags = [g.physics_tag(p) for p in ports]
    volume = tet_volume(mesh)
    print(f"  {stats.n_tets} tetrahedra, {stats.n_nodes} nodes, smallest dihedral angle {stats.quality_min:.1f} deg; "
          f"volume {volume * 1e9:.3f} mm^3")

    with stage("set-up", "the mesh of 'bend'", "try a larger --h or --order 1 (fewer unknowns)", times, written):
        sim = Simulation(mesh, model, freqs, order=order)
        session = TdSession.from_model(mesh, model, order)

    def progress(k, f, s):
        print(f"  frequency {k + 1}/{len(freqs)}: {f / 1e9:6.3f} GHz  |S21| {abs(s[1, 0]):.4f}  "
              f"|S11| {abs(s[0, 0]):.4f}", flush=True)

    with stage("solve FD", f"the sweep of 'bend' ({len(freqs)} frequencies)", "try a larger --h or --order 1", times,
               written) as solve:
        sweep = run_sweep(sim, progress)
        done = len(sweep.frequencies)
        solve["cut"] = done < len(freqs)
        name = partial_name("wr90_bend.s2p", done < len(freqs))
        if done > 0:
            with whole_file(os.path.join(out_dir, name)) as tmp:
                sweep.to_touchstone(tmp)
            written.append(name)
    if done < len(freqs):
        partial = f"{done} of {len(freqs)} frequencies"
        if done == 0:
            print(sweep_line(0, len(freqs), written), flush=True)
        else:
            print(f"sweep interrupted: {partial} finished; wrote {name} with them; the time-domain runs and the plot "
                  "are skipped", flush=True)
        return {"freqs": sweep.frequencies, "fd": sweep.sparams, "td": None, "partial": partial, "times": times,
                "mesh": mesh, "stats": stats, "step": step_path, "geometry": g, "solid": solid, "volume_m3": volume}

    # A pulse on a 10 GHz carrier whose spectrum covers the band (-21 dB at its edges)
    # but leaves little near the guide's 6.56 GHz cut-off, where a wave crawls and would
    # ring on past the run's end. Frames every 20 ps resolve up to 25 GHz; the integrator
    # takes as many stable steps inside each frame as it needs.
    tau = 0.25e-9
    pulse = GaussianPulse(t0=4 * tau, tau=tau, f0=10e9)
    dt = 20e-12
    with stage("solve TD", "the time-domain runs of 'bend'",
               "try a larger --h (the stable step follows the smallest element) or --order 1", times, written):
        td = td_sparams(session, tags, freqs, pulse, dt, int(round(duration / dt)), written)

    fd = sweep.sparams
    print(f"{'f (GHz)':>8} {'|S21| FD':>9} {'|S21| TD':>9} {'|dS21|':>8}")
    for i, f in enumerate(freqs):
        print(f"{f / 1e9:8.3f} {abs(fd[i, 1, 0]):9.4f} {abs(td[i, 1, 0]):9.4f} {abs(td[i, 1, 0] - fd[i, 1, 0]):8.4f}")
    print(f"largest |S21(TD) - S21(FD)| over the band: {np.abs(td[:, 1, 0] - fd[:, 1, 0]).max():.4f}")
    png = os.path.join(out_dir, "wr90_bend_s21.png")
    if plt is not None:
        with stage("plot", png, "check that OUT_DIR is writable", times, written), whole_file(png) as tmp:
            plot_s21(plt, tmp, freqs, fd, td)
        written.append("wr90_bend_s21.png")
        print(f"wrote {png}")
    print("stage times: " + ", ".join(f"{k} {v:.2f} s" for k, v in times.items()))
    return {"freqs": freqs, "fd": fd, "td": td, "volume_m3": volume, "step": step_path, "times": times,
            "mesh": mesh, "stats": stats, "png": png, "geometry": g, "solid": solid, "partial": None}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--coarse", action="store_true", help="coarser mesh, 5 frequencies")
    parser.add_argument("--h", type=float, default=None, help="element size in metres (4e-3; 5e-3 coarse)")
    parser.add_argument("--order", type=int, default=2, help="element order of both solvers")
    args = parser.parse_args(argv)
    written = []
    try:
        out = run(args.out_dir, coarse=args.coarse, h=args.h, order=args.order, written=written)
    except StageError as err:
        print(err, file=sys.stderr)
        return 1
    except KeyboardInterrupt as err:
        return interrupted_status(err, written)
    # A sweep cut short by Ctrl-C ends as an interrupted program does.
    return STATUS if out["partial"] is not None else 0


if __name__ == "__main__":
    sys.exit(guarded(main))
