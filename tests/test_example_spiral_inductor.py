"""The spiral-inductor example end to end: a gdstk layout in the SG13G2 stack, rfic_build,
our mesher and a two-port sweep; the inductance against the modified-Wheeler formula and
against a partial-inductance sum of the same drawn loop, the network against reciprocity
and passivity, the Touchstone file against scikit-rf.

What the sweep's L = Im(-1/Y12)/omega measures is the whole loop: pad, spiral, via,
underpass, lead, the other port and the ground bar back to the first. The formula counts
the spiral alone. The partial-inductance sum below (straight bars cut into filaments,
Grover's mutual inductance of parallel filaments) gives both: for this layout the leads,
underpass and bar add about 0.14 nH to the spiral's 1.95 nH at uniform current, and with
the conductors perfect (the current pushed to the surfaces and edges) the loop comes to
about 2.00 nH. The formula itself reads 2.07 nH: 2 % above the same sum for the spiral drawn
thin, 6 % above it at the drawn 3 um thickness. The example's metals carry the stack's own
conductivities, so at low frequency the current spreads over the trace as the formula
assumes: the default run's L there (2.09 nH) is checked against the formula and the loop's
sum at uniform current, and its fall with frequency (the skin effect) towards the perfect
conductors' sum; the formula against the sums of the spiral drawn thin and thick.
"""

import contextlib
import io
import math
import os
import sys
import warnings

import numpy as np
import pytest

gdstk = pytest.importorskip("gdstk")
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import spiral_inductor as ex  # noqa: E402
from rfic_said import ignore_order_one  # noqa: E402

# The example's conductors are meshed coarser than their thickness, which the build says
# for order 1; not at issue here.
pytestmark = ignore_order_one

MU0 = 4e-7 * math.pi
UM = 1e-6
LARGE = os.environ.get("QUELLON_LARGE_TESTS") == "1"


def _grover_g(x, d):
    return x * np.arcsinh(x / d) - np.sqrt(x * x + d * d)


def partial_inductance(segments, width, n=12, m=4):
    """Loop inductance (H) of axis-parallel bars in series: each segment ((x0, y0), (x1, y1),
    z centre, thickness), all of one `width`, cut into n x m filaments. Returns the value
    with uniform current (the low-frequency partial-inductance sum) and with the current
    shared between each bar's filaments for the least magnetic energy (perfect conductors)."""
    rows = []
    for k, (p0, p1, z, t) in enumerate(segments):
        axis = 0 if p0[1] == p1[1] else 1
        a, b = sorted((p0[axis], p1[axis]))
        sign = 1.0 if p1[axis] > p0[axis] else -1.0
        for u in (np.arange(n) + 0.5) / n * width - width / 2:
            for v in (np.arange(m) + 0.5) / m * t - t / 2:
                rows.append((axis, p0[1 - axis] + u, z + v, a, b, sign, k, width / n, t / m))
    axis, lateral, z, a, b, sign, seg, dw, dt = np.array(rows).T
    d = np.maximum(np.hypot(lateral[:, None] - lateral[None, :], z[:, None] - z[None, :]), 1e-12)
    # Grover: mutual inductance of two parallel filaments a distance d apart.
    mutual = MU0 / (4 * math.pi) * (_grover_g(b[:, None] - a[None, :], d) - _grover_g(b[:, None] - b[None, :], d)
                                    - _grover_g(a[:, None] - a[None, :], d) + _grover_g(a[:, None] - b[None, :], d))
    ind = np.where(axis[:, None] == axis[None, :], mutual, 0.0) * sign[:, None] * sign[None, :]
    # Self inductance of each rectangular filament (Grover's bar formula).
    length = b - a
    ind[np.diag_indices(len(rows))] = MU0 * length / (2 * math.pi) * (
        np.log(2 * length / (dw + dt)) + 0.50049 + (dw + dt) / (3 * length))
    seg = seg.astype(int)
    uniform = 1.0 / np.bincount(seg)[seg]
    groups = np.zeros((seg.max() + 1, len(rows)))
    groups[seg, np.arange(len(rows))] = 1.0
    kkt = np.block([[ind, groups.T], [groups, np.zeros((len(groups), len(groups)))]])
    current = np.linalg.solve(kkt, np.concatenate([np.zeros(len(rows)), np.ones(len(groups))]))[:len(rows)]
    return uniform @ ind @ uniform, current @ ind @ current


