"""rfic_build: argument conversion, the report and the materials of a chip-layout model,
on layouts written by gdstk."""

import math
import re
import sys
import types
import warnings

import numpy as np
import pytest

import quellon
import quellon._native as native
from quellon._native import DielectricLayer, MeshSpec, PdkLayer, Stack, StackMaterial
from quellon.materials import Air, Dielectric
from rfic_said import besides_order_one, caught_texts, ignore_order_one, no_warning_but_order_one

gdstk = pytest.importorskip("gdstk")

T = native._testing
um = 1e-6

# The sixteen arguments in their order.
ARGS = ["gds", "stack", "top_cell", "ports", "margin", "air", "air_top", "pec_floor", "conductor_model",
        "band", "mesh", "passivation", "pass_t_side", "pass_t_top", "conformal_over", "boundary"]

# The order-1 warning, which the toy stack's sizes give nearly every build here, has its
# own test below; the others compare what else is said.
pytestmark = ignore_order_one


def toy_stack():
    """Substrate, oxide, nitride passivation and air; M1, V1 and M2 of copper."""
    layers = [PdkLayer("M1", 1, 0, 2 * um, 1 * um, type="metal", sigma=5.8e7),
              PdkLayer("V1", 2, 0, 3 * um, 2 * um, type="via", sigma=5.8e7),
              PdkLayer("M2", 3, 0, 5 * um, 2 * um, type="metal", sigma=5.8e7)]
    slabs = [DielectricLayer("sub", "si", -100 * um, 100 * um), DielectricLayer("ox", "sio2", 0.0, 10 * um),
             DielectricLayer("pass", "nit", 10 * um, 1 * um), DielectricLayer("air", "air", 11 * um, 100 * um)]
    materials = {m.name: m for m in (StackMaterial("si", "semiconductor", er=11.9, sigma=10.0),
                                     StackMaterial("sio2", er=4.1), StackMaterial("nit", er=7.0, tand=0.01),
                                     StackMaterial("air"))}
    return Stack("toy", layers, slabs, materials)


@pytest.fixture
def layout(tmp_path):
    lib = gdstk.Library(unit=um, precision=1e-9)
    top = lib.new_cell("TOP")
    top.add(gdstk.rectangle((0, 0), (20, 10), layer=1))
    top.add(gdstk.rectangle((8, 3), (12, 7), layer=2))
    top.add(gdstk.rectangle((5, 2), (15, 8), layer=3))
    path = tmp_path / "toy.gds"
    lib.write_gds(str(path))
    return path


def kwargs(**changes):
    k = dict(top_cell=None, ports=[], margin=5 * um, air=50 * um, air_top=None, pec_floor=False,
             conductor_model={"M1": "volume_iso", "M2": "volume_iso"}, band=(1e9, 1e10), mesh="balanced",
             passivation="planar", pass_t_side=0.0, pass_t_top=None, conformal_over=None, boundary="pml")
    k.update(changes)
    return k


def port(**changes):
    p = dict(z=("M1", "M2"), axis="x", span=(0.0, 1 * um), at=0.0, marker=None, z0=50.0)
    p.update(changes)
    return types.SimpleNamespace(**p)


def test_signature_and_document():
    doc = native.rfic_build.__doc__
    assert doc.startswith("Builds the RFIC model of the GDS layout `gds` in `stack`; returns the\n")
    assert native.rfic_build.__text_signature__ == "(gds, stack, *, " + ", ".join(ARGS[2:]) + ")"
    for missing in ARGS[2:]:  # no defaults at this level
        with pytest.raises(TypeError):
            native.rfic_build("x.gds", toy_stack(), **{k: v for k, v in kwargs().items() if k != missing})


def test_report_materials_and_sizes(layout):
    g, report = native.rfic_build(layout, toy_stack(), **kwargs())
    assert isinstance(g, quellon.Geometry)
    assert list(report) == ["conductors", "slabs", "air_shell", "ports", "footprint", "warnings"]
    assert list(report["conductors"]) == ["M1", "V1", "M2"]
    assert list(report["slabs"]) == ["sub", "ox", "pass", "air"]
    assert len(report["air_shell"]) == 6 and report["ports"] == [] and besides_order_one(report["warnings"]) == []
    assert report["footprint"] == pytest.approx([-5 * um, -5 * um, 25 * um, 15 * um], abs=1e-15)
    assert all(type(x) is float for x in report["footprint"])
    # Every object is in exactly one list, and every one has its material object.
    listed = sorted(i for ids in (*report["conductors"].values(), *report["slabs"].values(), report["air_shell"])
                    for i in ids)
    assert listed == g.objects()
    assert all(isinstance(g.material(i), Air) for i in report["air_shell"])
    ox = g.material(report["slabs"]["ox"][0])
    assert isinstance(ox, Dielectric) and ox.er == 4.1 and ox.conductivity == 0.0
    assert g.material(report["slabs"]["sub"][0]).conductivity == 10.0
    via = g.material(report["conductors"]["V1"][0])
    assert tuple(via.cond_diag) == pytest.approx((5.8e6, 5.8e6, 5.8e7))
    m2 = g.material(report["conductors"]["M2"][0])
    assert m2.conductivity == 5.8e7 and m2.cond_diag is None
    # M2, 2 µm of copper up to 10 GHz, is meshed in sublayers no thicker than its skin
    # depth there: its prism, then three sheets inside it, all at the conductors' size
    # (1.5 times 4 um) or, finer, half the prism's width: 10 by 6 um, twice its area
    # over its perimeter 3.75 um.
    delta = 1 / math.sqrt(math.pi * 1e10 * 4e-7 * math.pi * 5.8e7)
    objects = T.geometry_records(g)["objects"]
    prism, *sheets = report["conductors"]["M2"]
    assert len(sheets) == math.ceil(2 * um / delta) - 1 == 3
    assert [objects[i]["maxh"] for i in (prism, *sheets)] == [pytest.approx(min(1.5 * 4 * um, 3.75 * um / 2))] * 4
    assert all(g.is_sheet(i) for i in sheets) and not g.is_sheet(prism)
    # The preset sizes by the thinnest drawn layer (1 µm): slabs at 32 of it, scaled by 1.5.
    assert ox.maxh == pytest.approx(1.5 * 32 * um)


