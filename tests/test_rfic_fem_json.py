"""rfic_from_fem_json: argument checks, the report, prism volumes against shapely, and
hostile documents (wrong types, huge outlines, many ports, generated documents)."""

import copy
import math
import re
import warnings

import numpy as np
import pytest

import quellon  # noqa: F401  (the package provides quellon.materials)
import quellon._native as native
from quellon._native import DielectricLayer, PdkLayer, Stack, StackMaterial
from quellon.materials import Air, Dielectric

shapely = pytest.importorskip("shapely")
from shapely.geometry import Polygon  # noqa: E402

T = native._testing
um = 1e-6

LAYERS = [{"id": "M1", "z_um": 2.0, "thickness_um": 1.0, "type": "metal"},
          {"id": "V1", "z_um": 3.0, "thickness_um": 2.0, "type": "via"},
          {"id": "M2", "z_um": 5.0, "thickness_um": 2.0, "type": "metal"}]


def rect(x0, y0, x1, y1):
    return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]


def two_port_doc():
    """An M1 ground plate with an L-shaped hole-cut M2 line over it, a port at each end."""
    line = [[0, 10], [60, 10], [60, 40], [40, 40], [40, 30], [0, 30]]
    return {
        "schema_version": 1,
        "stack": {"layers": copy.deepcopy(LAYERS), "substrate": {"thickness_um": 50, "er": 11.9,
                                                                  "rho_ohm_cm": 20},
                  "oxide": {"er": 3.9, "tand": 0.001}},
        "conductors": [
            {"layer": "M1", "polygon": rect(-10, 0, 80, 50), "holes": [rect(65, 5, 75, 15)]},
            {"layer": "M2", "polygon": line},
        ],
        "ports": [{"name": "P1", "layer": "M2", "x_um": 1, "y_um": 20},
                  {"name": "P2", "layer": "M2", "x_um": 50, "y_um": 39}],
    }


OPTIONS = dict(stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0, conductor_maxh_um=5.0,
               port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None, port_z0=50.0)


def build(doc, **changes):
    return native.rfic_from_fem_json(doc, **{**OPTIONS, **changes})


def toy_stack():
    layers = [PdkLayer("M1", 1, 0, 2 * um, 1 * um, type="metal", sigma=5.8e7)]
    slabs = [DielectricLayer("sub", "si", -100 * um, 100 * um), DielectricLayer("ox", "sio2", 0.0, 10 * um)]
    materials = {m.name: m for m in (StackMaterial("si", "semiconductor", er=11.8, sigma=4.0),
                                     StackMaterial("sio2", er=4.1, tand=0.003))}
    return Stack("toy", layers, slabs, materials)


def test_two_port_scene_end_to_end():
    doc = two_port_doc()
    g, report = build(doc)
    assert list(report) == ["conductors", "ports", "ground_patches", "substrate", "oxide", "air"]
    assert list(report["conductors"]) == ["M1", "M2"]
    assert list(report["ports"]) == ["P1", "P2"]
    assert report["ground_patches"] == []
    ids = [report["substrate"], report["oxide"], report["air"]]
    assert len(set(ids)) == 3 and all(i in g.objects() for i in ids)
    sub, ox, air = g.material(report["substrate"]), g.material(report["oxide"]), g.material(report["air"])
    assert isinstance(sub, Dielectric) and isinstance(ox, Dielectric) and isinstance(air, Air)

    # Every conductor prism holds its outline's area (holes cut) times its layer thickness.
    solids = {s["id"]: s for s in T.kernel_solids(g)}
    thickness = {layer["id"]: layer["thickness_um"] * um for layer in doc["stack"]["layers"]}
    checked = 0
    for conductor in doc["conductors"]:
        (prism,) = report["conductors"][conductor["layer"]]
        outline = Polygon([(x * um, y * um) for x, y in conductor["polygon"]],
                          [[(x * um, y * um) for x, y in h] for h in conductor.get("holes", [])])
        want = outline.area * thickness[conductor["layer"]]
        assert solids[prism]["volume"] == pytest.approx(want, rel=1e-12, abs=0)
        checked += 1
    assert checked == 2

    # The footprint: drawing 90 × 50 µm, margin 0.2 on each side.
    box = T.kernel_solids(g)
    oxide = next(s for s in box if s["id"] == report["oxide"])["box"]
    assert oxide[3] - oxide[0] == pytest.approx(126 * um, rel=1e-12)
    assert oxide[4] - oxide[1] == pytest.approx(70 * um, rel=1e-12)


