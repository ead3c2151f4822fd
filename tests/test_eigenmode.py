"""Eigenmodes from Python: run_eigenmode on a gmsh PEC box against the closed-form
cavity resonances and mode shape, Q of a lossy fill, of copper walls, of a conducting
fill at any target and of a resistive sheet against closed forms; slabs that conduct or
disperse and copper cavities at their own complex frequency from targets far off; both
members of a degenerate pair, modes far from the target and the warning when fewer come
back than asked; the warning for what the analysis leaves out, the Eigenmode class and
the mode field methods, refusals and thread binding."""

import os
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pytest
from scipy.optimize import newton
from scipy.special import jn_zeros, jnp_zeros

import quellon._native as native
from quellon._native import Eigenmode, ErrorIndicator, Geometry, RadiationPattern, Simulation
from quellon.materials import Air, Dielectric
from thread_runner import run_on_thread

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from wr90_mesh import write_wr90_msh  # noqa: E402

A, B, D = 22.86e-3, 10.16e-3, 30e-3
C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1 / (MU0 * C0 ** 2)
ETA0 = MU0 * C0


def cavity(m, n, p):
    return C0 / 2 * np.sqrt((m / A) ** 2 + (n / B) ** 2 + (p / D) ** 2)


@pytest.fixture(scope="module")
def box_msh(tmp_path_factory):
    """The box 22.86 x 10.16 x 30 mm: its side "walls" and ends "port1" (z = 0) and
    "port2" (z = 30 mm) around the volume "air"."""
    pytest.importorskip("gmsh")
    path = str(tmp_path_factory.mktemp("box") / "box.msh")
    write_wr90_msh(path, h=3.5e-3, length=D)
    return path


def box_model(path, material=None, build=None):
    """(mesh, model) of the box filled with `material` (air); `build(g)` places physics
    (none: every wall a perfect conductor)."""
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], material or Air())
    if build:
        build(g)
    mesh, _ = g.mesh()
    return mesh, g.model()


@pytest.fixture(scope="module")
def pec_box(box_msh):
    """The PEC box: (mesh, model of air, model of a tand 1e-3 fill)."""
    return [box_model(box_msh, material) for material in (Air(), Dielectric(1.0, tand=1e-3))]


@pytest.fixture(scope="module")
def box_modes(pec_box):
    mesh, model = pec_box[0]
    sim = Simulation(mesh, model, [12e9], eigenmode=(12e9, 4))
    return sim, sim.run_eigenmode()


def test_classes_as_registered():
    names = native.__all__
    assert names.index("Eigenmode") < names.index("RadiationPattern") < names.index("ErrorIndicator")
    assert names.index("Eigenmode") > names.index("Simulation")
    assert names.index("ErrorIndicator") + 1 == names.index("TdSession")
    assert Eigenmode.__module__ == "builtins" and RadiationPattern.__module__ == "builtins"
    assert ErrorIndicator.__module__ == "quellon"
    assert Eigenmode.__doc__ == "One eigenmode of a cavity / waveguide."
    assert RadiationPattern.__doc__ == "Far-field radiation pattern with directivity, gain, axial ratio, LCP/RCP."
    assert ErrorIndicator.__doc__.startswith("Per-tetrahedron residual error indicator of one ``(frequency, port)``\n")
    for cls in (Eigenmode, RadiationPattern, ErrorIndicator):
        with pytest.raises(TypeError):
            cls()
    assert Eigenmode.q_factor.__doc__ == "Quality factor Q = f_re / (2 * f_im). Infinite for lossless modes."
    assert Simulation.run_eigenmode.__text_signature__ == "($self)"
    assert Simulation.mode_field_at_nodes.__text_signature__ == "($self, mode)"


def test_pec_box_resonances(box_modes, capfd):
    sim, modes = box_modes
    assert all(isinstance(m, Eigenmode) for m in modes)
    # Nearest the 12 GHz target first: TE102, TE201, TE101, TE011.
    expected = [cavity(1, 0, 2), cavity(2, 0, 1), cavity(1, 0, 1), cavity(0, 1, 1)]
    np.testing.assert_allclose(np.array(expected) / 1e9, [11.9523, 14.0339, 8.2439, 15.5767], atol=1e-4)
    np.testing.assert_allclose([m.frequency_hz for m in modes], expected, rtol=5e-3)
    for m in modes:
        assert m.q_factor == float("inf")
        assert m.frequency_imag_hz == 0.0
        assert m.field.dtype == np.complex128 and m.field.shape == (sim.n_dofs,)


