"""A microstrip built from a layout and a stack by rfic_build, meshed by the kernel and
swept: its line impedance and effective permittivity from the ABCD matrix of the swept
two-port, against the Hammerstad-Jensen closed form with the thickness correction, which a
two-dimensional Laplace solve of the cross-section checks in turn. The 1 mm line runs only
with QUELLON_LARGE_TESTS=1."""

import math
import os
import types

import numpy as np
import pytest

import quasi_static
import quellon._native as native
from quellon._native import DielectricLayer, MeshSpec, PdkLayer, Simulation, Stack, StackMaterial
from rfic_said import besides_order_one, ignore_order_one

gdstk = pytest.importorskip("gdstk")
skrf = pytest.importorskip("skrf")

um = 1e-6
C0 = 299792458.0
ETA0 = 376.73031366857
# Strip 10 µm wide and 0.5 µm thick, 1 mm long, over 5 µm of er 4.2.
W, T, H, ER, LENGTH = 10 * um, 0.5 * um, 5 * um, 4.2, 1000 * um
LARGE = os.environ.get("QUELLON_LARGE_TESTS") == "1"

# The lines are solved at order 2; the order-1 warning of their thin metals is not at issue.
pytestmark = ignore_order_one


def hammerstad_jensen(w, h, t, er):
    """(Z0, εeff) of a microstrip of width w and thickness t over h of er."""
    u, t1 = w / h, t / h
    du1 = t1 / math.pi * math.log(1 + 4 * math.e / (t1 / math.tanh(math.sqrt(6.517 * u)) ** 2))
    dur = 0.5 * (1 + 1 / math.cosh(math.sqrt(er - 1))) * du1

    def z_air(u):
        f = 6 + (2 * math.pi - 6) * math.exp(-(30.666 / u) ** 0.7528)
        return ETA0 / (2 * math.pi) * math.log(f / u + math.sqrt(1 + 4 / u ** 2))

    def eps_eff(u):
        a = 1 + math.log((u ** 4 + (u / 52) ** 2) / (u ** 4 + 0.432)) / 49 + math.log(1 + (u / 18.1) ** 3) / 18.7
        b = 0.564 * ((er - 0.9) / (er + 3)) ** 0.053
        return (er + 1) / 2 + (er - 1) / 2 * (1 + 10 / u) ** (-a * b)

    u1, ur = u + du1, u + dur
    return z_air(ur) / math.sqrt(eps_eff(ur)), eps_eff(ur) * (z_air(u1) / z_air(ur)) ** 2


def test_closed_form_figures():
    z0, eeff = hammerstad_jensen(W, H, T, ER)
    assert z0 == pytest.approx(48.26, abs=0.005) and eeff == pytest.approx(3.133, abs=0.0005)
    # A wide strip tends to the parallel plate: Z0 → η0·h / (w·√er).
    z0, eeff = hammerstad_jensen(1000 * H, H, 1e-6 * H, ER)
    assert eeff == pytest.approx(ER, rel=0.01) and z0 == pytest.approx(ETA0 / 1000 / math.sqrt(ER), rel=0.02)


def quasi_static_line(w, h, t, er, gnd_half):
    """(Z0, εeff) of the cross-section from two Laplace solves (with and without the
    substrate): a 1 um ground of half-width gnd_half with the substrate of the same width
    on it, the strip centred on top, in a grounded box."""
    z_sub, z_strip = 1 * um, 1 * um + h
    conductors = [(-w / 2, w / 2, z_strip, z_strip + t, 1.0), (-gnd_half, gnd_half, 0.0, z_sub, 0.0)]

    def c(er_sub):
        def eps(y, z):
            return np.where((np.abs(y) < gnd_half) & (z > z_sub) & (z < z_strip), er_sub, 1.0)
        return quasi_static.capacitance(eps, conductors, [-gnd_half, -w / 2, w / 2, gnd_half],
                                        [0.0, z_sub, z_strip, z_strip + t])

    c_sub, c_air = c(er), c(1.0)
    return 1 / (C0 * math.sqrt(c_sub * c_air)), c_sub / c_air