def test_two_port_scene_meshes_and_solves():
    # The tabs stand square to the line, at a slant to the axes; each tab touches the
    # ground plate and the line along an edge. The short line passes everything, and a
    # two-port of passive parts is passive and reciprocal.
    g, _ = build(two_port_doc())
    mesh, stats = g.mesh()
    assert stats.quality_min > 1.0
    sim = native.Simulation(mesh, g.model(), [5e9, 20e9], order=1)
    s = sim.run_sweep().sparams
    assert s.shape == (2, 2, 2)
    for m in s:
        assert np.linalg.svd(m, compute_uv=False).max() <= 1.0 + 1e-9
        assert abs(m[0, 1] - m[1, 0]) < 1e-9
    assert abs(s[0, 1, 0]) > 0.98


def test_report_groups_conductors_by_layer_and_repeated_port_names_are_refused():
    doc = two_port_doc()
    doc["conductors"].append({"layer": "M1", "polygon": rect(100, 0, 110, 10)})
    _, report = build(doc)
    assert len(report["conductors"]["M1"]) == 2
    # Two ports of one name would be two tabs behind one entry of the report.
    doc["ports"][1]["name"] = "P1"
    with pytest.raises(ValueError, match=r'^FEM JSON: ports 0 and 1 are both named "P1"$'):
        build(doc)


@pytest.mark.parametrize("via_mode", ["Merged", "cells ", "", "MERGED"])
def test_via_mode_is_checked_before_the_document_is_serialised(via_mode):
    unserialisable = {"stack": object()}
    with pytest.raises(ValueError) as e:
        build(unserialisable, via_mode=via_mode)
    assert str(e.value) == f"via_mode must be 'merged' or 'cells', got \"{via_mode}\""
    with pytest.raises(TypeError):  # json.dumps refuses the object once the mode is good
        build(unserialisable)


def test_arguments_are_required_and_converted():
    doc = two_port_doc()
    for name in OPTIONS:
        options = {k: v for k, v in OPTIONS.items() if k != name}
        with pytest.raises(TypeError):
            native.rfic_from_fem_json(doc, **options)
    with pytest.raises(TypeError):
        build(doc, stack="toy")
    with pytest.raises(TypeError):
        build(doc, via_mode=1)
    with pytest.raises(TypeError):
        build(doc, air_height_um="high")
    g, _ = build(doc, port_inset_um=1, port_z0=25)  # ints are floats
    assert native.rfic_from_fem_json.__doc__.startswith("The scene of a coilsmith FEM JSON `doc`")


def test_stack_none_hands_no_stack_and_a_stack_gives_the_slabs():
    doc = two_port_doc()
    g, report = build(doc, stack=None)
    sub = g.material(report["substrate"])
    g2, report2 = build(doc, stack=toy_stack())
    sub2, ox2 = g2.material(report2["substrate"]), g2.material(report2["oxide"])
    assert (sub.er, sub2.er, ox2.er) == (11.9, 11.8, 4.1)
    assert sub.conductivity == pytest.approx(100 / 20) and sub2.conductivity == 4.0
    bare = Stack("bare", [PdkLayer("M1", 1, 0, 2 * um, 1 * um, type="metal")],
                 [DielectricLayer("ox", "sio2", 0.0, 10 * um)], {"sio2": StackMaterial("sio2", er=4.1)})
    with pytest.raises(ValueError, match="^the stack has no semiconductor substrate slab$"):
        build(doc, stack=bare)


