"""The patch-antenna example end to end (Python model, our mesh, S11 sweep, far field,
plot) against the cavity model of a rectangular patch and against the same model meshed
by gmsh's OpenCASCADE kernel and solved by us through mesh mode."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import patch_antenna as ex  # noqa: E402
from patch_gmsh_twin import gmsh_twin_msh, solve_twin  # noqa: E402

C0 = 299792458.0


def static_permittivity(u, er):
    """Hammerstad's quasi-static er_eff of a microstrip of width u = W / h."""
    return (er + 1.0) / 2.0 + (er - 1.0) / 2.0 * (1.0 + 12.0 / u) ** -0.5


def dispersive_permittivity(u, h, er, f):
    """er_eff at frequency f (Kirschning and Jansen's dispersion): a wide strip's field
    draws into the substrate as the frequency rises."""
    e0 = static_permittivity(u, er)
    fn = f * h * 1e-6  # GHz mm
    p1 = 0.27488 + (0.6315 + 0.525 / (1 + 0.0157 * fn) ** 20) * u - 0.065683 * math.exp(-8.7513 * u)
    p2 = 0.33622 * (1 - math.exp(-0.03442 * er))
    p3 = 0.0363 * math.exp(-4.6 * u) * (1 - math.exp(-((fn / 38.7) ** 4.97)))
    p4 = 1 + 2.751 * (1 - math.exp(-((er / 15.916) ** 8)))
    p = p1 * p2 * ((0.1844 + p3 * p4) * fn) ** 1.5763
    return er - (er - e0) / (1 + p)


def cavity_resonance(w, length, h, er, dispersive=True):
    """TM010 of the patch in the cavity model with fringing: the effective permittivity
    of a W-wide microstrip and the length extension dL of each open edge (Hammerstad's,
    as in Balanis), the permittivity taken at the resonance itself unless `dispersive`
    is false (the quasi-static value the design formula uses)."""
    u = w / h

    def f_of(e):
        dl = 0.412 * h * (e + 0.3) * (u + 0.264) / ((e - 0.258) * (u + 0.8))
        return C0 / (2.0 * (length + 2.0 * dl) * math.sqrt(e))

    f = f_of(static_permittivity(u, er))
    for _ in range(50 if dispersive else 0):
        f = f_of(dispersive_permittivity(u, h, er, f))
    return f


def test_cavity_reference_itself():
    # Balanis, example 14.1: W = 1.186 cm, L = 0.906 cm, er = 2.2, h = 0.1588 cm for 10 GHz
    # (er_eff 1.972, dL 0.081 cm).
    assert cavity_resonance(11.86e-3, 9.06e-3, 1.588e-3, 2.2, dispersive=False) == pytest.approx(10e9, rel=5e-3)
    # The dispersion vanishes at low frequency and tends to er at high frequency.
    assert dispersive_permittivity(23.3, 1.6e-3, 4.4, 1e6) == pytest.approx(static_permittivity(23.3, 4.4), rel=1e-6)
    assert dispersive_permittivity(23.3, 1.6e-3, 4.4, 500e9) == pytest.approx(4.4, rel=1e-3)


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = tmp_path_factory.mktemp("patch_coarse")
    return ex.run(str(out), coarse=True), out