def test_mesh_none_is_the_balanced_preset(layout):
    g1, r1 = native.rfic_build(layout, toy_stack(), **kwargs(mesh=None))
    g2, r2 = native.rfic_build(layout, toy_stack(), **kwargs(mesh="balanced"))
    assert r1 == r2
    assert T.geometry_records(g1) == T.geometry_records(g2)
    g3, r3 = native.rfic_build(layout, toy_stack(), **kwargs(mesh=MeshSpec(conductor=1e-6, global_h=20e-6)))
    assert g3.material(r3["slabs"]["ox"][0]).maxh == 20e-6


@pytest.mark.parametrize("name, value, error", [
    ("gds", 3, TypeError),
    ("stack", "toy", TypeError),
    ("top_cell", 1, TypeError),
    ("ports", "abc", TypeError),
    ("margin", "1", TypeError),
    ("pec_floor", 1.0, TypeError),
    ("conductor_model", ["M1"], TypeError),
    ("conductor_model", {"M1": 1}, TypeError),
    ("band", [1e9, 1e10], TypeError),
    ("band", (1e9,), ValueError),
    ("mesh", 5, TypeError),
    ("passivation", None, TypeError),
    ("pass_t_top", "1", TypeError),
    ("boundary", b"abc", TypeError),
])
def test_argument_errors_name_the_argument(layout, name, value, error):
    k = kwargs(**{name: value}) if name not in ("gds", "stack") else kwargs()
    gds = value if name == "gds" else layout
    stack = value if name == "stack" else toy_stack()
    with pytest.raises(error) as e:
        native.rfic_build(gds, stack, **k)
    assert any(f"'{name}'" in n for n in getattr(e.value, "__notes__", [])), e.value


def test_builder_failures_are_value_errors(layout):
    cases = [
        (kwargs(passivation="flat"), "^passivation must be planar|conformal|none, got flat$"),
        (kwargs(boundary="pml", pec_floor=True), "^pec_floor is an ABC-mode option$"),
        (kwargs(conductor_model={"M2": "PEC"}), "^rfic.build: conductor model PEC of layer M2 is not one of"),
        (kwargs(air=float("nan")), "^rfic.build: air must be positive and finite, got nan$"),
        (kwargs(top_cell="X"), "^top_cell X not in GDS; available: TOP$"),
        (kwargs(mesh="fine"), "^preset must be fast|balanced|accurate, got fine$"),
    ]
    for k, text in cases:
        with pytest.raises(ValueError, match=text):
            native.rfic_build(layout, toy_stack(), **k)


def test_port_objects(layout):
    def build(*ports):
        return native.rfic_build(layout, toy_stack(), **kwargs(ports=list(ports)))

    with pytest.raises(TypeError) as e:
        build(port(z=[1e-6, 2e-6]))
    assert "'z'" in e.value.__notes__[-1]
    with pytest.raises(ValueError):
        build(port(z=(1e-6, 2e-6, 3e-6)))
    with pytest.raises(TypeError):
        build(port(z=(1e-6, None)))
    with pytest.raises(ValueError, match='^ViaPort axis must be \'x\' or \'y\', got "X"$'):
        build(port(axis="X"))
    with pytest.raises(OverflowError):
        build(port(marker=2**31))
    with pytest.raises(AttributeError):
        build(types.SimpleNamespace(z=(0.0, 1e-6), axis="x"))
    with pytest.raises(TypeError):
        build(port(span=[0.0, 1e-6]))
    with pytest.raises(ValueError, match='^layer "M9" not in stack "toy"'):
        build(port(z=(1e-6, "M9")))
    with pytest.raises(ValueError, match="^ViaPort needs either marker or span\\+at$"):
        build(port(z=(1e-6, "M2"), at=None))
    with pytest.raises(ValueError, match="^no rectangles on marker layer 77$"):
        build(port(marker=77))


def test_material_module_is_imported_without_materials(tmp_path, monkeypatch):
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("T").add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    path = tmp_path / "one.gds"
    lib.write_gds(str(path))
    monkeypatch.delitem(sys.modules, "quellon.materials")
    g, _ = native.rfic_from_gds(path, toy_stack())
    assert "quellon.materials" in sys.modules
    assert g.objects() == [0]


def test_port_heights_and_sheets(layout):
    # A height and a layer name: the sheet rises from the height to the layer's bottom;
    # an int height is taken as a float.
    g, report = native.rfic_build(layout, toy_stack(), **kwargs(ports=[
        port(z=(1e-6, "M1"), span=(0.0, 2e-6), at=1e-6, z0=25.0),
        port(z=(0, "M1"), axis="y", span=(1e-6, 4e-6), at=3e-6)]))
    objects = T.geometry_records(g)["objects"]
    assert len(report["ports"]) == 2
    kind, plate = objects[report["ports"][0]]["shape"]
    assert kind == "Plate"
    assert plate["corner"] == pytest.approx([0.0, 1e-6, 1e-6]) and plate["u"] == pytest.approx([2e-6, 0, 0])
    assert plate["v"] == pytest.approx([0, 0, 1e-6])
    _, plate = objects[report["ports"][1]]["shape"]
    # Across and along on the layout's 1 nm grid, as its own points are made (1e-9 × n).
    assert plate["corner"] == [1e-9 * 3000, 1e-9 * 1000, 0.0] and type(plate["corner"][2]) is float
    assert plate["u"] == pytest.approx([0, 3e-6, 0]) and plate["v"] == pytest.approx([0, 0, 2e-6])
    assert objects[report["ports"][0]]["maxh"] == pytest.approx(1.5 * 2 * um)  # the preset's port size