# The substrate's thickness_um and rho_ohm_cm of 0 take their defaults, as the
# docstring says (300 um: the box reaches 300 um below the stack's bottom at z 2 um);
# below zero they are refused.
@pytest.mark.parametrize("key, value, outcome", [
    ("thickness_um", 0, -298.0),
    ("thickness_um", None, -298.0),
    ("thickness_um", 50, -48.0),
    ("rho_ohm_cm", 0, 100 / 10),
    ("thickness_um", -50, "FEM JSON: substrate thickness_um must be positive and finite, got -50"),
    ("rho_ohm_cm", -20, "FEM JSON: substrate rho_ohm_cm must be positive and finite, got -20"),
])
def test_substrate_values_of_zero_take_their_defaults(key, value, outcome):
    doc = two_port_doc()
    if value is None:
        del doc["stack"]["substrate"][key]
    else:
        doc["stack"]["substrate"][key] = value
    assert "a `thickness_um` or `rho_ohm_cm` of 0 takes the\ndefault" in native.rfic_from_fem_json.__doc__
    if isinstance(outcome, str):
        with pytest.raises(ValueError, match="^" + re.escape(outcome) + "$"):
            build(doc)
        return
    g, report = build(doc)
    if key == "thickness_um":
        assert g.bbox()[2] == pytest.approx(outcome * um, rel=1e-12)
    else:
        assert g.material(report["substrate"]).conductivity == pytest.approx(outcome)


@pytest.mark.parametrize("doc_value, message", [
    ({"schema_version": 2}, "unsupported FEM JSON schema_version 2; supported: [1]"),
    ({"schema_version": -1}, "unsupported FEM JSON schema_version -1; supported: [1]"),
    ({"schema_version": 1.0}, "FEM JSON: no stack"),
    ({"schema_version": "2"}, "FEM JSON: no stack"),
    ({}, "FEM JSON: no stack"),
    ([1, 2], "FEM JSON: no stack"),
])
def test_schema_versions(doc_value, message):
    with pytest.raises(ValueError) as e:
        build(doc_value)
    assert str(e.value) == message
    assert native.FEM_JSON_SCHEMA_VERSIONS == [1]


@pytest.mark.parametrize("where, value, said", [
    (("ports", 0, "x_um"), math.nan, "ports[0].x_um is NaN"),
    (("stack", "layers", 2, "z_um"), -math.inf, "stack.layers[2].z_um is -Infinity"),
    (("conductors", 1, "polygon", 3, 0), math.inf, "conductors[1].polygon[3][0] is Infinity"),
])
def test_non_finite_numbers_are_refused_naming_their_key(where, value, said):
    doc = two_port_doc()
    target = doc
    for step in where[:-1]:
        target = target[step]
    target[where[-1]] = value
    with pytest.raises(ValueError, match="^" + re.escape(said + ", which is not a number JSON allows (give a finite "
                                                         "number) at line 1 column ") + r"\d+$"):
        build(doc)


# A coordinate that is not a number was once passed over: the mesh was the document's
# with that point deleted.
NOT_NUMBERS = ["AAAA", None, {}, "40", [40], True]


def test_coordinates_that_are_not_numbers_are_refused_naming_conductor_ring_and_vertex():
    cases = []
    for value in NOT_NUMBERS:
        doc = two_port_doc()
        doc["conductors"][1]["polygon"][3][0] = value
        cases.append((doc, "merged", r"conductor 1 \(layer M2\): vertex 3 of its polygon has x "))
        doc = two_port_doc()
        doc["conductors"][0]["holes"][0][2][1] = value
        cases.append((doc, "merged", r"conductor 0 \(layer M1\): vertex 2 of hole 0 has y "))
        doc = two_port_doc()
        doc["conductors"][1]["polygon_cells"] = [rect(0, 10, 40, 30), [[40, 10], [60, 10], [60, value], [40, 30]]]
        cases.append((doc, "cells", r"conductor 1 \(layer M2\): vertex 2 of polygon cell 1 has y "))
    for doc, via_mode, where in cases:
        with pytest.raises(ValueError, match=r"^FEM JSON: " + where + r".*, not a finite number$") as e:
            build(doc, via_mode=via_mode)
        assert re.search(r"has [xy] (\"|null|\{|\[|true)", str(e.value)), str(e.value)


@pytest.mark.parametrize("where, key, value, message", [
    ("substrate", "thickness_um", "300", 'substrate thickness_um is "300", not a number'),
    ("substrate", "rho_ohm_cm", None, "substrate rho_ohm_cm is null, not a number"),
    ("oxide", "er", [4.2], "oxide er is [4.2], not a number"),
])
def test_slab_values_that_are_not_numbers_are_refused(where, key, value, message):
    doc = two_port_doc()
    doc["stack"][where][key] = value
    with pytest.raises(ValueError) as e:
        build(doc)
    assert str(e.value) == "FEM JSON: " + message


