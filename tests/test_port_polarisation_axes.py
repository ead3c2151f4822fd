"""Wave ports on TE11 of a round guide that runs along x or y rather than z: without a
`polarisation`, a face across x orients the degenerate pair by global y (x lies along
its normal) and any other face by global x, so both ends of the straight guide take the
same member, the guide passes it whole, and mode 0 has its field at the centre along
that axis, mode 1 across it (along z here)."""

import numpy as np
import pytest

# Round guides meshed coarse on purpose: their chords' volume is not what is checked.
pytestmark = [pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:WavePort on tag .* other propagating mode:UserWarning")]

from quellon import Geometry, Simulation
from quellon.materials import Air

LENGTH = 40e-3
R = 10e-3
F0 = 11e9


def guide_along(axis, index, h):
    """A straight PEC round guide LENGTH long from the origin along global `axis`
    ("x" or "y"), a TE wave port of mode `index` on each end: (simulation, result)."""
    direction = {"x": (1.0, 0.0, 0.0), "y": (0.0, 1.0, 0.0)}[axis]
    g = Geometry(maxh=h)
    body = g.add_cylinder(R, LENGTH, axis=direction)
    g.set_material([body], Air())
    faces = g.faces_of(body)
    ends = [[faces[i] for i in g.select_extreme(faces, axis, top)] for top in (False, True)]
    g.add_pec([k for k in faces if k not in ends[0] + ends[1]])
    for end in ends:
        g.add_wave_port(end, mode_kind="te", mode_index=index, power=1.0, f0=F0)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [F0], order=2)
    return sim, sim.run_sweep()


@pytest.mark.parametrize("axis, index, along", [
    ("x", 0, (0.0, 1.0, 0.0)),
    ("x", 1, (0.0, 0.0, 1.0)),
    ("y", 0, (1.0, 0.0, 0.0)),
])
def test_a_guide_across_x_or_y_passes_its_default_member_whole(axis, index, along):
    # Oriented by global x, the faces across x had no axis in their plane: each end took
    # the member its own mesh gave, |S21| 0.152 at this mesh (0.027 at 2.5 mm).
    sim, result = guide_along(axis, index, 3e-3)
    s = result.sparams[0]
    assert abs(s[1, 0]) == pytest.approx(1.0, abs=0.01)
    assert abs(s[0, 0]) < 0.02
    nodes = sim.mesh_nodes
    k = "xyz".index(axis)
    across = [j for j in range(3) if j != k]
    centre = np.argmin(np.hypot(nodes[:, across[0]], nodes[:, across[1]]) + np.abs(nodes[:, k] - LENGTH / 2))
    e = sim.field_at_nodes(result, 0, 0).reshape(-1, 3)[centre]
    e = (e * np.conj(e[np.argmax(np.abs(e))])).real  # one phase: a real direction
    assert abs(e @ np.array(along)) / np.linalg.norm(e) > 0.99, (axis, index, e)


# TE10 (field along y) and TE01 (along x) of a 20 x 19.5 mm guide: cut-offs 2.6 % apart,
# distinct at every mesh. `polarisation` makes mode 0 the one polarised along it.
NEAR_F = 10e9


@pytest.mark.parametrize("kind", ["te", "auto"])
@pytest.mark.parametrize("polarisation, along, width", [
    ((1.0, 0.0, 0.0), (1.0, 0.0, 0.0), 19.5e-3),
    ((0.0, 1.0, 0.0), (0.0, 1.0, 0.0), 20e-3),
])
def test_polarisation_orders_a_nearly_square_guides_pair(kind, polarisation, along, width):
    # Before: mode 0 was TE10 whatever the polarisation, and nothing said so.
    g = Geometry(maxh=3e-3)
    body = g.add_box((20e-3, 19.5e-3, LENGTH), (-10e-3, -9.75e-3, 0))
    g.set_material([body], Air())
    faces = g.faces_of(body)
    ends = [[faces[i] for i in g.select_extreme(faces, "z", top)] for top in (False, True)]
    g.add_pec([k for k in faces if k not in ends[0] + ends[1]])
    for end in ends:
        g.add_wave_port(end, mode_kind=kind, mode_index=0, power=1.0, f0=NEAR_F, polarisation=polarisation)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [NEAR_F], order=2)
    result = sim.run_sweep()
    s = result.sparams[0]
    assert abs(s[1, 0]) == pytest.approx(1.0, abs=0.01)
    k0 = 2 * np.pi * NEAR_F / 299792458.0
    beta = np.sqrt(k0 ** 2 - (np.pi / width) ** 2)  # the mode along the axis spans the other side
    err = (np.degrees(np.angle(s[1, 0]) + beta * LENGTH) + 180.0) % 360.0 - 180.0
    assert abs(err) < 3.0, err
    nodes = sim.mesh_nodes
    centre = np.argmin(np.hypot(nodes[:, 0], nodes[:, 1]) + np.abs(nodes[:, 2] - LENGTH / 2))
    e = sim.field_at_nodes(result, 0, 0).reshape(-1, 3)[centre]
    e = (e * np.conj(e[np.argmax(np.abs(e))])).real
    assert abs(e @ np.array(along)) / np.linalg.norm(e) > 0.99, e


# WR-90 turned about its axis: its TE10 field lies along the turned broad wall's normal
# (at 45 degrees its two Cartesian parts are equal), so S21 of a straight guide is
# exp(-j beta L) only if both ends give their mode the same sign whatever their meshes.
WR90_A, WR90_B, WR90_L, WR90_F = 22.86e-3, 10.16e-3, 30e-3, 10e9


@pytest.mark.parametrize("angle", [45.0, 135.0, 30.0])
@pytest.mark.parametrize("kind", ["te", "auto"])
@pytest.mark.parametrize("h", [2.5e-3, 3.2e-3, 4e-3])
def test_a_turned_guide_gives_both_ends_one_sign(angle, kind, h):
    g = Geometry()
    box = g.add_box((WR90_A, WR90_B, WR90_L), position=(-WR90_A / 2, -WR90_B / 2, 0))
    g.rotate(box, np.radians(angle), (0, 0, 1), (0, 0, 0))
    g.set_material([box], Air())
    faces = list(g.faces_of(box))
    for top in (False, True):
        g.add_wave_port([faces[i] for i in g.select_extreme(faces, "z", top)], mode_kind=kind, mode_index=0,
                        power=1.0, f0=WR90_F)
    mesh, _ = g.mesh(maxh=h)
    s21 = Simulation(mesh, g.model(), [WR90_F]).run_sweep().sparams[0, 1, 0]
    beta = np.sqrt((2 * np.pi * WR90_F / 299792458.0) ** 2 - (np.pi / WR90_A) ** 2)
    assert abs(s21) == pytest.approx(1.0, abs=0.01)
    assert abs(np.degrees(np.angle(s21 * np.exp(1j * beta * WR90_L)))) < 3.0