def test_a_port_off_the_layout_grid_goes_onto_it(layout):
    # A port at the end of the M2 strip (x = 15 µm) drawn a fraction of the layout's 1 nm
    # grid off it stood 4.2e-10 from the strip's face, and the model was refused as parts
    # lying too close together; on the grid it meets the face, as the layout's points do.
    corners = []
    for at, lo in ((15e-6, 2e-6), (15e-6 + 4.2e-10, 2e-6 - 3e-10), (15e-6 - 4.9e-10, 2e-6 + 1e-10)):
        g, report = native.rfic_build(layout, toy_stack(), **kwargs(ports=[
            port(z=("M1", "M2"), axis="y", span=(lo, 8e-6), at=at)]))
        _, plate = T.geometry_records(g)["objects"][report["ports"][0]]["shape"]
        corners.append(plate["corner"])
        assert plate["u"] == [0.0, 1e-9 * 8000 - 1e-9 * 2000, 0.0]
    assert corners == [[1e-9 * 15000, 1e-9 * 2000, 3e-6]] * 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the thin passivation's size, not at issue here
        _, stats = g.mesh()
    # A port 4.2e-10 m off the face left slivers; M2's sublayers (0.5 um under 6 um
    # elements) make elements as flat as 9 degrees.
    assert stats.quality_min > 5.0


def test_package_via_port_class(layout):
    # The package's own class builds the same sheet as any object with the attributes.
    p = quellon.ViaPort(z=(1e-6, "M1"), span=(0.0, 2e-6), at=1e-6, z0=25.0)
    mine, report = native.rfic_build(layout, toy_stack(), **kwargs(ports=[p]))
    theirs, other = native.rfic_build(layout, toy_stack(), **kwargs(ports=[
        port(z=(1e-6, "M1"), span=(0.0, 2e-6), at=1e-6, z0=25.0)]))
    assert (T.geometry_records(mine)["objects"][report["ports"][0]]
            == T.geometry_records(theirs)["objects"][other["ports"][0]])


NO_BAND = ("rfic.build: no band given, layer {} ({} um thick, {} skin depths at 1 GHz) is meshed as a volume "
           "conductor at the conductors' size, as for a band from 1 GHz; above {} GHz, where it is more than 1.5 skin "
           "depths thick, that size may not resolve its skin depth: pass band=(f_min, f_max) so that a layer at most "
           "4 skin depths thick at f_min is meshed as a volume conductor, in sublayers no thicker than its skin depth at "
           "f_max, and a thicker one takes a surface impedance")
# Copper of 1 and 2 um: 1.5 skin depths at 9.83 and 2.46 GHz.
NO_BAND_M1, NO_BAND_M2 = NO_BAND.format("M1", "1", "0.479", "9.83"), NO_BAND.format("M2", "2", "0.957", "2.46")


def test_absorbing_build_with_walls_and_warnings(tmp_path):
    # M1 drawn as two overlapping rectangles: its prisms are fused, and still hollowed.
    lib = gdstk.Library(unit=um, precision=1e-9)
    top = lib.new_cell("TOP")
    top.add(gdstk.rectangle((0, 0), (20, 10), layer=1), gdstk.rectangle((15, 5), (30, 12), layer=1))
    top.add(gdstk.rectangle((5, 2), (15, 8), layer=3))
    path = tmp_path / "two.gds"
    lib.write_gds(str(path))
    # Without a band, 1 and 2 um of copper, under a skin depth at 1 GHz, are meshed
    # conductors, and each layer so chosen is said (a warning and in the report).
    with pytest.warns(UserWarning) as caught:
        g, report = native.rfic_build(path, toy_stack(), **kwargs(band=None, conductor_model=None, boundary="abc",
                                                                  pec_floor=True))
    said = [NO_BAND_M1, NO_BAND_M2]
    assert besides_order_one(report["warnings"]) == caught_texts(caught) == said
    objects = T.geometry_records(g)["objects"]
    assert not any(objects[i]["void"] for ids in report["conductors"].values() for i in ids)
    assert g.material(report["conductors"]["M1"][0]).conductivity == 5.8e7
    g, report = native.rfic_build(path, toy_stack(), **kwargs(band=None, conductor_model={"M1": "sibc", "M2": "sibc"},
                                                              boundary="abc", pec_floor=True))
    assert besides_order_one(report["warnings"]) == []
    objects = T.geometry_records(g)["objects"]
    assert [objects[i]["void"] for i in report["conductors"]["M1"]] == [True, True]
    assert T.geometry_records(g)["fuse_groups"][0] == report["conductors"]["M1"]


def test_microstrip_model(tmp_path):
    """A PEC ground on M1, 5 µm of er 4.2, a PEC strip 10 µm × 0.5 µm × 1 mm on M2 and
    a via port at each end: the model as built (its sweep needs the kernel mesher)."""
    stack = Stack("ms", [PdkLayer("M1", 1, 0, 0.0, 1 * um, sigma=1e10), PdkLayer("M2", 2, 0, 6 * um, 0.5 * um, sigma=1e10)],
                  [DielectricLayer("gnd", "air", 0.0, 1 * um), DielectricLayer("sub", "fr", 1 * um, 5 * um),
                   DielectricLayer("top", "air", 6 * um, 200 * um)],
                  {"fr": StackMaterial("fr", er=4.2), "air": StackMaterial("air")})
    lib = gdstk.Library(unit=um, precision=1e-9)
    top = lib.new_cell("MS")
    top.add(gdstk.rectangle((0, -100), (1000, 100), layer=1), gdstk.rectangle((0, -5), (1000, 5), layer=2))
    path = tmp_path / "ms.gds"
    lib.write_gds(str(path))
    ports = [port(z=("M1", "M2"), axis="y", span=(-5 * um, 5 * um), at=x) for x in (0.0, 1000 * um)]
    g, report = native.rfic_build(path, stack, **kwargs(ports=ports, margin=0.0, air=100 * um, band=(1e10, 4e10),
                                                        conductor_model=None, boundary="abc"))
    assert list(report["conductors"]) == ["M1", "M2"] and besides_order_one(report["warnings"]) == []
    objects = T.geometry_records(g)["objects"]
    assert all(objects[i]["void"] for ids in report["conductors"].values() for i in ids)  # PEC walls
    for x, sheet in zip((0.0, 1000 * um), report["ports"]):
        kind, plate = objects[sheet]["shape"]
        assert plate["corner"] == pytest.approx([x, -5 * um, 1 * um], abs=1e-15)
        assert plate["u"] == pytest.approx([0, 10 * um, 0], abs=1e-15)
        assert plate["v"] == pytest.approx([0, 0, 5 * um], abs=1e-15)
    assert g.material(report["slabs"]["sub"][0]).er == 4.2


