"""Realised gain counts what the model dissipates: 4 pi U over the port's incident power,
the directivity times the radiated over the incident power. The radiated power is what
leaves through the far-field surface on the solved mesh, so with the power the materials
dissipate, measured on its own from the field (tests/power_budget.py), it adds up to the
power the port accepts: to the solve's rounding (1e-6), the discrete solution's own energy
balance, both on absorbing walls and through a surface inside the model. Models: a
coax-fed quarter-wave monopole on a ground plane (a half-wave dipole by its image) in air
and in a lossy medium, its far field on the absorbing walls without a named surface, and
the example's patch on FR-4 with and without its loss."""

import functools
import math
import os
import re
import sys

import numpy as np
import pytest

from quellon import Geometry, Simulation
from quellon.materials import Air, Dielectric
from power_budget import accepted_power, dielectric_sigma, dissipated_power

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import patch_antenna as ex  # noqa: E402

C0 = 299792458.0
F = 3e9
LAM = C0 / F
PIN, SHIELD, FEED = 0.65e-3, 1.5e-3, 5e-3  # a 50 ohm air line below the ground plane
POWER = 2.0  # W
F_PATCH = 2.35e9  # near the coarse patch's resonance


def faces_at(g, obj, axis, value, outer=False):
    keys = [k for k in g.faces_of(obj) if not outer or k[3] == -2]
    return [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[axis] - value) < 1e-9]


def monopole(medium, inner=None):
    """A 23.5 mm pin standing on the floor z = 0 of an air box (absorbing walls and top,
    the conducting floor), fed by the coax below it. No far-field surface is named: the
    absorbing walls serve, closed by the floor as an infinite ground plane, and the coax's
    port and walls below the floor radiate nothing. With `inner` (m) the far-field surface
    is an inner box of that width around the pin."""
    g = Geometry()
    box = g.add_box((0.1, 0.1, 0.06), (-0.05, -0.05, 0.0), maxh=LAM / 5)
    if inner:
        surface = g.add_box((inner, inner, 0.6 * inner), (-inner / 2, -inner / 2, 0.0), maxh=LAM / 5)
    coax = g.add_cylinder(SHIELD, FEED, (0.0, 0.0, -FEED), maxh=1e-3)
    pin = g.add_cylinder(PIN, FEED + 23.5e-3, (0.0, 0.0, -FEED), maxh=1e-3)
    g.make_void([pin])
    g.set_material([box, surface] if inner else [box], medium)
    g.set_material([coax], Air())
    g.add_coax_port(faces_at(g, coax, 2, -FEED), ri=PIN, ro=SHIELD, er=1.0, power=POWER, origin=(0, 0, -FEED),
                    z_axis=(0, 0, -1))
    floor = faces_at(g, box, 2, 0.0, outer=True)
    walls = [k for k in g.faces_of(box) if k[3] == -2 and k not in floor]
    g.add_abc(walls)
    if inner:
        # Its four sides and top, faces inside the model, and its floor on the ground plane.
        sides = [k for k in g.faces_of(surface) if k[0] == surface and k[3] == box]
        g.add_far_field(sides + faces_at(g, surface, 2, 0.0, outer=True))
    return g


class Solved:
    """A model solved at one frequency: the simulation, its result, the incident power,
    the lossy tetrahedra and their conductivity (S/m)."""

    def __init__(self, sim, result, incident, lossy, sigma):
        self.sim, self.result, self.incident, self.lossy, self.sigma = sim, result, incident, lossy, sigma
        self._lost = None

    def accepted(self):
        return accepted_power(self.result, 0, 0, self.incident)

    def lost(self):
        # Integrated once per model: the tests of one model read the same loss.
        if self._lost is None:
            self._lost = 0.0 if self.sigma == 0.0 else dissipated_power(self.sim, self.result, 0, 0, self.lossy,
                                                                          self.sigma)
        return self._lost


@functools.lru_cache(maxsize=None)
def solved_monopole(tand, inner=None):
    g = monopole(Dielectric(1.0, tand=tand), inner)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [F])
    c = sim.mesh_nodes[sim.mesh_tets].mean(axis=1)
    if inner:  # what the medium dissipates inside the far-field surface
        lossy = (c[:, 2] > 0) & (np.abs(c[:, :2]).max(axis=1) < inner / 2) & (c[:, 2] < 0.6 * inner)
    else:
        lossy = c[:, 2] > 0.0
    return Solved(sim, sim.run_sweep(), POWER, np.nonzero(lossy)[0], dielectric_sigma(F, 1.0, tand))


