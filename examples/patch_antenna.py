"""A coax-fed rectangular patch antenna, built in Python and meshed by quellon, to |S11|
and its radiation pattern.

    python examples/patch_antenna.py [OUT_DIR] [--coarse] [--f0 HZ] [--order N]

The patch is designed for F0 (default 2.45 GHz) on a 1.6 mm FR-4 substrate (er = 4.4,
tan d = 0.02) with the transmission-line model: width W = c / (2 f0) sqrt(2 / (er + 1)),
length L = c / (2 f0 sqrt(er_eff)) - 2 dL (Hammerstad's fringing). A 50 ohm air coax
comes up through the ground plane; its pin crosses the substrate and touches the patch
at the inset where the edge resistance falls to about 50 ohm. The model is made of boxes
and cylinders only: an air box on the ground plane (its floor) with absorbing walls
a quarter wavelength away, the substrate box, the patch (a sheet, its outline meshed
finest), the coax dielectric below the floor and the pin, a void through both. quellon
meshes it (no gmsh), sweeps S11 over the band with a progress line per frequency, finds
the resonance, computes the far field there (the floor is taken as an infinite ground
plane), prints its realised gain beside the directivity, the radiation efficiency (the
radiated over the accepted power: with tan d = 0.02 about half of what the patch accepts
heats the FR-4) and the mismatch, and writes into OUT_DIR (default: the current folder):

    patch_antenna.png   |S11| in dB over the band, and the E- and H-plane patterns
                        (when matplotlib is installed; the run says at once if not)
    patch_antenna.s1p   the sweep as a Touchstone file (50 ohm)

The resonance is the one the cavity model predicts, the TM010 of the cavity under the
patch: the peak of the input resistance Re(Zin), Zin taken where the pin leaves the
ground plane (S11 moved up the 5 mm of coax). The probe adds its inductance in series,
X = eta k h / (2 pi) ln(2 / (1.781 k r0)) with eta and k of the substrate (13.4 ohm at
2.37 GHz): that leaves the resistance's peak where it is but moves the figures one might
take for the resonance instead. The run prints, each against the cavity model:
  - the peak of Re(Zin): the resonance, the one the example reports;
  - where Im(Zin) less the probe's reactance is zero: the same frequency within 0.1 %
    when the formula's reactance is the one the solver sees, as it is;
  - where Zin is real (its phase 0): above the resonance by the probe (0.9 %);
  - the least |S11|: the best match, where the feed sets it (0.3 % above).
The cavity model (Balanis, with Hammerstad's fringing dL) is taken with two effective
permittivities: the zero-frequency one of the textbook and of the design formula
(2.450 GHz), and Kirschning and Jansen's at the resonance itself (2.418 GHz): at 2.4 GHz
the field of so wide a strip already draws into the substrate (er_eff 4.19 instead of
4.08). The default run's resonance, 2.372 GHz, is 1.9 % below the second and 3.2 % below
the first: only the estimate with the dispersion holds within 2 %, and with little to
spare; against the textbook figure no measure comes within 2 % (the real Zin, 2.393 GHz,
is 2.3 % below it). The solved figure itself is settled: absorbing walls twice as far
move it by -0.04 %, gmsh's mesh of the same model by -0.03 %.

--coarse meshes and sweeps at settings that take well under a minute on an idle
machine (the tests run it so); its resonance lies about 0.7 % below the default run's.
Every stage prints its time; a stage that fails says which, on what, and what to try.

Ctrl-C during the sweep stops it within a moment. The run then says so and reports only
what the finished frequencies support: a resonance only when the peak of Re(Zin) lies
inside them, the far field only at such a resonance; their Touchstone file and plot go
to patch_antenna_partial.s1p and patch_antenna_partial.png (a complete run's files stay
as they were), and it ends with status 130. Ctrl-C in any other stage ends the run with
status 130 too, after one line naming the stage and the files written before it; no
file is left cut short.
"""

from stages import start_up

with start_up(__name__):
    import argparse
    import math
    import os
    import sys
    import time
    from contextlib import contextmanager

    import numpy as np
    from stages import STATUS, guarded, interrupted_status, run_sweep, sweep_line, whole_file
    from stages import stage as interrupt_stage
    from plotting import pyplot