def board_stack(top="air"):
    """A board: copper ground and strip around 1.6 mm of FR-4, under air (or, with
    top="mask", under a solder mask and nothing else)."""
    layers = [PdkLayer("GND", 1, 0, -35 * um, 35 * um, sigma=5.8e7),
              PdkLayer("TOP", 2, 0, 1600 * um, 35 * um, sigma=5.8e7)]
    slabs = [DielectricLayer("FR4", "fr4", 0.0, 1600 * um)]
    slabs += ([DielectricLayer("AIR", "air", 1600 * um, 2000 * um)] if top == "air"
              else [DielectricLayer("MASK", "mask", 1600 * um, 50 * um)])
    return Stack("board", layers, slabs, {"fr4": StackMaterial("fr4", er=4.4, tand=0.02),
                                          "mask": StackMaterial("mask", er=3.5), "air": StackMaterial("air")})


REMOVED = ('rfic.build: passivation="none" removed the slab {} ({}, er {}, {} um thick from z = {} um), the highest '
           'slab of a dielectric that is not air, and let the air above reach down to its bottom; if it is no '
           'passivation (a board\'s substrate, say), pass passivation="planar" to keep it')
NO_AIR_ABOVE = ('rfic.build: passivation="none" would remove the slab {} ({}, er {}, {} um thick from z = {} um), the '
                'highest slab of a dielectric that is not air, and no air slab above it takes its place: its height '
                'would be a hole in the model, walled by perfect conductors{}; pass passivation="planar" to keep it, or '
                'give the stack an air slab on top')


def passivation_line(tmp_path):
    lib = gdstk.Library(unit=um, precision=1e-9)
    top = lib.new_cell("LINE")
    top.add(gdstk.rectangle((0, -2000), (10000, 2000), layer=1), gdstk.rectangle((0, -1500), (10000, 1500), layer=2))
    path = tmp_path / "line.gds"
    lib.write_gds(str(path))
    return path


@pytest.mark.parametrize("stack, removed, said, air_bottom", [
    # On a board the highest non-air dielectric is the substrate: the line loses it.
    (board_stack(), "FR4", REMOVED.format("FR4", "fr4", "4.4", "1600", "0"), 0.0),
    (toy_stack(), "pass", REMOVED.format("pass", "nit", "7", "1", "10"), 10 * um),
], ids=["board substrate", "chip passivation"])
def test_passivation_none_says_which_slab_it_removed(tmp_path, stack, removed, said, air_bottom):
    path = passivation_line(tmp_path)
    # Up to 1 GHz, where no metal asks for sublayers (on a layout this large they would
    # cost millions of elements, which the build says).
    options = kwargs(margin=0.0, air=1000 * um, conductor_model=None, boundary="abc", band=(1e8, 1e9))
    with pytest.warns(UserWarning) as caught:
        g, report = native.rfic_build(path, stack, **{**options, "passivation": "none"})
    assert caught_texts(caught) == [said]
    assert besides_order_one(report["warnings"]) == [said]
    assert removed not in report["slabs"]
    (air,) = report["slabs"][next(name for name in report["slabs"] if name.lower() == "air")]
    assert T.geometry_records(g)["objects"][air]["shape"][1]["position"][2] == pytest.approx(air_bottom, abs=1e-15)
    # The planar passivation keeps every slab and says nothing.
    with no_warning_but_order_one():
        _, report = native.rfic_build(path, stack, **options)
    assert removed in report["slabs"] and besides_order_one(report["warnings"]) == []


def sky130_in(tmp_path):
    """A met5 line over a met4 plate in sky130, whose top slab, the oxide, holds its metals."""
    path = layout_of(tmp_path, "sky.gds", [(72, 20, (0, -5), (100, 5)), (71, 20, (0, -60), (100, 60))])
    return path, Stack.sky130()


# A stack whose highest non-air dielectric has no air above it: "none" would leave its
# height empty, a hole walled by perfect conductors. The metals of sky130 stood in it,
# and Simulation() then failed with "lumped port face tag 5 has no triangles".
@pytest.mark.parametrize("case, refused", [
    ("board under a solder mask", NO_AIR_ABOVE.format("MASK", "mask", "3.5", "50", "1600",
                                                      ", with the drawn layer TOP in it")),
    ("sky130", NO_AIR_ABOVE.format("oxide", "oxide", "4.2", "5.805", "-0.18",
                                   ", with the drawn layers met4, met5 in it")),
])
def test_passivation_none_without_air_above_is_refused(tmp_path, case, refused):
    if case == "sky130":
        path, stack = sky130_in(tmp_path)
        ports = [quellon.ViaPort(z=("met4", "met5"), axis="y", span=(-5 * um, 5 * um), at=x) for x in (0.0, 100 * um)]
    else:
        path, stack, ports = passivation_line(tmp_path), board_stack(top="mask"), []
    options = kwargs(ports=ports, margin=10 * um, air=50 * um, conductor_model=None, boundary="abc", passivation="none")
    with pytest.raises(ValueError, match="^" + re.escape(refused) + "$"):
        native.rfic_build(path, stack, **options)


def _spiral(turns=2.0, r0=4.0, pitch=2.0, n=64):
    return [((r0 + pitch * t / (2 * math.pi)) * math.cos(t) + 10, (r0 + pitch * t / (2 * math.pi)) * math.sin(t) + 5)
            for t in (2 * math.pi * turns * k / n for k in range(n + 1))]


PATHS_LEFT_OUT = "GDS: {} on layer {} ({}/0) left out; paths are not imported, draw them as boundaries"


