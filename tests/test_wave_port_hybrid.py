"""Hybrid modes on faces of several materials pass whole: the HE11 mode of a round guide
with a thick dielectric rod (strong longitudinal E and H; its propagation constant from the
exact two-layer dispersion relation), the same rod off the axis, and a rectangular guide
with a dielectric slab on its broad wall. A straight lossless line keeps its power
(|S11|^2 + |S21|^2 = 1), reflects nothing and turns S21 by exp(-j beta L)."""

import math

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import jv, jvp, yv, yvp

from quellon import Geometry, Simulation
from quellon.materials import Air, Dielectric

# Round guides meshed coarse on purpose: their chords' volume is not what is checked.
pytestmark = pytest.mark.filterwarnings(
    "ignore:the mesh of region .* volume than drawn:RuntimeWarning",
    "ignore:.*other propagating mode of the cut-off:UserWarning",
)

C0 = 299792458.0
MU0 = 4e-7 * math.pi
EPS0 = 1 / (MU0 * C0 ** 2)
MM = 1e-3
LENGTH = 30 * MM
R, ROD = 10 * MM, 5 * MM


def he11_beta(f, c, a, er_rod, er_out=1.0):
    """beta of HE11 in a PEC guide of radius a around a rod of radius c: the 4 x 4
    determinant of the field matching at r = c (J1 inside, J1 / Y1 outside vanishing at a)."""
    w = 2 * math.pi * f
    k0 = w / C0

    def det(beta):
        k1 = np.sqrt(complex(k0 ** 2 * er_rod - beta ** 2))
        k2 = np.sqrt(complex(k0 ** 2 * er_out - beta ** 2))
        F = lambda r: jv(1, k2 * r) * yv(1, k2 * a) - yv(1, k2 * r) * jv(1, k2 * a)
        Fp = lambda r: jvp(1, k2 * r) * yv(1, k2 * a) - yvp(1, k2 * r) * jv(1, k2 * a)
        G = lambda r: jv(1, k2 * r) * yvp(1, k2 * a) - yv(1, k2 * r) * jvp(1, k2 * a)
        Gp = lambda r: jvp(1, k2 * r) * yvp(1, k2 * a) - yvp(1, k2 * r) * jvp(1, k2 * a)
        J, Jp = jv(1, k1 * c), jvp(1, k1 * c)
        m = np.array([
            [J, 0, -F(c), 0],
            [0, J, 0, -G(c)],
            [beta * J / c / k1 ** 2, w * MU0 * Jp / k1, -beta * F(c) / c / k2 ** 2, -w * MU0 * Gp(c) / k2],
            [w * EPS0 * er_rod * Jp / k1, beta * J / c / k1 ** 2, -w * EPS0 * er_out * Fp(c) / k2,
             -beta * G(c) / c / k2 ** 2],
        ], dtype=complex)
        return np.linalg.det(m)

    betas = np.linspace(k0 * math.sqrt(er_rod) * (1 - 1e-6), 1e-3, 3000)
    d = np.array([det(b) for b in betas])
    part = np.real if np.nanmax(np.abs(d.real)) > np.nanmax(np.abs(d.imag)) else np.imag
    v = part(d)
    for i in range(len(betas) - 1):  # the first true root from above is HE11
        if np.isfinite(v[i]) and np.isfinite(v[i + 1]) and np.sign(v[i]) != np.sign(v[i + 1]):
            b = brentq(lambda x: part(det(x)), betas[i + 1], betas[i])
            if abs(det(b)) < 1e-3 * min(abs(d[i]), abs(d[i + 1])):
                return b
    raise AssertionError("no HE11 root")


def test_the_exact_he11_root_is_the_filled_guide_te11_when_both_layers_are_alike():
    f, er = 12e9, 2.0
    kc = 1.841183781 / R
    assert he11_beta(f, ROD, R, er, er) == pytest.approx(math.sqrt(er * (2 * math.pi * f / C0) ** 2 - kc ** 2), rel=1e-6)


def end_faces(g, solids, axis):
    faces = [k for s in solids for k in g.faces_of(s)]
    return [[faces[i] for i in g.select_extreme(faces, axis, top)] for top in (False, True)]


def model(case, h):
    g = Geometry(maxh=h)
    if case in ("rod", "rod_off_axis"):
        body = g.add_cylinder(R, LENGTH)
        rod = g.add_cylinder(ROD if case == "rod" else 3 * MM, LENGTH, (0, 0, 0) if case == "rod" else (3 * MM, 2 * MM, 0))
        solids, er = [body, rod], 4.0
    else:  # a 22.86 x 10.16 mm guide with a 3 mm er 2.2 slab on its bottom wall
        body = g.add_box((22.86 * MM, 10.16 * MM, LENGTH), (0, 0, 0))
        rod = g.add_box((22.86 * MM, 3 * MM, LENGTH), (0, 0, 0))
        solids, er = [body, rod], 2.2
    g.set_material([body], Air())
    g.set_material([rod], Dielectric(er))
    g.bring_to_front([rod])
    return g, solids


# (case, frequencies, exact beta or None). Before: the thick rod's |S11| reached 0.27 and
# |S11|^2 + |S21|^2 1.135, however fine the mesh.
CASES = [
    ("rod", [7.5e9, 9e9], lambda f: he11_beta(f, ROD, R, 4.0)),
    ("rod_off_axis", [10e9], None),
    ("slab", [10e9], None),
]


@pytest.mark.parametrize("case,freqs,beta", CASES, ids=[c[0] for c in CASES])
def test_a_hybrid_mode_on_a_layered_face_passes_whole(case, freqs, beta):
    g, solids = model(case, 2.5 * MM)
    ends = end_faces(g, solids, "z")  # the other outer faces are metal
    for end in ends:
        g.add_wave_port(end, mode_kind="auto", mode_index=0, power=1.0, f0=freqs[-1])
    mesh, _ = g.mesh()
    result = Simulation(mesh, g.model(), freqs, order=2).run_sweep()
    for f, s in zip(freqs, result.sparams):
        assert abs(s[0, 0]) < 0.03, (f, abs(s[0, 0]))
        assert abs(abs(s[1, 0]) - 1) < 0.01, (f, abs(s[1, 0]))
        assert abs(abs(s[0, 0]) ** 2 + abs(s[1, 0]) ** 2 - 1) < 2e-3, (f, abs(s[0, 0]) ** 2 + abs(s[1, 0]) ** 2)
        if beta is not None:
            # The rod's chords at this mesh hold a few percent less dielectric: beta within
            # 7 % (2 % at 9 GHz, 5.5 % at 7.5 GHz, nearer HE11's cut-off).
            err = (np.angle(s[1, 0]) + beta(f) * LENGTH + np.pi) % (2 * np.pi) - np.pi
            assert abs(err) < 0.07 * beta(f) * LENGTH, (f, err, beta(f) * LENGTH)