@functools.lru_cache(maxsize=None)
def solved_patch(tand):
    """The example's coax-fed patch (coarse mesh) on FR-4 of the given loss tangent."""
    d = ex.design_patch(2.45e9)
    saved, ex.TAND = ex.TAND, tand
    try:
        g, _ = ex.build_model(d, ex.Settings(2.45e9, coarse=True), 2.45e9)
    finally:
        ex.TAND = saved
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [F_PATCH], order=2)
    sub = (d["L"] + 20e-3, d["W"] + 20e-3)  # the substrate box (10 mm beyond the patch)
    c = sim.mesh_nodes[sim.mesh_tets].mean(axis=1)
    fr4 = (c[:, 2] > 0) & (c[:, 2] < ex.H) & (np.abs(c[:, 0]) < sub[0] / 2) & (np.abs(c[:, 1]) < sub[1] / 2)
    return Solved(sim, sim.run_sweep(), ex.POWER, np.nonzero(fr4)[0], dielectric_sigma(F_PATCH, ex.ER, tand))


@pytest.fixture(scope="module", autouse=True)
def release_solved_models():
    yield
    solved_monopole.cache_clear()
    solved_patch.cache_clear()


def sphere_power(p):
    """The far field's power over the pattern's grid (W): the trapezoid rule in theta and
    phi, closed at the horizon (theta = 90 degrees, a grid line) over a ground plane z = 0,
    where the field drops to zero."""
    u = (np.abs(p.e_theta) ** 2 + np.abs(p.e_phi) ** 2) / (2 * 376.73031366857)
    w = np.sin(p.theta_rad)
    if not u[:, p.theta_rad > np.pi / 2 + 1e-9].any():
        w = np.where(p.theta_rad > np.pi / 2 + 1e-9, 0.0, w)
        w[np.isclose(p.theta_rad, np.pi / 2)] *= 0.5
    cell = (np.pi / (len(p.theta_rad) - 1)) * (2 * np.pi / len(p.phi_rad))
    return float(np.sum(u * w[None, :]) * cell), u


# (P_rad + P_loss) / P_accepted - 1 of these models is 2e-7 to 2e-6: the solve's rounding.
BALANCE = 1e-5


@pytest.mark.parametrize("model, tand", [("monopole", 0.0), pytest.param("monopole", 0.05, marks=pytest.mark.heavy),
                                         pytest.param("patch", 0.0, marks=pytest.mark.heavy), ("patch", 0.02)])