def test_te101_mode_shape(box_modes):
    sim, modes = box_modes
    te101 = modes[2]
    e = sim.mode_field_at_nodes(te101)
    nodes = sim.mesh_nodes
    assert e.shape == (len(nodes), 3) and e.dtype == np.complex128
    # E_y only, |E_y| ~ sin(pi x / a) sin(pi z / d), up to a global complex factor.
    shape = np.sin(np.pi * nodes[:, 0] / A) * np.sin(np.pi * nodes[:, 2] / D)
    scale = np.vdot(shape, e[:, 1]) / np.vdot(shape, shape)
    np.testing.assert_allclose(e[:, 1] / scale, shape, atol=0.03)
    assert np.abs(e[:, [0, 2]]).max() < 0.03 * np.abs(scale)
    abc = sim.mode_field_abc(te101)
    assert abc.dtype == np.float32 and abc.shape == (3 * len(nodes),)
    np.testing.assert_allclose(abc[0::3], (e.real ** 2).sum(axis=1), rtol=1e-5, atol=1e-30)
    np.testing.assert_allclose(abc[1::3], (e.imag ** 2).sum(axis=1), rtol=1e-5, atol=1e-30)


def test_loss_tangent_q(pec_box):
    mesh, model = pec_box[1]
    modes = Simulation(mesh, model, [12e9], eigenmode=(12e9, 2)).run_eigenmode()
    assert len(modes) == 2
    for m in modes:
        assert m.q_factor == pytest.approx(1000.0, rel=0.01)
        assert m.frequency_imag_hz > 0


def copper_q(walls, sigma=5.8e7):
    """Q of TE101 from the loss of copper on `walls`: "ends" (z = 0, d) count one each
    ("end"), "walls" the four side walls (closed form of the wall currents)."""
    f = cavity(1, 0, 1)
    k = 2 * np.pi * f / C0
    rs = np.sqrt(np.pi * f * MU0 / sigma)
    # Per wall of the a x b x d box: each end a^3 b, each x wall b d^3, the y walls
    # together a^3 d + a d^3.
    loss = walls.count("end") * A ** 3 * B + 2 * B * D ** 3 + A ** 3 * D + A * D ** 3
    return (k * A * D) ** 3 * B * ETA0 / (2 * np.pi ** 2 * rs) / loss


def surface_impedances(groups):
    def build(g):
        for name in groups:
            g.add_surface_impedance([name], conductivity=5.8e7, mur=1.0, er=1.0)
    return build


@pytest.mark.parametrize("groups, walls", [
    (("walls", "port1", "port2"), ("end", "end")),  # a copper cavity
    (("walls", "port1"), ("end",)),                 # five copper walls, the last a perfect conductor
], ids=["copper cavity", "five copper walls"])
def test_copper_walls_give_the_cavity_q(box_msh, box_modes, groups, walls):
    mesh, model = box_model(box_msh, build=surface_impedances(groups))
    modes = Simulation(mesh, model, [9e9], eigenmode=(cavity(1, 0, 1), 1)).run_eigenmode()
    q = copper_q(walls)
    assert modes[0].q_factor == pytest.approx(q, rel=0.01)
    # The surface reactance, equal to its resistance, lowers f by f / (2 Q) from the
    # perfect conductor's on the same mesh.
    f_pec = box_modes[1][2].frequency_hz
    assert (f_pec - modes[0].frequency_hz) / f_pec == pytest.approx(1 / (2 * q), rel=0.05)
    assert modes[0].frequency_imag_hz == pytest.approx(modes[0].frequency_hz / (2 * q), rel=0.01)