def test_closed_form_against_a_laplace_solve():
    # A wide ground and substrate as the closed form assumes, then the model's own width.
    for gnd_half in (390 * um, 40 * um):
        z0, eeff = quasi_static_line(W, H, T, ER, gnd_half)
        assert z0 == pytest.approx(48.26, rel=0.005) and eeff == pytest.approx(3.133, rel=0.005)


def microstrip(tmp_path, gnd_half, mesh, air, top, length=LENGTH):
    """The model: PEC ground on M1, the substrate slab, a PEC strip on M2 and a via port
    (M1, M2) across the strip's width at each end, inside an absorbing air shell."""
    stack = Stack("ms", [PdkLayer("M1", 1, 0, 0.0, 1 * um, sigma=1e10), PdkLayer("M2", 2, 0, 1 * um + H, T, sigma=1e10)],
                  [DielectricLayer("gnd", "air", 0.0, 1 * um), DielectricLayer("sub", "fr", 1 * um, H),
                   DielectricLayer("top", "air", 1 * um + H, top)],
                  {"fr": StackMaterial("fr", er=ER), "air": StackMaterial("air")})
    lib = gdstk.Library(unit=um, precision=1e-9)
    cell = lib.new_cell("MS")
    cell.add(gdstk.rectangle((0, -gnd_half / um), (length / um, gnd_half / um), layer=1),
             gdstk.rectangle((0, -W / 2 / um), (length / um, W / 2 / um), layer=2))
    path = tmp_path / "ms.gds"
    lib.write_gds(str(path))
    ports = [types.SimpleNamespace(z=("M1", "M2"), axis="y", span=(-W / 2, W / 2), at=x, marker=None, z0=50.0)
             for x in (0.0, length)]
    return native.rfic_build(path, stack, top_cell=None, ports=ports, margin=0.0, air=air, air_top=None,
                             pec_floor=False, conductor_model=None, band=(1e10, 4e10), mesh=mesh,
                             passivation="planar", pass_t_side=0.0, pass_t_top=None, conformal_over=None,
                             boundary="abc")


def line_figures(sparams, freqs, length=LENGTH):
    """Z0 = √(B/C) and εeff = (β/k0)² of the ABCD matrices of a line of `length`."""
    abcd = skrf.network.s2a(np.asarray(sparams), 50.0)
    z0 = np.sqrt(abcd[:, 0, 1] / abcd[:, 1, 0])
    beta = np.arccosh((abcd[:, 0, 0] + abcd[:, 1, 1]) / 2).imag / length
    return z0, (beta / (2 * np.pi * np.asarray(freqs) / C0)) ** 2


def line_eeff_between(short, long, freqs, delta):
    """εeff of the line alone from two lines `delta` apart in length: T_long·T_short⁻¹ is
    similar to the ABCD matrix of the extra line, so its eigenvalues are exp(±γ·delta)
    whatever the two (equal) ends add."""
    t_short, t_long = (skrf.network.s2a(np.asarray(s), 50.0) for s in (short, long))
    beta = np.array([np.abs(np.log(np.linalg.eigvals(b @ np.linalg.inv(a))).imag).max()
                     for a, b in zip(t_short, t_long)]) / delta
    return (beta / (2 * np.pi * np.asarray(freqs) / C0)) ** 2


