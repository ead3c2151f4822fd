"""Port models over a sweep, on gmsh meshes against closed forms: wave ports whose mode
follows the frequency (a filled guide, a guide loaded by a dielectric block), the scalar
TE port at the elements' order, ports below cut-off, a coaxial line between numerical
wave ports and between analytic coaxial ports, and the port numbers of the report."""

import math
import os
import re
import sys
import warnings

import numpy as np
import pytest

pytest.importorskip("gmsh")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from quellon import Geometry, Simulation  # noqa: E402
from quellon.materials import Air, Dielectric  # noqa: E402
from wr90_mesh import A, B, write_wr90_msh  # noqa: E402
from guide_models import write_coax_msh, write_loaded_guide_msh  # noqa: E402

C0 = 299792458.0
LENGTH = 50e-3
SWEEP = np.linspace(8e9, 12e9, 5)


def wrapped_deg(x):
    return (np.asarray(x) + 180.0) % 360.0 - 180.0


def beta_te10(f, er):
    k0 = 2 * np.pi * np.asarray(f) / C0
    return np.sqrt(er * k0 ** 2 - (np.pi / A) ** 2)


@pytest.fixture(scope="module")
def wr90_3mm(tmp_path_factory):
    path = tmp_path_factory.mktemp("wr90") / "wr90.msh"
    write_wr90_msh(str(path), h=3e-3)
    return str(path)


def guide(path, filling, ports, walls=("walls",)):
    """(FemMesh, Model) of a guide mesh: `filling` on "air", PEC walls, `ports(g, name)`
    placing each end's port."""
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], filling)
    g.add_pec(list(walls))
    for name in ("port1", "port2"):
        ports(g, name)
    mesh, _ = g.mesh()
    return mesh, g.model()


def wave_ports(kind, f0):
    return lambda g, name: g.add_wave_port([name], mode_kind=kind, mode_index=0, power=1.0, f0=f0)


@pytest.mark.heavy
@pytest.mark.parametrize("kind", ["auto", "te"])
def test_filled_guide_sweep_follows_the_frequency(wr90_3mm, kind, capfd):
    # er = 2.2 disperses unlike air: a mode kept from f0 = 10 GHz would mismatch the
    # line at 8 and 12 GHz. One sweep equals one Simulation per frequency with f0 = f.
    er = 2.2
    result = Simulation(*guide(wr90_3mm, Dielectric(er), wave_ports(kind, 10e9)), SWEEP).run_sweep()
    err = capfd.readouterr().err
    assert err.count("    mode at every frequency from f0: one material (er*ur=2.200), cut-off 4.421GHz") == 2
    s = result.sparams
    np.testing.assert_array_less(np.abs(s[:, 0, 0]), 0.01)
    np.testing.assert_array_less(np.abs(s[:, 1, 1]), 0.01)
    error = wrapped_deg(np.degrees(np.angle(s[:, 1, 0]) + beta_te10(SWEEP, er) * LENGTH))
    np.testing.assert_array_less(np.abs(error), 0.5)
    # The reference impedance follows too: the TE10 wave impedance omega mu0 / beta.
    z_te = 2 * np.pi * SWEEP * 4e-7 * np.pi / beta_te10(SWEEP, er)
    np.testing.assert_allclose(result.port_impedances[:, 0], z_te, rtol=2e-3)
    for i, f in enumerate(SWEEP):
        single = Simulation(*guide(wr90_3mm, Dielectric(er), wave_ports(kind, f)), [f]).run_sweep()
        np.testing.assert_allclose(single.sparams[0], s[i], rtol=0, atol=1e-6)
        np.testing.assert_allclose(single.port_impedances[0], result.port_impedances[i], rtol=1e-9)


def test_empty_guide_scalar_te_port_is_second_order(wr90_3mm):
    result = Simulation(*guide(wr90_3mm, Air(), wave_ports("te", 10e9)), SWEEP).run_sweep()
    assert np.all(np.abs(result.sparams[:, 1, 0]) > 0.9995)
    assert np.all(np.abs(result.sparams[:, 0, 0]) < 0.01)


@pytest.mark.parametrize("kind, filling, kc, freqs", [
    # TM11 (cut-off 16.147 GHz): its admittance is omega eps / beta, not beta / (omega mu).
    ("tm", Air(), np.hypot(np.pi / A, np.pi / B), [17e9, 22e9]),
    # TE10 in a magnetic filling: beta / (omega mu0 ur).
    ("te", Dielectric(1.0, ur=2.0), np.pi / A, [8e9, 12e9]),
], ids=["tm11", "te10-magnetic"])
def test_wave_port_absorbs_its_own_mode(wr90_3mm, kind, filling, kc, freqs):
    # A straight guide between two ports of one mode: |S21| = 1 and S21 = exp(-j beta L).
    result = Simulation(*guide(wr90_3mm, filling, wave_ports(kind, 20e9 if kind == "tm" else 10e9)),
                        freqs).run_sweep()
    s = result.sparams
    er_ur = 2.0 if kind == "te" else 1.0
    beta = np.sqrt(er_ur * (2 * np.pi * np.array(freqs) / C0) ** 2 - kc ** 2)
    np.testing.assert_allclose(np.abs(s[:, 1, 0]), 1.0, atol=0.01)
    np.testing.assert_array_less(np.abs(s[:, 0, 0]), 0.02)
    error = wrapped_deg(np.degrees(np.angle(s[:, 1, 0]) + beta * LENGTH))
    np.testing.assert_array_less(np.abs(error), 2.0)