@pytest.mark.parametrize("builder", ["rfic_build", "rfic_from_gds"])
def test_paths_are_left_out_with_a_word(tmp_path, builder):
    # A spiral drawn as a GDS path once vanished from the model without a word.
    lib = gdstk.Library(unit=um, precision=1e-9)
    top = lib.new_cell("TOP")
    top.add(gdstk.rectangle((0, 0), (20, 10), layer=1))
    top.add(gdstk.FlexPath(_spiral(), 1.0, layer=3, simple_path=True))
    top.add(gdstk.FlexPath([(0, 0), (5, 0)], 1.0, layer=3, simple_path=True))
    top.add(gdstk.FlexPath([(0, 0), (5, 0)], 1.0, layer=1, simple_path=True))
    top.add(gdstk.FlexPath([(0, 0), (5, 0)], 1.0, layer=7, simple_path=True))  # no stack layer
    path = tmp_path / "spiral.gds"
    lib.write_gds(str(path))
    # The path on a layer the stack does not map is named too.
    said = [PATHS_LEFT_OUT.format("1 path", "M1", 1), PATHS_LEFT_OUT.format("2 paths", "M2", 3),
            "GDS: 1 path on 7/0 left out; no stack layer is drawn on it"]
    with pytest.warns(UserWarning) as caught:
        if builder == "rfic_build":
            g, report = native.rfic_build(path, toy_stack(), **kwargs())
            assert besides_order_one(report["warnings"]) == said
            assert list(report["conductors"]) == ["M1"]
        else:
            g, _ = quellon.rfic_from_gds(str(path), toy_stack())
            assert [g.name(i) for i in g.objects()] == ["M1"]
    assert caught_texts(caught) == said
    # Warnings taken as errors stop the call.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^" + re.escape(said[0]) + "$"):
            if builder == "rfic_build":
                native.rfic_build(path, toy_stack(), **kwargs())
            else:
                quellon.rfic_from_gds(str(path), toy_stack())


def test_a_layout_of_paths_alone_says_what_was_left_out(tmp_path):
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("TOP").add(gdstk.FlexPath(_spiral(), 1.0, layer=3, simple_path=True))
    path = tmp_path / "paths.gds"
    lib.write_gds(str(path))
    text = f"no stack layers found in {path}; " + PATHS_LEFT_OUT.format("1 path", "M2", 3)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        native.rfic_build(path, toy_stack(), **kwargs())


# Port sheets against the toy layout's footprint: x -5 to 25 um, y -5 to 15 um.
@pytest.mark.parametrize("changes, refused", [
    # A span of 40 um written in micrometre numbers: a sheet 40 m wide.
    (dict(axis="y", span=(-20.0, 20.0), at=0.0), "port 1 runs along y from -2.00e1 to 2.00e1 m at x = 0.00e0 m"),
    (dict(axis="y", span=(-5 * um, 15 * um), at=25 * um), None),  # the footprint's whole edge
    (dict(axis="y", span=(-5 * um, 15.5 * um), at=25 * um), "port 1 runs along y from -5.00e-6 to 1.55e-5 m"),
    (dict(axis="x", span=(0.0, 1 * um), at=-6 * um), "port 1 runs along x from 0.00e0 to 1.00e-6 m at y = -6.00e-6 m"),
])
def test_a_port_outside_the_footprint_is_refused(layout, changes, refused):
    ports = [port(**changes)]
    if refused is None:
        # Past the ends of M1 and M2 (x = 20 and 15 um), where the footprint ends: it
        # meets neither conductor.
        with pytest.warns(UserWarning) as caught:
            _, report = native.rfic_build(layout, toy_stack(), **kwargs(ports=ports))
        assert caught_texts(caught) == besides_order_one(report["warnings"]) == [
            "rfic.build: port 1 runs along y from -5.00e-6 to 1.50e-5 m at x = 2.50e-5 m, and its {} edge at z = {} m "
            "lies on no polygon of {}: the sheet does not meet the conductor it joins there; draw it across the "
            "conductor".format(*end) for end in (("lower", "3.00e-6", "M1"), ("upper", "5.00e-6", "M2"))]
        assert len(report["ports"]) == 1
        return
    with pytest.raises(ValueError) as e:
        native.rfic_build(layout, toy_stack(), **kwargs(ports=ports))
    assert str(e.value).startswith("rfic.build: " + refused)
    assert str(e.value).endswith("outside the layout's footprint (x -5.00e-6 to 2.50e-5 m, y -5.00e-6 to 1.50e-5 m); "
                                 "ports are in metres, as the layout is (a span of 40 um is (-20e-6, 20e-6))")


def in_other_units(stack, factor):
    """The stack with every height and thickness in units 1/factor of a metre, written as metres."""
    layers = [PdkLayer(l.name, l.gds, l.datatype, l.z * factor, l.thickness * factor, type=l.type, sigma=l.sigma)
              for l in stack.layers]
    slabs = [DielectricLayer(d.name, d.material, d.z * factor, d.thickness * factor) for d in stack.dielectrics]
    return Stack(stack.name, layers, slabs, stack.materials)


@pytest.mark.parametrize("stack, rectangles, said", [
    # The toy stack in micrometre numbers: 211 m of slabs over a 20 um footprint.
    (in_other_units(toy_stack(), 1e6), [(1, 0, (0, 0), (20, 10))],
     r"the stack's slabs reach from z = -1\.00e2 to 1\.11e2 m, 1\.1e7 times the width of the layout's footprint "
     r"\(2\.00e-5 x 1\.00e-5 m\)"),
    # A board in millimetre numbers: 3.6 m over a 16 mm footprint, 220 times (one such
    # once went unsaid, its mesh running for seconds into a MemoryError of "a box of 6.83").
    (in_other_units(board_stack(), 1e3), [(1, 0, (0, -8000), (16000, 8000)), (2, 0, (0, -1200), (16000, 1200))],
     r"the stack's slabs reach from z = 0\.00e0 to 3\.60e0 m, 2\.2e2 times the width of the layout's footprint "
     r"\(1\.60e-2 x 1\.60e-2 m\)"),
], ids=["chip in micrometre numbers", "board in millimetre numbers"])
def test_a_stack_in_other_units_is_told(tmp_path, stack, rectangles, said):
    path = layout_of(tmp_path, "units.gds", rectangles)
    with pytest.warns(UserWarning, match=r"^rfic\.build: " + said + ": stack heights and thicknesses are in metres"):
        _, report = native.rfic_build(path, stack, **kwargs(mesh=MeshSpec(), margin=0.0))
    assert re.match(r"^rfic\.build: " + said, report["warnings"][0])


