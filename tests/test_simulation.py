"""Simulation from Python: construction with its argument checks and order choice, the
set-up report, the getters, thread binding, and the set-up of a gmsh WR-90 guide."""

import inspect
import os
import re
import sys

import numpy as np
import pytest

import quellon._native as native
from quellon._native import FemMesh, Geometry, Model, Simulation
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh
from thread_runner import run_on_thread

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from wr90_mesh import write_wr90_msh  # noqa: E402



def kuhn_box_msh(n=2, side=4e-3):
    """MSH 2.2 text of an n^3 grid of cubes of the box [0, side]^3, each cube split into
    six tetrahedra; volume group "air", face groups "port1" (z = 0), "port2" (z = side),
    "plates" (x = 0 and x = side) and "sides" (y = 0 and y = side)."""
    return box_grid_msh((n, n, n), (side, side, side),
                        {"port1": ["zmin"], "port2": ["zmax"], "plates": ["xmin", "xmax"], "sides": ["ymin", "ymax"]})


def lumped_box(tmp_path, n=2, side=4e-3, material=None):
    """A parallel-plate line along z with a lumped port across its gap at each end: the
    current runs along x between the conducting plates, and magnetic side walls leave
    the ports' sheets free along their sides (conducting ones would short them)."""
    path = tmp_path / "box.msh"
    path.write_text(kuhn_box_msh(n, side))
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], material or Air())
    g.add_pec(["plates"])
    g.add_pmc(["sides"])
    for name in ("port1", "port2"):
        g.add_lumped_port([name], z0=50.0, l=0.0, direction=[1.0, 0.0, 0.0], width=0.0, height=0.0, power=1.0)
    mesh, stats = g.mesh()
    return mesh, g.model(), stats


@pytest.fixture
def box(tmp_path):
    return lumped_box(tmp_path)


def test_class_as_registered():
    assert native.__all__.index("Simulation") == native.__all__.index("MeshStats") + 1
    assert Simulation.__module__ == "builtins"
    assert str(inspect.signature(Simulation)) == (
        "(mesh, model, frequencies, *, order=None, eigenmode=None, adaptive_tol=None, "
        "adaptive_max_samples=20, adaptive_memory=2)")
    assert Simulation.__doc__.startswith("A frequency-sweep simulation. Build once, run sweeps, inspect results.\n\n")
    assert "thread" in Simulation.__doc__.split("\n\n")[1]
    with pytest.raises(TypeError):
        class S(Simulation):
            pass
    for name, doc in (("n_tets", "Number of tetrahedra in the mesh."),
                      ("n_dofs", "Number of degrees of freedom in the FEM basis, those held at zero on "
                                 "perfect conductors included (the set-up report says how many are solved for).")):
        assert getattr(Simulation, name).__doc__ == doc


def test_getters_and_report(box, capfd):
    mesh, model, stats = box
    sim = Simulation(mesh, model, [1e9, 2e9])
    err = capfd.readouterr().err
    assert "  Geometry normalized: L0 = " in err
    assert f"Quellon - 48 tets, {sim.n_dofs} DOFs\n" in err
    assert "  Material: tag=1, er=1.00, ur=1.00, tand=0.0000, cond=0.00e0, 48 tets\n" in err
    assert "  Port 1: lumped, tag=" in err and "  Port 2: lumped, tag=" in err
    assert "  Set up basis, materials and ports in " in err
    assert sim.n_tets == stats.n_tets == 48
    assert sim.n_dofs == 2 * (stats.n_edges + stats.n_tris)
    nodes = sim.mesh_nodes
    assert nodes.dtype == np.float64 and nodes.shape == (stats.n_nodes, 3)
    # Back in metres, though the problem works in units of the mean edge length.
    assert nodes.max() == pytest.approx(4e-3, rel=1e-14) and nodes.min() == 0.0
    tets = sim.mesh_tets
    again = sim.mesh_tets
    assert tets.dtype == np.int64 and tets.shape == (48, 4)
    assert tets is not again and np.array_equal(tets, again)
    tets[0, 0] = -5  # a copy: the simulation is untouched
    assert sim.mesh_tets[0, 0] != -5