def drawn_loop(ports):
    """The example's current path as bars (metres): outer lead, spiral to the inner via,
    underpass on TopMetal1, lead back up on TopMetal2, ground bar between the ports."""
    (x_pad, (lo1, hi1)), (_, (lo2, hi2)) = ports
    y1, y2 = (lo1 + hi1) / 2, (lo2 + hi2) / 2
    tm1 = ((6.4303 + 8.4303) / 2 * UM, 2.0 * UM)
    tm2 = ((11.2303 + 14.2303) / 2 * UM, 3.0 * UM)
    line = ex.spiral_centreline()
    x_in = line[-1][0]
    line[-1] = (x_in, y2)  # the inner end's via
    x_up = -ex.D_OUT / 2 - ex.FEED / 2
    spiral = [((p[0] * UM, p[1] * UM), (q[0] * UM, q[1] * UM), *tm2) for p, q in zip(line, line[1:])]
    leads = [((x_pad * UM, y1 * UM), (line[0][0] * UM, line[0][1] * UM), *tm2),
             ((x_in * UM, y2 * UM), (x_up * UM, y2 * UM), *tm1),
             ((x_up * UM, y2 * UM), (x_pad * UM, y2 * UM), *tm2),
             (((x_pad + ex.WIDTH / 2) * UM, y2 * UM), ((x_pad + ex.WIDTH / 2) * UM, y1 * UM), *tm1)]
    return spiral, leads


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


# The example builds without the stack's passivation, and the build says which slab.
PASSIVE_REMOVED = r'^rfic\.build: passivation="none" removed the slab Passive \(Passive, er [\d.]+, 0\.4 um thick'


@pytest.fixture(scope="module")
def coarse(tmp_path_factory):
    out = tmp_path_factory.mktemp("spiral_coarse")
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed), pytest.warns(UserWarning, match=PASSIVE_REMOVED):
        outcome = ex.run(str(out), coarse=True)
    return out, outcome, printed.getvalue().splitlines()


def dc_resistance(ports):
    """The DC resistance (ohm) of the example's current path by squares: the drawn loop's
    bars along their centre lines, each corner of the spiral 0.56 of a square instead of
    the one its two half squares count, and the two TopVia2 vias."""
    spiral, leads = drawn_loop(ports)
    sigma = {3 * UM: 3.03e7, 2 * UM: 2.78e7}  # TopMetal2, TopMetal1
    w = ex.WIDTH * UM
    bars = sum((abs(p1[0] - p0[0]) + abs(p1[1] - p0[1])) / (sigma[t] * w * t) for p0, p1, _, t in spiral + leads)
    corners = (len(spiral) - 1) * (1 - 0.56) / (sigma[3 * UM] * 3 * UM)
    via = (11.2303 - 8.4303) * UM / (3.143e6 * (6 * UM) ** 2)
    return bars - corners + 2 * via


@pytest.mark.heavy  # the coarse run takes most of a minute under the sanitizers
def test_coarse_run_gives_an_inductor_near_the_formula(coarse):
    out, (result, inductance, s2p, times), _ = coarse
    assert result.sparams.shape == (len(ex.COARSE_FREQUENCIES), 2, 2)
    wheeler = check_network(result, inductance, out)
    # Order 1 on the coarse mesh comes out about 12 % low; a broken via, a port on the
    # wrong conductor or a short is far outside.
    assert inductance[0] == pytest.approx(wheeler, rel=0.25)
    # The metals conduct, not perfectly: the skin effect lowers L from 0.1 to 1 GHz, by
    # 1.5 % (perfect conductors give one value at both, within 0.2 %) ...
    assert inductance[1] < 0.99 * inductance[0]
    # ... and at 0.1 GHz the current spreads over the traces: R is the loop's DC
    # resistance, 2.28 ohm (2.22 ohm read; the metal of two polygons a layer read half).
    resistance = np.real(ex.series_impedance(result.renormalize(50.0)))
    assert resistance[0] == pytest.approx(dc_resistance(ex.write_spiral_gds(out / "again.gds")), rel=0.06)
    assert resistance[1] > resistance[0]
    assert set(times) == {"model build", "mesh", "set-up", "solve"}


