"""Lines that rfic_build makes of gdstk layouts, measured as a chip designer would: a
strip's resistance per length, however many rectangles draw it, against its DC
resistance 1/(sigma w t); a microstrip's C', L' and R' under each passivation option
against one another and against a two-dimensional quasi-static solve of its
cross-section; a strip over a thin ground plate with the default conductor models
against a two-dimensional solve of its series impedance with both metals lossy."""

import math
import types
import warnings

import numpy as np
import pytest

import quellon._native as native
from quellon._native import DielectricLayer, MeshSpec, PdkLayer, Simulation, Stack, StackMaterial
from rfic_said import besides_order_one, ignore_order_one

gdstk = pytest.importorskip("gdstk")

# The order-1 warning of metals meshed coarser than their thickness is not at issue here
# but where a test says so.
pytestmark = ignore_order_one

um = 1e-6
# A TopMetal2 strip of IHP's SG13G2: 10 um wide, 3 um thick.
SIGMA, W, T = 3.03e7, 10 * um, 3 * um


def via_port(x, y_lo, y_hi):
    """A lumped port from the ground's top to the strip's bottom across the strip at x."""
    return types.SimpleNamespace(z=("GND", "TM"), axis="y", span=(y_lo, y_hi), at=x, marker=None, z0=50.0)


def build(path, stack, ports, **changes):
    options = dict(top_cell=None, ports=ports, margin=5 * um, air=15 * um, air_top=None, pec_floor=False,
                   conductor_model=None, band=None, mesh=MeshSpec(conductor=10 * um, port=10 * um, global_h=80 * um),
                   passivation="planar", pass_t_side=0.0, pass_t_top=None, conformal_over=None, boundary="abc")
    options.update(changes)
    return native.rfic_build(path, stack, **options)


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


# ---------------------------------------------------------------------------------------
# A strip over a thin ground plate, with the default conductor models

# SG13G2: the strip on TopMetal2 (3 um of 30.3 MS/m, its bottom at 11.2303 um) over a plate
# 120 um wide on TopMetal1 (2 um of 27.8 MS/m, from 6.4303 um) or Metal5 (0.49 um of
# 23.19 MS/m, from 5.09 um): GDS layer, bottom, thickness, conductivity. At 0.1 GHz the
# skin depths (9 to 10 um) are three to twenty times the thicknesses, at 1 GHz about
# TopMetal2's.
TM2 = (134, 11.2303 * um, 3 * um, 3.03e7)
PLATES = {"TopMetal1": (126, 6.4303 * um, 2 * um, 2.78e7), "Metal5": (67, 5.09 * um, 0.49 * um, 2.319e7)}
PLATE = 120 * um


@pytest.fixture(scope="module")
def plate_references():
    """R' + j omega L' of each cross-section at 0.1 and 1 GHz from the 2-D solve, both
    metals lossy; the solve's DC limit is the two metals' 1/(sigma w t) in series. Its
    smallest cells of 0.2 um (three across Metal5) read R' and L' within 0.1 % of 0.1 um."""
    import quasi_static

    out = {}
    for name, (_, z, t, sigma) in PLATES.items():
        conductors = [(-W / 2, W / 2, TM2[1], TM2[1] + TM2[2], TM2[3], 1.0),
                      (-PLATE / 2, PLATE / 2, z, z + t, sigma, -1.0)]
        breaks = ([-PLATE / 2, -W / 2, W / 2, PLATE / 2], [z, z + t, TM2[1], TM2[1] + TM2[2]])
        fields = {f: quasi_static.series_impedance(conductors, f, *breaks, h_min=0.2 * um) for f in (1e3, 1e8, 1e9)}
        dc = 1 / (TM2[3] * W * TM2[2]) + 1 / (sigma * PLATE * t)
        assert (fields[1e3][0] - fields[1e3][1]).real == pytest.approx(dc, rel=1e-4)
        out[name] = {f: fields[f][0] - fields[f][1] for f in (1e8, 1e9)}
    return out