def test_the_report_counts_the_tetrahedra_without_a_material_as_vacuum(capfd):
    # Two boxes side by side; the second is given no material: it is meshed and solved
    # as vacuum, and the report says how much of the mesh that is.
    g = Geometry()
    filled = g.add_box((4e-3, 4e-3, 4e-3), maxh=2e-3)
    g.add_box((4e-3, 4e-3, 4e-3), (4e-3, 0.0, 0.0), maxh=2e-3)
    g.set_material([filled], Air())
    mesh, stats = g.mesh()
    capfd.readouterr()
    Simulation(mesh, g.model(), [1e9], order=1)
    empty = stats.n_tets - stats.groups["air_1"]
    assert 0 < empty < stats.n_tets
    assert (f"  Vacuum: {empty} of the {stats.n_tets} tets have no material: er=1.00, ur=1.00, lossless\n"
            in capfd.readouterr().err)


@pytest.mark.parametrize("order, n_dofs_of", [
    (None, lambda s: 2 * (s.n_edges + s.n_tris)),
    (2, lambda s: 2 * (s.n_edges + s.n_tris)),
    (1, lambda s: s.n_edges),
    (True, lambda s: s.n_edges),
    (np.int64(1), lambda s: s.n_edges),
])
def test_uniform_orders(box, order, n_dofs_of):
    mesh, model, stats = box
    kwargs = {} if order is None else {"order": order}
    assert Simulation(mesh, model, [1e9], **kwargs).n_dofs == n_dofs_of(stats)


def test_adaptive_order(box, capfd):
    mesh, model, stats = box
    # 4 mm cells at 1 GHz: k h is far below 0.35, so every cell takes order 1.
    sim = Simulation(mesh, model, [1e9], order="adaptive")
    assert sim.n_dofs == stats.n_edges
    assert "  Order policy (θ = 0.35, f = 1.0000e9 Hz): 48 of 48 cells at order 1\n" in capfd.readouterr().err
    # At 10 GHz k h is above it everywhere (at 100 GHz the cells would be longer than the
    # wavelength, which is warned).
    assert Simulation(mesh, model, [10e9], order="adaptive").n_dofs == 2 * (stats.n_edges + stats.n_tris)


@pytest.mark.parametrize("order, exc, match", [
    (3, ValueError, "^order must be 1, 2 or 'adaptive', got 3$"),
    (-1, ValueError, "^order must be 1, 2 or 'adaptive', got -1$"),
    (False, ValueError, "^order must be 1, 2 or 'adaptive', got 0$"),
    ("Adaptive", ValueError, "^order must be 1, 2 or 'adaptive', got \"Adaptive\"$"),
    ("", ValueError, "^order must be 1, 2 or 'adaptive', got \"\"$"),
    ("a\"b\\", ValueError, r"got \"a\\\"b\\\\\"$"),
    (2.0, TypeError, r"^expected an int \(1 or 2\) or a str \('adaptive'\), got 'float'"),
])
def test_order_refusals(box, order, exc, match):
    mesh, model, _ = box
    with pytest.raises(exc, match=match) as info:
        Simulation(mesh, model, [1e9], order=order)
    if exc is TypeError:
        assert "- as an int (1 or 2): " in str(info.value) and "- as a str ('adaptive'): " in str(info.value)
        assert "while processing 'order'" in info.value.__notes__


def test_empty_frequencies_come_first(box):
    mesh, model, _ = box
    for kwargs in ({}, {"order": 3}, {"order": "bad"}):
        with pytest.raises(ValueError, match="^sweep needs at least one frequency$"):
            Simulation(mesh, model, [], **kwargs)


