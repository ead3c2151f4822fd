"""Wave ports keep the mode a user means over the whole sweep, on straight lossless lines
and guides at two meshes each: a microstrip's quasi-TEM mode from 0.1 to 8 GHz (no
cut-off, its line impedance against a finite-difference solve of the box's quasi-static
line, the 50 ohm Touchstone file as scikit-rf reads it), TE10 of a
20 x 19.5 mm guide (TE01 only 5 % above it) square to the axes and turned 45 degrees, the
HE11 pair of a round guide with a dielectric rod, and TE11 of a round guide along x
(oriented by the default axis, global y).
Each passes whole: |S21| = 1, no power made, S21's phase exp(-j beta L) where a closed form
gives beta."""

import math

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg

# Round guides meshed coarse on purpose: their chords' volume is not what is checked.
pytestmark = pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")

from quellon import Geometry, Simulation
from quellon.materials import Air, Dielectric

C0 = 299792458.0
MM = 1e-3
LENGTH = 40 * MM


def phase_error_deg(s21, beta, length=LENGTH):
    return (np.degrees(np.angle(s21) + beta * length) + 180.0) % 360.0 - 180.0


def end_faces(g, solids, axis):
    faces = [k for s in solids for k in g.faces_of(s)]
    return [[faces[i] for i in g.select_extreme(faces, axis, top)] for top in (False, True)]


def solve(g, ends, freqs, **port):
    for end in ends:
        g.add_wave_port(end, power=1.0, **port)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), freqs, order=2)
    return sim, sim.run_sweep()


# --- microstrip -------------------------------------------------------------------------
W, H, ER = 3.06 * MM, 1.6 * MM, 4.4
BOX, AIR, MS_LENGTH = 16 * MM, 8 * MM, 30 * MM


def hammerstad_jensen(w, h, er):
    """Quasi-static Z0 (ohm) and effective permittivity of a microstrip line."""
    u = w / h
    a = 1 + math.log((u ** 4 + (u / 52) ** 2) / (u ** 4 + 0.432)) / 49 + math.log(1 + (u / 18.1) ** 3) / 18.7
    b = 0.564 * ((er - 0.9) / (er + 3)) ** 0.053
    e_eff = (er + 1) / 2 + (er - 1) / 2 * (1 + 10 / u) ** (-a * b)
    f = 6 + (2 * math.pi - 6) * math.exp(-((30.666 / u) ** 0.7528))
    z_air = 60 * math.log(f / u + math.sqrt(1 + (2 / u) ** 2))
    return z_air / math.sqrt(e_eff), e_eff


def boxed_line_impedance(d=0.02 * MM):
    """Quasi-static Z0 (ohm) of this box's microstrip by finite differences on a grid of
    step d over half the cross-section (a magnetic wall on the symmetry plane): the
    energies of the strip's unit potential in the substrate and in vacuum, Z0 =
    eta0 / sqrt(C C0) per eps0."""
    nx, ny = round(BOX / 2 / d) + 1, round((H + AIR) / d) + 1
    js = round(H / d)
    held = np.zeros((nx, ny), bool)
    held[-1, :] = held[:, 0] = held[:, -1] = True
    value = np.zeros((nx, ny))
    strip = np.arange(nx) * d <= W / 2 + 1e-9 * d
    held[strip, js], value[strip, js] = True, 1.0
    free = ~held
    number = np.full((nx, ny), -1)
    number[free] = np.arange(free.sum())

    def energy(er):
        # Links along x take the mean permittivity on the interface, links along y their side's.
        ex = np.where(np.arange(ny) < js, er, 1.0)
        ex[js] = 0.5 * (er + 1)
        ey = np.where(np.arange(ny - 1) < js, er, 1.0)
        a, b = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
        links = [(a[:-1], b[:-1], a[1:], b[1:], np.broadcast_to(ex, (nx - 1, ny))),
                 (a[:, :-1], b[:, :-1], a[:, 1:], b[:, 1:], np.broadcast_to(ey, (nx, ny - 1)))]
        rows, cols, vals, rhs = [], [], [], np.zeros(free.sum())
        for i1, j1, i2, j2, e in links:
            for p, q in (((i1, j1), (i2, j2)), ((i2, j2), (i1, j1))):
                own = free[p]
                r, e_own = number[p][own], e[own]
                rows += [r]; cols += [r]; vals += [e_own]
                other = free[q][own]
                rows += [r[other]]; cols += [number[q][own][other]]; vals += [-e_own[other]]
                np.add.at(rhs, r[~other], e_own[~other] * value[q][own][~other])
        n = free.sum()
        k = scipy.sparse.csc_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))
        phi = value.copy()
        phi[free] = scipy.sparse.linalg.spsolve(k, rhs)
        return 2 * sum(np.sum(e * (phi[i1, j1] - phi[i2, j2]) ** 2) for i1, j1, i2, j2, e in links)

    return 376.730313668 / math.sqrt(energy(ER) * energy(1.0))


