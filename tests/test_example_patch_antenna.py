"""The patch-antenna example end to end (Python model, our mesh, S11 sweep, far field,
plot) against the cavity model of a rectangular patch and against the same model meshed
by gmsh's OpenCASCADE kernel and solved by us through mesh mode; and the run cut short
by Ctrl-C, which reports only what its finished frequencies support."""

import os
import signal
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import patch_antenna as ex  # noqa: E402
from patch_gmsh_twin import gmsh_twin_msh, solve_twin  # noqa: E402
from power_budget import accepted_power, dielectric_sigma, dissipated_power  # noqa: E402
from child_env import child_env  # noqa: E402

C0 = 299792458.0


def test_cavity_reference_itself():
    # Balanis, example 14.1: W = 1.186 cm, L = 0.906 cm, er = 2.2, h = 0.1588 cm for 10 GHz
    # (er_eff 1.972, dL 0.081 cm).
    assert ex.cavity_resonance(11.86e-3, 9.06e-3, 1.588e-3, 2.2, dispersive=False) == pytest.approx(10e9, rel=5e-3)
    # The dispersion vanishes at low frequency and tends to er at high frequency.
    w = 23.3 * 1.6e-3
    assert ex.dispersive_permittivity(w, 1e6, 1.6e-3, 4.4) == pytest.approx(ex.effective_permittivity(w, 1.6e-3, 4.4),
                                                                             rel=1e-6)
    assert ex.dispersive_permittivity(w, 500e9, 1.6e-3, 4.4) == pytest.approx(4.4, rel=1e-3)


def test_input_impedance_moves_the_reflection_down_the_coax():
    # A load Z_L at the ground plane seen through the coax: the telegrapher's
    # Z0 (Z_L + j Z0 tan bl) / (Z0 + j Z_L tan bl) at the port (exp(j w t): a short line
    # before a short circuit is an inductor); input_impedance must take it back to Z_L.
    f = np.array([1e9, 2.4e9, 7.3e9])
    z0, line = 50.14, ex.COAX_LENGTH
    t = np.tan(2 * np.pi * f / C0 * line)
    for z_load in (0.0, 30.0 - 12.0j, 50.14, 200.0 + 75.0j):
        z_port = z0 * (z_load + 1j * z0 * t) / (z0 + 1j * z_load * t)
        s11_port = (z_port - z0) / (z_port + z0)
        assert np.allclose(ex.input_impedance(f, s11_port, z0), z_load, atol=1e-9 * z0)


def cavity_circuit(f, f0, r, q, x_series):
    """A parallel R-L-C resonant at f0 with quality factor q behind the series reactance
    x_series(f): the cavity model's input impedance near one mode."""
    return r / (1 + 1j * q * (f / f0 - f0 / f)) + 1j * x_series(f)


def at_the_port(freqs, zin, z0):
    """S11 at the coax port of the impedance zin at the ground plane."""
    return (zin - z0) / (zin + z0) * np.exp(-4j * np.pi * freqs / C0 * ex.COAX_LENGTH)


@pytest.mark.parametrize("step, rel, rel_other", [(10e6, 2e-4, 1e-3), (49e6, 1e-3, 5e-3)])
def test_resonance_measures_on_the_cavity_circuit(step, rel, rel_other):
    # The circuit of a probe-fed patch near TM010 (R 60 ohm, Q 30, the probe's reactance
    # of the formula in series) swept across it: the peak of the resistance and the zero of
    # the reactance less the probe's both sit at f0; the probe's inductance pushes the real
    # input impedance above f0.
    f0, z0 = 2.37e9, 50.0
    freqs = np.arange(2.205e9, 2.7e9, step)
    zin = cavity_circuit(freqs, f0, 60.0, 30.0, ex.probe_reactance)
    g = at_the_port(freqs, zin, z0)
    res = ex.resonances(freqs, g, z0)
    assert res["resistance"] == pytest.approx(f0, rel=rel)
    assert res["reactance"] == pytest.approx(f0, rel=rel)
    # Im(Zin) = 0 where the cavity's reactance -R q d/(1 + (q d)^2), d = f/f0 - f0/f,
    # cancels the probe's: found by bisection.
    lo, hi = f0, 1.1 * f0
    for _ in range(60):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if cavity_circuit(mid, f0, 60.0, 30.0, ex.probe_reactance).imag > 0 else (lo, mid)
    assert res["phase"] == pytest.approx(lo, rel=rel_other)
    assert res["phase"] > f0
    # |S11| is least where |Zin - Z0| / |Zin + Z0| is (a parabola in dB fits it less well).
    fine = np.linspace(2.3e9, 2.45e9, 30001)
    zf = cavity_circuit(fine, f0, 60.0, 30.0, ex.probe_reactance)
    assert res["match"] == pytest.approx(fine[np.argmin(np.abs((zf - z0) / (zf + z0)))], rel=rel_other)


