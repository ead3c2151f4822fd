"""Wave ports on a mode of a degenerate set (TE11 or TM11 of a round guide, TE10 / TE01 of
a square one, TE11 of a coaxial line, TE21 of a round guide): both ends of a straight guide
take the same member whatever their meshes, so the guide passes it whole, |S21| = 1 with
the phase exp(-j beta L) of its cut-off (the closed forms of the Bessel functions' zeros);
and the `polarisation` axis picks which member."""

import numpy as np
import pytest
from scipy import optimize, special

from quellon import Geometry, Simulation
from quellon.materials import Air

# Each port here counts one member of a degenerate set and says so (the other member's
# power would leave unread); the notes are tested in tests/test_wave_port_lines.py.
pytestmark = pytest.mark.filterwarnings("ignore:WavePort on tag .* other propagating mode:UserWarning")

C0 = 299792458.0
ETA0 = 376.73031366857
LENGTH = 40e-3
R = 10e-3  # round guide
A = 20e-3  # square guide
RI, RO = 3e-3, 10e-3  # coaxial line


def coax_te11_kc():
    """TE11 of the coaxial line: the first root of J1'(k ri) Y1'(k ro) - J1'(k ro) Y1'(k ri)."""
    f = lambda k: special.jvp(1, k * RI) * special.yvp(1, k * RO) - special.jvp(1, k * RO) * special.yvp(1, k * RI)  # noqa: E731
    return optimize.brentq(f, 0.5 / RO, 1.5 * 2 / (RI + RO))


KC = {
    ("round", "te", 0): special.jnp_zeros(1, 1)[0] / R,  # TE11
    ("round", "tm", 1): special.jn_zeros(1, 1)[0] / R,  # TM11 (TM01 is mode 0)
    ("round", "te", 2): special.jnp_zeros(2, 1)[0] / R,  # TE21 (TE11 is modes 0 and 1)
    ("square", "te", 0): np.pi / A,  # TE10 / TE01
}


def guide(shape, kind, index, f0, h, **port):
    """A straight PEC guide LENGTH long along z with a wave port on each end."""
    g = Geometry(maxh=h)
    if shape == "round":
        body = g.add_cylinder(R, LENGTH)
    elif shape == "square":
        body = g.add_box((A, A, LENGTH))
    else:
        body = g.add_cylinder(RO, LENGTH)
        g.make_void([g.add_cylinder(RI, LENGTH)])
    g.set_material([body], Air())
    faces = g.faces_of(body)
    ends = [[faces[i] for i in g.select_extreme(faces, "z", top)] for top in (False, True)]
    g.add_pec([k for k in faces if k not in ends[0] + ends[1]])
    for end in ends:
        g.add_wave_port(end, mode_kind=kind, mode_index=index, power=1.0, f0=f0, **port)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [f0], order=2)
    return sim, sim.run_sweep()


def phase_error_deg(s21, beta):
    return (np.degrees(np.angle(s21) + beta * LENGTH) + 180.0) % 360.0 - 180.0


@pytest.mark.heavy
@pytest.mark.parametrize("shape, kind, index, f0, bound_deg", [
    ("round", "te", 0, 11e9, 2.0),
    ("round", "tm", 1, 20e9, 7.0),
    ("square", "te", 0, 10e9, 0.01),
])
@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_a_degenerate_mode_passes_a_straight_guide_whole_at_every_mesh(shape, kind, index, f0, bound_deg):
    # Each end solved its own member of the pair before: |S21| 0.624 / 0.014 / 0.321 for
    # TE11 at these meshes, the cosine of the angle between them. The phase converges onto
    # the closed form's exp(-j beta L) as the round wall's facets approach the circle;
    # against the port's own beta (from its wave impedance) it is the guide's dispersion.
    k0 = 2 * np.pi * f0 / C0
    beta = np.sqrt(k0 ** 2 - KC[(shape, kind, index)] ** 2)
    errors = []
    for h in (3e-3, 2.5e-3, 2e-3):
        _, result = guide(shape, kind, index, f0, h)
        s = result.sparams[0]
        assert abs(s[1, 0]) == pytest.approx(1.0, abs=0.01), h
        assert abs(s[0, 0]) < 0.02
        z = result.port_impedances[0, 0]
        own_beta = ETA0 * k0 / z if kind == "te" else z * k0 / ETA0
        assert abs(phase_error_deg(s[1, 0], own_beta)) < 4.0, h
        errors.append(abs(phase_error_deg(s[1, 0], beta)))
    assert errors[0] > errors[1] > errors[2] or errors[2] < 0.01
    assert errors[2] < bound_deg


@pytest.mark.parametrize("shape, kind, index, f0", [
    pytest.param("round", "te", 2, 18e9, marks=pytest.mark.heavy),  # TE21: its pair reaches no uniform field
    ("round", "auto", 2, 18e9),  # the same pair in the vector solve (TE11 is mode 0 there, TM01 mode 1)
    ("coax", "te", 0, 11e9),    # TE11 of a coaxial line, beside its TEM mode
])
def test_other_degenerate_sets_pass_whole(shape, kind, index, f0):
    _, result = guide(shape, kind, index, f0, 2.5e-3)
    s = result.sparams[0]
    assert abs(s[1, 0]) == pytest.approx(1.0, abs=0.01)
    k0 = 2 * np.pi * f0 / C0
    kc = coax_te11_kc() if shape == "coax" else KC[("round", "te", 2)]
    assert abs(phase_error_deg(s[1, 0], np.sqrt(k0 ** 2 - kc ** 2))) < 6.0


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
@pytest.mark.parametrize("polarisation", [None, (0.0, 1.0, 0.0), pytest.param((1.0, 1.0, 0.0), marks=pytest.mark.heavy)])
def test_the_polarisation_axis_picks_the_member(polarisation):
    # TE11 of the round guide: mode 0 has its electric field at the centre along the
    # axis (global x by default for a face across z), mode 1 across it.
    port = {} if polarisation is None else {"polarisation": polarisation}
    axis = np.array([1.0, 0.0]) if polarisation is None else np.array(polarisation[:2]) / np.hypot(*polarisation[:2])
    for index, want in ((0, axis), (1, np.array([-axis[1], axis[0]]))):
        sim, result = guide("round", "te", index, 11e9, 3e-3, **port)
        assert abs(result.sparams[0, 1, 0]) == pytest.approx(1.0, abs=0.01)
        nodes = sim.mesh_nodes
        centre = np.argmin(np.hypot(nodes[:, 0], nodes[:, 1]) + np.abs(nodes[:, 2] - LENGTH / 2))
        e = sim.field_at_nodes(result, 0, 0).reshape(-1, 3)[centre, :2]
        e = (e * np.conj(e[np.argmax(np.abs(e))])).real  # one phase: a real direction
        assert abs(e @ want) / np.linalg.norm(e) > 0.99, (polarisation, index, e)


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_a_polarisation_along_the_port_normal_is_refused():
    with pytest.raises(RuntimeError, match=r"its polarisation \(0, 0, 2\) lies along the normal of its face"):
        guide("round", "te", 0, 11e9, 4e-3, polarisation=(0.0, 0.0, 2.0))
    with pytest.raises(ValueError, match=r"polarisation must be three finite numbers, not all zero"):
        Geometry().add_wave_port([(0, 0, 0, -2)], mode_kind="te", mode_index=0, power=1.0, polarisation=(0, 0, 0))
