"""A stepped-impedance low-pass filter on 1.6 mm FR-4, the ordinary way to feed a planar
circuit: lumped ports on vertical sheets from the ground to the strip, 0.5 mm in from
each end, built in Python (`add_plate`, `add_lumped_port`) and as a GDSII layout
through `rfic_build` with `ViaPort` sheets. Each meshes and gives a passive, reciprocal
two-port; its -3 dB frequency lies within 5 % of the same filter fed by wave ports."""

import types

import numpy as np
import pytest

import quellon._native as native
from quellon._native import DielectricLayer, Geometry, MeshSpec, PdkLayer, Simulation, Stack, StackMaterial
from quellon.materials import Air, Dielectric
from rfic_said import ignore_order_one

gdstk = pytest.importorskip("gdstk")

# The filters are solved at order 2; the order-1 warning of their copper is not at issue.
pytestmark = ignore_order_one

MM = 1e-3
UM = 1e-6
H = 1.6 * MM  # substrate
COPPER = 35 * UM
# (length, width) of the sections along x, mm: 50 ohm feeds, then wide and narrow lines.
SECTIONS = [(6.0, 3.0), (2.0, 10.0), (6.0, 0.5), (4.0, 10.0), (6.0, 0.5), (2.0, 10.0), (6.0, 3.0)]
LENGTH = sum(length for length, _ in SECTIONS) * MM
WIDTH, AIR, MARGIN, INSET = 24 * MM, 8 * MM, 4 * MM, 0.5 * MM
FEED = SECTIONS[0][1] * MM


def python_filter(ports):
    """The filter in a closed box: with lumped ports the box reaches MARGIN past the strip
    (whose ends would otherwise touch its walls); with wave ports its ends are the ports."""
    g = Geometry()
    x0, x1 = (-MARGIN, LENGTH + MARGIN) if ports == "lumped" else (0.0, LENGTH)
    sub = g.add_box((x1 - x0, WIDTH, H), (x0, -WIDTH / 2, 0))
    air = g.add_box((x1 - x0, WIDTH, AIR), (x0, -WIDTH / 2, H))
    g.set_material([sub], Dielectric(4.4, tand=0.02))
    g.set_material([air], Air())
    x, strips = 0.0, []
    for length, width in SECTIONS:
        strips.append(g.add_plate((x, -width * MM / 2, H), (length * MM, 0, 0), (0, width * MM, 0)))
        x += length * MM
    pec = g.add_pec(strips)
    if ports == "lumped":
        for at in (INSET, LENGTH - INSET):
            sheet = g.add_plate((at, -FEED / 2, 0), (0, FEED, 0), (0, 0, H))
            g.add_lumped_port([sheet], z0=50.0, l=0.0, direction=(0, 0, 1), width=FEED, height=H, power=1.0)
        return g
    faces = g.faces_of(sub) + g.faces_of(air)
    for at_max in (False, True):
        ends = [faces[i] for i in g.select_extreme(faces, "x", at_max)]
        g.add_wave_port(ends, mode_kind="auto", mode_index=0, power=1.0, f0=2e9, pec=[pec])
    return g


