"""Results of a sweep from Python: fields at the nodes of a WR-90 guide against the TE10
wave, the viewer's phasor form and its channels, far-field patterns (with a ground
plane), error indicators, index rules and refusals, and thread binding."""

import math
import os
import sys

import numpy as np
import pytest

import quellon._native as native
from quellon._native import ErrorIndicator, Geometry, RadiationPattern, Simulation
from quellon.materials import Air
from thread_runner import run_on_thread

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from wr90_mesh import A, B, write_wr90_msh  # noqa: E402
from guide_models import guide_model  # noqa: E402

C0 = 299792458.0
MU0 = 1.2566370612665135e-6


@pytest.fixture(scope="module")
def guide(tmp_path_factory):
    pytest.importorskip("gmsh")
    path = tmp_path_factory.mktemp("wr90") / "wr90.msh"
    write_wr90_msh(path, h=3e-3)
    mesh, model = guide_model(path)
    sim = Simulation(mesh, model, [10e9, 11e9])
    return sim, sim.run_sweep(), path


def test_te10_fields_at_the_nodes(guide):
    sim, result, _ = guide
    nodes = sim.mesh_nodes
    e = sim.field_at_nodes(result, 0, 0)
    h = sim.h_field_at_nodes(result, 0, 0)
    assert e.shape == h.shape == (len(nodes), 3) and e.dtype == h.dtype == np.complex128
    inner = np.sin(np.pi * nodes[:, 0] / A) > 0.3
    # |E_y| follows sin(pi x / a) all along the matched guide.
    ratio = np.abs(e[inner, 1]) / np.sin(np.pi * nodes[inner, 0] / A)
    assert np.std(ratio) < 0.03 * np.mean(ratio)
    # Node values come from one tetrahedron each: the spurious components stay small.
    assert np.abs(e[:, [0, 2]]).max() < 0.1 * np.abs(e[:, 1]).max()
    # The wave impedance of TE10: -E_y / H_x = omega mu0 / beta.
    f = 10e9
    beta = math.sqrt((2 * math.pi * f / C0) ** 2 - (math.pi / A) ** 2)
    z = 2 * math.pi * f * MU0 / beta
    assert z == pytest.approx(498.97, abs=0.01)
    zw = -e[inner, 1] / h[inner, 0]
    assert np.median(zw.real) == pytest.approx(z, rel=0.02)
    assert np.median(np.abs(zw.imag)) < 0.02 * z
    # Lossless air carries no loss current.
    j = sim.current_density_at_nodes(result, 0, 0)
    assert j.shape == (len(nodes), 3) and not j.any()


def test_phasor_form_and_channels(guide):
    sim, result, _ = guide
    n = len(sim.mesh_nodes)
    e = sim.field_at_nodes(result, 1, 1)
    abc = sim.field_abc(result, 1, 1)
    assert abc.dtype == np.float32 and abc.shape == (3 * n,)
    np.testing.assert_allclose(abc[0::3], (e.real ** 2).sum(axis=1), rtol=1e-6, atol=1e-30)
    np.testing.assert_allclose(abc[2::3], (e.real * e.imag).sum(axis=1), rtol=1e-5,
                               atol=1e-6 * np.abs(abc[2::3]).max())
    np.testing.assert_array_equal(sim.field_abc(result, 1, 1, "h"), sim.field_abc(result, 1, 1, channel="H"))
    np.testing.assert_array_equal(sim.field_abc(result, 1, 1, "e"), abc)
    assert sim.field_abc(result, 1, 1, "J").shape == (3 * n,)
    for bad, shown in (("EH", '"EH"'), ("X", '"X"'), ("", '""'), ('a"b', '"a\\"b"')):
        with pytest.raises(ValueError) as info:
            sim.field_abc(result, 0, 0, bad)
        assert str(info.value) == f"channel must be E, J or H, got {shown}"


def test_index_rules(guide):
    sim, result, _ = guide
    n_freq = len(result.frequencies)
    for method in (sim.field_at_nodes, sim.h_field_at_nodes, sim.current_density_at_nodes, sim.field_abc):
        assert method(result, n_freq, 0) is None
        assert method(result, 0, 2) is None
    # None with a word: which indices, and what the result holds.
    for f, p in ((n_freq, 0), (0, 2)):
        with pytest.warns(UserWarning, match=rf"^compute_farfield: the result holds no solution at freq_idx {f} and "
                                             rf"port_idx {p}: it has {n_freq} frequencies and 2 driven ports$"):
            assert sim.compute_farfield(result, f, p) is None
    with pytest.raises(IndexError, match=r"^no solution for \(freq_idx=2, port_idx=0\)$"):
        sim.element_errors(result, n_freq, 0)
    with pytest.raises(IndexError, match=r"^no solution for \(freq_idx=0, port_idx=5\)$"):
        sim.element_errors(result, 0, 5)
    with pytest.raises(OverflowError):
        sim.field_at_nodes(result, -1, 0)
    with pytest.raises(TypeError):
        sim.field_at_nodes(sim, 0, 0)


def test_results_of_another_simulation_are_refused(guide):
    sim, result, path = guide
    mesh, model = guide_model(path)
    other = Simulation(mesh, model, [10e9], order=1)
    message = r"^the result's solutions hold \d+ DOFs but this simulation has \d+: the result comes from another"
    for call in (lambda: other.field_at_nodes(result, 0, 0), lambda: other.h_field_at_nodes(result, 0, 0),
                 lambda: other.current_density_at_nodes(result, 0, 0), lambda: other.field_abc(result, 0, 0),
                 lambda: other.element_errors(result), lambda: other.compute_farfield(result)):
        with pytest.raises(ValueError, match=message):
            call()