def strip_over_plate(tmp_path, plate, length, band, h):
    """The line `length` long in SG13G2 with the default conductor models (its
    passivation left out), a port from the plate up to the strip at each end."""
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("LINE").add(gdstk.rectangle((0, -W / um / 2), (length / um, W / um / 2), layer=TM2[0]),
                             gdstk.rectangle((0, -PLATE / um / 2), (length / um, PLATE / um / 2),
                                             layer=PLATES[plate][0]))
    path = tmp_path / f"line{round(length / um)}.gds"
    lib.write_gds(str(path))
    ports = [types.SimpleNamespace(z=(plate, "TopMetal2"), axis="y", span=(-W / 2, W / 2), at=x, marker=None,
                                   z0=50.0) for x in (0.0, length)]
    with pytest.warns(UserWarning) as caught:
        g, report = build(path, Stack.sg13g2(), ports, margin=10 * um, air=20 * um, air_top=40 * um, band=band,
                          passivation="none",
                          mesh=MeshSpec(conductor=h, port=h, global_h=60 * um, slabs={"Substrate": 100 * um,
                                                                                      "SiO2": 30 * um}))
    said = [str(w.message) for w in caught]
    assert said == report["warnings"] and said[0].startswith('rfic.build: passivation="none" removed the slab Passive')
    return g, besides_order_one(said[1:])


@pytest.mark.heavy
@pytest.mark.parametrize("plate, h", [("TopMetal1", 14 * um), ("TopMetal1", 10 * um), ("Metal5", 10 * um)],
                         ids=["TopMetal1 at 14 um", "TopMetal1 at 10 um", "Metal5 at 10 um"])
def test_strip_over_a_thin_plate_with_the_defaults(tmp_path, plate_references, plate, h):
    # Both metals are thinner than a few skin depths: their current spreads over their
    # thickness, where the field puts it, and they are meshed as conductors with or
    # without a band. As surface impedances on both faces of each metal (half the metal
    # behind each), the plate, whose field meets its top only, read up to twice its loss:
    # over TopMetal1 R' +14 / +28 % and L' +60 % at 0.1 / 1 GHz (order 2, 10 um), over
    # Metal5 R' +5 / +48 % and L' +109 / +19 %.
    reference = plate_references[plate]
    freqs = sorted(reference)
    series = []
    for length in (100 * um, 200 * um):
        g, said = strip_over_plate(tmp_path, plate, length, None, h)
        assert [w.split(" (")[0] for w in said] == [f"rfic.build: no band given, layer {name}"
                                                    for name in sorted([plate, "TopMetal2"], key=["Metal5", "TopMetal1",
                                                                                                 "TopMetal2"].index)]
        assert all("is meshed as a volume conductor" in w for w in said)
        # The band the warning asks for chooses the same models and sizes.
        g_band, said_band = strip_over_plate(tmp_path, plate, length, (0.1e9, 2e9), h)
        assert said_band == [] and native._testing.geometry_records(g_band) == native._testing.geometry_records(g)
        mesh, _ = g.mesh()
        s = np.asarray(Simulation(mesh, g.model(), freqs, order=2).run_sweep().sparams)
        series.append(np.array([-1 / np.linalg.solve(np.eye(2) + sk, np.eye(2) - sk)[0, 1] * 50.0 for sk in s]))
    per_length = (series[1] - series[0]) / (100 * um)
    for f, got in zip(freqs, per_length):
        assert got.real == pytest.approx(reference[f].real, rel=0.05), f"R' at {f / 1e9:g} GHz"
        assert got.imag == pytest.approx(reference[f].imag, rel=0.05), f"L' at {f / 1e9:g} GHz"


# ---------------------------------------------------------------------------------------
# Thin metals and coupled lines with every default, and the meshing a band asks for

