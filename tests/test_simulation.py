"""Simulation from Python: construction with its argument checks and order choice, the
set-up report, the getters, thread binding, and the set-up of a gmsh WR-90 guide."""

import inspect
import os
import re
import sys
import warnings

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


# An eigenmode-only Simulation still takes the frequency list: its refusal says that any
# one frequency will do, and one does.
ANY_FREQUENCY = ("a Simulation made for run_eigenmode still takes the frequency list, which the analysis does not "
                 "use: any one frequency will do, such as [f] of eigenmode=(f, n)")


@pytest.mark.parametrize("frequencies, exc", [([], ValueError), (None, TypeError)])
def test_an_eigenmode_simulation_is_told_what_frequencies_will_do(box, frequencies, exc):
    mesh, model, _ = box
    with pytest.raises(exc) as info:
        Simulation(mesh, model, frequencies, eigenmode=(3e9, 1))
    said = str(info.value) + "\n".join(getattr(info.value, "__notes__", []))
    assert ANY_FREQUENCY in said
    if exc is ValueError:
        assert str(info.value) == "sweep needs at least one frequency; " + ANY_FREQUENCY
    with pytest.raises(exc) as plain:
        Simulation(mesh, model, frequencies)
    assert ANY_FREQUENCY not in str(plain.value) + "\n".join(getattr(plain.value, "__notes__", []))
    Simulation(mesh, model, [3e9], eigenmode=(3e9, 1))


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
# wavelength at 10 GHz in a medium of er is c0 / (10 GHz sqrt(er)). Order 1 follows
# edges up to 0.3 of it, order 2 up to 0.6.
LAM10 = 299792458.0 / 10e9


def side_of(share):
    return share * LAM10 / 3 ** 0.5 * 2


@pytest.mark.parametrize("side, er, order, warned", [
    (4e-3, 1.0, 2, False),  # the sound box of these tests: 0.12 wavelengths
    (4.0, 1.0, 2, True),  # the same box read as metres (a millimetre file taken as metres): 115.55
    (side_of(0.55), 1.0, 2, False),
    (side_of(0.65), 1.0, 2, True),
    (side_of(0.18), 1.0, 1, False),
    (side_of(0.27), 1.0, 1, "advisory"),  # solved, but several per cent off
    (side_of(0.33), 1.0, 1, True),
    (side_of(0.35), 4.0, 2, True),  # 0.7 of the wavelength in the material
    (side_of(0.55), 1.0, "adaptive", False),  # every cell at order 2 (k h = 3.5)
], ids=["sound", "millimetres read as metres", "order 2 at 0.55", "order 2 at 0.65", "order 1 at 0.18",
        "order 1 at 0.27", "order 1 at 0.33", "order 2 at 0.7 in er 4", "adaptive at 0.55"])
def test_a_mesh_too_coarse_for_its_order_is_warned(tmp_path, capfd, side, er, order, warned):
    mesh, model, _ = lumped_box(tmp_path, side=side, material=Dielectric(er))
    capfd.readouterr()
    if not warned:
        Simulation(mesh, model, [5e9, 10e9], order=order)  # a warning would be an error here
        assert "WARNING" not in capfd.readouterr().err
        return
    ratio = side / 2 * 3 ** 0.5 / (LAM10 / er ** 0.5)
    if warned == "advisory":
        # Order 1 between 0.2 and 0.3 of the wavelength: the error to expect.
        text = (rf"order 1 is inaccurate on this mesh at 1\.0000e10 Hz: 48 of 48 order-1 tetrahedra are longer than "
                rf"0\.2 of the wavelength in their material, the longest {ratio:.2f} of it \(.*\)\. Order-1 elements "
                rf"that long lag the wave by up to about {100 * ratio ** 2 / 10:.1f} % of its phase .*, so the "
                rf"S-parameters of a structure a few wavelengths long are off by several per cent .*\. Take order 2, or "
                rf"elements of a tenth to a twentieth of the wavelength at order 1$")
        with pytest.warns(RuntimeWarning, match=text):
            Simulation(mesh, model, [5e9, 10e9], order=order)
        assert re.search("  WARNING: " + text[:-1], capfd.readouterr().err)
        return
    text = (rf"the mesh is too coarse for 1\.0000e10 Hz: 48 of 48 tetrahedra are longer than their element order "
            rf"follows \(0\.3 of the wavelength in their material at order 1, 0\.6 at order 2\), the worst {ratio:.2f} "
            rf"times it at order {order} \(.*\); the solution cannot follow the field there and its S-parameters and "
            rf"fields are wrong\. Refine the mesh \(a smaller maxh: order-1 elements want about a "
            rf"tenth to a twentieth of the wavelength, order-2 elements about a sixth\)"
            + (r", take order 2 where order 1 is too coarse, or lower" if order == 1 else r" or lower"))
    with pytest.warns(RuntimeWarning, match=text):
        Simulation(mesh, model, [5e9, 10e9], order=order)
    assert re.search("  WARNING: " + text, capfd.readouterr().err)