def test_no_pattern_without_an_absorbing_surface(guide):
    sim, result, _ = guide
    with pytest.warns(UserWarning, match=r"^compute_farfield: the model has neither a far-field surface "
                                         r"\(Geometry\.add_far_field\) nor absorbing faces \(Geometry\.add_abc\) to "
                                         r"integrate over$"):
        assert sim.compute_farfield(result) is None


def test_pattern_over_a_ground_plane(tmp_path):
    """port1 is the only non-absorbing outer face: its plane z = 0 becomes a ground plane."""
    pytest.importorskip("gmsh")
    path = tmp_path / "stub.msh"
    write_wr90_msh(path, h=5e-3, length=20e-3)
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Air())
    g.add_rect_port(["port1"], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    g.add_abc(["walls"])
    g.add_abc(["port2"])
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [10e9])
    result = sim.run_sweep()
    p = sim.compute_farfield(result)
    assert isinstance(p, RadiationPattern)
    assert p.theta_rad.shape == (91,) and p.phi_rad.shape == (72,)
    np.testing.assert_allclose(p.theta_rad, np.linspace(0, np.pi, 91), rtol=1e-12)
    np.testing.assert_allclose(p.phi_rad, np.arange(72) * 2 * np.pi / 72, rtol=1e-12)
    for name in ("directivity_dbi", "gain_dbi", "axial_ratio_db", "lcp_dbi", "rcp_dbi"):
        m = getattr(p, name)
        assert m.shape == (72, 91) and m.dtype == np.float64
    assert p.e_theta.shape == (72, 91) and p.e_theta.dtype == np.complex128
    below = p.theta_rad > np.pi / 2 + 1e-9
    assert (p.directivity_dbi[:, below] == -100.0).all()
    assert (p.axial_ratio_db[:, below] == 99.0).all()
    assert (p.e_theta[:, below] == 0).all() and (p.e_phi[:, below] == 0).all()
    assert p.peak_directivity_dbi == p.directivity_dbi.max() > 0
    assert p.peak_gain_dbi <= p.peak_directivity_dbi
    # Realised gain: the directivity times the radiated over the incident power (1 W),
    # which is the accepted power less what the model dissipates: never more.
    accepted = 1 - abs(result.sparams[0, 0, 0]) ** 2
    assert 0 < p.radiated_power <= accepted * (1 + 1e-6)
    assert p.peak_gain_dbi == pytest.approx(p.peak_directivity_dbi + 10 * math.log10(p.radiated_power), abs=1e-9)
    small = sim.compute_farfield(result, 0, 0, n_theta=3, n_phi=1)
    assert small.directivity_dbi.shape == (1, 3)
    for nt, nph in ((1, 72), (0, 72), (91, 0)):
        with pytest.raises(ValueError, match=r"^compute_farfield: need n_theta >= 2 and n_phi >= 1"):
            sim.compute_farfield(result, 0, 0, nt, nph)
    out = run_on_thread(lambda: p.peak_gain_dbi)
    assert type(out["error"]) is RuntimeError
    assert "quellon::PyRadiationPattern is unsendable" in str(out["error"])


def test_error_indicator(guide):
    sim, result, _ = guide
    e = sim.element_errors(result)
    assert isinstance(e, ErrorIndicator)
    n = sim.n_tets
    for name in ("eta", "volume_residuals", "face_jumps", "h_k"):
        a = getattr(e, name)
        assert a.shape == (n,) and a.dtype == np.float64
    assert e.tet_centroids.shape == (n, 3)
    np.testing.assert_allclose(e.tet_centroids, sim.mesh_nodes[sim.mesh_tets].mean(axis=1), rtol=1e-12, atol=1e-15)
    assert e.total == pytest.approx(math.sqrt((e.eta ** 2).sum()), rel=1e-12)
    assert e.freq_hz == 10e9 and e.theta == 0.5
    assert e.marked.dtype == np.int64
    eta = e.eta
    assert (np.diff(eta[e.marked]) <= 0).all()
    assert (eta[e.marked] ** 2).sum() >= 0.5 * e.total ** 2
    assert (eta[e.marked[:-1]] ** 2).sum() < 0.5 * e.total ** 2
    edges = [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]
    corners = sim.mesh_nodes[sim.mesh_tets]
    longest = np.max([np.linalg.norm(corners[:, i] - corners[:, j], axis=1) for i, j in edges], axis=0)
    np.testing.assert_allclose(e.h_k, longest, rtol=1e-12)
    assert len(sim.element_errors(result, 0, 0, theta=0.0).marked) == 1
    assert len(sim.element_errors(result, 0, 0, -2).marked) == 1
    assert len(sim.element_errors(result, 1, 1, 1.5).marked) == n
    share = 100 * len(e.marked) / n
    assert repr(e) == f"ErrorIndicator(n_tets={n}, total={e.total:.4e}, marked={len(e.marked)} ({share:.1f}%), " \
                      f"freq=10.000 GHz)".replace("e-0", "e-").replace("e+0", "e").replace("e+", "e")
    out = run_on_thread(lambda: e.total)
    assert out["value"] == e.total
