"""A square spiral inductor from a GDSII layout to two-port S-parameters, its inductance
and its resistance.

    python examples/spiral_inductor.py [OUT_DIR] [--coarse]

gdstk writes the layout OUT_DIR/spiral.gds (OUT_DIR defaults to the current folder): a
three-turn square spiral on TopMetal2 of IHP's SG13G2 process (the built-in stack
`Stack.from_pdk("sg13g2")`), its inner end taken out under the turns by an underpass on
TopMetal1 with a TopVia2 via at each end, and a ground bar on TopMetal1 under the two
terminal pads. `rfic_build` places the layout in the stack (substrate, oxide and air,
without the thin passivation, and an absorbing outer boundary) with the metals as volume
conductors of the stack's own conductivities and a lumped port between the bar and each
pad. quellon meshes the model, sweeps the two ports and prints, per frequency, |S11|,
|S21|, the series inductance of the pi model, L = Im(-1/Y12) / omega (Y from the
S-parameters and the 50 ohm ports), its resistance R = Re(-1/Y12) and Q = omega L / R; at
low frequency L is the inductance of the spiral with its short leads, printed at the first
frequency beside the modified-Wheeler estimate (Mohan et al., 1999) and R. It writes
OUT_DIR/spiral.s2p (Touchstone) and, when matplotlib is installed, OUT_DIR/spiral.png.

What to expect: L is the whole loop's (pads, spiral, underpass and ground bar). At low
frequency the current spreads evenly over the metal, as the formula assumes, so the formula
is compared at the first frequency, 0.1 GHz: the default run (order 2, 63k elements, 400k
unknowns) reads 2.088 nH there, 0.8 % above the formula's 2.071 nH. With frequency the
skin effect (in TopMetal2 the skin depth is its 3 um thickness near 1 GHz) pushes the
current to the surfaces and edges of the traces and L falls: 2.084, 2.076 and 2.063 nH at
0.5, 1 and 2 GHz, on its way to the perfect conductors' value (conductor_model "pec":
1.93 nH, 7 % below the formula), until the capacitance between the turns and to the
substrate takes over and raises it again: 2.064, 2.095, 2.151 and 2.234 nH at 4, 6, 8 and
10 GHz. R rises with the skin effect from 2.29 ohm at 0.1 GHz to 2.50 ohm at 1 GHz and
7.80 ohm at 10 GHz: Q is 5.2 at 1 GHz, 13.7 at 4 GHz and 18.0 at 10 GHz. The default run
takes about 7 minutes on 3 cores (50 s a frequency).

Memory: the default run peaks at 8.2 GB resident (2 threads; 8.6 GB on 3 cores), but the
sweep's memory check estimates 10.3 GB, a quarter high (6.4 GB of it the factorisation),
and refuses the run before the solve where the process may take less than that: give it
about 11 GB free. The coarse run peaks at 0.3 GB.

The formula is for the spiral alone with its current spread evenly over a thin trace: it
reads about 2 % above a partial-inductance sum of this spiral drawn 0.2 um thick and 6 %
above the same sum at TopMetal2's 3 um. The leads add about 0.14 nH back: the loop's sum at
uniform current is 2.083 nH, and L at 0.1 GHz sits 0.2 % above it; the absorbing boundary,
210 um out, acts on the slowly decaying near field as a magnetic wall would and raises L by
about 1 % (75 um out: 4 %). With perfect conductors the field is singular along the
conductors' edges and L converges slowly with the size there: with 8 um elements on the
conductors, edges of 8, 5 and 3 um give 1.909, 1.920 and 1.930 nH, the default sizes
1.93 nH (56k elements) and 2.5 um edges 1.932 nH (99k elements, 12 GB). The coarse run
(--coarse: order 1, 19k elements, the same conductors) gives 1.82 nH at 0.1 GHz, 12 %
below the formula.

R at low frequency is the loop's DC resistance: the current runs through some 1 900 um of
TopMetal2 (10 um wide, 3 um of 30.3 MS/m: 11 mOhm a square), the underpass and the ground
bar on TopMetal1 (2 um of 27.8 MS/m) and two TopVia2 vias, 2.28 ohm by squares (a corner
counted as 0.56 of a square): the default run reads 2.29 ohm at 0.1 GHz, the coarse run
2.22 ohm (and 2.51 ohm, Q 4.5, at 1 GHz; 6.97 ohm, Q 18, at 10 GHz).

Why no passivation: the stack's 0.4 um passivation spans the whole footprint, 1.5 um over
TopMetal2, and `rfic_build` meshes a layer that thin over the metal at the conductors' size
(a coarser one would leave flat elements between it and the metal, which spoil first-order
results there). That takes the default run from 63k to 325k elements and the coarse run
from 19k to 62k, and changes neither L nor R: the coarse run with the planar passivation
(passivation="planar") reads 1.830 nH and 2.217 ohm at 0.1 GHz against 1.822 nH and
2.222 ohm without it.

Ctrl-C during the sweep writes the finished frequencies to OUT_DIR/spiral_partial.s2p
(and spiral_partial.png) and prints them; in any other stage the run says which stage it
stopped in and the files it wrote before. Either way it ends with status 130 and no file
cut short.
"""

