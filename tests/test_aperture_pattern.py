"""An open-ended WR-90 radiating through a conducting flange into a box of absorbing
walls: its far field without a named surface (the absorbing walls, closed by the flange
as a ground plane; the port at the guide's far end and the guide's walls radiate nothing)
against the TE10 aperture in an infinite ground plane, evaluated here on its own; and the
same solution through a named surface inside the box, whose radiated power is the
discrete solution's own (never above what the port accepts)."""

import numpy as np
import pytest

from quellon import Geometry, Simulation
from quellon.materials import Air

C0 = 299792458.0
A, B = 22.86e-3, 10.16e-3  # WR-90
GUIDE = 15e-3  # from the port to the aperture in the flange z = 0
GAP = 15e-3  # from the aperture's edges to the absorbing walls, 0.4 wavelengths at 8 GHz
INNER = 20e-3  # the named surface: a box 10 mm beyond the aperture's edges, 10 mm tall
FREQS = [8e9, 10e9, 12e9]


def aperture_directivity_dbi(f, n_theta=201, n_phi=360):
    """Peak directivity of the TE10 field E_y = cos(pi x / a) on an a x b aperture in an
    infinite conducting plane: the magnetic current 2 E x n radiating into the half space,
    U ~ |F|^2 (sin^2 phi + cos^2 theta cos^2 phi) with F the aperture field's transform
    (closed form), integrated over the hemisphere by the midpoint rule."""
    k = 2 * np.pi * f / C0

    def intensity(t, p):
        x = k * np.sin(t) * np.cos(p) * A / 2
        y = k * np.sin(t) * np.sin(p) * B / 2
        # int cos(pi x / a) exp(j kx x) dx = (pi a / 2) cos(X) / ((pi / 2)^2 - X^2); its
        # limit a / 2 at X = pi / 2 is never sampled here.
        fx = (np.pi * A / 2) * np.cos(x) / ((np.pi / 2) ** 2 - x ** 2)
        fy = B * np.sinc(y / np.pi)
        return (fx * fy) ** 2 * (np.sin(p) ** 2 + np.cos(t) ** 2 * np.cos(p) ** 2)

    theta = (np.arange(n_theta) + 0.5) * (np.pi / 2) / n_theta
    phi = (np.arange(n_phi) + 0.5) * 2 * np.pi / n_phi
    t, p = np.meshgrid(theta, phi, indexing="ij")
    power = np.sum(intensity(t, p) * np.sin(t)) * (np.pi / 2 / n_theta) * (2 * np.pi / n_phi)
    broadside = intensity(0.0, 0.0)
    return 10 * np.log10(4 * np.pi * broadside / power)


def test_aperture_reference_itself():
    # Published figures of the flanged TE10 aperture (5.76 / 6.30 / 6.94 dBi), and the
    # small-aperture limit: a short magnetic dipole over a conducting plane, 3 (4.77 dBi).
    for f, d in zip(FREQS, (5.76, 6.30, 6.94)):
        assert aperture_directivity_dbi(f) == pytest.approx(d, abs=0.02)
    assert aperture_directivity_dbi(1e6) == pytest.approx(10 * np.log10(3), abs=1e-3)


def faces_at(g, obj, axis, value, outer=False):
    keys = [k for k in g.faces_of(obj) if not outer or k[3] == -2]
    return [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[axis] - value) < 1e-9]