def board_in_mm_numbers():
    """A board of 0.8 mm FR-4 between 35 um coppers under 6 mm of air, in millimetre numbers."""
    layers = [PdkLayer("GND", 1, 0, -0.035, 0.035, sigma=5.8e7), PdkLayer("TOP", 2, 0, 0.8, 0.035, sigma=5.8e7)]
    slabs = [DielectricLayer("FR4", "fr4", 0.0, 0.8), DielectricLayer("AIR", "air", 0.8, 6.0)]
    return Stack("board", layers, slabs, {"fr4": StackMaterial("fr4", er=4.4, tand=0.02), "air": StackMaterial("air")})


MM_BOARD = ("rfic.build: the stack's layer GND is 3.50e-2 m thick and its slab FR4 8.00e-1 m, more than a layout's "
            "metal (1 mm) or slab (10 cm) is: stack heights and thicknesses are in metres, as the layout is (a layer at "
            "31 um has z=31e-6, a 0.8 mm substrate thickness=0.8e-3)")


@pytest.mark.parametrize("stack, air_top, said", [
    # 6 mm of air as air_top in metres over the board in millimetre numbers: 0.84 m tall,
    # 42 times its 20 mm footprint, short of the stack's height tests; its layers are not.
    (board_in_mm_numbers(), 6e-3, [MM_BOARD]),
    # The same board in metres says nothing; nor does sky130, whose 300 um substrate lies
    # under the millimetre a chip's slab may have.
    (in_other_units(board_in_mm_numbers(), 1e-3), None, []),
    (Stack.sky130(), None, []),
], ids=["board in mm numbers, air_top in metres", "board in metres", "sky130"])
def test_a_stack_is_judged_by_its_layers_thicknesses(tmp_path, stack, air_top, said):
    gds = {"board": [(1, 0, (0, -10000), (20000, 10000)), (2, 0, (0, -800), (20000, 800))],
           "SKY130": [(71, 20, (0, -60), (100, 60)), (72, 20, (0, -5), (100, 5))]}[stack.name]
    path = layout_of(tmp_path, "units.gds", gds)
    with pytest.warns(UserWarning) if said else no_warning_but_order_one() as caught:
        _, report = native.rfic_build(path, stack, **kwargs(mesh=MeshSpec(), margin=0.0, air_top=air_top,
                                                             conductor_model=None, band=(1e9, 1e10)))
    assert besides_order_one(report["warnings"]) == said
    if said:
        assert caught_texts(caught) == said


NO_AIR_SLAB = 'rfic.build: stack "board" has no air slab on top: its slabs end at z = 1600 um with FR4 (fr4, er 4.4, '


# A board stack given without its air: the model ends at the laminate's top under the
# shell's margin. 50 um of air over a 1.6 mm board cuts off the line's field; a strip
# standing 35 um over the laminate through 20 um of air would stand outside the model;
# a mask-topped board under 6 mm of margin is whole, as sky130 under its oxide.
@pytest.mark.parametrize("top, air, said, refused", [
    ("none", 50 * um, NO_AIR_SLAB + "1600 um thick from z = 0 um); above them only the 50 um of air the build adds "
     "(the argument air) lies under the boundary, less than 3 times the 1670 um the drawn layers span, and the boundary "
     "cuts off the field over the layout: give the stack an air slab on top, several times as thick as the drawn "
     "layers span", None),
    ("none", 20 * um, None, NO_AIR_SLAB + "1600 um thick from z = 0 um), and the drawn layer TOP reaches up to "
     "z = 1635 um, through the 20 um of air the build adds above them, out of the model; give the stack an air slab "
     "on top"),
    ("mask", 6000 * um, None, None),
], ids=["thin margin warned", "strip through the margin refused", "thick margin"])
def test_a_stack_without_an_air_slab(tmp_path, top, air, said, refused):
    stack = board_stack(top=top)
    if top == "none":
        stack = Stack("board", stack.layers, stack.dielectrics[:1], stack.materials)
    options = kwargs(margin=0.0, air=air, conductor_model=None, boundary="abc", band=(1e8, 1e9), mesh=MeshSpec())
    if refused:
        with pytest.raises(ValueError, match="^" + re.escape(refused) + "$"):
            native.rfic_build(passivation_line(tmp_path), stack, **options)
        return
    with pytest.warns(UserWarning) if said else no_warning_but_order_one() as caught:
        _, report = native.rfic_build(passivation_line(tmp_path), stack, **options)
    assert besides_order_one(report["warnings"]) == ([said] if said else [])
    if said:
        assert caught_texts(caught) == [said]


# Two metals sharing part of their heights (a bottom mistyped) are refused with both
# ranges, before a port between them is read as reversed; a level drawn in two
# datatypes at one height, and a via inside a metal's heights, are taken.
@pytest.mark.parametrize("m2_z, m2_type, refused", [
    (2.5 * um, "metal", 'rfic.build: the metals M1 (z = 2 to 3 um) and M2 (z = 2.5 to 4.5 um) overlap in height: the '
     "stack has a bottom or a thickness wrong; give each metal its own height range, the upper one starting at or "
     "above the lower one's top"),
    (2 * um, "metal", None),
    (2.5 * um, "via", None),
], ids=["partly overlapping metals", "one height range", "via inside a metal"])
def test_overlapping_metals(tmp_path, m2_z, m2_type, refused):
    toy = toy_stack()
    layers = [toy.layers[0], PdkLayer("M2", 3, 0, m2_z, 2 * um if m2_z != 2 * um else 1 * um, type=m2_type,
                                      sigma=5.8e7)]
    stack = Stack("toy", layers, toy.dielectrics, toy.materials)
    path = layout_of(tmp_path, "ovl.gds", [(1, 0, (0, 0), (20, 10)), (3, 0, (5, 2), (15, 8))])
    ports = [port(z=("M1", "M2"), axis="y", span=(2 * um, 8 * um), at=10 * um)]
    if refused:
        with pytest.raises(ValueError, match="^" + re.escape(refused) + "$"):
            native.rfic_build(path, stack, **kwargs(ports=ports))
    else:
        native.rfic_build(path, stack, **kwargs(ports=[], mesh=MeshSpec()))