@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_radiated_power_is_what_the_port_accepts_less_what_the_model_dissipates(model, tand, capfd):
    s = solved_monopole(tand) if model == "monopole" else solved_patch(tand)
    capfd.readouterr()
    p = s.sim.compute_farfield(s.result)
    log = capfd.readouterr().err
    accepted, lost = s.accepted(), s.lost()
    # Energy: what the port accepts is radiated or dissipated. The absorbing walls take
    # out exactly what the solved system dissipates there.
    assert (p.radiated_power + lost) / accepted == pytest.approx(1.0, abs=BALANCE)
    efficiency = p.radiated_power / accepted
    printed = float(re.search(r"radiation efficiency: ([0-9.]+)%", log).group(1))
    assert printed == pytest.approx(100 * efficiency, abs=0.06)
    if tand == 0.0:
        # Never more than the port accepts, so never above 100 %.
        assert efficiency <= 1.0 + 1e-6 and printed <= 100.0
    else:
        assert efficiency < 0.8
    # Realised gain: the directivity times the radiated over the incident power, the
    # radiated power taken here as the accepted less the measured loss.
    assert p.peak_gain_dbi == pytest.approx(
        p.peak_directivity_dbi + 10 * math.log10((accepted - lost) / s.incident), abs=1e-4)
    # The far field is the transform's own, linear in the drive: the directivity is 4 pi U
    # over its sphere integral (here the grid's, to the trapezoid rule's accuracy), the
    # gain that times the balance's radiated power over the incident power, direction by
    # direction.
    total, u = sphere_power(p)
    up = u > 1e-3 * u.max()
    np.testing.assert_allclose(p.directivity_dbi[up], 10 * np.log10(4 * np.pi * u[up] / total), atol=0.01)
    np.testing.assert_allclose(p.gain_dbi[up] - p.directivity_dbi[up], 10 * np.log10(p.radiated_power / s.incident),
                               atol=1e-6)
    if model == "monopole":
        # The absorbing walls closed by the floor's image: the thin-wire monopole over an
        # infinite ground plane (5.10 dBi), and nothing below the floor, where the coax's
        # port and walls lie.
        if tand == 0.0:
            assert p.peak_directivity_dbi == pytest.approx(5.10, abs=0.3)
        below = p.theta_rad > np.pi / 2 + 1e-9
        assert (p.directivity_dbi[:, below] == -100.0).all() and (p.e_phi[:, below] == 0).all()


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
@pytest.mark.heavy
@pytest.mark.parametrize("tand", [0.0, 0.05])
def test_radiated_power_through_a_surface_inside_the_model(tand):
    # A far-field box around the pin, 0.35 wavelengths from it and inside the absorbing
    # walls: the power crossing its faces is the discrete solution's (what the walls take
    # out and the medium between dissipates), so with what the medium inside dissipates
    # it is what the port accepts, and a lossless model's efficiency is not above 1. The
    # pattern comes from the box's own surface currents.
    s = solved_monopole(tand, inner=0.07)
    p = s.sim.compute_farfield(s.result)
    assert (p.radiated_power + s.lost()) / s.accepted() == pytest.approx(1.0, abs=BALANCE)
    if tand == 0.0:
        assert p.radiated_power <= s.accepted() * (1 + 1e-6)
        assert p.peak_gain_dbi < p.peak_directivity_dbi
    assert p.peak_directivity_dbi == pytest.approx(5.15, abs=0.15)


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
@pytest.mark.heavy
@pytest.mark.parametrize("tand, efficiency", [(0.0, 1.0), (0.05, 0.70)])
def test_realised_gain_of_a_monopole_in_air_and_in_a_lossy_medium(tand, efficiency):
    s = solved_monopole(tand)
    sim, result = s.sim, s.result
    p = sim.compute_farfield(result)
    # Over a ground plane the monopole has the directivity of the dipole doubled: 5.15 dBi
    # (5.2 as solved). In the lossy medium the walls see the field that the medium let
    # through, more of it near the pin's broadside: 5.32.
    assert p.peak_directivity_dbi == pytest.approx(5.15, abs=0.15 if tand == 0.0 else 0.25)

    accepted = accepted_power(result, 0, 0, POWER)
    lost = s.lost()  # what the medium above the floor dissipates
    # Energy: what the port accepts is radiated or dissipated.
    assert (p.radiated_power + lost) / accepted == pytest.approx(1.0, abs=BALANCE)
    measured = p.radiated_power / accepted
    assert measured == pytest.approx(efficiency, abs=0.04)
    # Realised gain: directivity, mismatch and efficiency (which cannot exceed 1).
    mismatch_db = 10 * math.log10(accepted / POWER)
    assert p.peak_gain_dbi == pytest.approx(
        p.peak_directivity_dbi + mismatch_db + 10 * math.log10(min(measured, 1.0)), abs=1e-9)
    if tand == 0.0:
        assert p.peak_gain_dbi == pytest.approx(p.peak_directivity_dbi + mismatch_db, abs=0.15)
    else:
        assert p.peak_gain_dbi < p.peak_directivity_dbi + mismatch_db - 1.0
    # Every direction alike: the gain pattern is the directivity pattern shifted.
    up = p.directivity_dbi > -100.0
    np.testing.assert_allclose(p.gain_dbi[up] - p.directivity_dbi[up], p.peak_gain_dbi - p.peak_directivity_dbi,
                               atol=1e-9)