@pytest.mark.parametrize("sigma, target", [(0.05, 0.5), (0.05, 1.0), (0.005, 0.5)])
def test_conducting_fill_q_holds_at_the_modes_own_frequency(box_msh, sigma, target):
    # A fill of conductivity sigma: omega^2 - j omega sigma / eps0 = omega0^2, so
    # omega = sqrt(omega0^2 - a^2) + j a with a = sigma / (2 eps0), whatever the target.
    mesh, model = box_model(box_msh, Dielectric(1.0, conductivity=sigma))
    f0 = cavity(1, 0, 1)
    modes = Simulation(mesh, model, [f0], eigenmode=(target * f0, 1)).run_eigenmode()
    a = sigma / (2 * EPS0)
    w = np.sqrt((2 * np.pi * f0) ** 2 - a ** 2)
    assert modes[0].frequency_hz == pytest.approx(w / (2 * np.pi), rel=1e-3)
    assert modes[0].q_factor == pytest.approx(w / (2 * a), rel=0.01)


def test_resistive_sheet_q_by_transverse_resonance():
    # A 1 kohm lumped element across the middle of the box (z = d/2), its current along
    # E of TE101: a shunt sheet of R a / b ohm on the TE10 line between two shorts,
    # 2 (-j Y cot(beta d / 2)) + b / (R a) = 0 with Y = beta / (omega mu0), for complex omega.
    r = 1000.0
    g = Geometry()
    halves = [g.add_box((A, B, D / 2), (0, 0, z), maxh=4e-3) for z in (0.0, D / 2)]
    g.set_material(halves, Air())
    keys = g.faces_of(halves[0])
    sheet = [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[2] - D / 2) < 1e-9]
    g.add_lumped_element(sheet, r=r, l=0.0, direction=(0, 1, 0), width=A, height=B)
    mesh, _ = g.mesh()

    def line(w):
        beta = np.sqrt(w ** 2 / C0 ** 2 - (np.pi / A) ** 2 + 0j)
        return -2j * beta / (w * MU0) / np.tan(beta * D / 2) + B / (r * A)

    w0, w1 = 2 * np.pi * cavity(1, 0, 1) * (1 + 0.03j), 2 * np.pi * cavity(1, 0, 1) * (1 + 0.04j)
    while abs(w1 - w0) > 1e-12 * abs(w1):
        w0, w1 = w1, w1 - line(w1) * (w1 - w0) / (line(w1) - line(w0))
    assert abs(line(w1)) < 1e-12
    modes = Simulation(mesh, g.model(), [9e9], eigenmode=(cavity(1, 0, 1), 1)).run_eigenmode()
    assert modes[0].frequency_hz == pytest.approx(w1.real / (2 * np.pi), rel=1e-3)
    assert modes[0].q_factor == pytest.approx(w1.real / (2 * w1.imag), rel=0.02)


# A PEC box 22.86 x 10.16 x 25 mm with a slab 5 mm thick against x = 0 over its full
# height and length: its lowest mode has E along y only and no y variation, and its
# complex resonance solves the transverse-resonance condition
# kx1 cot(kx1 t) + kx2 cot(kx2 (a - t)) = 0, kx^2 = er k0^2 - (pi / d)^2, for complex omega.
SLAB_D, SLAB_T = 25e-3, 5e-3
DEBYE_TAU = 1 / (2 * np.pi * 9e9)
DRUDE_WP, DRUDE_GAMMA = 2 * np.pi * 5e9, 2 * np.pi * 1e9
SLAB_FILLINGS = {
    "conducting": (Dielectric(2.0, conductivity=1.0), lambda w: 2 - 1j * 1.0 / (w * EPS0), 8.8e9 * (1 + 0.08j)),
    "Debye": (Dielectric(2.0, debye=SimpleNamespace(er_inf=2.0, er_static=4.0, tau_s=DEBYE_TAU)),
              lambda w: 2 + 2 / (1 + 1j * w * DEBYE_TAU), 8e9 * (1 + 0.02j)),
    "Drude": (Dielectric(3.0, drude=SimpleNamespace(er_inf=3.0, plasma_freq_hz=5e9, damping_freq_hz=1e9)),
              lambda w: 3 - DRUDE_WP ** 2 / (w * w - 1j * w * DRUDE_GAMMA), 7.5e9 * (1 + 0.01j)),
}