C0 = 299792458.0
ETA0 = 376.73031366857
EULER_GAMMA = 0.5772156649015329

# FR-4 and the stack.
ER = 4.4
TAND = 0.02
H = 1.6e-3
# A 50 ohm air line: Z0 = 60 ln(ro / ri).
PIN_RADIUS = 0.65e-3
COAX_RADIUS = 1.5e-3
COAX_LENGTH = 5e-3
POWER = 1.0  # W, the port's incident power


# --- Design ------------------------------------------------------------------------------

def effective_permittivity(w, h=H, er=ER):
    """Hammerstad's er_eff of a wide microstrip of width w."""
    return (er + 1) / 2 + (er - 1) / 2 / math.sqrt(1 + 12 * h / w)


def fringe_extension(w, h=H, er=ER, e=None):
    """The length dL by which the fringing field lengthens each radiating edge, at the
    effective permittivity e (default: the zero-frequency one)."""
    e = effective_permittivity(w, h, er) if e is None else e
    return 0.412 * h * (e + 0.3) * (w / h + 0.264) / ((e - 0.258) * (w / h + 0.8))


def dispersive_permittivity(w, f, h=H, er=ER):
    """er_eff of a w-wide microstrip at frequency f (Kirschning and Jansen's dispersion):
    a wide strip's field draws into the substrate as the frequency rises."""
    u = w / h
    e0 = effective_permittivity(w, h, er)
    fn = f * h * 1e-6  # GHz mm
    p1 = 0.27488 + (0.6315 + 0.525 / (1 + 0.0157 * fn) ** 20) * u - 0.065683 * math.exp(-8.7513 * u)
    p2 = 0.33622 * (1 - math.exp(-0.03442 * er))
    p3 = 0.0363 * math.exp(-4.6 * u) * (1 - math.exp(-((fn / 38.7) ** 4.97)))
    p4 = 1 + 2.751 * (1 - math.exp(-((er / 15.916) ** 8)))
    p = p1 * p2 * ((0.1844 + p3 * p4) * fn) ** 1.5763
    return er - (er - e0) / (1 + p)


def cavity_resonance(w, length, h=H, er=ER, dispersive=True):
    """TM010 of the patch in the cavity model with fringing: the effective permittivity
    of a W-wide microstrip and the length dL of each open edge (Hammerstad's, as in
    Balanis), the permittivity taken at the resonance itself unless `dispersive` is
    false (the zero-frequency value of the textbook formula and of the design)."""

    def f_of(e):
        return C0 / (2.0 * (length + 2.0 * fringe_extension(w, h, er, e)) * math.sqrt(e))

    f = f_of(effective_permittivity(w, h, er))
    for _ in range(50 if dispersive else 0):
        f = f_of(dispersive_permittivity(w, f, h, er))
    return f


def design_patch(f0, h=H, er=ER):
    """Width, length and the feed's inset from the radiating edge of a patch resonant
    at f0 (transmission-line model). The inset puts the edge resistance
    1 / (2 G1), G1 = W / (120 lambda0), down to 50 ohm by cos^2(pi y / L)."""
    w = C0 / (2 * f0) * math.sqrt(2 / (er + 1))
    length = C0 / (2 * f0 * math.sqrt(effective_permittivity(w, h, er))) - 2 * fringe_extension(w, h, er)
    g1 = w / (120 * C0 / f0)
    r_edge = 1 / (2 * g1)
    inset = length / math.pi * math.acos(math.sqrt(min(1.0, 50.0 / r_edge)))
    return {"W": w, "L": length, "inset": inset}


class Settings:
    """Mesh sizes (metres) and the sweep. The air needs about six second-order elements
    per wavelength; the substrate and the coax need their own, much smaller sizes. The
    patch's edges need the smallest: the fringing field there, which lengthens the patch
    by about half the substrate's height on each side, sets the resonance; elements of
    2 mm along the edges put the least |S11| 0.9 % lower than elements of 0.3 mm (0.5 mm:
    0.25 %, 0.35 mm: 0.02 %)."""

    def __init__(self, f0, coarse):
        lam = C0 / f0
        self.coarse = coarse
        self.air_h = lam / (5 if coarse else 7)
        self.substrate_h = 4e-3 if coarse else 2.5e-3
        self.coax_h = 1.0e-3 if coarse else 0.6e-3
        self.patch_h = 3e-3 if coarse else 2e-3
        self.edge_h = 1e-3 if coarse else 0.3e-3
        n = 11 if coarse else 21
        self.freqs = np.linspace(0.9 * f0, 1.1 * f0, n)
        self.order = 2
        self.gap = lam / 4  # from the substrate to the absorbing walls


