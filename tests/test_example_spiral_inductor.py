"""The spiral-inductor example end to end: a gdstk layout in the SG13G2 stack, rfic_build,
our mesher and a two-port sweep; the inductance against the modified-Wheeler formula,
the network against reciprocity and passivity, the Touchstone file against scikit-rf."""

import contextlib
import io
import math
import os
import sys

import numpy as np
import pytest

gdstk = pytest.importorskip("gdstk")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import spiral_inductor as ex  # noqa: E402

MU0 = 4e-7 * math.pi


def wheeler_of_layout(gds, turns, width, spacing):
    """Mohan et al.'s modified Wheeler formula for a square spiral (K1 = 2.34, K2 = 2.75),
    the outer size read from the drawn TopMetal2 polygon: its extent across the leads."""
    (cell,) = gdstk.read_gds(str(gds)).top_level()
    spiral = max((p for p in cell.polygons if p.layer == ex.TOP_METAL2), key=lambda p: len(p.points))
    (_, y0), (_, y1) = spiral.bounding_box()
    d_out = (y1 - y0) * 1e-6
    d_in = d_out - 2 * turns * width - 2 * (turns - 1) * spacing
    rho = (d_out - d_in) / (d_out + d_in)
    return 2.34 * MU0 * turns ** 2 * 0.5 * (d_out + d_in) / (1 + 2.75 * rho)


def check_network(result, inductance, out):
    s = result.renormalize(50.0)
    # Reciprocal and passive.
    np.testing.assert_allclose(s[:, 0, 1], s[:, 1, 0], atol=2e-3)
    power = np.abs(s[:, 0, 0]) ** 2 + np.abs(s[:, 1, 0]) ** 2
    assert np.all(power < 1.0 + 1e-3)
    # An inductor, not a capacitor: Im(-1/Y12) is positive at every frequency.
    assert np.all(inductance > 0)
    wheeler = wheeler_of_layout(out / "spiral.gds", ex.TURNS, ex.WIDTH * 1e-6, ex.SPACING * 1e-6)
    assert wheeler == pytest.approx(2.071e-9, rel=1e-3)  # the formula itself, by hand
    return wheeler


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = tmp_path_factory.mktemp("spiral_coarse")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        outcome = ex.run(str(out), coarse=True)
    return out, outcome, printed.getvalue().splitlines()


def test_coarse_run_gives_an_inductor_near_the_formula(coarse):
    out, (result, inductance, s2p, times), _ = coarse
    assert result.sparams.shape == (len(ex.COARSE_FREQUENCIES), 2, 2)
    wheeler = check_network(result, inductance, out)
    # Order 1 on the coarse mesh comes out low (order 2 on the same mesh gives about
    # 10 % low); a broken via, a port on the wrong conductor or a short is far outside.
    assert inductance[0] == pytest.approx(wheeler, rel=0.25)
    assert set(times) == {"model build", "mesh", "set-up", "solve"}


def test_touchstone_file_as_scikit_rf_reads_it(coarse):
    skrf = pytest.importorskip("skrf")
    out, (result, inductance, s2p, _), _ = coarse
    net = skrf.Network(s2p)
    np.testing.assert_allclose(net.f, result.frequencies, rtol=1e-6)
    np.testing.assert_allclose(net.s, result.renormalize(50.0), atol=2e-6)
    # scikit-rf's own Y-parameters give the same series inductance.
    l_skrf = np.imag(-1 / net.y[:, 0, 1]) / (2 * np.pi * net.f)
    np.testing.assert_allclose(l_skrf, inductance, rtol=1e-3)


def test_run_prints_stage_times_and_progress_and_writes_the_plot(coarse):
    out, _, printed = coarse
    stages = [line.split()[1] for line in printed if line.startswith("stage ")]
    assert stages == ["model", "model", "mesh", "set-up", "solve"]
    progress = [line for line in printed if line.strip().startswith("frequency ")]
    n = len(ex.COARSE_FREQUENCIES)
    assert [p.split()[1].rstrip(":") for p in progress] == [f"{k}/{n}" for k in range(1, n + 1)]
    pytest.importorskip("matplotlib")
    assert (out / "spiral.png").stat().st_size > 1000


def test_command_line_prints_the_table(coarse, tmp_path, capsys, monkeypatch):
    out, outcome, _ = coarse
    monkeypatch.setattr(ex, "run", lambda out_dir, coarse: outcome)  # the run above, not a second one
    assert ex.main([str(tmp_path), "--coarse"]) == 0
    lines = capsys.readouterr().out.splitlines()
    head = lines.index(f"{'f (GHz)':>8} {'|S11|':>8} {'|S21|':>8} {'L (nH)':>8}")
    rows = [line.split() for line in lines[head + 1:-2]]
    assert [float(r[0]) for r in rows] == [f / 1e9 for f in ex.COARSE_FREQUENCIES]
    np.testing.assert_allclose([float(r[3]) for r in rows], outcome[1] * 1e9, atol=1e-4)
    assert lines[-2].startswith("L at 1 GHz: ") and lines[-2].endswith("modified Wheeler: 2.0712 nH")
    assert lines[-1] == f"{outcome[2]}: {len(rows)} frequencies"


def test_a_missing_layer_fails_in_the_model_build_stage(tmp_path, monkeypatch, capsys):
    # A layout on a GDS layer the stack does not know leaves no conductor to build.

    def fake(path, *a, **k):
        lib = gdstk.Library(unit=1e-6, precision=1e-9)
        lib.new_cell("SPIRAL").add(gdstk.rectangle((0, 0), (10, 10), layer=200))
        lib.write_gds(str(path))
        return [(0.0, (0.0, 10.0)), (0.0, (0.0, 10.0))]

    monkeypatch.setattr(ex, "write_spiral_gds", fake)
    assert ex.main([str(tmp_path), "--coarse"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("model build: rfic_build of spiral.gds in SG13G2 failed: no stack layers found in ")
    assert err.rstrip().endswith("-- check the layer numbers of the layout and the port heights")