from stages import start_up

with start_up(__name__):
    import argparse
    import math
    import os
    import sys

    import numpy as np
    from plotting import pyplot
    from stages import (STATUS, StageError, Stages, file_status, guarded, held_interrupt, interrupted_status,
                        partial_name, run_sweep, stage, sweep_line, write_whole)

MU0 = 4e-7 * math.pi
UM = 1e-6

# The spiral, in micrometres: outer size, trace width and spacing, turns.
D_OUT = 200.0
WIDTH = 10.0
SPACING = 10.0
TURNS = 3
FEED = 50.0  # how far the pads sit outside the spiral's left edge
CONDUCTOR_H = 5e-6  # element size on the conductors (default run)

# GDS layer numbers of the SG13G2 stack.
TOP_METAL2, TOP_VIA2, TOP_METAL1 = 134, 133, 126

# The model around the layout: substrate, oxide and air reach MARGIN beyond the metal,
# the air AIR_TOP above the oxide, and an air shell AIR thick closes it.
MARGIN, AIR, AIR_TOP = 150e-6, 60e-6, 150e-6

FREQUENCIES = np.array([0.1e9, 0.5e9, 1e9, 2e9, 4e9, 6e9, 8e9, 10e9])
COARSE_FREQUENCIES = np.array([0.1e9, 1e9, 10e9])