def test_a_probe_too_inductive_leaves_no_real_input_impedance():
    # A probe reactance above half the resistance keeps Im(Zin) > 0 through the
    # resonance: no phase zero, while the other measures still find f0.
    f0, z0 = 2.4e9, 50.0
    freqs = np.linspace(2.2e9, 2.6e9, 41)
    zin = cavity_circuit(freqs, f0, 20.0, 30.0, lambda f: 3 * ex.probe_reactance(f))
    g = at_the_port(freqs, zin, z0)
    res = ex.resonances(freqs, g, z0)
    assert res["phase"] is None
    assert res["resistance"] == pytest.approx(f0, rel=2e-4)
    assert "none in the band" in ex.resonance_report(ex.design_patch(2.45e9), freqs, g, z0, res)


# The coarse run takes a minute under the sanitizers; its tests run in the plain pass only
# (CI runs the same example in its plain build too).
# The coarse run's coax loses 1.6 % of its volume to its chords and says so (the full run
# keeps it within 1 %).
pytestmark = pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = tmp_path_factory.mktemp("patch_coarse")
    return ex.run(str(out), coarse=True), out


@pytest.mark.heavy
def test_coarse_run_finds_the_resonance_and_the_broadside_beam(coarse):
    run, out = coarse
    d = run["design"]
    # The design formula is the zero-frequency cavity model turned round: it aims at 2.45 GHz.
    assert ex.cavity_resonance(d["W"], d["L"], dispersive=False) == pytest.approx(2.45e9, rel=1e-3)
    f_cav = ex.cavity_resonance(d["W"], d["L"])
    s11 = run["s11"]
    assert run["result"].sparams.shape == (len(run["settings"].freqs), 1, 1)
    assert np.all(np.abs(s11) <= 1.0 + 1e-6)
    # A matched resonance inside the band (-11.8 dB in steps of 10 MHz; the coarse
    # sweep's steps of 49 MHz may straddle the dip).
    assert 20 * np.log10(np.min(np.abs(s11))) < -8.0
    res = run["resonances"]
    assert run["resonance"] == res["resistance"]
    # Taking the probe's formula reactance off Im(Zin) puts its zero on the resistance's
    # peak (0.05 % apart; without the probe's term the zero lies 1 % higher, with the
    # coax line left in 0.6 %): the formula is the series reactance that the solver sees.
    assert res["reactance"] == pytest.approx(res["resistance"], rel=0.003)
    # The probe's inductance pushes the real input impedance above the resonance.
    assert res["phase"] > res["resistance"] * 1.003
    # The cavity model's resonance with er_eff at that frequency: the coarse mesh puts
    # the peak 2.6 % low, 0.7 % below the default run.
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


@pytest.mark.heavy
def test_realised_gain_counts_the_power_the_fr4_dissipates(coarse):
    # The patch accepts 92 % of the port's power; about half of it heats the FR-4
    # (tan d = 0.02), measured from the field in the substrate, and the realised gain
    # lies below the directivity by the mismatch and that efficiency.
    run, _ = coarse
    sim, result, p = run["simulation"], run["result"], run["pattern"]
    k = int(np.argmin(np.abs(result.frequencies - run["resonance"])))
    d = run["design"]
    sub = (d["L"] + 20e-3, d["W"] + 20e-3)  # the substrate box (10 mm beyond the patch)
    c = sim.mesh_nodes[sim.mesh_tets].mean(axis=1)
    fr4 = np.nonzero((c[:, 2] > 0) & (c[:, 2] < ex.H) & (np.abs(c[:, 0]) < sub[0] / 2)
                     & (np.abs(c[:, 1]) < sub[1] / 2))[0]
    lost = dissipated_power(sim, result, k, 0, fr4, dielectric_sigma(result.frequencies[k], ex.ER, ex.TAND))
    accepted = accepted_power(result, k, 0, ex.POWER)
    # Energy balance: the radiated power is what the absorbing walls take out of the
    # solved field, so with the loss it is the accepted power to the solve's rounding
    # ((P_rad + P_loss) / P_accepted - 1 is about 1e-6).
    assert (p.radiated_power + lost) / accepted == pytest.approx(1.0, abs=1e-5)
    efficiency = p.radiated_power / accepted
    assert run["efficiency"] == efficiency
    assert 0.35 < efficiency < 0.6
    mismatch_db = 10 * np.log10(accepted / ex.POWER)
    assert p.peak_gain_dbi == pytest.approx(p.peak_directivity_dbi + mismatch_db + 10 * np.log10(efficiency),
                                            abs=1e-9)
    assert p.peak_gain_dbi < p.peak_directivity_dbi - 3.0


@pytest.mark.heavy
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
    assert any(line.startswith("  resonance, peak Re(Zin) ") for line in out)


# The coarse run of the command line with its outline meshed no finer than the patch
# (the figures are not checked), in a child that gets a real SIGINT.
PARTIAL_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import patch_antenna as ex
real = ex.Settings

def cheap(f0, coarse):
    s = real(f0, coarse)
    s.edge_h = s.patch_h
    return s