def test_port_and_layer_numbers_name_their_element():
    doc = two_port_doc()
    doc["ports"][1]["y_um"] = "40"
    with pytest.raises(ValueError, match=r"^FEM JSON: port 1 \(P2\): y_um missing or not a number$"):
        build(doc)
    doc = two_port_doc()
    doc["stack"]["layers"][2]["thickness_um"] = "2"
    with pytest.raises(ValueError, match=r"^FEM JSON: stack layer M2: thickness_um missing or not a number$"):
        build(doc)


def with_holes(holes, polygon=None):
    doc = two_port_doc()
    doc["conductors"][0]["holes"] = holes
    if polygon is not None:
        doc["conductors"][0]["polygon"] = polygon
    return doc


HOLE = rect(65, 5, 75, 15)
OUTLINE = rect(-10, 0, 80, 50)


@pytest.mark.parametrize("doc, message", [
    # The 40 KB file: a thousand copies of one hole ran the kernel out of memory.
    (with_holes([HOLE] * 1000), "hole 0 and hole 1 both run along the edge from (65, 5) to (65, 15) "
                                "(a hole given twice?)"),
    (with_holes([HOLE, HOLE[::-1]]), "hole 0 and hole 1 both run along the edge from (65, 5) to (65, 15)"),
    (with_holes([HOLE], OUTLINE + OUTLINE), "its polygon runs twice along the edge from (-10, 0) to (-10, 50)"),
    (with_holes([HOLE, rect(85, 5, 95, 15)]), "hole 1 has its vertex (85, 5) outside its polygon"),
    (with_holes([rect(60, 2, 78, 20), HOLE]), "hole 1 has its vertex (65, 5) inside hole 0"),
    (with_holes([[[20, 0], [25, 5], [15, 5]]]), "hole 0 has its vertex (20, 0) on an edge of its polygon"),
])
def test_outlines_and_holes_the_mesher_would_find_open_are_refused_when_read(doc, message):
    with pytest.raises(ValueError) as e:
        build(doc)
    assert str(e.value).startswith("FEM JSON: conductor 0 (layer M1): " + message), str(e.value)


def test_hole_checks_agree_with_shapely_validity():
    # Random triangles and boxes as holes of an L-shaped outline, at coordinates that
    # never touch exactly: the document is built exactly when shapely calls the polygon
    # valid (holes inside the outline, apart from each other, edges not crossing).
    rng = np.random.default_rng(1301)
    outline = [[0, 0], [60, 0], [60, 25], [30, 25], [30, 50], [0, 50]]
    verdicts = set()
    for _ in range(40):
        holes = []
        for _ in range(rng.integers(1, 4)):
            x, y = rng.uniform(-5, 62), rng.uniform(-5, 52)
            w, h = rng.uniform(1, 12, size=2)
            if rng.random() < 0.5:
                holes.append([[x, y], [x + w, y], [x + w, y + h], [x, y + h]])
            else:
                holes.append([[x, y], [x + w, y + rng.uniform(-2, 2)], [x + rng.uniform(0, w), y + h]])
        doc = with_holes([[[round(a, 3), round(b, 3)] for a, b in hole] for hole in holes], outline)
        doc["conductors"] = doc["conductors"][:1]
        doc["ports"] = []
        want = Polygon(doc["conductors"][0]["polygon"], doc["conductors"][0]["holes"]).is_valid
        got = outcome(doc)
        assert (got == "built") == want, (doc["conductors"][0]["holes"], got)
        verdicts.add(want)
    assert verdicts == {True, False}


def test_port_on_the_lowest_metal_without_conductor_below_is_refused():
    doc = two_port_doc()
    doc["ports"][1]["layer"] = "M1"
    with pytest.raises(ValueError, match=r"^FEM JSON: port P2 on layer M1 has no conductor below it"):
        build(doc)