def slab_resonance(er, guess_hz):
    """The slab box's complex resonance in Hz for the slab's permittivity er(omega)."""
    def condition(w):
        beta = np.pi / SLAB_D
        kx1 = np.sqrt(er(w) * (w / C0) ** 2 - beta ** 2 + 0j)
        kx2 = np.sqrt((w / C0) ** 2 - beta ** 2 + 0j)
        return kx1 * np.cos(kx1 * SLAB_T) * np.sin(kx2 * (A - SLAB_T)) + kx2 * np.cos(kx2 * (A - SLAB_T)) * np.sin(kx1 * SLAB_T)
    w = newton(condition, 2 * np.pi * guess_hz, tol=1e-6, maxiter=100)
    assert abs(condition(w)) < 1e-9 * abs(condition(2 * np.pi * guess_hz)) + 1e-6
    return w / (2 * np.pi)


@pytest.mark.parametrize("h", [4e-3, pytest.param(3e-3, marks=pytest.mark.heavy)])
# Under the sanitizers one filling is solved; the plain run solves them all.
@pytest.mark.parametrize("filling", [f if f == "Drude" else pytest.param(f, marks=pytest.mark.heavy) for f in SLAB_FILLINGS])
def test_lossy_slab_resonates_at_its_own_complex_frequency(filling, h):
    # The loss fills a fifth of the box: the mode's shape changes with its complex
    # frequency, from a target at half of it, on it or 30 % above (where other modes
    # lie nearer the target: the nearest four are asked for).
    material, er, guess = SLAB_FILLINGS[filling]
    f = slab_resonance(er, guess)
    q = f.real / (2 * f.imag)
    g = Geometry()
    slab = g.add_box((SLAB_T, B, SLAB_D), (0, 0, 0), maxh=h)
    rest = g.add_box((A - SLAB_T, B, SLAB_D), (SLAB_T, 0, 0), maxh=h)
    g.set_material([slab], material)
    g.set_material([rest], Air())
    mesh, _ = g.mesh()
    for target, n in ((0.5, 1), (1.0, 1), (1.3, 4)):
        modes = Simulation(mesh, g.model(), [f.real], eigenmode=(target * f.real, n)).run_eigenmode()
        assert len(modes) == n
        mode = min(modes, key=lambda m: abs(m.frequency_hz - f.real))
        assert mode.frequency_hz == pytest.approx(f.real, rel=5e-4), target
        assert mode.q_factor == pytest.approx(q, rel=0.01), target


# The slab box again, its slab lossy enough (Q 2 to 6) that the problem taken at the
# target misplaces its modes, and a Drude slab whose modes nearest a target far below
# sit among surface plasmons: from targets at half the lowest mode, on it and 30 % above
# it, n 4 and 6, every mode comes once and they are the n nearest (by |f^2 - f_t^2| of
# the complex frequency) of all the roots found, each of which a target on it finds
# again. The third box holds a resistive sheet across its middle beside a lighter slab.
# Far below the modes of a slab conducting enough (a thirtieth of the lowest, or from
# 0.1 and 0.8 of it for a fourth box whose slab loses more), the problem taken at the
# target sees the slab as a near conductor, its nearest modes diffusing into it: the
# lowest-Q modes are the hardest to find from there.
LOSSY_BOXES = {
    "conducting slab": (Dielectric(2.0, conductivity=1.0), None, 8.85e9, (0.03, 0.5, 1.0, 1.3)),
    "Drude slab": (Dielectric(3.0, drude=SimpleNamespace(er_inf=3.0, plasma_freq_hz=8e9, damping_freq_hz=4e9)),
                   None, 8.47e9, (0.5, 1.0, 1.3)),
    "conducting slab and a sheet": (Dielectric(2.0, conductivity=0.2), 200e3, 8.57e9, (0.5, 1.0, 1.3)),
    "strongly conducting slab": (Dielectric(3.0, conductivity=5.0), None, 9.96e9, (0.1, 0.8, 1.0)),
}