def own_wr90(maxh, er=1.0, length=100e-3):
    """A straight WR-90 section meshed by quellon with `maxh`, filled with `er`, TE10
    ports at both ends."""
    g = Geometry()
    box = g.add_box((22.86e-3, 10.16e-3, length))
    g.set_material([box], Dielectric(er))
    faces = g.faces_of(box)
    for at_max in (False, True):
        end = [faces[i] for i in g.select_extreme(faces, "z", at_max)]
        g.add_rect_port(end, width=22.86e-3, height=10.16e-3, mode=(1, 0), er=er, power=1.0)
    mesh, _ = g.mesh(maxh=maxh)
    return mesh, g.model()


# Order 1 wants elements of a tenth to a twentieth of the wavelength: at a sixth it is
# several per cent off (the 100 mm guide: 0.2 in S21, 12 degrees), and the sweep, the
# eigenmode analysis and the time domain say so; at an eighth they give the error to
# expect; at a twelfth (0.04, 2 degrees) nothing is said.
@pytest.mark.parametrize("share, said", [(6, r"the mesh is too coarse|order 1 is inaccurate"),
                                         (8, r"order 1 is inaccurate"), (12, None)])
def test_order_1_short_of_a_tenth_of_the_wavelength_is_warned_in_every_solver(share, said):
    from quellon import GaussianPulse, TdSession

    mesh, model = own_wr90(299792458.0 / 12e9 / share, length=30e-3)
    # The drive's band reaches 12 GHz (f0 + 0.265 / tau).
    pulse = GaussianPulse(t0=0.8e-9, tau=0.2e-9, f0=12e9 - 0.265 / 0.2e-9)
    td = (r"the mesh is too coarse for 1\.2000e10|DG order 1 is inaccurate on this mesh for 1\.2000e10 Hz \(the top of "
          r"the drive's band")
    runs = [(lambda: Simulation(mesh, model, [8e9, 12e9], order=1), said),
            (lambda: Simulation(mesh, model, [12e9], order=1, eigenmode=(12e9, 1)), said),
            (lambda: TdSession.from_model(mesh, model, 1).transient(dt=5e-12, steps=1, source_dof=0, waveform=pulse,
                                                                     verbose=False), said and td)]
    for run, text in runs:
        # (A run of one step is also told it ends too soon.)
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            run()
        mesh_said = [str(w.message) for w in record if re.search("too coarse|inaccurate", str(w.message))]
        if text is None:
            assert mesh_said == []
            continue
        assert len(mesh_said) == 1 and re.match(text, mesh_said[0]), mesh_said
        assert all(w.category is RuntimeWarning for w in record)
        if share == 8:
            # The error to expect: the phase the elements lose, or the loss per wavelength.
            assert re.search(r"lag the wave by up to about \d\.\d % of its phase|damps a wave there by a few per "
                             r"cent per wavelength", mesh_said[0])