@pytest.mark.heavy
def test_short_lines_at_second_order_against_the_closed_form(tmp_path):
    # Second-order elements on lines of 50 and 100 um (about a second of meshing and a
    # gigabyte each); the difference of the two takes off what the port ends add.
    freqs, spec = [1e10, 2.5e10, 4e10], MeshSpec(conductor=6 * um, port=3 * um, global_h=60 * um)
    sweeps = {}
    for length in (50 * um, 100 * um):
        path = tmp_path / f"l{round(length / um)}"
        path.mkdir()
        g, _ = microstrip(path, gnd_half=40 * um, air=40 * um, top=80 * um, mesh=spec, length=length)
        mesh, stats = g.mesh()
        # Both port sheets and the substrate are meshed; the ground slab lies wholly inside
        # the hollowed ground conductor.
        groups = stats.groups
        assert min(groups["port_1"], groups["port_2"], groups["dielectric_1"]) > 0 and groups["air_1"] == 0
        s = np.asarray(Simulation(mesh, g.model(), freqs, order=2).run_sweep().sparams)
        assert np.abs(s[:, 0, 1] - s[:, 1, 0]).max() < 1e-3  # reciprocal
        assert (np.linalg.svd(s, compute_uv=False) < 1 + 1e-3).all()  # passive
        sweeps[length] = s
    z_ref, eeff_ref = hammerstad_jensen(W, H, T, ER)
    eeff = line_eeff_between(sweeps[50 * um], sweeps[100 * um], freqs, 50 * um)
    # One permittivity over the band, 3 % above the closed form at this mesh (1.9 % with
    # 3 um on the conductors, which needs 3 GB).
    assert np.ptp(eeff) < 1e-3 * eeff.mean()
    assert np.abs(eeff / eeff_ref - 1).max() < 0.035
    # The ends move each line's own impedance by under 2 % (+0.7 % at 50 um, -1.2 % at 100 um).
    for length, s in sweeps.items():
        z0, _ = line_figures(s, freqs, length)
        assert np.abs(z0.real / z_ref - 1).max() < 0.03


@pytest.mark.heavy
@pytest.mark.skipif(not LARGE, reason="some five minutes of meshing and solving: set QUELLON_LARGE_TESTS=1")
def test_swept_line_against_the_closed_form(tmp_path):
    g, report = microstrip(tmp_path, gnd_half=40 * um, air=40 * um, top=80 * um,
                           mesh=MeshSpec(conductor=6 * um, port=3 * um, global_h=60 * um))
    assert len(report["ports"]) == 2 and besides_order_one(report["warnings"]) == []
    mesh, stats = g.mesh()
    groups = stats.groups
    # Both port sheets and the substrate are meshed; the ground slab lies wholly inside
    # the hollowed ground conductor.
    assert min(groups["port_1"], groups["port_2"], groups["dielectric_1"]) > 0 and groups["air_1"] == 0
    freqs = [1e10, 2.5e10, 4e10]
    # Order 2 on this mesh needs some 20 GB for the factor; the closed form's 3 % needs
    # order 2 with about 3 um on the conductors (see the short lines above).
    s = np.asarray(Simulation(mesh, g.model(), freqs, order=1).run_sweep().sparams)
    assert np.abs(s[:, 0, 1] - s[:, 1, 0]).max() < 1e-3  # reciprocal
    assert (np.linalg.svd(s, compute_uv=False) < 1 + 1e-3).all()  # lossless lines and ports stay passive
    z0, eeff = line_figures(s, freqs)
    # A uniform line: one impedance and one permittivity over the band.
    assert np.abs(z0.imag).max() < 1e-3 * z0.real.min()
    assert np.ptp(z0.real) < 0.01 * z0.real.mean() and np.ptp(eeff) < 0.01 * eeff.mean()
    z_ref, eeff_ref = hammerstad_jensen(W, H, T, ER)
    # First-order elements, one or two across the 5 um substrate: the static field under
    # the strip is under-resolved (Z0 about 15 % low, eeff about 11 % high at 6 um; 4 um
    # moves them by 2 %), so this holds the figures to 20 %, not to the closed form's 3 %.
    assert np.abs(z0.real / z_ref - 1).max() < 0.2 and np.abs(eeff / eeff_ref - 1).max() < 0.2