def strips_over_plate(tmp_path, stack, strip, plate, centres, length, width=10 * um, plate_width=120 * um, **changes):
    """Strips `width` wide on layer `strip` centred at y = `centres`, `length` long, over a
    plate on layer `plate`, a port from the plate to each strip at each end (those at x = 0
    first); every other option a default. Returns the geometry and the report."""
    s, p = (next(l for l in stack.layers if l.name == name) for name in (strip, plate))
    lib = gdstk.Library(unit=um, precision=1e-9)
    cell = lib.new_cell("LINES")
    for y in centres:
        cell.add(gdstk.rectangle((0, (y - width / 2) / um), (length / um, (y + width / 2) / um), layer=s.gds,
                                 datatype=s.datatype))
    cell.add(gdstk.rectangle((0, -plate_width / 2 / um), (length / um, plate_width / 2 / um), layer=p.gds,
                             datatype=p.datatype))
    path = tmp_path / f"lines{len(centres)}_{round(length / um)}.gds"
    lib.write_gds(str(path))
    ports = [types.SimpleNamespace(z=(plate, strip), axis="y", span=(y - width / 2, y + width / 2), at=x, marker=None,
                                   z0=50.0) for x in (0.0, length) for y in centres]
    options = dict(top_cell=None, ports=ports, margin=10 * um, air=20 * um, air_top=None, pec_floor=False,
                   conductor_model=None, band=None, mesh=None, passivation="planar", pass_t_side=0.0, pass_t_top=None,
                   conformal_over=None, boundary="abc")
    options.update(changes)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g, report = native.rfic_build(str(path), stack, **options)
    assert [str(w.message) for w in caught if w.category is UserWarning] == report["warnings"]
    return g, report


def line_matrices(g, f, order):
    """Per strip pair of ends the multiconductor pi model of the swept lines at f: the
    series impedance matrix Z (ohm) and the shunt admittance matrix Y (S) of the whole
    length, and the mesh's element count."""
    mesh, stats = g.mesh()
    s = np.asarray(Simulation(mesh, g.model(), [f], order=order).run_sweep().sparams)[0]
    y = np.linalg.solve(np.eye(len(s)) + s, np.eye(len(s)) - s) / 50.0
    k = len(s) // 2
    ends, across = y[:k, :k], y[:k, k:]
    return -np.linalg.inv(across), 2 * (ends + across), stats.n_tets


def per_length(tmp_path, stack, strip, plate, centres, f, order, lengths=(100 * um, 200 * um), **changes):
    """Z' and Y' of the lines from two lengths (the ends fall out), the element counts, and
    the longer line's geometry and report."""
    z, y, tets = [], [], []
    for length in lengths:
        g, report = strips_over_plate(tmp_path, stack, strip, plate, centres, length, **changes)
        zs, yp, n = line_matrices(g, f, order)
        z.append(zs)
        y.append(yp)
        tets.append(n)
    span = lengths[1] - lengths[0]
    return (z[1] - z[0]) / span, (y[1] - y[0]) / span, tets, g, report


def cross_section_reference(stack, strip, plate, centres, currents, f, width=10 * um, plate_width=120 * um,
                            margin=10 * um):
    """Z' (the voltage along the first strip against the plate per length for the strip
    currents given) and C' (for the strips at the potentials `currents` as volts, the
    first strip's charge per volt) of the cross-section in two dimensions, every metal
    lossy; the stack's slabs as wide as the model, air above."""
    import quasi_static

    s, p = (next(l for l in stack.layers if l.name == name) for name in (strip, plate))
    cond = [(y - width / 2, y + width / 2, s.z, s.z + s.thickness) for y in centres]
    cond.append((-plate_width / 2, plate_width / 2, p.z, p.z + p.thickness))
    y_breaks = sorted({b for c in cond for b in c[:2]})
    z_breaks = sorted({b for c in cond for b in c[2:]})
    # The plate returns what the strips carry.
    e = quasi_static.series_impedance([(*c, sig, i) for c, sig, i in zip(cond, [s.sigma] * len(centres) + [p.sigma],
                                                                          [*currents, -sum(currents)])],
                                      f, y_breaks, z_breaks, h_min=0.1 * um)
    half = plate_width / 2 + margin
    slabs = [(d.z, d.z + d.thickness, stack.materials[d.material].er) for d in stack.dielectrics]

    def eps(y, z):
        out = np.ones(np.broadcast(y, z).shape)
        for lo, hi, er in slabs:
            out = np.where((np.abs(y) < half) & (z > lo) & (z < hi), er, out)
        return out

    c = quasi_static.capacitance(eps, [(*c, v) for c, v in zip(cond, [*currents, 0.0])], [-half, *y_breaks, half],
                                 z_breaks + [b for lo, hi, _ in slabs for b in (lo, hi) if abs(b) < 50 * um],
                                 h_min=0.05 * um)
    # The field's energy for the potentials given is the sum over strips of charge times
    # potential over two: with the strips alike, each strip's charge per volt.
    return e[0] - e[-1], c / sum(v * v for v in currents)