@pytest.mark.heavy
def test_touchstone_file_as_scikit_rf_reads_it(coarse):
    skrf = pytest.importorskip("skrf")
    out, (result, inductance, s2p, _), _ = coarse
    net = skrf.Network(s2p)
    np.testing.assert_allclose(net.f, result.frequencies, rtol=1e-6)
    np.testing.assert_allclose(net.s, result.renormalize(50.0), atol=2e-6)
    # scikit-rf's own Y-parameters give the same series inductance.
    l_skrf = np.imag(-1 / net.y[:, 0, 1]) / (2 * np.pi * net.f)
    np.testing.assert_allclose(l_skrf, inductance, rtol=1e-3)


@pytest.mark.heavy
def test_run_prints_stage_times_and_progress_and_writes_the_plot(coarse):
    out, _, printed = coarse
    stages = [line.split()[1] for line in printed if line.startswith("stage ")]
    assert stages == ["model", "model", "mesh", "set-up", "solve"]
    progress = [line for line in printed if line.strip().startswith("frequency ")]
    n = len(ex.COARSE_FREQUENCIES)
    assert [p.split()[1].rstrip(":") for p in progress] == [f"{k}/{n}" for k in range(1, n + 1)]
    pytest.importorskip("matplotlib")
    assert (out / "spiral.png").stat().st_size > 1000


@pytest.mark.heavy
def test_command_line_prints_the_table(coarse, tmp_path, capsys, monkeypatch):
    out, outcome, _ = coarse
    monkeypatch.setattr(ex, "run", lambda out_dir, coarse, **_: outcome)  # the run above, not a second one
    assert ex.main([str(tmp_path), "--coarse"]) == 0
    lines = capsys.readouterr().out.splitlines()
    head = lines.index(f"{'f (GHz)':>8} {'|S11|':>8} {'|S21|':>8} {'L (nH)':>8} {'R (ohm)':>8} {'Q':>8}")
    rows = [line.split() for line in lines[head + 1:-2]]
    assert [float(r[0]) for r in rows] == [f / 1e9 for f in ex.COARSE_FREQUENCIES]
    np.testing.assert_allclose([float(r[3]) for r in rows], outcome[1] * 1e9, atol=1e-4)
    z = ex.series_impedance(outcome[0].renormalize(50.0))
    np.testing.assert_allclose([float(r[4]) for r in rows], z.real, atol=1e-4)
    np.testing.assert_allclose([float(r[5]) for r in rows], z.imag / z.real, atol=0.01)
    assert lines[-2].startswith("L at 0.1 GHz: ") and "; modified Wheeler: 2.0712 nH; R: " in lines[-2]
    assert lines[-2].endswith(f"R: {z[0].real:.4f} ohm")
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