def layout_of(tmp_path, name, rectangles):
    """A layout of (layer, datatype, (x0, y0), (x1, y1)) rectangles in micrometres."""
    lib = gdstk.Library(unit=um, precision=1e-9)
    lib.new_cell("TOP").add(*(gdstk.rectangle(a, b, layer=layer, datatype=datatype)
                              for layer, datatype, a, b in rectangles))
    path = tmp_path / name
    lib.write_gds(str(path))
    return path


VIA_ON_METAL = ('rfic.build: metal layer M2 has the conductor model "volume", the model of a via array: it conducts '
                'sideways at VIA_LATERAL_FACTOR = 0.1 of its conductivity, so a line drawn on it reads 10 times its '
                'resistance; "volume_iso" conducts alike in every direction')


# The stack, the metal looked at, the options, whether it is meshed (or hollowed, a
# surface impedance) and what is said of it.
@pytest.mark.parametrize("stack, metal, changes, meshed, said", [
    # 2 um of copper is 0.96 skin depths at 1 GHz, 35 um 16.7.
    (toy_stack(), "M2", dict(band=None), True, [NO_BAND_M1, NO_BAND_M2]),
    (board_stack(), "TOP", dict(band=None), False,
     [f"rfic.build: no band given, layer {name} (35 um thick, 16.7 skin depths at 1 GHz) takes a surface impedance, "
      "as for a band from 1 GHz; below 0.057 GHz, where it is less than 4 skin depths thick, its current spreads "
      "over its thickness, which a surface impedance does not carry where the field meets one face only: pass "
      "band=(f_min, f_max) so that a layer at most 4 skin depths thick at f_min is meshed as a volume conductor, in "
      "sublayers no thicker than its skin depth at f_max, and a thicker one takes a surface impedance"
      for name in ("GND", "TOP")]),
    # 2 um is under a skin depth up to 2 GHz: meshed, its current where the field puts it.
    (toy_stack(), "M2", dict(band=(0.1e9, 2e9)), True, []),
    (board_stack(), "TOP", dict(band=(0.1e9, 2e9)), False, []),
    (toy_stack(), "M2", dict(conductor_model={"M2": "volume"}), True, [VIA_ON_METAL]),
], ids=["chip without a band", "board without a band", "chip with a band", "board with a band", "volume on a metal"])
def test_conductor_models_by_thickness_and_what_is_said(tmp_path, stack, metal, changes, meshed, said):
    # Metals thinner than 4 skin depths at the band's lowest frequency (1 GHz without a
    # band) are meshed conductors: as surface impedances on both faces, a ground plate
    # under a line read twice its loss. Thicker ones take the surface impedance.
    path = layout_of(tmp_path, "m.gds", [(1, 0, (0, 0), (200, 100)), (2, 0, (0, 40), (200, 60)),
                                         (3, 0, (0, 40), (200, 60))][:2 if stack.name == "board" else 3])
    options = kwargs(**{"conductor_model": None, "margin": 10 * um, "boundary": "abc", **changes})
    with pytest.warns(UserWarning) if said else no_warning_but_order_one() as caught:
        g, report = native.rfic_build(path, stack, **options)
    assert besides_order_one(report["warnings"]) == said
    if said:
        assert caught_texts(caught) == said
    (strip,) = report["conductors"][metal]
    assert T.geometry_records(g)["objects"][strip]["void"] is not meshed
    if meshed:
        material = g.material(strip)
        if said == [VIA_ON_METAL]:
            assert tuple(material.cond_diag) == pytest.approx((5.8e6, 5.8e6, 5.8e7))
        else:
            assert material.conductivity == 5.8e7 and material.cond_diag is None


def test_a_strip_half_on_a_datatype_the_stack_does_not_map_is_named(tmp_path):
    # SG13G2's TopMetal2 is 134/0; a strip drawn as two rectangles, its second half on the
    # pin datatype 134/2, lost that half without a word, and the line was open. The
    # polygons of a port marker layer are used, not left out.
    path = layout_of(tmp_path, "half.gds", [(134, 0, (0, -5), (100, 5)), (134, 2, (100, -5), (200, 5)),
                                            (126, 0, (0, -20), (200, 20)), (200, 0, (-2, -5), (2, 5))])
    ports = [quellon.ViaPort(z=("TopMetal1", "TopMetal2"), marker=200)]
    with pytest.warns(UserWarning) as caught:
        g, report = native.rfic_build(path, Stack.sg13g2(), **kwargs(ports=ports, passivation="planar", mesh=MeshSpec(),
                                                                     band=(1e9, 1e10), conductor_model=None))
    said = "GDS: 1 polygon on 134/2 left out; no stack layer is drawn on it (on GDS layer 134: TopMetal2 134/0)"
    assert [str(w.message) for w in caught] == report["warnings"]
    others = besides_order_one(report["warnings"])
    assert others[0] == said and others[1].startswith("rfic.build: slab Passive (0.4 um thick")
    assert len(others) == 2
    # One prism of the whole strip (the sheets of its sublayers follow it).
    assert sum(not g.is_sheet(i) for i in report["conductors"]["TopMetal2"]) == 1 and len(report["ports"]) == 1


MM = 1e-3
BOARD_PORT = ("rfic.build: port 1 runs along y from -3.00e-3 to 3.00e-3 m at x = 0.00e0 m, and 3.60e-3 m of its {} edge "
              "at z = {} m (60 % of it) lies on no polygon of {}: the sheet is wider than the conductor it joins there, "
              "and its part in the dielectric drives no current; draw it across the conductor, no wider")