def spiral_centreline(d_out=D_OUT, width=WIDTH, spacing=SPACING, turns=TURNS):
    """Centre line of the square spiral (micrometres), outer end first, centred on 0.

    The outer turn starts at the top-left corner going right; the sides shrink by one
    pitch every two segments, so `turns` full turns take 4 * turns segments."""
    pitch = width + spacing
    a = d_out - width
    x, y = -a / 2, a / 2
    points = [(x, y)]
    directions = [(1, 0), (0, -1), (-1, 0), (0, 1)]
    for k in range(4 * turns):
        length = a - pitch * max(0, (k - 1) // 2)
        dx, dy = directions[k % 4]
        x, y = x + dx * length, y + dy * length
        points.append((x, y))
    return points


def write_spiral_gds(path, d_out=D_OUT, width=WIDTH, spacing=SPACING, turns=TURNS, feed=FEED):
    """Writes the layout to `path` with gdstk; returns the two port sheets as
    (x, (y_lo, y_hi)) in micrometres: port 1 on the outer end, port 2 on the inner one."""
    with held_interrupt():
        import gdstk

    lib = gdstk.Library(unit=UM, precision=1e-9)
    cell = lib.new_cell("SPIRAL")
    centre = spiral_centreline(d_out, width, spacing, turns)
    half = width / 2
    left = -d_out / 2
    x_pad = left - feed  # both pads end here, over the ground bar
    # Outer lead and spiral: one path on TopMetal2, written as its polygon (the
    # layout reader takes boundaries only).
    spiral = gdstk.FlexPath([(x_pad, centre[0][1])] + centre, width, layer=TOP_METAL2)
    for polygon in spiral.to_polygons():
        cell.add(polygon)

    # Underpass on TopMetal1 from the inner end out past the outer turn, a via at each
    # end, and the inner lead back up on TopMetal2 to its pad.
    x_in, y_in = centre[-1]
    y_lo, y_hi = y_in - width, y_in
    x_up = left - feed / 2  # where the underpass comes back up
    via = 6.0
    cell.add(gdstk.rectangle((x_up - half, y_lo), (x_in + half, y_hi), layer=TOP_METAL1))
    for xc in (x_in, x_up):
        cell.add(gdstk.rectangle((xc - via / 2, y_in - half - via / 2), (xc + via / 2, y_in - half + via / 2),
                                 layer=TOP_VIA2))
    cell.add(gdstk.rectangle((x_pad, y_lo), (x_up + half, y_hi), layer=TOP_METAL2))

    # Ground bar under both pads, on TopMetal1, clear of the underpass's end.
    y_outer = centre[0][1]
    cell.add(gdstk.rectangle((x_pad, y_lo), (x_pad + width, y_outer + half), layer=TOP_METAL1))
    lib.write_gds(str(path))
    return [(x_pad, (y_outer - half, y_outer + half)), (x_pad, (y_lo, y_hi))]


def modified_wheeler(d_out, width, spacing, turns, k1=2.34, k2=2.75):
    """Modified-Wheeler inductance (H) of a square spiral, lengths in metres."""
    d_in = d_out - 2 * turns * width - 2 * (turns - 1) * spacing
    d_avg = (d_out + d_in) / 2
    rho = (d_out - d_in) / (d_out + d_in)
    return k1 * MU0 * turns ** 2 * d_avg / (1 + k2 * rho)


def series_impedance(s, z0=50.0):
    """The series arm of the pi model, -1/Y12, from two-port S-parameters at reference
    impedance z0: R + j omega L of the loop."""
    eye = np.eye(2)
    y = np.array([np.linalg.solve(eye + sk, eye - sk) / z0 for sk in s])
    return -1.0 / y[:, 0, 1]


def series_inductance(freqs, s, z0=50.0):
    """L = Im(-1/Y12) / omega from two-port S-parameters at reference impedance z0."""
    return np.imag(series_impedance(s, z0)) / (2 * math.pi * np.asarray(freqs))


def mesh_spec(coarse=False):
    """Mesh sizes of the build. The inductance lives in the field around the traces, and
    most of the error in the singular field at their edges: the conductors get small
    elements, the slabs large ones (the mesher grades the sizes between them)."""
    from quellon import MeshSpec

    if coarse:
        return MeshSpec(scale=2.0, conductor=6e-6, port=4e-6, global_h=50e-6,
                        slabs={"Substrate": 120e-6, "AIR": 80e-6})
    return MeshSpec(scale=1.0, conductor=CONDUCTOR_H, port=4e-6, global_h=100e-6,
                    slabs={"Substrate": 250e-6, "SiO2": 40e-6, "AIR": 150e-6})


def build_model(gds, ports, coarse=False, metal="volume_iso"):
    """The layout in the SG13G2 stack as a quellon Geometry, with the build's report.

    `metal` is the conductor model of the three metals. The default, the stack's own
    conductivities, carries the current spread over the trace at low frequency as the
    formula assumes; "pec" pushes it to the surfaces and edges and reads 7 % lower."""
    from quellon import Stack, ViaPort, rfic_build

    stack = Stack.from_pdk("sg13g2")
    spec = mesh_spec(coarse)
    sheets = [ViaPort(z=("TopMetal1", "TopMetal2"), axis="y", span=(lo * UM, hi * UM), at=x * UM)
              for x, (lo, hi) in ports]
    metals = {name: metal for name in ("TopMetal2", "TopVia2", "TopMetal1")}
    # No passivation: its 0.4 um slab across the whole footprint triples the elements
    # of the coarse run and does not change the inductance (see the module text).
    return rfic_build(str(gds), stack, top_cell=None, ports=sheets, margin=MARGIN, air=AIR,
                      air_top=AIR_TOP, pec_floor=False, conductor_model=metals, band=None, mesh=spec,
                      passivation="none", pass_t_side=0.0, pass_t_top=None, conformal_over=None,
                      boundary="abc")


def run(out_dir=".", coarse=False, freqs=None, order=None, stages=None):
    """Writes the layout, builds, meshes and sweeps it; writes OUT_DIR/spiral.s2p and the
    plot (spiral_partial.* after a sweep that Ctrl-C cut short, with the frequencies that
    finished). Returns (SweepResult, inductance per frequency, s2p path, stage times)."""
    from quellon import Simulation

    plt = pyplot()
    freqs = np.asarray((COARSE_FREQUENCIES if coarse else FREQUENCIES) if freqs is None else freqs)
    order = (1 if coarse else 2) if order is None else order
    os.makedirs(out_dir, exist_ok=True)
    gds = os.path.join(out_dir, "spiral.gds")
    stages = Stages() if stages is None else stages

    ports = stages.run("model build", "spiral.gds", "check gdstk is installed and OUT_DIR is writable",
                       write_whole, gds, write_spiral_gds, stages.written)
    g, report = stages.run("model build", "rfic_build of spiral.gds in SG13G2",
                           "check the layer numbers of the layout and the port heights",
                           build_model, gds, ports, coarse)
    for warning in report["warnings"]:
        print("warning:", warning)
    mesh, stats = stages.run("mesh", "the spiral model",
                             "try the coarse run (--coarse), or a larger MeshSpec conductor size",
                             g.mesh)
    print(stats)
    sim = stages.run("set-up", "Simulation", "use order 1 (--coarse) if memory runs short",
                     Simulation, mesh, g.model(), freqs, order=order)

    def progress(k, f, s):
        print(f"  frequency {k + 1}/{len(freqs)}: {f / 1e9:6.2f} GHz  |S11| {abs(s[0][0]):.4f}  "
              f"|S21| {abs(s[1][0]):.4f}", flush=True)

    result = stages.run("solve", "the two-port sweep", "use fewer frequencies or the coarse run",
                        run_sweep, sim, progress, cut=lambda r: len(r.frequencies) < len(freqs))
    s50 = result.renormalize(50.0)
    done = len(result.frequencies)
    inductance = series_inductance(result.frequencies, s50) if done > 0 else np.zeros(0)
    partial = done < len(freqs)
    s2p = os.path.join(out_dir, partial_name("spiral.s2p", partial))
    if done > 0:
        with stage("solve", stages.written):
            write_whole(s2p, result.to_touchstone, stages.written)
        if plt is not None:
            png = os.path.join(out_dir, partial_name("spiral.png", partial))
            with stage("plot", stages.written):
                write_whole(png, lambda path: plot(plt, path, result.frequencies, s50, inductance), stages.written)
    return result, inductance, s2p, stages.times


def plot(plt, path, freqs, s, inductance):
    """|S11|, |S21| and L(f) in one PNG."""
    fig, (ax_s, ax_l) = plt.subplots(1, 2, figsize=(10, 4))
    f = np.asarray(freqs) / 1e9
    ax_s.plot(f, 20 * np.log10(np.abs(s[:, 0, 0])), "o-", label="|S11|")
    ax_s.plot(f, 20 * np.log10(np.abs(s[:, 1, 0])), "s-", label="|S21|")
    ax_s.set_xlabel("frequency (GHz)")
    ax_s.set_ylabel("dB (50 ohm)")
    ax_s.legend()
    ax_l.plot(f, np.asarray(inductance) * 1e9, "o-", label="Im(-1/Y12)/omega")
    wheeler = modified_wheeler(D_OUT * UM, WIDTH * UM, SPACING * UM, TURNS)
    ax_l.axhline(wheeler * 1e9, color="k", ls="--", label="modified Wheeler")
    ax_l.set_xlabel("frequency (GHz)")
    ax_l.set_ylabel("L (nH)")
    ax_l.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--coarse", action="store_true", help="a quick run: coarser mesh, order 1, 3 frequencies")
    args = parser.parse_args(argv)
    stages = Stages()
    asked = len(COARSE_FREQUENCIES if args.coarse else FREQUENCIES)
    try:
        result, inductance, s2p, _ = run(args.out_dir, coarse=args.coarse, stages=stages)
        return report(result, inductance, s2p, asked, stages.written)
    except StageError as e:
        print(e, file=sys.stderr)
        return 1
    except KeyboardInterrupt as err:
        return interrupted_status(err, stages.written)


def report(result, inductance, s2p, asked, written):
    """Prints the table of the finished frequencies and returns the exit status: 130
    after a sweep that Ctrl-C cut short (nothing more than its line when none finished)."""
    f = result.frequencies
    if len(f) < asked:
        print(sweep_line(len(f), asked, written), flush=True)
        if len(f) == 0:
            return STATUS
    s = result.renormalize(50.0)
    resistance = np.real(series_impedance(s))
    print(f"{'f (GHz)':>8} {'|S11|':>8} {'|S21|':>8} {'L (nH)':>8} {'R (ohm)':>8} {'Q':>8}")
    for k in range(len(f)):
        q = 2 * math.pi * f[k] * inductance[k] / resistance[k]
        print(f"{f[k] / 1e9:8.2f} {abs(s[k, 0, 0]):8.4f} {abs(s[k, 1, 0]):8.4f} {inductance[k] * 1e9:8.4f} "
              f"{resistance[k]:8.4f} {q:8.2f}")
    wheeler = modified_wheeler(D_OUT * UM, WIDTH * UM, SPACING * UM, TURNS)
    print(f"L at {f[0] / 1e9:g} GHz: {inductance[0] * 1e9:.4f} nH; modified Wheeler: {wheeler * 1e9:.4f} nH; "
          f"R: {resistance[0]:.4f} ohm")
    return file_status(s2p, len(f), asked)


if __name__ == "__main__":
    sys.exit(guarded(main))