@pytest.mark.heavy
def test_the_coarse_model_with_its_passivation_meshes_shaped(tmp_path, monkeypatch):
    # The stack's 0.4 um passivation under the coarse run's 100 um elements once gave
    # 0.2 degree tetrahedra. Lying 1.5 um over TopMetal2 it is sized as the conductors
    # (6 um, scale 2); what the mesher says of it names its slab.
    from quellon import rfic_build

    def with_passivation(*a, **k):
        return rfic_build(*a, **{**k, "passivation": "planar"})

    monkeypatch.setattr("quellon.rfic_build", with_passivation)
    ports = ex.write_spiral_gds(tmp_path / "spiral.gds")
    # Flat elements over the metal, which order 1 reads C' in: said.
    with pytest.warns(UserWarning, match=r"^rfic\.build: slab Passive \(0\.4 um thick, 1\.5 um over the top of "
                                         r"TopMetal2\) is meshed at 12 um, in flat elements"):
        g, report = ex.build_model(tmp_path / "spiral.gds", ports, coarse=True)
    (passive,) = report["slabs"]["Passive"]
    assert g.material(passive).maxh == pytest.approx(12e-6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, stats = g.mesh()
    assert stats.quality_min > 1.0
    assert all("'Passive'" in str(w.message) for w in caught if w.category is RuntimeWarning)


def test_partial_inductance_of_a_square_loop_matches_grover():
    # Grover's square loop of rectangular wire, side a, cross-section b x c (cm, uH):
    # 0.008 a [ln(a / (b + c)) + 0.2235 (b + c) / a + 0.726].
    a, w, t = 200 * UM, 10 * UM, 3 * UM
    square = [((0, 0), (a, 0), 0.0, t), ((a, 0), (a, a), 0.0, t), ((a, a), (0, a), 0.0, t), ((0, a), (0, 0), 0.0, t)]
    uniform, least = partial_inductance(square, w, n=4, m=2)
    ac, bc = a * 100, (w + t) * 100
    grover = 0.008 * ac * (math.log(ac / bc) + 0.2235 * bc / ac + 0.726) * 1e-6
    assert uniform == pytest.approx(grover, rel=2e-3)
    assert 0.95 * uniform < least < uniform  # crowding to the edges lowers it a little


@pytest.mark.heavy
@pytest.mark.skipif(not LARGE, reason="8.2 GB at its peak (10.3 GB estimated), minutes: set QUELLON_LARGE_TESTS=1")
def test_default_run_meets_the_formula_at_low_frequency(tmp_path):
    # The default model at the lowest frequency of its list and at 1 GHz, where the
    # current has begun to crowd to the surfaces (the skin depth is about the thickness).
    freqs = np.array([ex.FREQUENCIES[0], 1e9])
    with contextlib.redirect_stdout(io.StringIO()), pytest.warns(UserWarning, match=PASSIVE_REMOVED):
        result, inductance, _, _ = ex.run(str(tmp_path / "run"), freqs=freqs)
    low, high = inductance

    gds = tmp_path / "layout.gds"
    spiral, leads = drawn_loop(ex.write_spiral_gds(gds))
    spiral_uniform, _ = partial_inductance(spiral, ex.WIDTH * UM)
    thin = [(p0, p1, z, 0.2 * UM) for p0, p1, z, _ in spiral]
    spiral_thin, _ = partial_inductance(thin, ex.WIDTH * UM, m=1)
    loop_uniform, loop_pec = partial_inductance(spiral + leads, ex.WIDTH * UM)
    wheeler = wheeler_of_layout(gds, ex.TURNS, ex.WIDTH * UM, ex.SPACING * UM)
    print(f"L: {low * 1e9:.4f} nH ({freqs[0] / 1e9:g} GHz), {high * 1e9:.4f} nH (1 GHz); partial inductance: spiral "
          f"{spiral_thin * 1e9:.4f} (0.2 um thick), {spiral_uniform * 1e9:.4f} (3 um), loop "
          f"{loop_uniform * 1e9:.4f} (uniform), {loop_pec * 1e9:.4f} (perfect conductors); Wheeler {wheeler * 1e9:.4f} nH")
    assert low == pytest.approx(wheeler, rel=0.05)
    # At low frequency the current is spread evenly: the loop's own sum at uniform
    # current, not the lower one of perfect conductors.
    assert low > 0.97 * loop_uniform
    assert low == pytest.approx(loop_uniform, rel=0.05)
    # The skin effect takes L down towards the perfect conductors' value.
    assert loop_pec < high < low
    # R at 0.1 GHz is the loop's DC resistance (2.29 ohm against 2.28 by squares).
    resistance = np.real(ex.series_impedance(result.renormalize(50.0)))
    assert resistance[0] == pytest.approx(dc_resistance(ex.write_spiral_gds(tmp_path / "again.gds")), rel=0.03)
    # The formula is the thin spiral's at uniform current; the drawn thickness alone
    # takes 6 % off it.
    assert wheeler / spiral_thin - 1 == pytest.approx(0.02, abs=0.01)
    assert wheeler / spiral_uniform - 1 == pytest.approx(0.064, abs=0.01)
