"""Realised gain counts what the model dissipates: 4 pi U over the port's incident power,
the directivity times the accepted fraction times the radiation efficiency. A coax-fed
quarter-wave monopole on a ground plane (a half-wave dipole by its image) in air and in a
lossy medium, against the power the medium dissipates, measured on its own from the
field (tests/power_budget.py). The patch on lossy FR-4 is checked with its example
(tests/test_example_patch_antenna.py)."""

import math

import numpy as np
import pytest

from quellon import Geometry, Simulation
from quellon.materials import Air, Dielectric
from power_budget import accepted_power, dielectric_sigma, dissipated_power

C0 = 299792458.0
F = 3e9
LAM = C0 / F
PIN, SHIELD, FEED = 0.65e-3, 1.5e-3, 5e-3  # a 50 ohm air line below the ground plane
POWER = 2.0  # W


def faces_at(g, obj, axis, value, outer=False):
    keys = [k for k in g.faces_of(obj) if not outer or k[3] == -2]
    return [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[axis] - value) < 1e-9]


def monopole(medium):
    """A 23.5 mm pin standing on the floor z = 0 of an air box (absorbing walls and top,
    the floor an infinite ground plane for the far field), fed by the coax below it."""
    g = Geometry()
    box = g.add_box((0.1, 0.1, 0.06), (-0.05, -0.05, 0.0), maxh=LAM / 5)
    coax = g.add_cylinder(SHIELD, FEED, (0.0, 0.0, -FEED), maxh=1e-3)
    pin = g.add_cylinder(PIN, FEED + 23.5e-3, (0.0, 0.0, -FEED), maxh=1e-3)
    g.make_void([pin])
    g.set_material([box], medium)
    g.set_material([coax], Air())
    g.add_coax_port(faces_at(g, coax, 2, -FEED), ri=PIN, ro=SHIELD, er=1.0, power=POWER, origin=(0, 0, -FEED),
                    z_axis=(0, 0, -1))
    floor = faces_at(g, box, 2, 0.0, outer=True)
    walls = [k for k in g.faces_of(box) if k[3] == -2 and k not in floor]
    g.add_abc(walls)
    g.add_far_field(walls + floor)
    return g


@pytest.mark.heavy
@pytest.mark.parametrize("tand, efficiency", [(0.0, 1.0), (0.05, 0.70)])
def test_realised_gain_of_a_monopole_in_air_and_in_a_lossy_medium(tand, efficiency):
    g = monopole(Dielectric(1.0, tand=tand))
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [F])
    result = sim.run_sweep()
    p = sim.compute_farfield(result)
    # Over a ground plane the monopole has the directivity of the dipole doubled: 5.15 dBi.
    assert p.peak_directivity_dbi == pytest.approx(5.15, abs=0.15)

    accepted = accepted_power(result, 0, 0, POWER)
    above = sim.mesh_nodes[sim.mesh_tets].mean(axis=1)[:, 2] > 0.0
    lost = dissipated_power(sim, result, 0, 0, np.nonzero(above)[0], dielectric_sigma(F, 1.0, tand))
    # Energy: what the port accepts is radiated or dissipated (the absorbing walls, 0.4
    # wavelengths out, reflect a little: 3 %).
    assert p.radiated_power + lost == pytest.approx(accepted, rel=0.04)
    measured = p.radiated_power / accepted
    assert measured == pytest.approx(efficiency, abs=0.04)
    assert 1.0 - lost / accepted == pytest.approx(efficiency, abs=0.04)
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