ORDER_ONE = {"sky130": "rfic.build: the conductors met4 (0.845 um thick, at 5.07 um), met5 (1.26 um thick, at 5.07 um) "
                        "are meshed in elements larger than their thickness: at order 1 they read L' low and C' high",
             "sg13g2": "rfic.build: the conductors Metal2 (0.49 um thick, at 2.94 um), Metal5 (0.49 um thick, at 2.94 um) "
                       "are meshed in elements larger than their thickness: at order 1 they read L' low and C' high"}


# Lines over a plate with every default, against the two-dimensional solve at 1 GHz: a
# met5 line, and a coupled pair of met5 lines 10 um apart (its odd mode), over a met4
# plate of sky130; a 2 um Metal5 line 2.6 um over a Metal2 plate of SG13G2, narrower than
# the preset's 2.94 um elements. At order 1 the preset's elements read sky130's L' 12 %
# low and the pair's odd-mode impedance 6 % low (once 22 and 30 % without a word): the
# build says so. At order 2 all are within 5 %: the narrow line's C' read 6.6 % high
# (its impedance 4.7 % low) when its width held one element, 5.2 % at its width; the
# preset meshes a strip at half its width. That line's 200 um solve (457k unknowns, an
# estimated 12 GB) is beyond a test machine, so it is not in the table.
@pytest.mark.heavy
@pytest.mark.big_memory
@pytest.mark.parametrize("kit, strip, plate, width, plate_width, centres",
                         [("sky130", "met5", "met4", 10 * um, 120 * um, (0.0,)),
                          ("sky130", "met5", "met4", 10 * um, 120 * um, (-10 * um, 10 * um))],
                         ids=["sky130 line", "sky130 odd mode of a pair"])
def test_thin_metals_with_the_defaults(tmp_path, kit, strip, plate, width, plate_width, centres):
    stack, f = Stack.from_pdk(kit), 1e9
    currents = (1.0,) if len(centres) == 1 else (1.0, -1.0)
    z_ref, c_ref = cross_section_reference(stack, strip, plate, centres, currents, f, width=width,
                                           plate_width=plate_width)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "region .* thick", RuntimeWarning)  # SG13G2's thin passivation
        z, y, _, _, report = per_length(tmp_path, stack, strip, plate, centres, f, order=2, width=width,
                                        plate_width=plate_width)
    assert report["warnings"][-1].startswith(ORDER_ONE[kit])
    # The mode's series impedance and shunt capacitance per length, and its impedance.
    mode = np.array(currents)
    z_mode, c_mode = mode @ z @ mode / (mode @ mode), (mode @ y @ mode / (mode @ mode)).imag / (2 * math.pi * f)
    assert z_mode.real == pytest.approx(z_ref.real, rel=0.05), "R'"
    assert z_mode.imag == pytest.approx(z_ref.imag, rel=0.05), "L'"
    assert c_mode == pytest.approx(c_ref, rel=0.05), "C'"
    z0, z0_ref = np.sqrt(z_mode / (2j * math.pi * f * c_mode)), np.sqrt(z_ref / (2j * math.pi * f * c_ref))
    assert abs(z0) == pytest.approx(abs(z0_ref), rel=0.05), "Z0"


def tm2_line_tets(tmp_path, band):
    g, report = strips_over_plate(tmp_path, Stack.sg13g2(), "TopMetal2", "TopMetal1", (0.0,), 100 * um, band=band)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "region .* thick", RuntimeWarning)  # the thin passivation
        _, stats = g.mesh()
    return stats.n_tets, g, report