# --- Stages ------------------------------------------------------------------------------

class StageError(RuntimeError):
    """A stage of the run failed; the message names the stage, the object and a remedy."""


@contextmanager
def stage(name, what, remedy, times, written=()):
    """Times the stage NAME and turns any failure into a StageError naming it, the object
    WHAT it worked on and the REMEDY to try, a Ctrl-C into Interrupted naming it and the
    files WRITTEN before it. The block gets a dict whose "cut" it sets when Ctrl-C cut
    its work short (a sweep): its time is then not printed as a finished stage's."""
    start = time.perf_counter()
    state = {"cut": False}  # set by a stage that Ctrl-C cut short and that goes on with what it has
    try:
        with interrupt_stage(name, written):
            yield state
    except StageError:
        raise
    except Exception as e:  # noqa: BLE001 - every failure is reported with its stage
        raise StageError(f"{name}: {what} failed: {type(e).__name__}: {e} -- {remedy}") from e
    times[name] = time.perf_counter() - start
    if not state["cut"]:
        print(f"[{name}] {times[name]:.2f} s", flush=True)


def faces_at(g, obj, axis, value, outer=False, tol=1e-7):
    """The face keys of object OBJ whose centroid lies at coordinate VALUE along AXIS
    (0, 1, 2); with OUTER only those on the model's outer boundary."""
    keys = [k for k in g.faces_of(obj) if not outer or k[3] == -2]
    return [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[axis] - value) < tol]


def outline_points(length, width, z, step):
    """Points every STEP (or closer) along the outline of the patch [-L/2, L/2] x
    [-W/2, W/2] at height z."""
    nx, ny = math.ceil(length / step), math.ceil(width / step)
    xs = np.linspace(-length / 2, length / 2, nx + 1)
    ys = np.linspace(-width / 2, width / 2, ny + 1)
    return [(x, y, z) for x in xs for y in (-width / 2, width / 2)] + \
        [(x, y, z) for x in (-length / 2, length / 2) for y in ys[1:-1]]


def build_model(d, s, f0):
    """The antenna as a quellon Geometry; returns (geometry, handles). The patch's
    resonant length L runs along x, its width W along y, the floor z = 0 is the ground
    plane and the feed sits on the x axis, `inset` in from the edge x = -L/2."""
    from quellon import Geometry
    from quellon.materials import Air, Dielectric

    w, length = d["W"], d["L"]
    margin = 10e-3  # substrate beyond the patch
    sub = (length + 2 * margin, w + 2 * margin)
    gap = s.gap
    box = (sub[0] + 2 * gap, sub[1] + 2 * gap, H + gap)
    feed_x = -length / 2 + d["inset"]

    g = Geometry()
    air = g.add_box(box, (-box[0] / 2, -box[1] / 2, 0.0), maxh=s.air_h)
    substrate = g.add_box((sub[0], sub[1], H), (-sub[0] / 2, -sub[1] / 2, 0.0), maxh=s.substrate_h)
    patch = g.add_plate((-length / 2, -w / 2, H), (length, 0.0, 0.0), (0.0, w, 0.0), maxh=s.patch_h)
    coax = g.add_cylinder(COAX_RADIUS, COAX_LENGTH, (feed_x, 0.0, -COAX_LENGTH), maxh=s.coax_h)
    pin = g.add_cylinder(PIN_RADIUS, COAX_LENGTH + H, (feed_x, 0.0, -COAX_LENGTH), maxh=s.coax_h)
    g.make_void([pin])  # the pin is metal: a hole whose walls conduct
    g.add_size_points(outline_points(length, w, H, s.edge_h), s.edge_h)

    g.set_material([air], Air())
    g.set_material([coax], Air())
    g.set_material([substrate], Dielectric(ER, tand=TAND))
    g.add_pec([(patch, -1, -1, -1)])
    port_face = faces_at(g, coax, 2, -COAX_LENGTH)
    g.add_coax_port(port_face, ri=PIN_RADIUS, ro=COAX_RADIUS, er=1.0, power=POWER,
                    origin=(feed_x, 0.0, -COAX_LENGTH), z_axis=(0.0, 0.0, -1.0))
    # Only the outer faces (other side -2, the outside) absorb: an absorbing condition on
    # the air's faces against the substrate would be a lossy sheet inside the model (the
    # set-up refuses it).
    floor = faces_at(g, air, 2, 0.0, outer=True) + faces_at(g, substrate, 2, 0.0, outer=True)
    walls = [k for k in g.faces_of(air) if k[3] == -2 and k not in floor]
    g.add_abc(walls)
    # The far field integrates over the absorbing walls; the floor, flat and conducting,
    # is taken as an infinite ground plane (image currents).
    g.add_far_field(walls + floor)
    # Unclaimed outer faces (floor, coax walls, pin) are perfect conductors.
    return g, {"air": air, "substrate": substrate, "patch": patch, "coax": coax, "pin": pin,
               "port": port_face, "walls": walls, "floor": floor, "feed_x": feed_x, "box": box}