def microstrip(h, freqs, f0):
    g = Geometry(maxh=h)
    sub = g.add_box((MS_LENGTH, BOX, H), (0, -BOX / 2, 0))
    top = g.add_box((MS_LENGTH, BOX, AIR), (0, -BOX / 2, H))
    g.set_material([sub], Dielectric(ER))
    g.set_material([top], Air())
    pec = g.add_pec([g.add_plate((0, -W / 2, H), (MS_LENGTH, 0, 0), (0, W, 0))])
    return solve(g, end_faces(g, [sub, top], "x"), freqs, mode_kind="auto", mode_index=0, f0=f0, pec=[pec])


MS_FREQS = [0.1e9, 0.5e9, 1e9, 2e9, 3e9, 4e9, 4.5e9, 5e9, 6e9, 7e9, 8e9]


@pytest.fixture(scope="module")
def boxed_z0():
    return boxed_line_impedance()


@pytest.mark.parametrize("h", [2 * MM, pytest.param(1.5 * MM, marks=pytest.mark.heavy)])
def test_a_microstrip_keeps_its_line_mode_and_impedance_over_the_sweep(h, boxed_z0, tmp_path, recwarn):
    # Before: 48 / 50 ohm at 3 / 4 GHz, then 207 ohm (a TE/TM wave impedance) from 4.5 GHz,
    # and below 0.3 GHz "below cut-off" with S = 0; then 45.5 ohm at 0.1 GHz with 2 mm
    # elements (the face's own static field too smooth at the strip's edges), |S11| at
    # 50 ohm up to 0.064.
    skrf = pytest.importorskip("skrf")
    _, result = microstrip(h, MS_FREQS, 3e9)
    assert not [w for w in recwarn if "cut-off" in str(w.message)]
    _, e_eff = hammerstad_jensen(W, H, ER)
    z = result.port_impedances.real
    # The line impedance over the sweep, never a wave impedance: the box's quasi-static
    # line where dispersion is small, then rising smoothly (+7 % at 8 GHz by Hammerstad
    # and Jensen's dispersion).
    f = np.array(MS_FREQS)
    low = f <= 3e9
    assert np.all(np.abs(z[low] / boxed_z0 - 1) < 0.03), (z[low], boxed_z0)
    assert np.all(np.abs(z / boxed_z0 - 1) < 0.10), z
    assert np.all(np.diff(z, axis=0) > -0.002 * boxed_z0) and np.all(np.diff(z, axis=0) < 0.02 * boxed_z0), z
    s = result.sparams
    assert np.all(np.abs(np.abs(s[:, 1, 0]) - 1) < 0.01)
    assert np.all(np.abs(np.abs(s[:, 0, 0]) ** 2 + np.abs(s[:, 1, 0]) ** 2 - 1) < 2e-3)
    # As a 50 ohm line in a 50 ohm Touchstone file read by scikit-rf.
    path = tmp_path / "line.s2p"
    result.to_touchstone(str(path))
    net = skrf.Network(str(path))
    assert np.allclose(net.z0, 50.0)
    assert np.all(np.abs(net.s[:, 0, 0]) < 0.05), np.abs(net.s[:, 0, 0])
    assert np.all(np.abs(net.s[:, 1, 1]) < 0.05), np.abs(net.s[:, 1, 1])
    # The phase on the quasi-static line's beta at the low end (dispersion grows above).
    k0 = 2 * np.pi * f[:4] / C0
    assert np.all(np.abs(phase_error_deg(s[:4, 1, 0], k0 * math.sqrt(e_eff), MS_LENGTH)) < 3.0)


