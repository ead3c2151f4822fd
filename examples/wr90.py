"""A WR-90 waveguide section from a gmsh mesh to S-parameters and a Touchstone file.

    python examples/wr90.py [OUT_DIR] [--h SIZE] [--er ER]

gmsh meshes the guide of examples/wr90_mesh.py (a = 22.86 mm, b = 10.16 mm, L = 50 mm;
element size SIZE in metres, default 4 mm) into OUT_DIR/wr90.msh (OUT_DIR defaults to
the current folder). quellon takes that file as the whole geometry: air (or a
dielectric of relative permittivity ER) fills the guide, the side walls are perfect
conductors and both ends are TE10 ports. The sweep solves 9 frequencies from 8 to
12 GHz with order-2 elements and prints, per frequency, |S21|, |S11|, the phase of S21
and the phase -beta*L of an ideal matched guide (beta = sqrt(er*k0^2 - (pi/a)^2)), then
writes the S-parameters to OUT_DIR/wr90.s2p (Touchstone, real/imaginary) as solved: each
port referenced to its TE10 wave impedance, which falls from 658 to 450 ohm across the
band. A comment line after each frequency's data gives those impedances, as 3D field
tools write waveguide ports; scikit-rf reads them (a matched guide reads |S21| = 1), and
the option line declares port 1's impedance at 8 GHz. Renormalised to 50 ohm the same
guide would read as a mismatched line (|S21| between 0.15 and 0.79).

Ctrl-C stops the run where it is: during the sweep it writes the finished frequencies to
OUT_DIR/wr90_partial.s2p and prints them, elsewhere it says which stage it stopped in;
either way it ends with status 130 and no file cut short.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stages import start_up  # noqa: E402

with start_up(__name__):
    import argparse
    import math

    import numpy as np

    from stages import STATUS, guarded, interrupted_status, partial_name, run_sweep, stage, sweep_line, whole_file
    from wr90_mesh import A, B, LENGTH, write_wr90_msh

C0 = 299792458.0
FREQUENCIES = np.linspace(8e9, 12e9, 9)
H = 4e-3


def beta(freqs, er=1.0, a=A):
    """Propagation constant (rad/m) of TE10 in a guide of width a filled with er."""
    k0 = 2 * math.pi * np.asarray(freqs, dtype=float) / C0
    return np.sqrt(er * k0 ** 2 - (math.pi / a) ** 2)


def wrap_deg(x):
    """Angle in degrees folded into (-180, 180]."""
    return 180.0 - np.mod(180.0 - np.asarray(x, dtype=float), 360.0)


def guide_geometry(msh, er=1.0):
    """The guide of the mesh file MSH as a quellon Geometry: filled with air (or ER),
    conducting walls, TE10 ports at both ends."""
    from quellon import Geometry
    from quellon.materials import Air, Dielectric

    g = Geometry()
    g.load_msh(msh)
    g.set_material(["air"], Air() if er == 1.0 else Dielectric(er))
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=A, height=B, mode=(1, 0), er=er, power=1.0)
    return g


def run(out_dir=".", h=H, er=1.0, freqs=FREQUENCIES, order=2, written=None):
    """Meshes, sweeps and writes OUT_DIR/wr90.s2p (wr90_partial.s2p when Ctrl-C cut the
    sweep short, holding the frequencies that finished); returns (SweepResult, s2p
    path). `written` (a list) gets the name of every file done."""
    from quellon import Simulation

    written = [] if written is None else written
    os.makedirs(out_dir, exist_ok=True)
    msh = os.path.join(out_dir, "wr90.msh")
    with stage("gmsh meshing", written), whole_file(msh) as tmp:
        write_wr90_msh(tmp, h=h)
    written.append("wr90.msh")

    with stage("mesh", written):
        g = guide_geometry(msh, er)
        mesh, stats = g.mesh()
    print(stats)

    with stage("set-up", written):
        sim = Simulation(mesh, g.model(), freqs, order=order)
    with stage("sweep", written):
        result = run_sweep(sim)
    name = partial_name("wr90.s2p", len(result.frequencies) < len(freqs))
    s2p = os.path.join(out_dir, name)
    if len(result.frequencies) > 0:
        with stage("Touchstone file", written), whole_file(s2p) as tmp:
            result.to_touchstone(tmp, z0=None)  # as solved, each port at its own impedance
        written.append(name)
    return result, s2p


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--h", type=float, default=H, help="element size in metres")
    parser.add_argument("--er", type=float, default=1.0, help="relative permittivity of the filling")
    args = parser.parse_args(argv)

    written = []
    try:
        result, s2p = run(args.out_dir, h=args.h, er=args.er, written=written)
        s = result.sparams
        f = result.frequencies
        partial = len(f) < len(FREQUENCIES)
        if partial:
            print(sweep_line(len(f), len(FREQUENCIES), written), flush=True)
            if len(f) == 0:
                return STATUS
        ideal = wrap_deg(np.degrees(-beta(f, args.er) * LENGTH))
        print(f"{'f (GHz)':>8} {'|S21|':>9} {'|S11|':>9} {'arg S21':>9} {'-beta L':>9}   (degrees)")
        for k in range(len(f)):
            print(f"{f[k] / 1e9:8.2f} {abs(s[k, 1, 0]):9.5f} {abs(s[k, 0, 0]):9.5f} "
                  f"{np.degrees(np.angle(s[k, 1, 0])):9.3f} {ideal[k]:9.3f}")
        if not partial:
            print(f"{s2p}: {len(f)} frequencies, solved in {result.solve_time_s:.2f} s")
            return 0
        print(f"{s2p}: the {len(f)} of {len(FREQUENCIES)} frequencies that finished (partial sweep)")
        return STATUS
    except KeyboardInterrupt as err:
        return interrupted_status(err, written)


if __name__ == "__main__":
    sys.exit(guarded(main))