# A port placed off its conductor was built as a tab floating in the oxide, |S11| 1.0000
# without a word (1 um below the line's edge, 5 um beside it, over the M1 plate alone);
# farther off, outside the footprint, it failed at the solve as "lumped port face tag 5
# has no triangles", an internal text. Each tab is checked against the conductors it
# joins: off them it is warned of with how far off it lies, outside the footprint it is
# refused, naming the port.
OFF_WHOLE = (r"^FEM JSON: port P1 on layer M2: its tab's upper edge, centred at \([^)]*\) µm, lies on no conductor "
             r"of layer M2, the nearest (?P<gap>[0-9.e-]+) µm from its centre: the tab stands in the dielectric "
             r"and drives no current into the conductor \(the port sees an open circuit, \|S11\| 1\)\. Place the port "
             r"on its conductor$")
OFF_PART = (r"^FEM JSON: port P1 on layer M2: (?P<off>[0-9.]+) µm of its tab's upper edge, centred at \([^)]*\) µm "
            r"\((?P<share>[0-9.]+) % of it\) lies on no conductor of layer M2: the tab is wider than the conductor "
            r"there, and its part in the dielectric drives no current\. Place it across the conductor, no wider$")


@pytest.mark.parametrize("x, y, said, check", [
    # 1 um below the line's lower edge: moved 0.57 um in, the 2 um tab still reaches it
    (1, 9, OFF_PART, lambda m: 50 < float(m["share"]) < 100),
    (-5, 20, OFF_WHOLE, lambda m: 4.0 < float(m["gap"]) < 5.0),  # 5 um beside the line's end
    (20, 45, OFF_WHOLE, lambda m: 13.0 < float(m["gap"]) < 15.0),  # over the M1 plate alone
    (1, 3, OFF_WHOLE, lambda m: 6.0 < float(m["gap"]) < 7.0),    # 7 um below the line
])
def test_a_port_off_its_conductor_is_warned_of_with_the_gap(x, y, said, check):
    doc = two_port_doc()
    doc["ports"][0].update(x_um=x, y_um=y)
    with pytest.warns(UserWarning) as warned:
        build(doc)
    texts = [str(w.message) for w in warned]
    assert len(texts) == 1, texts
    match = re.match(said, texts[0])
    assert match and check(match), texts[0]


def test_ports_on_their_conductors_are_not_warned_of(recwarn):
    build(two_port_doc())
    assert [str(w.message) for w in recwarn] == []


@pytest.mark.parametrize("change, message", [
    (lambda doc: doc["ports"][0].update(x_um=-60), r"^FEM JSON: port P1 at \(-60, 20\) µm: its tab reaches \([^)]*\) µm, "
                                                    r"outside the model's footprint, x -28 to 98 µm and y -10 to 60 µm, "
                                                    r"where it stands in no box and on no face of the mesh\. Place the "
                                                    r"port on its conductor$"),
    (lambda doc: doc["ports"][1].update(layer="M9"), r"^FEM JSON: port 1 \(P2\): unknown stack layer M9 "),
])
def test_port_refusals_name_the_port(change, message):
    doc = two_port_doc()
    change(doc)
    with pytest.raises(ValueError, match=message):
        build(doc)


# Slab values no material has were built and solved (an er of 1e-300) or failed in the
# solver ("triplet ... has a non-finite value" for 1e308); refused where they are read,
# naming the slab and the value. A stack's material or layer likewise.
@pytest.mark.parametrize("where, key, value, message", [
    ("substrate", "er", 1e-300, "FEM JSON: substrate er must be from 1 to 1e6, got 1e-300"),
    ("substrate", "er", 1e308, "FEM JSON: substrate er must be from 1 to 1e6, got 1e308"),
    ("substrate", "rho_ohm_cm", 1e-300, "FEM JSON: substrate sigma must be from 0 to 1e20 S/m, got 1e302 (from "
                                        "rho_ohm_cm 1e-300)"),
    ("oxide", "tand", 1e308, "FEM JSON: oxide tand must be from 0 to 1e6, got 1e308"),
    ("oxide", "er", -1, "FEM JSON: oxide er must be from 1 to 1e6, got -1"),
])
def test_slab_values_no_material_has_are_refused(where, key, value, message):
    doc = two_port_doc()
    doc["stack"][where][key] = value
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        build(doc)


# --- hostile documents -------------------------------------------------------------------

JUNK = [None, "x", 3, -1.5, [], {}, [[1]], True]


