"""Lines that rfic_build makes of gdstk layouts, measured as a chip designer would: a
strip's resistance per length, however many rectangles draw it, against its DC
resistance 1/(sigma w t); a microstrip's C', L' and R' under each passivation option
against one another and against a two-dimensional quasi-static solve of its
cross-section; a sky130 met5 line and a coupled pair over a met4 plate with every
default against a two-dimensional solve with every metal lossy (SG13G2's lines over a
plate: test_rfic_plate_lines.py)."""

import math
import types
import warnings

import numpy as np
import pytest

import quellon._native as native
from quellon._native import DielectricLayer, MeshSpec, PdkLayer, Simulation, Stack, StackMaterial
from rfic_lines import build, cross_section_reference, per_length, um
from rfic_said import besides_order_one, ignore_order_one

gdstk = pytest.importorskip("gdstk")

# The order-1 warning of metals meshed coarser than their thickness is not at issue here
# but where a test says so.
pytestmark = ignore_order_one

# A TopMetal2 strip of IHP's SG13G2: 10 um wide, 3 um thick.
SIGMA, W, T = 3.03e7, 10 * um, 3 * um


def via_port(x, y_lo, y_hi):
    """A lumped port from the ground's top to the strip's bottom across the strip at x."""
    return types.SimpleNamespace(z=("GND", "TM"), axis="y", span=(y_lo, y_hi), at=x, marker=None, z0=50.0)


def admittances(g, f, mesh=None):
    """The model's Y matrix at f, order 1, and the mesh's stats (None on a mesh given)."""
    mesh, stats = g.mesh() if mesh is None else (mesh, None)
    s = np.asarray(Simulation(mesh, g.model(), [f], order=1).run_sweep().sparams)[0]
    return np.linalg.solve(np.eye(len(s)) + s, np.eye(len(s)) - s) / 50.0, stats


def material_tets(stats):
    """The tetrahedra the materials of an rfic_build model hold, summed over materials."""
    return sum(n for name, n in stats.groups.items() if name.startswith(("dielectric_", "air_")))


# ---------------------------------------------------------------------------------------
# A strip's resistance, drawn as one or several rectangles

# Each strip drawn as rectangles [x0, x1] along it, in fractions of its length.
DRAWINGS = {"one": [(0, 1)], "two abutting": [(0, 0.5), (0.5, 1)],
            "three abutting": [(0, 0.3), (0.3, 0.7), (0.7, 1)], "two overlapping": [(0, 0.6), (0.4, 1)]}
LENGTHS = (100 * um, 200 * um)


def strip_stack():
    """A perfectly conducting ground under 5 um of oxide, the strip on the oxide, air."""
    return Stack("strip", [PdkLayer("GND", 1, 0, -1 * um, 1 * um, sigma=1e10), PdkLayer("TM", 2, 0, 5 * um, T, sigma=SIGMA)],
                 [DielectricLayer("ox", "ox", 0.0, 5 * um), DielectricLayer("air", "air", 5 * um, 15 * um)],
                 {"ox": StackMaterial("ox", er=4.1), "air": StackMaterial("air")})


def strips_layout(path, gap=30.0):
    """Every drawing at both lengths, one strip beside the next over one ground, a port
    at each end; returns the ports."""
    lib = gdstk.Library(unit=um, precision=1e-9)
    cell = lib.new_cell("STRIPS")
    ports, y = [], 0.0
    for pieces in DRAWINGS.values():
        for length in LENGTHS:
            n = length / um
            cell.add(*(gdstk.rectangle((a * n, y - W / um / 2), (b * n, y + W / um / 2), layer=2) for a, b in pieces))
            ports += [via_port(x, (y - 5) * um, (y + 5) * um) for x in (0.0, length)]
            y += gap
    cell.add(gdstk.rectangle((0, -W / um), (LENGTHS[1] / um, y - gap + W / um), layer=1))
    lib.write_gds(str(path))
    return ports