def input_impedance(freqs, s11, z0, line=COAX_LENGTH):
    """Zin where the pin leaves the ground plane: S11 moved up the LINE metres of air
    coax from the port (fields go as exp(j w t), so the line turned the reflection by
    exp(-2 j k0 line)), then Z0 (1 + G) / (1 - G)."""
    k0 = 2 * np.pi * np.asarray(freqs) / C0
    g = np.asarray(s11) * np.exp(2j * k0 * line)
    return z0 * (1 + g) / (1 - g)


def probe_reactance(f, h=H, er=ER, r0=PIN_RADIUS):
    """The series reactance of a probe of radius r0 across a substrate of height h, from
    the post in a parallel-plate line: X = eta k h / (2 pi) ln(2 / (gamma k r0)),
    eta = eta0 / sqrt(er), k = k0 sqrt(er), gamma = exp(0.5772) = 1.781."""
    k0 = 2 * np.pi * np.asarray(f, dtype=float) / C0
    k = k0 * math.sqrt(er)
    eta = ETA0 / math.sqrt(er)
    return eta * k * h / (2 * np.pi) * np.log(2 / (math.exp(EULER_GAMMA) * k * r0))


def sampled_least(freqs, y):
    """The frequency of the least y: the sampled minimum refined by the parabola through
    it and its two neighbours."""
    k = int(np.argmin(y))
    if k == 0 or k == len(freqs) - 1:
        return float(freqs[k])
    f, v = np.asarray(freqs[k - 1:k + 2]), np.asarray(y[k - 1:k + 2])
    a, b, _ = np.polyfit(f - f[1], v, 2)
    return float(f[1] - b / (2 * a)) if a > 0 else float(f[1])


def rising_zero(freqs, y, near):
    """Where y rises through zero (interpolated linearly), the crossing nearest NEAR;
    None if y never rises through zero."""
    y = np.asarray(y)
    ks = [k for k in range(len(y) - 1) if y[k] < 0 <= y[k + 1]]
    if not ks:
        return None
    zeros = [freqs[k] + (freqs[k + 1] - freqs[k]) * y[k] / (y[k] - y[k + 1]) for k in ks]
    return float(min(zeros, key=lambda f: abs(f - near)))


def resonances(freqs, s11, z0):
    """The resonance of the sweep, measured four ways (Hz; None where a measure has no
    crossing in the band):
      "resistance"  the peak of Re(Zin) at the ground plane: the TM010 resonance of the
                    patch cavity, which the probe's series reactance does not move;
      "reactance"   where Im(Zin) less the probe's reactance falls through zero: the same
                    resonance with the probe taken off by its formula;
      "phase"       where Zin turns real going up (its phase falls through 0): the
                    cavity's resonance pushed up by the probe's inductance;
      "match"       the least |S11|: where the feed matches best, set by the feed as
                    much as by the cavity.
    Near a parallel resonance the susceptance B runs straight through zero and
    1 / Re(Z) = G + B^2 / G is a parabola, so the samples are interpolated in those."""
    freqs = np.asarray(freqs)
    zin = input_impedance(freqs, s11, z0)
    f_r = sampled_least(freqs, 1 / zin.real)
    return {"resistance": f_r,
            "reactance": rising_zero(freqs, np.imag(1 / (zin - 1j * probe_reactance(freqs))), f_r),
            "phase": rising_zero(freqs, np.imag(1 / zin), f_r),
            "match": sampled_least(freqs, 20 * np.log10(np.abs(s11)))}