def test_coarse_run_finds_the_resonance_and_the_broadside_beam(coarse):
    run, out = coarse
    d = run["design"]
    # The design formula is the quasi-static cavity model turned round: it aims at 2.45 GHz.
    assert cavity_resonance(d["W"], d["L"], ex.H, ex.ER, dispersive=False) == pytest.approx(2.45e9, rel=1e-3)
    f_cav = cavity_resonance(d["W"], d["L"], ex.H, ex.ER)
    s11 = run["s11"]
    assert run["result"].sparams.shape == (len(run["settings"].freqs), 1, 1)
    assert np.all(np.abs(s11) <= 1.0 + 1e-6)
    # A matched resonance inside the band (-11.7 dB in steps of 10 MHz; the coarse
    # sweep's steps of 49 MHz may straddle the dip), near the cavity model: the coarse
    # mesh puts it 2.6 % low, 1 % below the default run.
    assert 20 * np.log10(np.min(np.abs(s11))) < -8.0
    assert run["resonance"] == pytest.approx(f_cav, rel=0.03)
    # Away from the resonance the patch reflects most of the power.
    assert min(abs(s11[0]), abs(s11[-1])) > 0.5

    p = run["pattern"]
    theta = np.degrees(p.theta_rad)
    d_dbi = p.directivity_dbi
    # Broadside beam of a patch on a ground plane: 5 to 9 dBi at theta = 0, nothing below
    # the ground plane.
    assert 5.0 < p.peak_directivity_dbi < 9.0
    assert np.max(d_dbi[:, 0]) > p.peak_directivity_dbi - 1.0
    assert np.all(d_dbi[:, theta > 91.0] == -100.0)
    # E-plane (phi = 0) wider than the H-plane (phi = 90) near the horizon is the classic
    # patch shape; both fall off from broadside.
    for phi in (0.0, 90.0):
        th, g = ex.plane_cut(p, phi)
        assert g[np.argmin(np.abs(th))] > g[np.argmin(np.abs(th - 60.0))]

    assert os.path.getsize(out / "patch_antenna.png") > 10_000
    assert (out / "patch_antenna.s1p").read_text().count("\n") >= len(run["settings"].freqs)
    assert set(run["times"]) >= {"model", "mesh", "set-up", "solve", "far field"}


def test_command_line_prints_stages_and_progress(tmp_path, capsys, monkeypatch):
    # A quick sweep of three frequencies on the coarse model: the printed lines, not the
    # figures, are under test here.
    real_settings = ex.Settings

    def three(f0, coarse):
        s = real_settings(f0, coarse)
        s.freqs = s.freqs[[4, 5, 6]]
        s.edge_h = s.patch_h  # no finer outline: the figures are not checked
        return s

    monkeypatch.setattr(ex, "Settings", three)
    assert ex.main([str(tmp_path), "--coarse"]) == 0
    out = capsys.readouterr().out.splitlines()
    for name in ("model", "mesh", "set-up", "solve", "far field", "plot"):
        assert any(line.startswith(f"[{name}] ") and line.endswith(" s") for line in out), name
    progress = [line for line in out if line.strip().startswith("frequency ")]
    assert [line.split()[1] for line in progress] == ["1/3:", "2/3:", "3/3:"]
    assert any(line.startswith("resonance ") for line in out)


def test_a_failing_stage_names_the_stage_the_object_and_a_remedy(tmp_path, capsys, monkeypatch):
    # Face keys that select nothing (as after a change of the model's coordinates).
    monkeypatch.setattr(ex, "faces_at", lambda *args, **kwargs: [])
    assert ex.main([str(tmp_path), "--coarse"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: model: the patch geometry failed: RuntimeError: face selection found 0 port faces")
    assert err.rstrip().endswith("-- check the dimensions printed above")


@pytest.mark.heavy
def test_resonance_matches_the_cavity_model_and_the_gmsh_meshed_twin(tmp_path):
    pytest.importorskip("gmsh")
    # The default mesh, swept in steps of 10 MHz across the resonance.
    run = ex.run(str(tmp_path), freqs=np.linspace(2.33e9, 2.43e9, 11), plot_png=False)
    d = run["design"]
    f_cav = cavity_resonance(d["W"], d["L"], ex.H, ex.ER)
    ours = run["resonance"]
    # Finer edges raise the resonance still (0.35 mm: +0.2 % over 0.5 mm); against the
    # quasi-static cavity model (2.45 GHz) it sits 2.5 to 3 % low.
    assert ours == pytest.approx(f_cav, rel=0.02)

    n_ours = run["stats"].n_tets
    msh = tmp_path / "twin.msh"
    n_twin, _ = gmsh_twin_msh(msh, run, n_ours)
    assert abs(n_twin / n_ours - 1.0) < 0.1
    n_loaded, theirs = solve_twin(msh, run)
    print(f"cavity model {f_cav / 1e9:.4f} GHz (quasi-static "
          f"{cavity_resonance(d['W'], d['L'], ex.H, ex.ER, dispersive=False) / 1e9:.4f}); ours {ours / 1e9:.4f} GHz on {n_ours} tetrahedra, "
          f"gmsh's {theirs / 1e9:.4f} GHz on {n_twin}")
    assert n_loaded == n_twin
    assert theirs == pytest.approx(ours, rel=0.005)