# The conductor model of the strip, the conductivity along it and what the build says
# of the model.
@pytest.mark.parametrize("model, sigma_along, said", [
    ("volume_iso", SIGMA, None),
    pytest.param("volume", native.VIA_LATERAL_FACTOR * SIGMA, 'metal layer TM has the conductor model "volume"',
                 marks=pytest.mark.heavy),
    ("sibc", SIGMA, None),
    pytest.param(None, SIGMA, r"no band given, layer TM \(3 um thick, 1\.04 skin depths at 1 GHz\) is meshed as a volume conductor",
                 marks=pytest.mark.heavy),
], ids=["volume_iso", "volume", "surface impedance", "default"])
def test_strip_resistance_whatever_its_polygons(tmp_path, model, sigma_along, said):
    # At 0.1 GHz the skin depth (9 um) is three times the strip's thickness: the current
    # spreads over the section and R' is the DC resistance. Over the perfect ground the
    # field meets the strip's faces alike, and the surface impedance reads it too. Without
    # a model (and without a band) the strip is meshed, a skin depth thick at 1 GHz.
    path = tmp_path / "strips.gds"
    ports = strips_layout(path)
    with pytest.warns(UserWarning, match=r"^rfic\.build: " + said) if said else warnings.catch_warnings():
        g, report = build(path, strip_stack(), ports, conductor_model=model and {"TM": model})
    assert len(report["conductors"]["TM"]) == sum(len(p) for p in DRAWINGS.values()) * len(LENGTHS)
    y, stats = admittances(g, 1e8)
    z = np.array([-1 / y[k, k + 1] for k in range(0, len(y), 2)])  # the series arm of each strip
    # One material per conductor layer: the materials' tetrahedra add up to the mesh.
    assert material_tets(stats) == stats.n_tets
    r_dc = 1 / (sigma_along * W * T)
    r_per_m = (z[1::2].real - z[::2].real) / (LENGTHS[1] - LENGTHS[0])
    for drawing, r in zip(DRAWINGS, r_per_m):
        assert r == pytest.approx(r_dc, rel=0.03), drawing


# ---------------------------------------------------------------------------------------
# A microstrip under each passivation option

# The strip 5 um over the ground inside 9.5 um of oxide, a passivation 0.4 um thick on the
# oxide, air above: TopMetal2 in SG13G2's oxide, the metal's top 1.5 um under the
# passivation.
Z_STRIP, OX_TOP, PASS_T, ER_OX, ER_PASS = 5 * um, 9.5 * um, 0.4 * um, 4.1, 6.6
GND_HALF, MARGIN, LENGTH = 15 * um, 10 * um, 100 * um


def passivated_stack(er_pass):
    return Stack("passivated", [PdkLayer("GND", 1, 0, -1 * um, 1 * um, sigma=1e10),
                                PdkLayer("TM", 2, 0, Z_STRIP, T, sigma=SIGMA)],
                 [DielectricLayer("ox", "ox", 0.0, OX_TOP), DielectricLayer("pass", "pass", OX_TOP, PASS_T),
                  DielectricLayer("air", "air", OX_TOP + PASS_T, 20 * um)],
                 {"ox": StackMaterial("ox", er=ER_OX), "pass": StackMaterial("pass", er=er_pass),
                  "air": StackMaterial("air")})


def quasi_static_c(er_pass):
    """C' of the cross-section, the oxide and the passivation as wide as the model."""
    import quasi_static

    half = GND_HALF + MARGIN

    def eps(y, z):
        inside = np.abs(y) < half
        return np.where(inside & (z > 0) & (z < OX_TOP), ER_OX,
                        np.where(inside & (z > OX_TOP) & (z < OX_TOP + PASS_T), er_pass, 1.0))

    conductors = [(-W / 2, W / 2, Z_STRIP, Z_STRIP + T, 1.0), (-GND_HALF, GND_HALF, -1 * um, 0.0, 0.0)]
    # Cells of 0.1 um read the passivation's share within 1e-5 of 0.05 um.
    return quasi_static.capacitance(eps, conductors, [-half, -GND_HALF, -W / 2, W / 2, GND_HALF, half],
                                    [-1 * um, 0.0, Z_STRIP, Z_STRIP + T, OX_TOP, OX_TOP + PASS_T], h_min=0.1 * um)