def test_wave_port_without_its_mode_says_why(wr90_3mm):
    # At 18 GHz WR-90 carries TE10, TE20, TE01 and the degenerate TE11 / TM11: the
    # vector solve counts the pair once, so it has no mode 4, though TM11 propagates.
    with pytest.raises(RuntimeError, match=r"found no mode 4; at f0 it found 4 propagating modes \(0 to 3, the last "
                                           r"of effective index 0\.44\d\d\)\. Either mode 4 does not propagate at f0, or "
                                           r"it shares its effective index with another mode: the vector solve"):
        Simulation(*guide(wr90_3mm, Air(), lambda g, name: g.add_wave_port(
            [name], mode_kind="auto", mode_index=4, power=1.0, f0=18e9)), [18e9])
    # The frequency domain needs f0 for every kind, as the docstring says.
    assert "a `Simulation` (the frequency domain) needs it\nfor every kind" in Geometry.add_wave_port.__doc__
    with pytest.raises(RuntimeError, match=r"the frequency-domain backend needs f0"):
        Simulation(*guide(wr90_3mm, Air(), wave_ports("tm", None)), [18e9])


@pytest.mark.parametrize("ports", ["rectangular", "wave"])
def test_below_cut_off_warns_once_per_port(wr90_3mm, ports, capfd):
    # TE10 of the air-filled WR-90 is cut off below 6.557 GHz.
    place = (wave_ports("auto", 10e9) if ports == "wave" else
             lambda g, name: g.add_rect_port([name], width=A, height=B, mode=(1, 0), er=1.0, power=1.0))
    freqs = [5e9, 6e9, 8e9, 10e9]
    sim = Simulation(*guide(wr90_3mm, Air(), place), freqs)
    err = capfd.readouterr().err
    for port, tag in ((1, 3), (2, 4)):
        assert (f"  WARNING: Port {port} (tag {tag}) is below cut-off at 2 of 4 frequencies (5 GHz to 6 GHz): "
                "it carries no mode there and its S-parameters there are 0\n") in err
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = sim.run_sweep()
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == [f"Port {p} (tag {t}) is below cut-off at 2 of 4 frequencies (5 GHz to 6 GHz): it "
                        "carries no mode there and its S-parameters there are 0" for p, t in ((1, 3), (2, 4))]
    np.testing.assert_array_equal(result.sparams[:2], 0)
    assert np.all(np.abs(result.sparams[2:, 1, 0]) > 0.99)
    # A filter that turns warnings into errors stops the sweep before it starts.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=r"^Port 1 \(tag 3\) is below cut-off"):
            sim.run_sweep()


def test_a_frequency_too_low_for_the_mesh_is_refused(wr90_3mm):
    # 10 Hz where 10 GHz was meant: k0·L is about 1e-8 on the 5 cm guide, far below
    # what the system's round-off resolves (it used to fail in the factorisation, or
    # return noise).
    place = lambda g, name: g.add_rect_port([name], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)  # noqa: E731
    mesh, model = guide(wr90_3mm, Air(), place)
    size = LENGTH
    k0l = 2 * math.pi * 10 / C0 * size
    with pytest.raises(ValueError, match=r"^frequency 10 Hz \(index 1\) is too low for this mesh: k0·L = ") as info:
        Simulation(mesh, model, [10e9, 10.0])
    said = re.search(r"k0·L = (\S+) .* L = (\S+) m the model's largest extent.*frequencies are in Hz", str(info.value))
    assert float(said[1]) == pytest.approx(k0l, rel=0.05) and float(said[2]) == pytest.approx(size, rel=1e-3)
    # Low frequencies that still solve print their own digits in their own unit, not
    # 0.000 GHz or 1e-6 GHz.
    sim = Simulation(mesh, model, [2e5, 3e5, 10e9])
    with pytest.warns(RuntimeWarning, match=r"below cut-off at 2 of 3 frequencies \(200 kHz to 300 kHz\)"):
        result = sim.run_sweep()
    sim = Simulation(mesh, model, [1e3, 10e9])
    with pytest.warns(RuntimeWarning, match=r"below cut-off at 1 of 2 frequencies \(1 kHz to 1 kHz\)"):
        sim.run_sweep()
    np.testing.assert_array_equal(result.sparams[:2], 0)
    assert abs(result.sparams[2, 1, 0]) > 0.99