# --- guides -----------------------------------------------------------------------------
R = 10 * MM


def near_square(h, turned):
    g = Geometry(maxh=h)
    body = g.add_box((20 * MM, 19.5 * MM, LENGTH), (-10 * MM, -9.75 * MM, 0))
    if turned:
        g.rotate(body, math.pi / 4, (0, 0, 1), (0, 0, 0))
    g.set_material([body], Air())
    return g, [body]


def round_guide(h, filling=None, axis=(0.0, 0.0, 1.0)):
    g = Geometry(maxh=h)
    body = g.add_cylinder(R, LENGTH, (0, 0, 0), axis)
    g.set_material([body], Air())
    if filling == "rod":
        rod = g.add_cylinder(3 * MM, LENGTH)
        g.set_material([rod], Dielectric(4.0))
        g.bring_to_front([rod])
    return g, [body]


def guide_case(case, h):
    """The model, its port's keywords, the axis along it and the beta of its mode (None
    without a closed form)."""
    f = 10e9
    k0 = 2 * np.pi * f / C0
    if case in ("near_square", "near_square_45"):
        g, solids = near_square(h, case.endswith("45"))
        return g, solids, "z", dict(mode_kind="auto", mode_index=0, f0=f), np.sqrt(k0 ** 2 - (np.pi / (20 * MM)) ** 2)
    if case == "round_x":
        g, solids = round_guide(h, axis=(1.0, 0.0, 0.0))
        return g, solids, "x", dict(mode_kind="te", mode_index=0, f0=f), np.sqrt(k0 ** 2 - (1.841183781 / R) ** 2)
    g, solids = round_guide(h, case)
    return g, solids, "z", dict(mode_kind="auto", mode_index=0, f0=f), None


@pytest.mark.parametrize("case", ["near_square", "near_square_45", "rod", "round_x"])
@pytest.mark.parametrize("h", [3 * MM, pytest.param(2.5 * MM, marks=pytest.mark.heavy)])
def test_a_guide_passes_its_mode_whole(case, h):
    # Before: the 20 x 19.5 guide took TE01 at one end and TE10 at the other (|S21| 1e-5),
    # a TE10 / TE01 mixture turned (0.972); the rod made power (|S11|^2 + |S21|^2 1.01).
    g, solids, axis, port, beta = guide_case(case, h)
    outer = [k for s in solids for k in g.faces_of(s)]
    ends = end_faces(g, solids, axis)
    g.add_pec([k for k in outer if k not in ends[0] + ends[1]])
    if case == "round_x":
        # TE11's other member has its cut-off: the port says it does not count it.
        with pytest.warns(UserWarning, match="1 other propagating mode of the cut-off of its mode 0"):
            sim, result = solve(g, ends, [10e9], **port)
    else:
        sim, result = solve(g, ends, [10e9], **port)
    s = result.sparams[0]
    assert abs(abs(s[1, 0]) - 1) < 0.01, abs(s[1, 0])
    assert abs(abs(s[0, 0]) ** 2 + abs(s[1, 0]) ** 2 - 1) < 2e-3
    if beta is not None:  # the round wall's facets set a few degrees at these meshes
        assert abs(phase_error_deg(s[1, 0], beta)) < 6.0
    if case == "round_x":
        # TE11 of a face across x takes its electric field along global y at the centre.
        nodes = sim.mesh_nodes
        centre = np.argmin(np.hypot(nodes[:, 1], nodes[:, 2]) + np.abs(nodes[:, 0] - LENGTH / 2))
        e = sim.field_at_nodes(result, 0, 0).reshape(-1, 3)[centre]
        e = (e * np.conj(e[np.argmax(np.abs(e))])).real
        assert abs(e[1]) / np.linalg.norm(e) > 0.99, e