def resonance_report(d, freqs, s11, z0, res):
    """The printed lines on the resonance: the four measures and the two cavity-model
    estimates they answer to."""
    f_static = cavity_resonance(d["W"], d["L"], dispersive=False)
    f_disp = cavity_resonance(d["W"], d["L"])
    zin = input_impedance(freqs, s11, z0)
    f_r = res["resistance"]
    k = int(np.argmin(np.abs(np.asarray(freqs) - f_r)))

    def at(f):
        if f is None:
            return "none in the band"
        return (f"{f / 1e9:.4f} GHz ({100 * (f / f_static - 1):+.2f} % | {100 * (f / f_disp - 1):+.2f} %)")

    k_min = int(np.argmin(np.abs(s11)))
    return "\n".join([
        f"cavity model (TM010): {f_static / 1e9:.4f} GHz with the zero-frequency er_eff, {f_disp / 1e9:.4f} GHz "
        f"with er_eff at the resonance; measured (from the first | the second):",
        f"  resonance, peak Re(Zin)     {at(f_r)}  R = {zin.real[k]:.1f} ohm",
        f"  Im(Zin) - X_probe = 0       {at(res['reactance'])}  X_probe = {float(probe_reactance(f_r)):.1f} ohm",
        f"  Zin real (phase 0)          {at(res['phase'])}",
        f"  best match, least |S11|     {at(res['match'])}  {20 * np.log10(abs(s11[k_min])):.1f} dB sampled"])


def plane_cut(pattern, phi_deg):
    """The gain (dBi) over theta from -90 to 90 degrees in the plane phi = PHI_DEG."""
    theta = np.degrees(pattern.theta_rad)
    phi = np.degrees(pattern.phi_rad)
    gain = pattern.gain_dbi
    up = theta <= 90.0 + 1e-9
    j0 = int(np.argmin(np.abs(phi - phi_deg)))
    j1 = int(np.argmin(np.abs(phi - (phi_deg + 180.0) % 360.0)))
    th = np.concatenate([-theta[up][::-1], theta[up][1:]])
    g = np.concatenate([gain[j1][up][::-1], gain[j0][up][1:]])
    return th, g