def open_guide(surface=None):
    """The guide below the flange z = 0, the air box above it with absorbing walls and top
    (its floor, the flange, a conductor as every outer face that no physics claims), and
    an inner box around the aperture; `surface` names the far-field surface: "inner box"
    its walls and its floor on the flange, "inner walls" its walls alone, "absorbing" the
    absorbing faces, "absorbing and aperture" those and the guide's end in the flange,
    "faces of the inner box" Geometry.faces_of of it."""
    g = Geometry(maxh=5e-3)
    box = g.add_box((A + 2 * GAP, B + 2 * GAP, GAP), (-A / 2 - GAP, -B / 2 - GAP, 0.0))
    guide = g.add_box((A, B, GUIDE), (-A / 2, -B / 2, -GUIDE))
    inner = g.add_box((A + INNER, B + INNER, INNER / 2), (-(A + INNER) / 2, -(B + INNER) / 2, 0.0))
    g.set_material([box, guide, inner], Air())
    g.add_rect_port(faces_at(g, guide, 2, -GUIDE), width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    floor = faces_at(g, box, 2, 0.0, outer=True)
    absorbing = [k for k in g.faces_of(box) if k[3] == -2 and k not in floor]
    g.add_abc(absorbing)
    sides = [k for k in g.faces_of(inner) if k[0] == inner and k[3] == box]
    if surface is not None:
        g.add_far_field({"inner box": sides + faces_at(g, inner, 2, 0.0, outer=True), "inner walls": sides,
                         "absorbing": absorbing, "absorbing and aperture": absorbing + faces_at(g, guide, 2, 0.0),
                         "faces of the inner box": g.faces_of(inner)}[surface])
    mesh, _ = g.mesh()
    return Simulation(mesh, g.model(), FREQS)


@pytest.fixture(scope="module")
def solved():
    sim = open_guide()
    named = open_guide("inner box")
    # The far-field record adds no face to the mesh: both simulations hold one mesh and
    # basis, so the named surface reads the same solution.
    np.testing.assert_array_equal(named.mesh_nodes, sim.mesh_nodes)
    np.testing.assert_array_equal(named.mesh_tets, sim.mesh_tets)
    assert named.n_dofs == sim.n_dofs
    return sim, named, sim.run_sweep()


def test_default_surface_gives_the_aperture_pattern(solved):
    sim, _, result = solved
    for k, f in enumerate(FREQS):
        p = sim.compute_farfield(result, k, 0)
        assert p.peak_directivity_dbi == pytest.approx(aperture_directivity_dbi(f), abs=0.15), f
        # Nothing below the flange, the beam broadside.
        below = p.theta_rad > np.pi / 2 + 1e-9
        assert (p.directivity_dbi[:, below] == -100.0).all() and (p.e_theta[:, below] == 0).all()
        assert p.directivity_dbi[:, 0].max() == pytest.approx(p.peak_directivity_dbi, abs=0.05)
        # Lossless: all the port accepts is radiated (to the port face's own discretisation,
        # which the S-parameters see).
        accepted = 1 - np.sum(np.abs(result.sparams[k, :, 0]) ** 2)
        assert p.radiated_power == pytest.approx(accepted, rel=1e-3)
        assert p.peak_gain_dbi == pytest.approx(p.peak_directivity_dbi + 10 * np.log10(p.radiated_power), abs=1e-9)


def test_named_inner_surface_radiates_what_the_walls_absorb(solved):
    sim, named, result = solved
    for k in range(len(FREQS)):
        # The radiated power does not depend on the grid: the smallest one does.
        walls = sim.compute_farfield(result, k, 0, n_theta=2, n_phi=1)
        inner = named.compute_farfield(result, k, 0, n_theta=2, n_phi=1)
        # The power crossing the inner surface of this lossless model is what the walls
        # take out, to rounding, and never more than the port accepts.
        assert inner.radiated_power == pytest.approx(walls.radiated_power, rel=1e-9)
        accepted = 1 - np.sum(np.abs(result.sparams[k, :, 0]) ** 2)
        assert inner.radiated_power <= accepted
    # The pattern comes from the inner surface's own currents, 5 mm inside the walls on
    # elements of a sixth of a wavelength: within 0.3 dB of the aperture. The realised
    # gain of the lossless model stays below its directivity.
    p = named.compute_farfield(result, 1, 0)
    assert p.peak_directivity_dbi == pytest.approx(aperture_directivity_dbi(FREQS[1]), abs=0.3)
    assert p.peak_gain_dbi < p.peak_directivity_dbi


@pytest.mark.parametrize("surface, same_as", [pytest.param("absorbing", None, marks=pytest.mark.heavy), ("inner walls", "inner box")])
def test_a_named_surface_open_onto_the_flange_is_closed_by_it(solved, surface, same_as):
    # Named by hand without the flange ring that closes them, the absorbing faces are the
    # default's surface; the inner box's walls without its floor, the inner box. Each
    # opens onto the flange, which stands for the rest as the ground plane: they used to
    # read 6.97 / 7.09 / 7.04 and 7.37 / 7.10 / 7.30 dBi, the peak off axis and field
    # behind the flange, where the default reads 5.86 / 6.46 / 7.25 dBi.
    sim, named, result = solved
    by_hand = open_guide(surface)
    reference = sim if same_as is None else named
    for k in range(len(FREQS)):
        p, q = by_hand.compute_farfield(result, k, 0), reference.compute_farfield(result, k, 0)
        np.testing.assert_allclose(p.directivity_dbi, q.directivity_dbi, atol=1e-9)
        assert p.radiated_power == pytest.approx(q.radiated_power, rel=1e-12)
        below = p.theta_rad > np.pi / 2 + 1e-9
        assert (p.directivity_dbi[:, below] == -100.0).all()


@pytest.mark.parametrize("surface, message", [
    ("absorbing and aperture",
     r"\d+ lie beyond its other faces, away from the port \(ABC on tag \d+\), the first near \(.*\) m: \d+ of its "
     r"faces close the port's region already"),
    ("faces of the inner box",
     r"\d+ lie beyond its other faces, away from the port \(outer faces no record claims, conductors in the solve: a "
     r"void's or a solid's walls\), the first near \(.*\) m: \d+ of its faces close the port's region already"),
], ids=["absorbing faces and the aperture", "faces of the inner box"])
def test_a_named_surface_beyond_the_port_s_own_is_refused(surface, message):
    # The guide's end in the flange closes the port's region alone: the faces beyond it
    # used to add their currents, D 11.8 to 13.5 dBi, gain -88 dBi, P_rad 0 W.
    with pytest.raises(ValueError, match=r"^the far-field surface on tag \d+ \(Geometry\.add_far_field\) is not one "
                                         r"closed surface around port 1: " + message):
        open_guide(surface)