def key_paths(value, path=()):
    """Every key and list position of a document, depth first."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield path + (k,)
            yield from key_paths(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield path + (i,)
            yield from key_paths(v, path + (i,))


def small_doc():
    doc = two_port_doc()
    doc["conductors"] = [{"layer": "M1", "polygon": rect(0, 0, 40, 20)},
                         {"layer": "M2", "polygon": rect(0, 5, 40, 15)}]
    doc["ports"] = [{"name": "P", "layer": "M2", "x_um": 1, "y_um": 10}]
    return doc


# The reader's texts, and the material classes' own for slab values they refuse.
KNOWN_TEXTS = r"^(FEM JSON: |unknown stack layer |no conductor polygons|unsupported FEM JSON schema_version" \
              r"|(er|tand|conductivity) must be )"


def outcome(doc):
    """'built' or the refusal's text; any other exception fails the test. A changed
    outline can leave a port off its conductor: built, with a warning of it."""
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="FEM JSON: port ", category=UserWarning)
            build(doc)
        return "built"
    except ValueError as e:
        return str(e)


def test_wrong_types_at_every_key_give_a_text_or_a_build():
    base = small_doc()
    # Keys inside a vertex are covered by the vertex cases: only lists down to vertices.
    paths = [p for p in key_paths(base) if not (len(p) >= 5 and p[0] == "conductors")]
    seen = set()
    for path in paths:
        for junk in JUNK:
            doc = copy.deepcopy(base)
            target = doc
            for step in path[:-1]:
                target = target[step]
            target[path[-1]] = junk
            result = outcome(doc)
            assert result == "built" or re.match(KNOWN_TEXTS, result), (path, junk, result)
            seen.add(result.split(" missing")[0])
    assert "built" in seen and len(seen) > 10


@pytest.mark.heavy
def test_a_million_vertex_outline():
    # A million vertices of an outline that its cells replace (cells mode): no prism of
    # it, yet the footprint grows; a million more that merge into a 4-vertex ring on M1
    # (within 0.01 µm of a corner).
    n = 1_000_000
    # Made by NumPy: Python loops over a million pairs took seconds.
    k = np.arange(n)
    angle = 2 * np.pi * k / n
    circle = np.column_stack((500 * np.cos(angle), 500 * np.sin(angle))).tolist()
    corners = np.array(rect(0, 0, 40, 20), dtype=float)[k * 4 // n]
    jittered = np.column_stack((corners[:, 0] + 1e-3 * ((k % 3) - 1), corners[:, 1])).tolist()
    doc = small_doc()
    doc["conductors"][0]["polygon"] = jittered
    doc["conductors"][1] = {"layer": "M2", "polygon": circle, "polygon_cells": [rect(0, 5, 40, 15)]}
    # The port, moved toward the circle's centre, reaches past the cell's end.
    with pytest.warns(UserWarning, match="^FEM JSON: port P on layer M2: "):
        g, report = build(doc, via_mode="cells")
    solids = {s["id"]: s for s in T.kernel_solids(g)}
    (m1,) = report["conductors"]["M1"]
    assert solids[m1]["volume"] == pytest.approx(40 * 20 * 1 * um**3, rel=1e-9)
    (m2,) = report["conductors"]["M2"]
    assert solids[m2]["volume"] == pytest.approx(40 * 10 * 2 * um**3, rel=1e-9)
    oxide = solids[report["oxide"]]["box"]
    assert oxide[3] - oxide[0] == pytest.approx(1000 * 1.4 * um, rel=1e-6)


def min_dihedral_deg(mesh):
    """The smallest dihedral angle of every tetrahedron of a solver mesh, in degrees."""
    nodes, _, _, tets, _ = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)[np.asarray(tets, dtype=np.int64).reshape(-1, 4)]
    normals = []
    for k in range(4):  # the face opposite corner k, its normal turned outward
        a, b, c = (p[:, j] for j in range(4) if j != k)
        n = np.cross(b - a, c - a)
        n *= -np.sign(np.einsum("ij,ij->i", n, p[:, k] - a))[:, None]
        normals.append(n / np.linalg.norm(n, axis=1)[:, None])
    cosines = [-np.einsum("ij,ij->i", normals[i], normals[j]) for i in range(4) for j in range(i + 1, 4)]
    return np.degrees(np.arccos(np.clip(np.max(cosines, axis=0), -1.0, 1.0)))


@pytest.mark.filterwarnings("ignore:.* tetrahedra (is a sliver|are slivers):RuntimeWarning")
def test_sliver_count_and_quality_are_those_of_the_solver_mesh():
    # A circle conductor of many vertices: its voided inside meshed with slivers once
    # counted with the tetrahedra the solver mesh holds (more slivers than tetrahedra at
    # 10^4 vertices). The report counts what the solver gets, as measured here.
    n = 500
    doc = small_doc()
    doc["conductors"] = [{"layer": "M1", "polygon": [[50 * math.cos(2 * math.pi * k / n),
                                                      50 * math.sin(2 * math.pi * k / n)] for k in range(n)]}]
    doc["ports"] = [{"name": "P", "layer": "M2", "x_um": 10, "y_um": 0}]
    with pytest.warns(UserWarning, match="^FEM JSON: port P on layer M2: its tab's upper edge"):  # no M2 drawn
        g, _ = build(doc)
    mesh, stats = g.mesh()
    angles = min_dihedral_deg(mesh)
    assert stats.n_tets == len(angles) and stats.n_slivers <= stats.n_tets
    assert np.sum(angles < 10 - 1e-9) <= stats.n_slivers <= np.sum(angles < 10 + 1e-9)
    assert stats.n_slivers > 0  # the case shows what it tests
    assert stats.quality_min == pytest.approx(angles.min(), abs=1e-9)


def test_ten_thousand_ports_are_walked_in_one_pass():
    doc = small_doc()
    doc["ports"] = [{"name": f"P{k}", "layer": "M2", "x_um": 1 + k * 1e-3, "y_um": 10} for k in range(10_000)]
    doc["ports"][-1]["layer"] = "M9"
    with pytest.raises(ValueError, match=r"^FEM JSON: port 9999 \(P9999\): unknown stack layer M9 .*known stack "
                                         r"layers: \[\"M1\", \"M2\", \"V1\"\]$"):
        build(doc)


hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

junk = st.recursive(st.none() | st.booleans() | st.integers(-3, 3) | st.floats(-50, 50) | st.text(max_size=3),
                    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=3), inner,
                                                                                 max_size=3), max_leaves=6)


number = st.integers(-20, 60) | st.floats(-20, 60, allow_subnormal=False)
ring = st.lists(st.tuples(number, number).map(list), min_size=0, max_size=6) | st.builds(
    lambda x, y, w, h: rect(x, y, x + w, y + h), number, number, st.integers(0, 40), st.integers(0, 40))
layer_name = st.sampled_from(["M1", "V1", "M2", "m3"])
valid_documents = st.fixed_dictionaries({
    "schema_version": st.sampled_from([1, 1.0]),
    "stack": st.fixed_dictionaries({
        "layers": st.builds(copy.deepcopy, st.just(LAYERS)) | st.lists(st.fixed_dictionaries(
            {"id": layer_name, "z_um": number, "thickness_um": number,
             "type": st.sampled_from(["metal", "via", "cap"])}), min_size=1, max_size=4),
        "substrate": st.fixed_dictionaries({"thickness_um": number, "er": number, "rho_ohm_cm": number})}),
    "conductors": st.lists(st.fixed_dictionaries(
        {"layer": layer_name, "polygon": ring},
        optional={"holes": st.lists(ring, max_size=2), "polygon_cells": st.lists(ring, max_size=2)}), max_size=4),
    "ports": st.lists(st.fixed_dictionaries({"name": st.text(max_size=2), "layer": layer_name,
                                             "x_um": number, "y_um": number}), max_size=3),
})


@st.composite
def documents(draw):
    """A well-formed document with up to two values anywhere in it replaced by junk."""
    doc = draw(valid_documents)
    for _ in range(draw(st.integers(0, 2))):
        paths = list(key_paths(doc))
        if not paths:
            break
        path = draw(st.sampled_from(paths))
        target = doc
        for step in path[:-1]:
            target = target[step]
        target[path[-1]] = draw(junk)
    return doc


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(documents(), st.sampled_from(["merged", "cells"]))
def test_generated_documents_give_a_text_or_a_build(doc, via_mode):
    try:
        build(doc, via_mode=via_mode)
    except ValueError:
        pass