def lumped_patch(sheet_width):
    """A lossless patch for 4.8 GHz on 1.6 mm of er 2.2 over a conducting floor (the air
    box's bottom), fed 4 mm inside its edge by a 50 ohm lumped port on a sheet
    `sheet_width` wide from the floor to the patch; absorbing walls and top."""
    f, er, h = 4.8e9, 2.2, 1.6e-3
    lam = C0 / f
    w = C0 / (2 * f) * math.sqrt(2 / (er + 1))
    eeff = (er + 1) / 2 + (er - 1) / 2 / math.sqrt(1 + 12 * h / w)
    dl = 0.412 * h * (eeff + 0.3) * (w / h + 0.264) / ((eeff - 0.258) * (w / h + 0.8))
    length = C0 / (2 * f * math.sqrt(eeff)) - 2 * dl
    box_size = (length + lam / 2, w + lam / 2, lam / 4)
    g = Geometry()
    box = g.add_box(box_size, (-box_size[0] / 2, -box_size[1] / 2, 0.0), maxh=lam / 6)
    sub = g.add_box((length + 10e-3, w + 10e-3, h), (-(length + 10e-3) / 2, -(w + 10e-3) / 2, 0.0), maxh=3e-3)
    patch = g.add_plate((-length / 2, -w / 2, h), (length, 0, 0), (0, w, 0), maxh=2e-3)
    sheet = g.add_plate((-length / 2 + 4e-3, -sheet_width / 2, 0.0), (0, sheet_width, 0), (0, 0, h), maxh=0.5e-3)
    g.set_material([box], Air())
    g.set_material([sub], Dielectric(er))
    g.add_pec([patch])
    g.add_lumped_port([sheet], z0=50.0, l=0.0, direction=(0, 0, 1), width=0.0, height=0.0, power=POWER)
    keys = g.faces_of(box)
    g.add_abc([k for k, (c, _, _) in zip(keys, g.extents(keys))
               if abs(c[0]) > box_size[0] / 2 - 1e-9 or abs(c[1]) > box_size[1] / 2 - 1e-9
               or c[2] > box_size[2] - 1e-9])
    return g, f


@pytest.mark.parametrize("sheet_width", [1e-3, 0.3e-3])
def test_a_lumped_port_counts_the_power_its_sheet_takes_as_s11_does(sheet_width):
    # The sheet's field varies across its width; a sheet that dissipated |E|^2 / z0 at
    # each point took more than the |V|^2 / z0 of its mean voltage, power that S11 does
    # not count, and read this lossless patch's efficiency 0.9939 (1 mm) and 0.9911
    # (0.3 mm). The port acts on the voltage S11 reads, so the efficiency is 1.
    g, f = lumped_patch(sheet_width)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [f], order=2)
    result = sim.run_sweep()
    p = sim.compute_farfield(result)
    accepted = accepted_power(result, 0, 0, POWER)
    assert p.radiated_power / accepted == pytest.approx(1.0, abs=BALANCE)
    assert p.peak_gain_dbi == pytest.approx(p.peak_directivity_dbi + 10 * math.log10(accepted / POWER), abs=1e-4)


def strip_dipole(surface=None):
    """A half-wave strip dipole along z at 1 GHz (PEC sheets 4 mm wide, a 73 ohm lumped
    port in its 4 mm gap) in a 0.36 m air box of absorbing walls; `surface`: the far-field
    surface, "inner box" the six faces of a 0.24 m box around it, "inner box without its
    bottom" five of them, "faces of the inner box" Geometry.faces_of of it (which also
    holds the sheets inside)."""
    f = 1e9
    side, inner, arm, w = 0.36, 0.24, 0.071, 4e-3
    g = Geometry()
    box = g.add_box((side,) * 3, (-side / 2,) * 3, maxh=C0 / f / 6)
    ib = g.add_box((inner,) * 3, (-inner / 2,) * 3, maxh=C0 / f / 6)
    arms = [g.add_plate((-w / 2, 0.0, z), (w, 0, 0), (0, 0, arm), maxh=w) for z in (w / 2, -w / 2 - arm)]
    feed = g.add_plate((-w / 2, 0.0, -w / 2), (w, 0, 0), (0, 0, w), maxh=w / 2)
    g.set_material([box, ib], Air())
    g.add_pec(arms)
    g.add_lumped_port([feed], z0=73.0, l=0.0, direction=(0, 0, 1), width=0.0, height=0.0, power=1.0)
    keys = g.faces_of(box)
    g.add_abc([k for k, (c, _, _) in zip(keys, g.extents(keys)) if max(map(abs, c)) > side / 2 - 1e-9])
    if surface is not None:
        keys = g.faces_of(ib)
        own = [k for k, (c, _, _) in zip(keys, g.extents(keys)) if max(map(abs, c)) > inner / 2 - 1e-9]
        g.add_far_field({"inner box": own, "inner box without its bottom": [
            k for k, (c, _, _) in zip(own, g.extents(own)) if c[2] > -inner / 2 + 1e-9],
            "faces of the inner box": keys}[surface])
    mesh, _ = g.mesh()
    return Simulation(mesh, g.model(), [f], order=2)