# A 2.4 mm strip on a board over a 16 mm wide ground, a port at its start.
@pytest.mark.parametrize("port_changes, said, refused", [
    (dict(span=(-1.2 * MM, 1.2 * MM)), [], None),
    # 6 mm wide under the 2.4 mm strip: 60 % of its top edge in air (|S21| 0.446 at 2 GHz
    # against 0.957 with the port sized to the strip).
    (dict(span=(-3 * MM, 3 * MM)), [BOARD_PORT.format("upper", "1.60e-3", "TOP")], None),
    (dict(span=(-3 * MM, 3 * MM), z=("GND", 1.6 * MM)), [BOARD_PORT.format("upper", "1.60e-3", "TOP")], None),
    # Top first: the sheet runs down through both conductors.
    (dict(z=("TOP", "GND")), [], 'rfic.build: port 1 has its ends reversed: z=("TOP", "GND") runs from z = 1.63e-3 m '
                                 'down to z = -3.50e-5 m, through the conductors it joins (a layer first stands for its '
                                 'top, a layer second for its bottom); give the lower one first, z=("GND", "TOP")'),
    # Both ends on one layer: swapping them changes nothing; the conductor under it does.
    (dict(z=("TOP", "TOP")), [], 'rfic.build: port 1 has both ends on TOP: z=("TOP", "TOP") runs from its top at z = '
                                 '1.63e-3 m down to its bottom at z = 1.60e-3 m, through the metal (a layer first stands '
                                 'for its top, a layer second for its bottom); a port joins two conductors: give the '
                                 'lower one first and the upper one second, z=("GND", "TOP")'),
], ids=["sized to the strip", "wider than the strip", "to a height", "layers reversed", "one layer twice"])
def test_a_port_is_checked_against_the_conductors_it_joins(tmp_path, port_changes, said, refused):
    path = layout_of(tmp_path, "board.gds", [(2, 0, (0, -1200), (16000, 1200)), (1, 0, (0, -8000), (16000, 8000))])
    port_args = dict(z=("GND", "TOP"), axis="y", span=(-1.2 * MM, 1.2 * MM), at=0.0)
    ports = [quellon.ViaPort(**{**port_args, **port_changes})]
    options = kwargs(ports=ports, margin=MM, air=MM, conductor_model=None, boundary="abc")
    if refused:
        with pytest.raises(ValueError, match="^" + re.escape(refused) + "$"):
            native.rfic_build(path, board_stack(), **options)
        return
    with pytest.warns(UserWarning) if said else no_warning_but_order_one() as caught:
        _, report = native.rfic_build(path, board_stack(), **options)
    assert besides_order_one(report["warnings"]) == said
    if said:
        assert caught_texts(caught) == said


def gap_model(tmp_path):
    """Two perfect strips with a 10 um gap at x = 100 to 110 um over a perfect ground, a port
    at each far end."""
    stack = Stack("gap", [PdkLayer("GND", 1, 0, -1 * um, 1 * um, sigma=1e10), PdkLayer("TM", 2, 0, 5 * um, 3 * um, sigma=1e10)],
                  [DielectricLayer("ox", "ox", 0.0, 10 * um), DielectricLayer("air", "air", 10 * um, 20 * um)],
                  {"ox": StackMaterial("ox", er=4.1), "air": StackMaterial("air")})
    path = layout_of(tmp_path, "gap.gds", [(2, 0, (0, -5), (100, 5)), (2, 0, (110, -5), (210, 5)),
                                           (1, 0, (0, -20), (210, 20))])
    ports = [port(z=("GND", "TM"), axis="y", span=(-5 * um, 5 * um), at=x) for x in (0.0, 210 * um)]
    g, _ = native.rfic_build(path, stack, **kwargs(ports=ports, margin=10 * um, air=20 * um, boundary="abc",
                                                   mesh=MeshSpec(conductor=5 * um, port=5 * um, global_h=50 * um)))
    return g


# A lumped resistor across the gap, from `start` along `length` (metres): ending an ulp
# short of the second strip (drawn from 100*UM along 10*UM, where the layout places it at
# 110000 x 1e-9 m; such a model was once refused as parts closer than 1e-6 of its size),
# 0.3 nm short of the first (below the model's resolution; such a sheet was refused as
# thinner than it), or 20 nm short (solved as an open: 262 - 113 111j ohm, |S21| 0.0009).
@pytest.mark.parametrize("start, length, gap", [
    (100 * um, 10 * um, None),
    (100 * um + 0.3e-9, 10 * um - 0.3e-9, None),
    (100 * um + 20e-9, 10 * um - 20e-9, "2.00e-8"),
], ids=["an ulp short", "0.3 nm short", "20 nm short"])
def test_a_lumped_element_on_a_layout_meets_its_conductors(tmp_path, start, length, gap):
    g = gap_model(tmp_path)
    assert start + length != 110000 * 1e-9
    sheet = g.add_plate((start, -3 * um, 6.5 * um), (length, 0, 0), (0, 6 * um, 0))
    if gap:
        with pytest.warns(UserWarning) as caught:
            g.add_lumped_element(g.faces_of(sheet), r=10.0, l=0.0, c=None, width=0.0, height=0.0, direction=(1, 0, 0))
        assert caught_texts(caught) == [
            f"add_lumped_element: sheet {sheet}: its edge from (1.00e-4, -3.00e-6, 6.50e-6) to (1.00e-4, 3.00e-6, "
            f"6.50e-6) m, across the current, lies {gap} m from the nearest drawn conductor (TM, from z = 5.00e-6 to "
            "8.00e-6 m): no current crosses that gap, and the element is an open circuit there; draw the sheet with "
            "that edge on the conductor's face (edges within 5.00e-10 m of one are put onto it)"]
        return
    g.add_lumped_element(g.faces_of(sheet), r=10.0, l=0.0, c=None, width=0.0, height=0.0, direction=(1, 0, 0))
    # Within the resolution the plate goes onto the strip's face; the far edge stays.
    plate = T.geometry_records(g)["objects"][sheet]["shape"][1]
    assert plate["corner"][0] == pytest.approx(100 * um, abs=1e-18)
    mesh, _ = g.mesh()
    s = np.asarray(quellon.Simulation(mesh, g.model(), [1e8], order=1).run_sweep().sparams)[0]
    series = -1 / (np.linalg.solve(np.eye(2) + s, np.eye(2) - s) / 50.0)[0, 1]
    # The resistor between two perfect strips, and a little inductance.
    assert series.real == pytest.approx(10.0, rel=0.01)
