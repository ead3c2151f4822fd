"""The WR-90 example end to end (gmsh mesh, load_msh, TE10 ports, an order-2 sweep, its
Touchstone file) against the analytic matched guide, reciprocity and scikit-rf."""

import math
import os
import sys

import numpy as np
import pytest

pytest.importorskip("gmsh")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import wr90  # noqa: E402
from quellon import renormalize_sparams  # noqa: E402
from wr90_mesh import LENGTH  # noqa: E402

MU0 = 1.25663706212e-6


@pytest.fixture(scope="module")
def air(tmp_path_factory):
    return wr90.run(str(tmp_path_factory.mktemp("wr90_air")))


def phase_error_deg(s21, freqs, er=1.0):
    return np.abs(wr90.wrap_deg(np.degrees(np.angle(s21) + wr90.beta(freqs, er) * LENGTH)))


def test_air_filled_guide_is_a_matched_line(air):
    result, _ = air
    f = result.frequencies
    np.testing.assert_array_equal(f, wr90.FREQUENCIES)
    np.testing.assert_array_equal(result.full_solve_frequencies, f)
    assert result.n_driven == 2
    # The reference itself: TE10 above its 6.557 GHz cut-off.
    np.testing.assert_allclose(wr90.beta([8e9, 10e9, 12e9]), [96.053, 158.238, 210.634], atol=5e-4)

    s = result.sparams
    assert s.shape == (9, 2, 2)
    np.testing.assert_array_less(np.abs(np.abs(s[:, 1, 0]) - 1), 0.01)
    np.testing.assert_array_less(np.abs(np.abs(s[:, 0, 1]) - 1), 0.01)
    np.testing.assert_array_less(np.abs(s[:, 0, 0]), 0.03)
    np.testing.assert_array_less(np.abs(s[:, 1, 1]), 0.03)
    np.testing.assert_array_less(phase_error_deg(s[:, 1, 0], f), 1.0)
    # Reciprocity and (lossless guide) conservation of power.
    np.testing.assert_allclose(s[:, 0, 1], s[:, 1, 0], atol=1e-3)
    np.testing.assert_allclose(np.abs(s[:, 0, 0]) ** 2 + np.abs(s[:, 1, 0]) ** 2, 1.0, atol=0.02)

    # Each port is referenced to the TE10 wave impedance omega mu0 / beta.
    z_te = 2 * math.pi * f * MU0 / wr90.beta(f)
    np.testing.assert_allclose(result.port_impedances, np.stack([z_te, z_te], axis=1), rtol=1e-6)


def test_dielectric_filling_slows_the_wave(tmp_path):
    freqs = [8e9, 10e9, 12e9]
    result, _ = wr90.run(str(tmp_path), er=2.2, freqs=freqs)
    s21 = result.sparams[:, 1, 0]
    np.testing.assert_array_less(np.abs(np.abs(s21) - 1), 0.01)
    np.testing.assert_array_less(np.abs(result.sparams[:, 0, 0]), 0.03)
    np.testing.assert_array_less(phase_error_deg(s21, freqs, er=2.2), 1.0)
    z_te = 2 * math.pi * np.array(freqs) * MU0 / wr90.beta(freqs, 2.2)
    np.testing.assert_allclose(result.port_impedances[:, 1], z_te, rtol=1e-6)


def test_touchstone_file_as_scikit_rf_reads_it(air, tmp_path):
    skrf = pytest.importorskip("skrf")
    result, s2p = air
    # The example's file is written as solved: scikit-rf takes each port's impedance per
    # frequency from the comment lines and reads the matched guide.
    net = skrf.Network(s2p)
    np.testing.assert_allclose(net.f, result.frequencies, rtol=1e-6)
    np.testing.assert_allclose(net.z0, result.port_impedances, rtol=1e-6)
    # Six digits after the point in every number.
    np.testing.assert_allclose(net.s, result.sparams, rtol=0, atol=2e-6)
    np.testing.assert_array_less(np.abs(np.abs(net.s[:, 1, 0]) - 1), 1e-3)
    np.testing.assert_array_less(np.abs(net.s[:, 0, 0]), 1e-3)
    # scikit-rf's own renormalisation to 50 ohm agrees with ours: at 50 ohm the same
    # guide reads as a badly mismatched line.
    at50 = result.renormalize(50.0)
    net.renormalize(50.0)
    np.testing.assert_allclose(net.s, at50, rtol=0, atol=2e-5)
    assert 0.1 < np.abs(at50[:, 1, 0]).min() < np.abs(at50[:, 1, 0]).max() < 0.85

    # A file renormalised to 50 ohm declares it and round-trips through
    # renormalize_sparams back to the ports' own impedances.
    path50 = tmp_path / "wr90_50.s2p"
    result.to_touchstone(path50, z0=50.0)
    assert path50.read_text().splitlines()[2] == "# HZ S RI R 50"
    assert "Port Impedance" not in path50.read_text()
    net50 = skrf.Network(str(path50))
    assert np.all(net50.z0 == 50.0)
    np.testing.assert_allclose(net50.s, at50, rtol=0, atol=2e-6)
    # (renormalize_sparams takes one new reference for all frequencies: one call each.)
    back = np.array([renormalize_sparams(net50.s[k:k + 1].astype(np.complex128), np.full((1, 2), 50.0),
                                         list(result.port_impedances[k]))[0] for k in range(len(net50.f))])
    np.testing.assert_allclose(back, result.sparams, rtol=0, atol=2e-5)


def test_command_line_prints_the_table_and_writes_the_file(tmp_path, capsys):
    wr90.main([str(tmp_path), "--h", "8e-3"])
    out = capsys.readouterr().out.splitlines()
    head = next(i for i, line in enumerate(out) if line.split()[:2] == ["f", "(GHz)"])
    rows = [line.split() for line in out[head + 1:head + 10]]
    assert [float(r[0]) for r in rows] == [8.0, 8.5, 9.0, 9.5, 10.0, 10.5, 11.0, 11.5, 12.0]
    assert out[head + 10].startswith(f"{tmp_path / 'wr90.s2p'}: 9 frequencies")
    # Written as solved: the option line declares port 1's TE10 impedance at 8 GHz.
    option = (tmp_path / "wr90.s2p").read_text().splitlines()[3]
    assert option.startswith("# HZ S RI R ")
    assert float(option.split()[-1]) == pytest.approx(2 * math.pi * 8e9 * MU0 / wr90.beta(8e9), rel=1e-6)


# The example as a user runs it: gmsh's step first (which would leave SIGINT at its
# default action, killing the process), then a long sweep that Ctrl-C cuts short.
INTERRUPTED_CHILD = r"""
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import wr90
result, s2p = wr90.run(sys.argv[2], h=8e-3, freqs=np.linspace(8e9, 12e9, 20000), order=1)
print(json.dumps({"done": len(result.frequencies), "lines": sum(1 for _ in open(s2p))}))
"""


def test_ctrl_c_after_the_gmsh_step_returns_the_partial_sweep(tmp_path):
    from signalled_child import interrupt

    examples = os.path.join(os.path.dirname(__file__), "..", "examples")
    # The example prints the mesh statistics once gmsh is done and the sweep begins.
    run = interrupt(["-c", INTERRUPTED_CHILD, examples, str(tmp_path)], ready="tets", delay=1.0,
                    QUELLON_NUM_THREADS="1")
    assert run.returncode == 0, run.err[-3000:]
    assert 0 < run.report["done"] < 20000
    assert "sweep stopped early after frequency" in run.err
    assert run.report["lines"] > run.report["done"]