# A straight WR-90 section against its closed form (S11 = 0, S21 = exp(-j beta L)): at
# maxh a third of the wavelength at the top frequency order 1 is warned, and rightly
# (|S11| 0.42 in air), while order 2 at a sixth is not, and is right.
@pytest.mark.parametrize("maxh, er, freqs, order, warned", [
    (8e-3, 1.0, [8e9, 10e9, 12e9], 1, True),
    (8e-3, 4.0, [4e9, 5e9, 6e9], 1, True),
    (4e-3, 1.0, [8e9, 10e9, 12e9], 2, False),
])
def test_a_straight_guide_is_warned_where_its_order_is_too_coarse(maxh, er, freqs, order, warned):
    mesh, model = own_wr90(maxh, er)
    if warned:
        with pytest.warns(RuntimeWarning, match="too coarse for 1.2000e10 Hz|too coarse for 6.0000e9 Hz"):
            sim = Simulation(mesh, model, freqs, order=order)
    else:
        sim = Simulation(mesh, model, freqs, order=order)  # a warning would be an error here
    s = sim.run_sweep().sparams
    beta = np.sqrt((2 * np.pi * np.array(freqs) * er ** 0.5 / 299792458.0) ** 2 - (np.pi / 22.86e-3) ** 2)
    phase = np.degrees(np.angle(s[:, 1, 0] * np.exp(1j * beta * 100e-3)))
    if warned:
        assert abs(s[-1, 0, 0]) > 0.2 and abs(phase[-1]) > 30, (np.abs(s[:, 0, 0]), phase)
    else:
        assert np.all(np.abs(s[:, 0, 0]) < 0.01) and np.all(np.abs(phase) < 1.0), (np.abs(s[:, 0, 0]), phase)


# order="adaptive" takes order 1 for cells under about an eighteenth of the wavelength.
# Small cells at the corners of a PEC post (0.3 mm) and an er-10 post (0.5 mm) in a
# WR-90 guide meshed at 3 mm, where the field is singular, are warned: there adaptive
# reads as order 1 (a 40 mm section against order 2 on a finer mesh: order 1 2.2e-2,
# order 2 3.3e-3, adaptive 3.0e-2 at 8-12 GHz). Small cells in a slab across the guide, whose faces
# meet the walls square, or around a coaxial line's round conductors, are not.
@pytest.mark.parametrize("case, warned", [("posts", True), ("slab", False), ("coax", False)])
def test_adaptive_order_one_at_singular_edges_is_warned(tmp_path, capfd, case, warned):
    pytest.importorskip("gmsh")
    from guide_models import guide_model, write_coax_msh, write_posts_msh

    path = tmp_path / "guide.msh"
    if case == "coax":
        write_coax_msh(path, h=2e-3, length=10e-3, per_circle=24)
        g = Geometry()
        g.load_msh(str(path))
        g.set_material(["air"], Dielectric(2.2))
        for p in ("port1", "port2"):
            g.add_coax_port([p], ri=1e-3, ro=2.3e-3, er=2.2, power=1.0)
        mesh, model = g.mesh()[0], g.model()
    else:
        if case == "posts":
            write_posts_msh(path, pec_post=(8e-3, 8e-3, 0.8e-3, 0.3e-3), diel_post=(15e-3, 12e-3, 2e-3, 0.5e-3))
        else:
            write_posts_msh(path, length=15e-3, slab=(6e-3, 1.5e-3, 0.5e-3))
        mesh, model = guide_model(path, slab=Dielectric(10.0 if case == "posts" else 4.0))
    capfd.readouterr()
    if not warned:
        Simulation(mesh, model, [8e9, 10e9, 12e9], order="adaptive")  # a warning would be an error here
        n1 = int(re.search(r"Order policy .*: (\d+) of \d+ cells at order 1", capfd.readouterr().err)[1])
        assert n1 > 1000  # the small cells are at order 1
        return
    text = (r'order="adaptive" put (\d+) of its (\d+) order-1 cells against conductor edges or corners or material '
            r"corners \((\d+) conductor and (\d+) material edges\), where the field is singular and order 1 follows it "
            r"worst: the result is there about as accurate as uniform order 1, not order 2; take order=2 for order "
            r"2's accuracy")
    with pytest.warns(UserWarning, match=text) as record:
        Simulation(mesh, model, [8e9, 10e9, 12e9], order="adaptive")
    assert re.search("  WARNING: " + text, capfd.readouterr().err)
    touching, order1, conductor, material = map(int, re.match(text, str(record[0].message)).groups())
    assert 0 < touching < order1
    # The posts' four edges across the guide's height, in segments of their mesh size.
    for edges, size in ((conductor, 0.3), (material, 0.5)):
        assert edges % 4 == 0 and 10.16 / size <= edges / 4 <= 10.16 / size + 2, (conductor, material)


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


# Order 1 on a coarse mesh: its accuracy is not what this tests.
@pytest.mark.filterwarnings("ignore:order 1 is inaccurate:RuntimeWarning")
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