@pytest.mark.heavy
def test_coax_line_between_numerical_wave_ports(tmp_path, capfd):
    # Radii 1 and 2.3 mm in air: Z0 = eta0 / (2 pi) ln(2.3) = 49.94 ohm. The circles are
    # meshed with 24 elements around, so the faceted line is that line to 0.1 %.
    path = str(tmp_path / "coax.msh")
    length = 10e-3
    write_coax_msh(path, 1e-3, length=length, per_circle=24)
    freqs = [3e9, 6e9]
    result = Simulation(*guide(path, Air(), wave_ports("auto", 5e9)), freqs).run_sweep()
    err = capfd.readouterr().err
    z0 = 376.73031366857 / (2 * np.pi) * np.log(2.3)
    np.testing.assert_allclose(result.port_impedances, z0, rtol=5e-3)
    assert len(re.findall(r"Z\(f0\)=49\.\d\dOhm", err)) == 2
    s50 = result.renormalize(50.0)
    np.testing.assert_array_less(np.abs(s50[:, 0, 0]), 0.01)
    # The modes of both ends share their sign: S21 is the line's delay, not its negative.
    error = wrapped_deg(np.degrees(np.angle(s50[:, 1, 0]) + 2 * np.pi * np.array(freqs) / C0 * length))
    np.testing.assert_array_less(np.abs(error), 0.5)


def test_analytic_coax_ports_on_a_faceted_face(tmp_path):
    # h = 0.8 mm makes the inner conductor an octagon: the circular TEM field is not the
    # faceted line's mode, the static field of the meshed face is.
    path = str(tmp_path / "coax.msh")
    write_coax_msh(path, 0.8e-3, length=20e-3)
    coax = lambda g, name: g.add_coax_port([name], ri=1e-3, ro=2.3e-3, er=1.0, power=1.0)  # noqa: E731
    result = Simulation(*guide(path, Air(), coax), [3e9, 6e9]).run_sweep()
    assert np.all(np.abs(result.sparams[:, 1, 0]) > 0.999)
    np.testing.assert_allclose(result.port_impedances, 376.73031366857 / (2 * np.pi) * np.log(2.3), rtol=1e-12)


@pytest.mark.heavy
def test_two_material_face_interpolates_between_solves(tmp_path, capfd):
    # A block of er = 3 along one wall: the mode's shape and beta change with the
    # frequency. The sweep solves the mode at a few of its frequencies and interpolates
    # between them; where it interpolated, it matches a Simulation solved at that
    # frequency alone.
    path = str(tmp_path / "loaded.msh")
    write_loaded_guide_msh(path, h=4e-3, length=30e-3)

    def model(f0):
        g = Geometry()
        g.load_msh(path)
        g.set_material(["air"], Air())
        g.set_material(["diel"], Dielectric(3.0))
        g.add_pec(["walls"])
        for name in ("port1", "port2"):
            g.add_wave_port([name], mode_kind="auto", mode_index=0, power=1.0, f0=f0)
        mesh, _ = g.mesh()
        return mesh, g.model()

    freqs = np.linspace(8e9, 12e9, 21)
    result = Simulation(*model(10e9), freqs).run_sweep()
    err = capfd.readouterr().err
    solves = [int(n) for n in re.findall(r"    mode solved at (\d+) frequencies for 21 of the sweep", err)]
    assert len(solves) == 2 and all(n < 21 for n in solves), err
    s = result.sparams
    np.testing.assert_array_less(np.abs(s[:, 1, 0]), 1.0 + 1e-6)  # passive
    for i in (1, 3, 7, 13, 19):
        single = Simulation(*model(freqs[i]), [freqs[i]]).run_sweep()
        np.testing.assert_allclose(single.sparams[0], s[i], rtol=0, atol=1e-4)
        np.testing.assert_allclose(single.port_impedances[0], result.port_impedances[i], rtol=1e-3)


def test_port_numbers_follow_the_s_matrix(wr90_3mm, capfd):
    # A surface impedance declared before the ports takes no port number.
    g = Geometry()
    g.load_msh(wr90_3mm)
    g.set_material(["air"], Air())
    g.add_surface_impedance(["walls"], conductivity=5.8e7, mur=1.0, er=1.0)
    for name in ("port1", "port2"):
        g.add_rect_port([name], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [10e9])
    err = capfd.readouterr().err
    assert "  Port 1: rectangular, tag=3," in err and "  Port 2: rectangular, tag=4," in err
    assert "Port 3" not in err
    assert sim.run_sweep().sparams.shape == (1, 2, 2)
    # The report says what the DOF count holds and how many are solved for: with the
    # walls a surface impedance, no face is a conductor.
    line = re.search(r"  Conductors: (\d+) faces \(outer faces without physics included\) hold (\d+) of the (\d+) "
                     r"DOFs; (\d+) are solved for\n", err)
    assert line is not None, err
    assert int(line.group(1)) == 0 and int(line.group(3)) == sim.n_dofs and int(line.group(4)) == sim.n_dofs
    g = Geometry()
    g.load_msh(wr90_3mm)
    g.set_material(["air"], Air())  # the walls claimed by nothing: conductors
    for name in ("port1", "port2"):
        g.add_rect_port([name], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [10e9])
    line = re.search(r"hold (\d+) of the (\d+) DOFs; (\d+) are solved for", capfd.readouterr().err)
    assert int(line.group(1)) > 0 and int(line.group(1)) + int(line.group(3)) == sim.n_dofs