def lossy_box(kind, h):
    material, sheet_ohm, _, _ = LOSSY_BOXES[kind]
    g = Geometry()
    slab = g.add_box((SLAB_T, B, SLAB_D), (0, 0, 0), maxh=h)
    g.set_material([slab], material)
    if sheet_ohm is None:
        g.set_material([g.add_box((A - SLAB_T, B, SLAB_D), (SLAB_T, 0, 0), maxh=h)], Air())
    else:
        halves = [g.add_box((A - SLAB_T, B, SLAB_D / 2), (SLAB_T, 0, z), maxh=h) for z in (0.0, SLAB_D / 2)]
        g.set_material(halves, Air())
        keys = g.faces_of(halves[0])
        sheet = [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[2] - SLAB_D / 2) < 1e-9]
        g.add_lumped_element(sheet, r=sheet_ohm, l=0.0, direction=(0, 1, 0), width=A - SLAB_T, height=B)
    mesh, _ = g.mesh()
    return mesh, g.model()


def modes_near(mesh, model, target, n):
    """The complex frequencies and fields of run_eigenmode, which must warn of nothing."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        modes = Simulation(mesh, model, [target], eigenmode=(target, n)).run_eigenmode()
    return [complex(m.frequency_hz, m.frequency_imag_hz) for m in modes], [np.asarray(m.field) for m in modes]


@pytest.mark.parametrize("kind, h", [(k, h) if (k, h) == ("conducting slab", 3e-3) else
                                     pytest.param(k, h, marks=pytest.mark.heavy)
                                     for h in (3e-3, 2e-3) for k in LOSSY_BOXES])
def test_lossy_modes_come_once_and_nearest_from_any_target(kind, h):
    mesh, model = lossy_box(kind, h)
    _, _, f0, scales = LOSSY_BOXES[kind]
    runs = {}
    for scale in scales:
        for n in (4, 6):
            freqs, fields = modes_near(mesh, model, scale * f0, n)
            assert len(freqs) == n, (scale, n)
            for i in range(n):
                for j in range(i):
                    overlap = abs(np.vdot(fields[i], fields[j])) / np.linalg.norm(fields[i]) / np.linalg.norm(fields[j])
                    assert overlap < 0.99, (scale, n, freqs[i], freqs[j])
            runs[scale * f0, n] = freqs
    # The roots found, and the targets that found each.
    roots, seen = [], []

    def add(f, target):
        for i, r in enumerate(roots):
            if abs(f - r) <= 1e-6 * abs(r):
                seen[i].add(target)
                return
        roots.append(f)
        seen.append({target})

    for (target, _), freqs in runs.items():
        for f in freqs:
            add(f, target)
    # A root that one target alone found is found again, with the same complex
    # frequency, from a target on it: where its distance is least, with as many modes
    # asked for as lie nearer (a low Q puts others nearer).
    for r, targets in list(zip(roots, seen)):
        if len(targets) > 1:
            continue
        on = np.sqrt((r * r).real)
        n = 1 + sum(abs(f * f - on * on) < abs(r * r - on * on) for f in roots)
        freqs, _ = modes_near(mesh, model, on, n)
        assert min(abs(f - r) for f in freqs) <= 1e-6 * abs(r), (r, freqs)
        for f in freqs:
            add(f, on)
    for (target, n), freqs in runs.items():
        nearest = sorted(roots, key=lambda f: abs(f * f - target * target))[:n]
        assert len(freqs) == n and all(min(abs(f - g) for g in nearest) <= 1e-6 * abs(f) for f in freqs), \
            (target, n, freqs, nearest)
        # Nearest first.
        np.testing.assert_array_less(-np.diff([abs(f * f - target * target) for f in freqs]), 1e-9 * target ** 2)


def test_mesh_accuracy_is_judged_at_the_modes_returned():
    # Order 1 at a sixth of the wavelength of 12 GHz, the target at 2 GHz: the mesh
    # passes at the target, but the modes returned reach some 14 GHz, where it is
    # warned, at the highest of them.
    g = Geometry()
    g.set_material([g.add_box((A, B, SLAB_D), (0, 0, 0))], Air())
    mesh, _ = g.mesh(maxh=C0 / 12e9 / 6)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sim = Simulation(mesh, g.model(), [2e9], order=1, eigenmode=(2e9, 3))
    with pytest.warns(RuntimeWarning, match=r"order 1 is inaccurate on this mesh at|the mesh is too coarse for") as said:
        modes = sim.run_eigenmode()
    top = f"{max(m.frequency_hz for m in modes):.4e}".replace("e+", "e")
    assert [str(w.message) for w in said if top + " Hz" in str(w.message)], (top, [str(w.message) for w in said])


def copper_rs(f, sigma=5.8e7):
    return np.sqrt(np.pi * f * MU0 / sigma)


def copper_box_modes(a, b, d):
    """(f, Q) of TE101 and TE102 of an a x b x d copper box (wall currents, Rs at each
    mode's own frequency)."""
    out = []
    for p in (1, 2):
        f = C0 / 2 * np.sqrt((1 / a) ** 2 + (p / d) ** 2)
        k = 2 * np.pi * f / C0
        loss = 2 * p ** 2 * a ** 3 * b + 2 * b * d ** 3 + p ** 2 * a ** 3 * d + a * d ** 3
        out.append((f, (k * a * d) ** 3 * b * ETA0 / (2 * np.pi ** 2 * copper_rs(f)) / loss))
    return out


def copper_cylinder_modes(r, h):
    """(f, Q) of TM010 and TE111 of a copper cylinder of radius r and height h."""
    x01 = jn_zeros(0, 1)[0]
    f_tm = C0 * x01 / (2 * np.pi * r)
    q_tm = r * h / (copper_rs(f_tm) / (np.pi * f_tm * MU0) * (r + h))  # r h / (delta (r + h))
    p = jnp_zeros(1, 1)[0]
    beta = np.pi / h
    k = np.sqrt((p / r) ** 2 + beta ** 2)
    f_te = k * C0 / (2 * np.pi)
    q_te = ((k * r) ** 3 * ETA0 * r * h * (1 - 1 / p ** 2)
            / (4 * p ** 2 * copper_rs(f_te) * (r * h / 2 * (1 + (beta * r / p ** 2) ** 2) + (beta * r ** 2 / p) ** 2 * (1 - 1 / p ** 2))))
    return [(f_tm, q_tm), (f_te, q_te)]


@pytest.mark.parametrize("shape, h", [
    ("box", 3e-3), pytest.param("box", 2.5e-3, marks=pytest.mark.heavy),
    pytest.param("cylinder", 2.5e-3, marks=pytest.mark.heavy), pytest.param("cylinder", 2e-3, marks=pytest.mark.heavy),
])
def test_copper_cavity_q_from_a_target_25_percent_off(shape, h):
    # Copper walls in one add_surface_impedance call. The box's target 25 % above its
    # TE101 has TE102 nearer; the cylinder's 25 % below its TM010 has TM010 and both
    # polarisations of TE111 as its three nearest. Every mode's Q as its closed form.
    g = Geometry()
    if shape == "box":
        body = g.add_box((20e-3, 12e-3, 30e-3), (0, 0, 0), maxh=h)
        expected = copper_box_modes(20e-3, 12e-3, 30e-3)
        target, n = 1.25 * expected[0][0], 2
    else:
        body = g.add_cylinder(15e-3, 20e-3, maxh=h)
        expected = copper_cylinder_modes(15e-3, 20e-3)
        target, n = 0.75 * expected[0][0], 3
    np.testing.assert_allclose([q for _, q in expected],
                               [8297.7, 10439.6] if shape == "box" else [11343.9, 12804.3], rtol=1e-4)
    g.set_material([body], Air())
    g.add_surface_impedance(g.faces_of(body), conductivity=5.8e7, mur=1.0, er=1.0)
    mesh, _ = g.mesh()
    modes = Simulation(mesh, g.model(), [target], eigenmode=(target, n)).run_eigenmode()
    assert len(modes) == n
    found = []
    for m in modes:
        f, q = min(expected, key=lambda e: abs(e[0] - m.frequency_hz))
        assert m.frequency_hz == pytest.approx(f, rel=3e-3)
        assert m.q_factor == pytest.approx(q, rel=5e-3)
        found.append(f)
    assert sorted(found) == sorted(f for f, _ in expected) + ([expected[1][0]] if shape == "cylinder" else [])


@pytest.mark.parametrize("sigma", [0.0, 0.05], ids=["empty", "conducting fill"])
def test_degenerate_pair_comes_back_twice(sigma):
    # TE111 and TM111 of the box 20 x 12 x 30 mm share 15.4004 GHz; the six resonances
    # nearest 12 GHz (by |f^2 - f_t^2|) hold both. A conducting fill moves every mode to
    # omega = sqrt(omega0^2 - a^2) + j a, a = sigma / (2 eps0): the pair stays a pair,
    # and the search for the roots at their own frequency returns both members.
    a, b, d = 20e-3, 12e-3, 30e-3
    damping = sigma / (2 * EPS0) / (2 * np.pi)
    resonances = []
    for m in range(4):
        for n in range(4):
            for p in range(4):
                f = C0 / 2 * np.sqrt((m / a) ** 2 + (n / b) ** 2 + (p / d) ** 2)
                te = (m or n) and p
                tm = m and n
                if te or tm:
                    resonances += [complex(np.sqrt(f * f - damping ** 2), damping)] * (bool(te) + bool(tm))
    nearest = sorted(resonances, key=lambda f: abs(f * f - 12e9 ** 2))[:6]
    pair_f = np.sqrt(15.4004e9 ** 2 - damping ** 2)
    assert sum(abs(f.real - pair_f) < 1e6 for f in nearest) == 2
    g = Geometry()
    box = g.add_box((a, b, d), (0, 0, 0), maxh=2.5e-3)
    g.set_material([box], Dielectric(1.0, conductivity=sigma) if sigma else Air())
    mesh, _ = g.mesh()
    modes = Simulation(mesh, g.model(), [12e9], eigenmode=(12e9, 6), order=2).run_eigenmode()
    np.testing.assert_allclose(sorted(m.frequency_hz for m in modes), sorted(f.real for f in nearest), rtol=1e-3)
    np.testing.assert_allclose([m.frequency_imag_hz for m in modes], [damping] * 6, rtol=1e-6, atol=1e-6 * 12e9)
    pair = [np.asarray(m.field) for m in modes if abs(m.frequency_hz - pair_f) < 2e7]
    assert len(pair) == 2
    assert abs(np.vdot(*pair)) < 0.99 * np.linalg.norm(pair[0]) * np.linalg.norm(pair[1])


# Order 1 on a coarse mesh: its accuracy is not what this tests.
@pytest.mark.filterwarnings("ignore:order 1 is inaccurate:RuntimeWarning")
@pytest.mark.parametrize("gmsh_h, why", [
    (12e-3, r"the discrete problem holds no more \(the iteration spanned every direction of the mesh's space\); a "
            r"finer mesh holds more$"),
    (None, r"the others did not converge to a residual below 1e-8 in \d+ Lanczos steps\. Those found lie between "
           r"[\d.]+ and [\d.]+ GHz: ask for fewer modes per call, and aim further calls beyond them"),
], ids=["mesh holds no more", "not converged"])
def test_fewer_modes_than_asked_are_warned(tmp_path, monkeypatch, gmsh_h, why):
    # Order 1 on a gmsh box of a few cells (some tens of modes), or on the coarsest box
    # of quellon's mesher (some hundreds, more than 400 steps converge): the warning
    # says how many came back and why, also with the log silenced.
    monkeypatch.setenv("QUELLON_LOG", "off")
    if gmsh_h:
        pytest.importorskip("gmsh")
        write_wr90_msh(str(tmp_path / "box.msh"), h=gmsh_h, length=D)
        mesh, model = box_model(str(tmp_path / "box.msh"))
    else:
        g = Geometry()
        box = g.add_box((20e-3, 12e-3, 30e-3), (0, 0, 0), maxh=12e-3)
        g.set_material([box], Air())
        mesh, _ = g.mesh()
        model = g.model()
    if gmsh_h:
        # So few cells are far too coarse for 12 GHz, and said so.
        with pytest.warns(RuntimeWarning, match=r"^the mesh is too coarse for 1\.2000e10 Hz: .* its resonances and "
                                                r"fields are wrong\."):
            sim = Simulation(mesh, model, [12e9], eigenmode=(12e9, 500), order=1)
    else:
        sim = Simulation(mesh, model, [12e9], eigenmode=(12e9, 500), order=1)
    with pytest.warns(UserWarning, match=r"^run_eigenmode found \d+ of the 500 modes asked for near 12 GHz: " + why) as record:
        modes = sim.run_eigenmode()
    assert 0 < len(modes) < 500
    assert str(record[0].message).startswith(f"run_eigenmode found {len(modes)} of the 500 ")


def test_fused_halves_resonate_as_filled_by_the_first_half():
    # A closed box of two halves fused, the first er = 2, the second er = 3 and lossy:
    # the fused box is one region of the first's filling, so TE101 sits at
    # f101 / sqrt(2) and loses nothing.
    g = Geometry()
    halves = [g.add_box((A, B, D / 2), (0, 0, z), maxh=4e-3) for z in (0.0, D / 2)]
    g.set_material([halves[0]], Dielectric(2.0))
    g.set_material([halves[1]], Dielectric(3.0, conductivity=0.05))
    g.fuse(halves)
    mesh, _ = g.mesh()
    f = cavity(1, 0, 1) / np.sqrt(2.0)
    modes = Simulation(mesh, g.model(), [f], eigenmode=(f, 1)).run_eigenmode()
    assert modes[0].frequency_hz == pytest.approx(f, rel=5e-3)
    # The lossy material stays in the model, on no element: only round-off is left of Q.
    assert modes[0].q_factor > 1e12


def test_ports_and_absorbing_faces_are_left_out_with_a_warning(box_msh):
    # Both ends open to the analysis: each is a magnetic wall, so the lowest TE10
    # resonance is the guide's cut-off c / (2 a), the field uniform along z.
    def build(g):
        g.add_pec(["walls"])
        g.add_rect_port(["port1"], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
        g.add_abc(["port2"])
    mesh, model = box_model(box_msh, build=build)
    sim = Simulation(mesh, model, [7e9], eigenmode=(6.7e9, 1))
    with pytest.warns(UserWarning, match=r"^run_eigenmode leaves out what a closed resonator's eigenproblem cannot "
                                         r"hold: the rectangular port on tag \d+ \(port 1\) acts as a magnetic wall; "
                                         r"the ABC on tag \d+ acts as a magnetic wall\. The modes are those of the "
                                         r"structure closed so"):
        modes = sim.run_eigenmode()
    assert modes[0].frequency_hz == pytest.approx(C0 / (2 * A), rel=2e-3)
    assert modes[0].q_factor == float("inf")


# Order 1 on a coarse mesh: its accuracy is not what this tests.
@pytest.mark.filterwarnings("ignore:order 1 is inaccurate:RuntimeWarning")
def test_refusals_and_empty_requests(pec_box, box_modes, capfd):
    mesh, model = pec_box[0]
    plain = Simulation(mesh, model, [12e9])
    with pytest.raises(RuntimeError, match=r"^no eigenmode target: build the Simulation with eigenmode=\(f, n\)$"):
        plain.run_eigenmode()
    assert Simulation(mesh, model, [12e9], eigenmode=(12e9, 0)).run_eigenmode() == []
    # A mode of another basis is refused, not read in the wrong one.
    other = Simulation(mesh, model, [12e9], order=1)
    _, modes = box_modes
    for method in (other.mode_field_at_nodes, other.mode_field_abc):
        with pytest.raises(ValueError, match=r"^the mode holds \d+ DOFs but this simulation has \d+: it comes from "
                                             r"another simulation$"):
            method(modes[0])
    with pytest.raises(TypeError):
        plain.mode_field_at_nodes(plain)


def test_thread_binding(box_modes):
    sim, modes = box_modes
    out = run_on_thread(lambda: modes[0].frequency_hz)
    assert type(out["error"]) is RuntimeError
    assert "quellon::PyEigenmode is unsendable, but sent to another thread" in str(out["error"])
    assert modes[0].frequency_hz > 0