def plot(plt, path, freqs, s11, res, pattern, design_f0, partial=None):
    """The |S11| panel and the pattern panel; `res` None leaves the resonance out, and
    `partial` ("3 of 11 frequencies") titles the figure as a partial sweep."""
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(11, 4.2))
    ax1.plot(freqs / 1e9, 20 * np.log10(np.abs(s11)), "o-")
    if res is not None:
        f_res = res["resistance"]
        ax1.axvline(f_res / 1e9, color="grey", ls="--", label=f"resonance {f_res / 1e9:.4f} GHz (peak R)")
        ax1.axvline(res["match"] / 1e9, color="grey", ls="-.", label=f"best match {res['match'] / 1e9:.4f} GHz")
        ax2.set_title(f"pattern at {f_res / 1e9:.3f} GHz")
    ax1.axvline(design_f0 / 1e9, color="grey", ls=":", label=f"design {design_f0 / 1e9:.3f} GHz")
    ax1.set_xlabel("frequency (GHz)")
    ax1.set_ylabel("|S11| (dB)")
    ax1.grid(True)
    ax1.legend()
    if pattern is not None:
        for phi, label in ((0.0, "E-plane (phi = 0)"), (90.0, "H-plane (phi = 90)")):
            th, g = plane_cut(pattern, phi)
            ax2.plot(th, g, label=label)
        ax2.set_ylim(max(-30.0, float(np.max(pattern.gain_dbi)) - 40.0), float(np.max(pattern.gain_dbi)) + 3.0)
    ax2.set_xlabel("theta (degrees)")
    ax2.set_ylabel("realised gain (dBi)")
    ax2.grid(True)
    if pattern is not None:
        ax2.legend()
    if partial is not None:
        fig.suptitle(f"partial sweep: {partial}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def peak_inside(freqs, s11, z0):
    """Whether the peak of Re(Zin) over these frequencies lies inside them (not at
    either end), as a resonance found from them must."""
    if len(freqs) < 3:
        return False
    k = int(np.argmin(1 / input_impedance(freqs, s11, z0).real))
    return 0 < k < len(freqs) - 1


def run(out_dir=".", coarse=False, f0=2.45e9, order=None, freqs=None, plot_png=True, written=None):
    """The whole run; returns a dict with the design, the mesh statistics, the sweep,
    Zin at the ground plane, the resonance (the peak of Re(Zin)) and its other measures,
    the pattern at the resonance and the stage times. After a sweep cut short by Ctrl-C
    "partial" says how many frequencies finished of how many; the resonance, its
    measures and the pattern are None when the finished frequencies do not hold it.
    `written` (a list) gets the name of every file done."""
    from quellon import Simulation

    written = [] if written is None else written
    plt = pyplot() if plot_png else None
    os.makedirs(out_dir, exist_ok=True)
    s = Settings(f0, coarse)
    if order is not None:
        s.order = order
    if freqs is not None:
        s.freqs = np.asarray(freqs, dtype=float)
    times = {}

    with stage("model", "the patch geometry", "check the dimensions printed above", times, written):
        d = design_patch(f0)
        print(f"patch W = {d['W'] * 1e3:.2f} mm, L = {d['L'] * 1e3:.2f} mm, feed {d['inset'] * 1e3:.2f} mm "
              f"in from the edge, on {H * 1e3:.1f} mm FR-4 (er {ER}, tan d {TAND})")
        g, parts = build_model(d, s, f0)
        if len(parts["port"]) != 1 or not parts["walls"] or not parts["floor"]:
            raise RuntimeError(f"face selection found {len(parts['port'])} port faces, "
                               f"{len(parts['walls'])} walls and {len(parts['floor'])} floor faces")

    with stage("mesh", "the air box, substrate, patch and coax feed",
               "try a larger size (maxh) on the object named in the message, or --coarse", times, written):
        mesh, stats = g.mesh()
        print(f"mesh: {stats.n_tets} tetrahedra, {stats.n_nodes} nodes, min dihedral "
              f"{stats.quality_min:.1f} deg")

    with stage("set-up", f"the order-{s.order} problem on {stats.n_tets} tetrahedra",
               "check the port and boundary lines above; coarsen the mesh if memory runs out", times, written):
        model = g.model()
        sim = Simulation(mesh, model, s.freqs, order=s.order)
        print(f"set-up: {sim.n_dofs} unknowns")

    def progress(i, f, smat):
        print(f"  frequency {i + 1}/{len(s.freqs)}: {f / 1e9:.4f} GHz  |S11| = "
              f"{20 * math.log10(max(abs(smat[0, 0]), 1e-300)):7.2f} dB", flush=True)

    with stage("solve", f"the sweep of {len(s.freqs)} frequencies",
               "coarsen the mesh or use fewer frequencies if memory or time runs out", times, written) as sweep:
        result = run_sweep(sim, progress)
        s11 = result.sparams[:, 0, 0]
        z0 = result.port_impedances[:, 0]
        done = len(result.frequencies)
        partial = f"{done} of {len(s.freqs)} frequencies" if done < len(s.freqs) else None
        sweep["cut"] = partial is not None
        name = "patch_antenna" if partial is None else "patch_antenna_partial"
        supported = partial is None or peak_inside(result.frequencies, s11, z0)
        res = resonances(result.frequencies, s11, z0) if supported else None
        f_res = res["resistance"] if res is not None else None
        if done > 0:
            with whole_file(os.path.join(out_dir, name + ".s1p")) as tmp:
                result.to_touchstone(tmp)
            written.append(name + ".s1p")
    if partial is not None:
        print(sweep_line(done, len(s.freqs), written), flush=True)
        if done == 0:
            # Nothing to report on: the line above is the run's last.
            return {"design": d, "settings": s, "stats": stats, "simulation": sim, "result": result, "s11": s11,
                    "zin": input_impedance(result.frequencies, s11, z0), "resonance": None, "resonances": None,
                    "pattern": None, "efficiency": None, "times": times, "png": None, "partial": partial}
        print(f"wrote {name}.s1p with the {partial} that finished (partial sweep)")
        if res is None:
            # Nothing at a resonance: no far field, gain or efficiency.
            return without_resonance(partial, d, s, stats, sim, result, s11, z0, name, out_dir, plt, f0, times,
                                     written)

    with stage("far field", f"the pattern at {f_res / 1e9:.4f} GHz",
               "check that the absorbing walls and the far-field faces were found", times, written):
        k = int(np.argmin(np.abs(result.frequencies - f_res)))
        pattern = sim.compute_farfield(result, k, 0)
        if pattern is None:
            raise RuntimeError("no far-field surface in the model")

    png = os.path.join(out_dir, name + ".png")
    if plt is not None:
        with stage("plot", png, "check that OUT_DIR is writable", times, written), whole_file(png) as tmp:
            plot(plt, tmp, result.frequencies, s11, res, pattern, f0, partial)
        written.append(os.path.basename(png))

    print(resonance_report(d, result.frequencies, s11, z0, res))
    # The port sends in POWER; what does not come back is accepted, and what of that the
    # far field does not carry away heats the FR-4.
    accepted = POWER * (1.0 - abs(s11[k]) ** 2)
    efficiency = pattern.radiated_power / accepted
    print(f"peak realised gain {pattern.peak_gain_dbi:.2f} dBi, directivity {pattern.peak_directivity_dbi:.2f} dBi, "
          f"radiation efficiency {100 * efficiency:.0f} %, mismatch {10 * math.log10(accepted / POWER):.2f} dB "
          f"at {result.frequencies[k] / 1e9:.4f} GHz")
    print("stage times: " + ", ".join(f"{k} {v:.2f} s" for k, v in times.items()))
    return {"design": d, "settings": s, "stats": stats, "simulation": sim, "result": result, "s11": s11,
            "zin": input_impedance(result.frequencies, s11, z0), "resonance": f_res, "resonances": res,
            "pattern": pattern, "efficiency": efficiency, "times": times, "png": png, "geometry": g, "parts": parts,
            "partial": partial}


def without_resonance(partial, d, s, stats, sim, result, s11, z0, name, out_dir, plt, f0, times, written):
    """The end of a run whose sweep, cut short, holds no resonance: the plot of the
    finished frequencies, if any, and the run's dict with no resonance or pattern."""
    freqs = result.frequencies
    png = None
    print(f"no resonance: the peak of Re(Zin) is not inside the finished frequencies ({freqs[0] / 1e9:.4f} to "
          f"{freqs[-1] / 1e9:.4f} GHz); no far field, gain or efficiency")
    if plt is not None:
        png = os.path.join(out_dir, name + ".png")
        with stage("plot", png, "check that OUT_DIR is writable", times, written), whole_file(png) as tmp:
            plot(plt, tmp, freqs, s11, None, None, f0, partial)
        written.append(os.path.basename(png))
    print("stage times: " + ", ".join(f"{k} {v:.2f} s" for k, v in times.items()))
    return {"design": d, "settings": s, "stats": stats, "simulation": sim, "result": result, "s11": s11,
            "zin": input_impedance(freqs, s11, z0), "resonance": None, "resonances": None, "pattern": None,
            "efficiency": None, "times": times, "png": png, "partial": partial}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir", nargs="?", default=".")
    parser.add_argument("--coarse", action="store_true", help="coarse mesh and sweep (quick)")
    parser.add_argument("--f0", type=float, default=2.45e9, help="design frequency in Hz")
    parser.add_argument("--order", type=int, default=None, help="element order (1 or 2)")
    args = parser.parse_args(argv)
    written = []
    try:
        out = run(args.out_dir, coarse=args.coarse, f0=args.f0, order=args.order, written=written)
    except StageError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as err:
        return interrupted_status(err, written)
    # A sweep cut short by Ctrl-C ends as an interrupted program does.
    return STATUS if out["partial"] is not None else 0


if __name__ == "__main__":
    sys.exit(guarded(main))
