"""Eigenmodes from Python: run_eigenmode on a gmsh PEC box against the closed-form
cavity resonances and mode shape, Q of a lossy fill, the Eigenmode class and the mode
field methods, refusals and thread binding."""

import os
import sys

import numpy as np
import pytest

import quellon._native as native
from quellon._native import Eigenmode, ErrorIndicator, Geometry, RadiationPattern, Simulation
from quellon.materials import Air, Dielectric
from thread_runner import run_on_thread

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from wr90_mesh import write_wr90_msh  # noqa: E402

A, B, D = 22.86e-3, 10.16e-3, 30e-3
C0 = 299792458.0


def cavity(m, n, p):
    return C0 / 2 * np.sqrt((m / A) ** 2 + (n / B) ** 2 + (p / D) ** 2)


@pytest.fixture(scope="module")
def pec_box(tmp_path_factory):
    """The PEC box 22.86 x 10.16 x 30 mm: (mesh, model of air, model of a tand 1e-3 fill)."""
    pytest.importorskip("gmsh")
    path = str(tmp_path_factory.mktemp("box") / "box.msh")
    write_wr90_msh(path, h=3.5e-3, length=D)
    out = []
    for material in (Air(), Dielectric(1.0, tand=1e-3)):
        g = Geometry()
        g.load_msh(path)
        g.set_material(["air"], material)
        mesh, _ = g.mesh()
        out.append((mesh, g.model()))
    return out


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