@pytest.mark.heavy
def test_a_band_meshes_thick_metals_across_their_thickness_not_over_their_area(tmp_path):
    # SG13G2's TopMetal2 line over a TopMetal1 plate, 100 um long, every other option a
    # default. Up to 10 GHz both metals are over 1.5 skin depths thick, and were meshed at
    # their skin depth in every direction: 1.2 million elements against 10 000 without the
    # band. Now they are meshed in sublayers (3 of TopMetal1, 4 of TopMetal2), their
    # sides finer, their area at the conductors' size.
    without, _, _ = tm2_line_tets(tmp_path, None)
    with_band, g, report = tm2_line_tets(tmp_path, (1e9, 1e10))
    assert with_band < 3 * without
    objects = native._testing.geometry_records(g)["objects"]
    # The strip's area at half its width (10 by 100 um: twice its area over its perimeter
    # 9.1 um), under the conductors' size.
    for layer, sublayers, size in (("TopMetal1", 3, 12 * um), ("TopMetal2", 4, 1000 / 220 * um)):
        prism, *sheets = report["conductors"][layer]
        assert len(sheets) == sublayers - 1 and all(g.is_sheet(i) for i in sheets)
        assert objects[prism]["maxh"] == pytest.approx(size)
    # A band that asks for a million elements more says so before anything is meshed.
    big, report = strips_over_plate(tmp_path, Stack.sg13g2(), "TopMetal2", "TopMetal1", (0.0,), 100 * um,
                                    plate_width=6000 * um, band=(1e9, 1e11))
    assert any(w.startswith("rfic.build: band=(1.00e9, 1.00e11) meshes the conductors' skin depth")
               for w in report["warnings"])


# SG13G2's TopMetal2 (3 um) is 4 skin depths thick at 14.9 GHz: with bands from 14.1 and
# 15.6 GHz it is a volume conductor on one side and a surface impedance on the other.
# They once met on meshes five times apart (at order 1 L' 7.4 % and C' 21 % apart); now
# on one mesh, within 3 % of each other at order 2 (R' 1.9, L' 2.3, C' 1.7 %) and within
# 6 % of the two-dimensional solve. The two models are compared on the 100 um line whole:
# its ends (the ports) are the same in both and hold under a tenth of its R, L and C, so
# a difference along it shows nearly undiluted, and the longer line, the costliest solve,
# is solved on one side only.
@pytest.mark.heavy
@pytest.mark.big_memory
def test_the_two_conductor_models_meet_at_the_switch(tmp_path):
    stack, f = Stack.sg13g2(), 15e9
    z_ref, _ = cross_section_reference(stack, "TopMetal2", "TopMetal1", (0.0,), (1.0,), f)
    lines = {}  # (surface impedance?, length): the line's series Z and shunt Y
    for f_min, model, lengths in ((14.1e9, False, (100 * um, 200 * um)), (15.6e9, True, (100 * um,))):
        for length in lengths:
            g, report = strips_over_plate(tmp_path, stack, "TopMetal2", "TopMetal1", (0.0,), length,
                                          band=(f_min, 20e9), passivation="none")
            strip = report["conductors"]["TopMetal2"][0]
            assert native._testing.geometry_records(g)["objects"][strip]["void"] is model  # "sibc" above 4
            z, y, _ = line_matrices(g, f, order=2)
            lines[model, length] = (z[0, 0], y[0, 0])
    # The volume conductor's line per length (the ends fall out) against the 2-D solve.
    z = (lines[False, 200 * um][0] - lines[False, 100 * um][0]) / (100 * um)
    assert z.real == pytest.approx(z_ref.real, rel=0.06), "R'"
    assert z.imag == pytest.approx(z_ref.imag, rel=0.06), "L'"
    (z_volume, y_volume), (z_surface, y_surface) = lines[False, 100 * um], lines[True, 100 * um]
    for name, volume, surface in zip(("R", "L", "C"), (z_volume.real, z_volume.imag, y_volume.imag),
                                     (z_surface.real, z_surface.imag, y_surface.imag)):
        assert volume == pytest.approx(surface, rel=0.03), name