ex.Settings = cheap
sys.exit(ex.main([sys.argv[2], "--coarse"]))
"""


@pytest.mark.heavy
def test_a_sweep_cut_short_reports_only_what_its_frequencies_support(tmp_path):
    # Ctrl-C once the first frequency is printed: the sweep stops in the next one or
    # soon after. One or two frequencies of the 11 hold no resonance (the peak of
    # Re(Zin) lies at the fifth): no resonance, far field or gain is printed, and the
    # Touchstone file and plot of the finished frequencies go to files of their own.
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
    (tmp_path / "patch_antenna.s1p").write_text("! an earlier complete run\n")
    child = subprocess.Popen([sys.executable, "-u", "-c", PARTIAL_CHILD, examples, str(tmp_path)],
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        for line in child.stdout:
            lines.append(line)
            if line.strip().startswith("frequency 1/11:"):
                child.send_signal(signal.SIGINT)
                break
        rest, err = child.communicate(timeout=300)
    finally:
        child.kill()
    out = "".join(lines) + rest
    assert child.returncode == 130, out[-2000:] + err[-3000:]
    done = sum(1 for line in out.splitlines() if line.strip().startswith("frequency "))
    assert 1 <= done <= 4, out
    assert f"sweep interrupted: {done} of 11 frequencies finished; what follows is from those alone" in out
    assert f"wrote patch_antenna_partial.s1p with the {done} of 11 frequencies that finished (partial sweep)" in out
    assert "no resonance: the peak of Re(Zin) is not inside the finished frequencies" in out
    for absent in ("resonance, peak Re(Zin)", "[far field]", "realised gain", "radiation efficiency"):
        assert absent not in out, absent
    rows = [line for line in (tmp_path / "patch_antenna_partial.s1p").read_text().splitlines()
            if line.strip() and line.lstrip()[0] not in "!#"]
    assert len(rows) == done
    assert (tmp_path / "patch_antenna.s1p").read_text() == "! an earlier complete run\n"
    assert not (tmp_path / "patch_antenna.png").exists()
    if "matplotlib is not installed" not in out:
        assert (tmp_path / "patch_antenna_partial.png").stat().st_size > 10_000
    assert "Traceback" not in err and "PanicException" not in err, err[-3000:]


def test_a_failing_stage_names_the_stage_the_object_and_a_remedy(tmp_path, capsys, monkeypatch):
    # Face keys that select nothing (as after a change of the model's coordinates).
    monkeypatch.setattr(ex, "faces_at", lambda *args, **kwargs: [])
    assert ex.main([str(tmp_path), "--coarse"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("error: model: the patch geometry failed: RuntimeError: face selection found 0 port faces")
    assert err.rstrip().endswith("-- check the dimensions printed above")


@pytest.mark.heavy
@pytest.mark.big_memory
def test_resonance_matches_the_cavity_model_and_the_gmsh_meshed_twin(tmp_path):
    pytest.importorskip("gmsh")
    # The default mesh, swept in steps of 10 MHz across the resonance and the real Zin
    # (2.371 and 2.393 GHz): each measure reads the samples beside it only (the peaks
    # at 2.37 and 2.38 GHz, refined with their neighbours).
    run = ex.run(str(tmp_path), freqs=np.linspace(2.36e9, 2.40e9, 5), plot_png=False)
    d = run["design"]
    f_cav = ex.cavity_resonance(d["W"], d["L"])
    f_static = ex.cavity_resonance(d["W"], d["L"], dispersive=False)
    res = run["resonances"]
    ours = run["resonance"]
    # The cavity's TM010 (the peak of Re(Zin)) against the cavity model with er_eff at
    # the resonance: 1.9 % low. The textbook's zero-frequency er_eff puts the estimate
    # 3.2 % above it, outside 2 %: no measure of the resonance comes within 2 % of it.
    assert ours == pytest.approx(f_cav, rel=0.02)
    assert ours == pytest.approx(f_static, rel=0.04)
    # At the resonance the cavity's impedance is real: what reactance is left is the
    # probe's, and its formula gives it within 5 % (12.8 against 13.4 ohm).
    freqs = run["result"].frequencies
    assert np.interp(ours, freqs, run["zin"].imag) == pytest.approx(float(ex.probe_reactance(ours)), rel=0.15)
    assert res["reactance"] == pytest.approx(ours, rel=0.002)
    assert res["phase"] > ours * 1.003

    n_ours = run["stats"].n_tets
    msh = tmp_path / "twin.msh"
    n_twin, _ = gmsh_twin_msh(msh, run, n_ours)
    assert abs(n_twin / n_ours - 1.0) < 0.1
    n_loaded, theirs = solve_twin(msh, run)
    print(f"cavity model {f_cav / 1e9:.4f} GHz (zero-frequency er_eff {f_static / 1e9:.4f}); on {n_ours} "
          f"tetrahedra ours / gmsh's on {n_twin}: " + ", ".join(
              f"{k} {res[k] / 1e9:.4f} / {theirs[k] / 1e9:.4f} GHz" for k in res if res[k] and theirs[k]))
    assert n_loaded == n_twin
    for key in ("resistance", "reactance", "phase", "match"):
        assert theirs[key] == pytest.approx(res[key], rel=0.005), key