def test_frequencies_and_eigenmode_arguments(box):
    mesh, model, _ = box
    Simulation(mesh, model, np.array([2e9, 1e9, 2e9]))  # any order, duplicates kept
    Simulation(mesh=mesh, model=model, frequencies=(1e9,), eigenmode=(3e9, 2), adaptive_tol=0.0)
    with pytest.raises(TypeError) as info:
        Simulation(mesh, model, "1e9")
    assert "while processing 'frequencies'" in info.value.__notes__
    with pytest.raises(TypeError, match="'list' object is not an instance of 'tuple'"):
        Simulation(mesh, model, [1e9], eigenmode=[3e9, 2])
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3\n"):
        Simulation(mesh, model, [1e9], eigenmode=(3e9, 2, 1))
    with pytest.raises(OverflowError):
        Simulation(mesh, model, [1e9], eigenmode=(3e9, -1))
    with pytest.raises(OverflowError):
        Simulation(mesh, model, [1e9], adaptive_max_samples=-2)


# The longest edge of the box's tetrahedra is a cube's diagonal, side / 2 * sqrt(3); the
# wavelength at 10 GHz in a medium of er is c0 / (10 GHz sqrt(er)).
LAM10 = 299792458.0 / 10e9


@pytest.mark.parametrize("side, er, warned", [
    (4e-3, 1.0, False),  # the sound box of these tests: 0.12 wavelengths
    (4.0, 1.0, True),  # the same box read as metres (a millimetre file taken as metres): 115.55
    (0.9 * LAM10 / 3 ** 0.5 * 2, 1.0, False),  # 0.9 wavelengths: coarse, but a user may mean it
    (1.1 * LAM10 / 3 ** 0.5 * 2, 1.0, True),
    (0.6 * LAM10 / 3 ** 0.5 * 2, 4.0, True),  # 1.2 times the wavelength in the material
], ids=["sound", "millimetres read as metres", "0.9 wavelengths", "1.1 wavelengths", "1.2 wavelengths in er 4"])
def test_a_mesh_too_coarse_for_the_frequency_is_warned(tmp_path, capfd, side, er, warned):
    mesh, model, _ = lumped_box(tmp_path, side=side, material=Dielectric(er))
    capfd.readouterr()
    if not warned:
        Simulation(mesh, model, [5e9, 10e9])  # a warning would be an error here
        assert "too coarse" not in capfd.readouterr().err
        return
    ratio = side / 2 * 3 ** 0.5 / (LAM10 / er ** 0.5)
    text = (rf"the mesh is too coarse for 1\.0000e10 Hz: 48 of 48 tetrahedra are longer than 1\.0 times the wavelength "
            rf"in their material, the longest {ratio:.2f} times it \(.*\); .* Refine the mesh \(a smaller maxh")
    with pytest.warns(RuntimeWarning, match=text):
        Simulation(mesh, model, [5e9, 10e9])
    assert re.search("  WARNING: " + text, capfd.readouterr().err)


# Mended: at 0 Hz (or a non-finite frequency) every material term is 0/0.
@pytest.mark.parametrize("freqs, eigenmode, match", [
    ([1e9, 0.0], None, "^frequencies must be positive and finite, got 0 at index 1$"),
    ([-1e9], None, "^frequencies must be positive and finite, got -1000000000 at index 0$"),
    ([float("nan")], None, "got NaN at index 0"),
    ([float("inf")], None, "got inf at index 0"),
    ([1e9], (0.0, 1), "^the eigenmode target frequency must be positive and finite, got 0$"),
    ([1e9], (float("nan"), 1), "got NaN$"),
])
def test_non_physical_frequencies_are_refused(box, freqs, eigenmode, match):
    mesh, model, _ = box
    with pytest.raises(ValueError, match=match):
        Simulation(mesh, model, freqs, eigenmode=eigenmode)