def test_radiated_power_through_an_inner_box_around_a_lumped_dipole():
    # The power that crosses a closed box inside the absorbing walls is the energy
    # balance's: what the walls take out, all the port accepts in this lossless model. It
    # read 0.9902 W of 0.9686 W accepted (efficiency 102.2 %) through the box's faces as
    # faces_of gave them, the sheets inside included.
    sim = strip_dipole("inner box")
    result = sim.run_sweep()
    p = sim.compute_farfield(result)
    assert p.radiated_power / accepted_power(result, 0, 0, 1.0) == pytest.approx(1.0, abs=BALANCE)
    assert p.peak_directivity_dbi == pytest.approx(2.15, abs=0.15)  # the half-wave dipole


LUMPED_MONOPOLE_GAP = 1e-3


def lumped_monopole_faces_of_inner_box():
    """The monopole's pin as a void above a 1 mm lumped-port gap on the floor, the far-field
    surface Geometry.faces_of(inner box): the box's faces, the pin's walls and the port's
    sheet inside it."""
    g = Geometry()
    box = g.add_box((0.1, 0.1, 0.06), (-0.05, -0.05, 0.0), maxh=LAM / 5)
    inner = g.add_box((0.07, 0.07, 0.042), (-0.035, -0.035, 0.0), maxh=LAM / 5)
    pin = g.add_cylinder(PIN, 23.5e-3, (0.0, 0.0, LUMPED_MONOPOLE_GAP), maxh=1e-3)
    g.make_void([pin])
    sheet = g.add_plate((-PIN, 0.0, 0.0), (2 * PIN, 0, 0), (0, 0, LUMPED_MONOPOLE_GAP), maxh=0.5e-3)
    g.set_material([box, inner], Air())
    g.add_lumped_port([sheet], z0=50.0, l=0.0, direction=(0, 0, 1), width=0.0, height=0.0, power=1.0)
    floor = faces_at(g, box, 2, 0.0, outer=True)
    g.add_abc([k for k in g.faces_of(box) if k[3] == -2 and k not in floor])
    g.add_far_field(g.faces_of(inner))
    mesh, _ = g.mesh()
    return mesh, g.model()


@pytest.mark.parametrize("build, message", [
    (lambda: strip_dipole("faces of the inner box"),
     r"\d+ of its faces have the region it encloses on both sides \(lumped port on tag \d+ \(port 1\); PEC on tag "
     r"\d+\), sheets or faces that close nothing, the first near \(.*\) m\. Name the faces of one closed surface"),
    (lambda: strip_dipole("inner box without its bottom"),
     r"it is open, so the field goes around it: none of its \d+ faces inside the model has the port's region on one "
     r"side only"),
    (lambda: Simulation(*lumped_monopole_faces_of_inner_box(), [F]),
     r"\d+ of its faces have the region it encloses on both sides \(lumped port on tag \d+ \(port 1\)\), sheets or "
     r"faces that close nothing, the first near \(.*\) m; \d+ are outer walls that do not absorb and are no part of "
     r"a ground plane that closes it \(outer faces no record claims, conductors in the solve: a void's or a solid's "
     r"walls\), the first near \(.*\) m\. Name"),
], ids=["sheets inside", "open", "a void's walls and the port's sheet"])
def test_a_far_field_surface_that_is_not_one_closed_surface_is_refused(build, message):
    # These used to give a pattern with no word: a dipole's box without its bottom face
    # D 2.53 dBi (closed 2.19) and 0.917 of 0.969 W; the monopole's faces_of(inner box)
    # D 2.30 dBi against 5.14, with 2 dBi radiated below the ground plane.
    with pytest.raises(ValueError, match=r"^the far-field surface on tag \d+ \(Geometry\.add_far_field\) is not one "
                                         r"closed surface around port 1: " + message):
        build()