# The option, the passivation's er and the warning the build gives.
PASSIVATIONS = {
    "none": ("none", ER_PASS, r'passivation="none" removed the slab pass'),
    "planar": ("planar", ER_PASS, None),
    "planar of er 1": ("planar", 1.0, None),
    "conformal": ("conformal", ER_PASS, r'passivation="conformal" over TM: its top at z = 8 um lies under the '
                                        r'passivation slab pass \(from z = 9.5 um\)'),
}


def microstrip(tmp_path, option, f=2e9, meshes=None):
    """The model of a 100 um line under the passivation option, and its C', L' and R' at f
    from its pi model at order 1 (the ends included: the same in every option). `meshes`
    holds (geometry records, mesh) pairs: a model recorded as one before takes its mesh."""
    passivation, er_pass, warning = PASSIVATIONS[option]
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("LINE").add(gdstk.rectangle((0, -W / um / 2), (LENGTH / um, W / um / 2), layer=2),
                             gdstk.rectangle((0, -GND_HALF / um), (LENGTH / um, GND_HALF / um), layer=1))
    path = tmp_path / "line.gds"
    lib.write_gds(str(path))
    with pytest.warns(UserWarning, match=warning) if warning else warnings.catch_warnings():
        g, report = build(path, passivated_stack(er_pass), [via_port(x, -W / 2, W / 2) for x in (0.0, LENGTH)],
                          margin=MARGIN, passivation=passivation, pass_t_side=PASS_T, conductor_model={"TM": "sibc"},
                          mesh=MeshSpec(conductor=3 * um, port=3 * um, global_h=50 * um))
    with warnings.catch_warnings():
        # The 1.5 um of oxide over the strip is a thin part the mesher names: not the matter here.
        warnings.filterwarnings("ignore", "region .* thick", RuntimeWarning)
        records = native._testing.geometry_records(g)
        mesh = next((m for r, m in meshes or [] if r == records), None)
        if mesh is None:
            mesh, _ = g.mesh()
            if meshes is not None:
                meshes.append((records, mesh))
        y, _ = admittances(g, f, mesh)
    omega, series = 2 * math.pi * f, -1 / y[0, 1]
    constants = {"C": 2 * (y[0, 0] + y[0, 1]).imag / omega / LENGTH, "L": series.imag / omega / LENGTH,
                 "R": series.real / LENGTH}
    return g, report, constants


@pytest.fixture(scope="module")
def unpassivated(tmp_path_factory):
    return microstrip(tmp_path_factory.mktemp("none"), "none")[2]


@pytest.fixture(scope="module")
def meshes():
    """The passivation options' meshes: "planar" and "planar of er 1" differ in er alone,
    so in the records the mesher reads, and mesh alike (node for node)."""
    return []


@pytest.fixture(scope="module")
def passivation_share():
    """What the passivation adds to C' in the quasi-static solve: without it the air
    reaches down to the oxide, as a passivation of er 1."""
    return quasi_static_c(ER_PASS) / quasi_static_c(1.0) - 1


@pytest.mark.heavy
@pytest.mark.parametrize("option", ["planar", "planar of er 1", "conformal"])
def test_passivation_adds_what_it_is(tmp_path, unpassivated, passivation_share, meshes, option):
    # The quasi-static solve puts the passivation's share of C' at 1.2 %; order 1 here
    # reads 1.4 % ("planar", and "conformal", which lies flat on this oxide) and 0.1 % of
    # er 1. A passivation left at a size of its own spoiled the mesh over the strip: C'
    # 8 % up, 6 % with er 1, L' 1.6 % down; the conformal one cut the oxide at the strip's
    # bottom: C' 6 % down.
    share = passivation_share if PASSIVATIONS[option][1] != 1.0 else 0.0
    g, report, got = microstrip(tmp_path, option, meshes=meshes)
    assert got["C"] / unpassivated["C"] - 1 == pytest.approx(share, abs=0.015)
    # L' and R' do not see a dielectric.
    assert got["L"] == pytest.approx(unpassivated["L"], rel=0.01)
    assert got["R"] == pytest.approx(unpassivated["R"], rel=0.01)
    # The oxide keeps its top.
    (ox,) = report["slabs"]["ox"]
    assert g.extents([ox])[0][2][5] == pytest.approx(OX_TOP, abs=1e-12)