def test_argument_types(box):
    mesh, model, _ = box
    with pytest.raises(TypeError, match="'FemMesh' object is not an instance of 'Model'"):
        Simulation(mesh, mesh, [1e9])
    with pytest.raises(TypeError, match="'None' is not an instance of 'FemMesh'"):
        Simulation(None, model, [1e9])
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'frequencies'"):
        Simulation(mesh, model)
    with pytest.raises(TypeError, match="takes 3 positional arguments but 4 were given"):
        Simulation(mesh, model, [1e9], 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'orders'"):
        Simulation(mesh, model, [1e9], orders=2)


def test_set_up_refusals_are_runtime_errors(tmp_path):
    path = tmp_path / "box.msh"
    path.write_text(kuhn_box_msh())
    g = Geometry()
    g.load_msh(str(path))
    g.add_floquet_port(["port1"], scan_theta_deg=5.0, scan_phi_deg=0.0, mode_nr=1, power=1.0)
    mesh, _ = g.mesh()
    # The model's own fault, as the time domain says it: a ValueError naming what is missing.
    with pytest.raises(ValueError, match=r"^FloquetPort: oblique scan \(θ=5.000°\) is not supported in the "
                                         r"frequency-domain solver: it needs a phase shift between the periodic "
                                         r"sides"):
        Simulation(mesh, g.model(), [1e9])

    g = Geometry()
    g.load_msh(str(path))
    g.add_wave_port(["port1"], mode_kind="te", mode_index=0, power=1.0)
    mesh, _ = g.mesh()
    with pytest.raises(RuntimeError, match=r"^WavePort on tag \d+: the frequency-domain backend needs f0 \(the "
                                           r"operating frequency of the 2D mode eigensolve\)$"):
        Simulation(mesh, g.model(), [1e9])


def test_thread_binding(box):
    mesh, model, _ = box
    sim = Simulation(mesh, model, [1e9])
    out = run_on_thread(lambda: sim.n_dofs)
    assert type(out["error"]) is RuntimeError
    assert "quellon::PySimulation is unsendable, but sent to another thread" in str(out["error"])
    assert sim.n_tets == 48  # still fine on its own thread


def test_wr90_set_up(tmp_path, capfd):
    pytest.importorskip("gmsh")
    path = str(tmp_path / "wr90.msh")
    write_wr90_msh(path, h=4e-3)
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=22.86e-3, height=10.16e-3, mode=(1, 0), er=1.0, power=1.0)
    mesh, stats = g.mesh()
    model = g.model()
    capfd.readouterr()
    sim = Simulation(mesh, model, np.linspace(8e9, 12e9, 5))
    err = capfd.readouterr().err
    assert "  Port 1: rectangular, tag=3, TE10, dims=(22.86mm, 10.16mm), er=1.0\n" in err
    assert "  Port 2: rectangular, tag=4, TE10, dims=(22.86mm, 10.16mm), er=1.0\n" in err
    assert sim.n_tets == stats.n_tets
    np.testing.assert_allclose(sim.mesh_nodes.max(axis=0), [22.86e-3, 10.16e-3, 50e-3], rtol=1e-12)
    # The FemMesh and Model stay usable and unchanged.
    assert isinstance(mesh, FemMesh) and isinstance(model, Model)
    assert Simulation(mesh, model, [10e9], order=1).n_dofs == stats.n_edges


def test_wr90_wave_ports_solve_their_modes(tmp_path, capfd):
    # The wave ports' cross-section eigen-solves run on the built-in sparse solver:
    # TE10 of WR-90 at 10 GHz has n_eff = sqrt(1 - (fc/f)^2), fc = c0 / (2 a).
    pytest.importorskip("gmsh")
    path = str(tmp_path / "wr90.msh")
    write_wr90_msh(path, h=4e-3)
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_wave_port([port], mode_kind="auto", mode_index=0, power=1.0, f0=10e9)
    mesh, _ = g.mesh()
    capfd.readouterr()
    Simulation(mesh, g.model(), [10e9])
    err = capfd.readouterr().err
    lines = [line for line in err.splitlines() if line.startswith("  Port ")]
    assert len(lines) == 2, err
    fc = 299792458.0 / (2 * 22.86e-3)
    for line in lines:
        n_eff = float(re.search(r"n_eff=([0-9.]+)", line).group(1))
        assert abs(n_eff - np.sqrt(1 - (fc / 10e9) ** 2)) < 0.01, line
    assert "  kestrix: " in err