def layout_filter(tmp_path):
    """The filter as a GDSII layout (ground on layer 1, strip on layer 2, 35 um copper)
    with a `ViaPort` from M1 to M2 across the feed 0.5 mm in from each end."""
    stack = Stack("fr4", [PdkLayer("M1", 1, 0, 0.0, COPPER, sigma=5.8e7),
                          PdkLayer("M2", 2, 0, COPPER + H, COPPER, sigma=5.8e7)],
                  [DielectricLayer("gnd", "air", 0.0, COPPER), DielectricLayer("sub", "fr4", COPPER, H),
                   DielectricLayer("top", "air", COPPER + H, AIR)],
                  {"fr4": StackMaterial("fr4", er=4.4, tand=0.02), "air": StackMaterial("air")})
    lib = gdstk.Library(unit=UM, precision=1e-9)
    cell = lib.new_cell("LPF")
    cell.add(gdstk.rectangle((-MARGIN / UM, -WIDTH / 2 / UM), ((LENGTH + MARGIN) / UM, WIDTH / 2 / UM), layer=1))
    x = 0.0
    for length, width in SECTIONS:
        cell.add(gdstk.rectangle((x / UM, -width * MM / 2 / UM), ((x + length * MM) / UM, width * MM / 2 / UM), layer=2))
        x += length * MM
    path = tmp_path / "lpf.gds"
    lib.write_gds(str(path))
    ports = [types.SimpleNamespace(z=("M1", "M2"), axis="y", span=(-FEED / 2, FEED / 2), at=at, marker=None, z0=50.0)
             for at in (INSET, LENGTH - INSET)]
    # The copper is 12 skin depths thick at 0.5 GHz: a surface impedance, on the conductors'
    # own sizes (a band would refine its side faces, which the corner does not need).
    g, report = native.rfic_build(path, stack, top_cell=None, ports=ports, margin=0.0, air=4 * MM, air_top=None,
                                  pec_floor=False, conductor_model={"M1": "sibc", "M2": "sibc"}, band=None,
                                  mesh=MeshSpec(conductor=1 * MM, port=0.5 * MM, global_h=2 * MM),
                                  passivation="planar", pass_t_side=0.0, pass_t_top=None, conformal_over=None,
                                  boundary="abc")
    assert len(report["ports"]) == 2
    return g


def sweep(g, freqs, order, maxh=None):
    mesh, stats = g.mesh(maxh=maxh)
    assert stats.quality_min >= 1.0
    s = np.asarray(Simulation(mesh, g.model(), list(freqs), order=order).run_sweep().sparams)
    assert s.shape == (len(freqs), 2, 2)
    assert (np.linalg.svd(s, compute_uv=False) <= 1 + 1e-6).all()  # passive
    return s


def corner_frequency(freqs, s):
    """Where |S21| first falls through -3 dB, interpolated linearly in dB."""
    db = 20 * np.log10(np.abs(s[:, 1, 0]))
    k = int(np.argmax(db < -3.0))
    assert k > 0 and db[k] < -3.0, db
    return freqs[k - 1] + (freqs[k] - freqs[k - 1]) * (db[k - 1] + 3.0) / (db[k - 1] - db[k])


# A quick mesh at order 1, coarse in the air around the board: reciprocity and the
# filter's pass and stop bands, not its accuracy.
@pytest.mark.filterwarnings("ignore:the mesh is too coarse:RuntimeWarning")
def test_lumped_ports_mesh_and_give_a_passive_reciprocal_two_port():
    s = sweep(python_filter("lumped"), [1e9, 5e9], order=1)
    np.testing.assert_allclose(s[:, 0, 1], s[:, 1, 0], rtol=0, atol=1e-9)
    # It passes the lower band and stops the upper one.
    assert abs(s[0, 1, 0]) > 0.8 and abs(s[1, 1, 0]) < 0.3


@pytest.mark.heavy
def test_lumped_ports_find_the_corner_that_wave_ports_find(tmp_path):
    # The Python models with second-order elements at 1.5 mm (about half a minute each on
    # two processors); the layout (its copper 35 um thick) at first order on its own
    # sizes, as long.
    # The corners lie between 3.3 and 3.5 GHz (the wave ports' near 3.42). Below them the
    # pass band at 1 GHz, and 3.2 GHz, 5 % under the wave ports' corner: a corner below
    # that is found below it and fails the check, sampled finer or not.
    freqs = np.array([1.0, 3.2, 3.3, 3.4, 3.5]) * 1e9
    wave = corner_frequency(freqs, sweep(python_filter("wave"), freqs, order=2, maxh=1.5 * MM))
    for g, order, maxh in ((python_filter("lumped"), 2, 1.5 * MM), (layout_filter(tmp_path), 1, None)):
        s = sweep(g, freqs, order=order, maxh=maxh)
        np.testing.assert_allclose(s[:, 0, 1], s[:, 1, 0], rtol=0, atol=1e-9)
        assert corner_frequency(freqs, s) == pytest.approx(wave, rel=0.05)