THIN_PASSIVATION = ("rfic.build: slab pass (0.4 um thick, 1.5 um over the top of TM) is meshed at 5 um, in flat "
                    "elements: at order 1 they misread C' near it by up to a few percent, more than a passivation adds "
                    "(a 0.4 um layer 1.5 um over a 3 um strip, its er set to 1, moved a microstrip's C' by 0.1 % at 3 "
                    "um elements and 2.8 % at 5 um); solve at order 2 to compare the passivation options (within 0.3 % "
                    "there)")


# The conductors' size, what the build says of the passivation.
@pytest.mark.parametrize("h, said", [(3 * um, []), (5 * um, [THIN_PASSIVATION])], ids=["3 um", "5 um"])
def test_a_passivation_meshed_flat_over_the_strip_is_named(tmp_path, h, said):
    # At 5 um the 0.4 um layer 1.5 um over the strip is meshed flat there and under it:
    # at order 1 its er set to 1 moved C' 2.8 % against "none", more than the 1.2 % a
    # passivation of er 6.6 adds; at 3 um, 0.1 %.
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("LINE").add(gdstk.rectangle((0, -W / um / 2), (LENGTH / um, W / um / 2), layer=2),
                             gdstk.rectangle((0, -GND_HALF / um), (LENGTH / um, GND_HALF / um), layer=1))
    path = tmp_path / "line.gds"
    lib.write_gds(str(path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, report = build(path, passivated_stack(1.0), [via_port(x, -W / 2, W / 2) for x in (0.0, LENGTH)],
                          margin=MARGIN, conductor_model={"TM": "sibc"}, mesh=MeshSpec(conductor=h, port=h,
                                                                                        global_h=50 * um))
    assert besides_order_one([str(w.message) for w in caught]) == besides_order_one(report["warnings"]) == said


SKY130_ORDER_ONE = ("rfic.build: the conductors met4 (0.845 um thick, at 5.07 um), met5 (1.26 um thick, at 5.07 um) "
                    "are meshed in elements larger than their thickness: at order 1 they read L' low and C' high")


# A met5 line, and a coupled pair of met5 lines 10 um apart (its odd mode), over a met4
# plate of sky130, with every default. At order 1 the preset's 5.07 um elements read the
# line's L' 12 % low at 1 GHz and the pair's odd-mode impedance 6 % low (once 22 and
# 30 % without a word): the build says so. At order 2 both are within 2.5 % of the
# two-dimensional solve.
@pytest.mark.heavy
@pytest.mark.parametrize("centres", [(0.0,), (-10 * um, 10 * um)], ids=["line", "odd mode of a pair"])
def test_thin_metals_with_the_defaults(tmp_path, centres):
    stack, f = Stack.sky130(), 1e9
    currents = (1.0,) if len(centres) == 1 else (1.0, -1.0)
    z_ref, c_ref = cross_section_reference(stack, "met5", "met4", centres, currents, f)
    z, y, _, _, report = per_length(tmp_path, stack, "met5", "met4", centres, f, order=2)
    assert report["warnings"][-1].startswith(SKY130_ORDER_ONE)
    # The mode's series impedance and shunt capacitance per length, and its impedance.
    mode = np.array(currents)
    z_mode, c_mode = mode @ z @ mode / (mode @ mode), (mode @ y @ mode / (mode @ mode)).imag / (2 * math.pi * f)
    assert z_mode.real == pytest.approx(z_ref.real, rel=0.05), "R'"
    assert z_mode.imag == pytest.approx(z_ref.imag, rel=0.05), "L'"
    assert c_mode == pytest.approx(c_ref, rel=0.05), "C'"
    z0, z0_ref = np.sqrt(z_mode / (2j * math.pi * f * c_mode)), np.sqrt(z_ref / (2j * math.pi * f * c_ref))
    assert abs(z0) == pytest.approx(abs(z0_ref), rel=0.05), "Z0"
