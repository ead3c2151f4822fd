"""Geometry modelling from Python: the methods that record primitives, profiles,
copies and transforms, booleans, voids, edge cuts and imports; names and sizes on
keys; the keys without physics; and save_msh of the last mesh."""

import math
import os
import re

import numpy as np
import pytest

import quellon._native as native
from quellon._native import Geometry
from quellon.materials import Air, Dielectric
from thread_runner import run_on_thread

T = native._testing
MESH_MODE = ("the geometry is in mesh mode (a .msh file was loaded): it takes materials and "
             "physics on the file's groups, not new objects")
OFF_PLANE = ("polygon: a general polygon off the xy plane is not available yet "
             "(tobrak/tessark-dev#140); parallelograms work in any plane")
ONE_TET = """$MeshFormat
2.2 0 8
$EndMeshFormat
$PhysicalNames
1
3 1 "air"
$EndPhysicalNames
$Nodes
4
1 0 0 0
2 1 0 0
3 0 1 0
4 0 0 1
$EndNodes
$Elements
1
1 4 2 1 1 1 2 3 4
$EndElements
"""


def exact(text):
    return "^" + re.escape(text) + "$"


def records(g):
    return T.geometry_records(g)


def objects(g):
    return records(g)["objects"]


def shape(g, i):
    return objects(g)[i]["shape"]


@pytest.fixture
def meshed(tmp_path):
    """A geometry in mesh mode."""
    path = tmp_path / "one.msh"
    path.write_text(ONE_TET)
    g = Geometry()
    g.load_msh(str(path))
    return g


@pytest.fixture
def parts(tmp_path, monkeypatch):
    """A folder of part files to import (their content is read only by a build)."""
    monkeypatch.chdir(tmp_path)
    for name in ("part.stl", "part.STL", "part.obj"):
        (tmp_path / name).write_text("solid part\nendsolid part\n")
    return tmp_path


def scene():
    """Objects 0 box, 1 plate, 2 and 3 discs (as every table below expects)."""
    g = Geometry()
    g.add_box((1, 1, 1))
    g.add_plate((1, 0, 0), (1, 0, 0), (0, 0, 1))
    g.add_disc(0.1, (0, 0, 0))
    g.add_disc(0.2, (0, 0, 1))
    return g


# --- the interface ---------------------------------------------------------------------

SIGNATURES = {
    "add_box": "($self, size, position=(0.0, 0.0, 0.0), maxh=None)",
    "add_cylinder": "($self, radius, height, position=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), maxh=None)",
    "add_sphere": "($self, radius, position=(0.0, 0.0, 0.0), maxh=None)",
    "add_cone": "($self, r1, r2, height, position=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), maxh=None)",
    "add_wedge": "($self, size, top_x, position=(0.0, 0.0, 0.0), maxh=None)",
    "add_torus": ("($self, major_radius, minor_radius, position=(0.0, 0.0, 0.0), axis=(0.0, 0.0, 1.0), "
                  "maxh=None)"),
    "add_plate": "($self, corner, u, v, maxh=None)",
    "add_disc": "($self, radius, center, axis=(0.0, 0.0, 1.0), maxh=None)",
    "add_polygon": "($self, points, position=(0.0, 0.0, 0.0), holes=(), maxh=None)",
    "extrude": "($self, id, height, axis, maxh=None)",
    "loft": "($self, a, b, maxh=None)",
    "revolve": "($self, id, point, axis, angle, maxh=None)",
    "sweep": "($self, profile, points, maxh=None)",
    "add_helix": ("($self, radius, pitch, turns, wire_radius, position=(0.0, 0.0, 0.0), points_per_turn=24, "
                  "segments=12, maxh=None)"),
    "copy": "($self, id)",
    "translate": "($self, id, d)",
    "rotate": "($self, id, angle, axis, center)",
    "mirror": "($self, id, normal, point)",
    "stretch": "($self, id, factors, center)",
    "fuse": "($self, ids)",
    "intersect": "($self, target, tools)",
    "sheet_boolean": "($self, op, target, tools)",
    "bring_to_front": "($self, ids)",
    "make_void": "($self, ids)",
    "remove": "($self, id)",
    "cut_edges": "($self, id, size, fillet, edges=None, void=False)",
    "add_import": "($self, path, crease_deg=40.0, maxh=None)",
    "name": "($self, key)",
    "set_name": "($self, key, name=None)",
    "maxh": "($self, key)",
    "set_maxh": "($self, keys, h=None)",
    "select_unassigned": "($self, keys)",
    "add_size_points": "($self, points, h)",
    "save_msh": "($self, path)",
}


def test_signatures_and_texts():
    for name, signature in SIGNATURES.items():
        assert getattr(Geometry, name).__text_signature__ == signature, name
    assert Geometry.add_plate.__doc__.startswith("The parallelogram from `corner` spanned by `u` and `v`.\n")
    assert "metres" in Geometry.add_box.__doc__  # the units of its arguments
    assert Geometry.revolve.__doc__.startswith(
        "The solid a sheet profile sweeps turning by `angle` radians about the\n"
        "axis along `axis` through `point`; the profile is used up.\n")
    assert Geometry.save_msh.__doc__.startswith("Writes the last `mesh()` (holes left out) as gmsh MSH 4.1")


# Every modelling method, called as it would succeed on `scene()`.
MODELLING_CALLS = [
    ("add_box", ((1, 2, 3),)),
    ("add_cylinder", (1e-3, 2e-3)),
    ("add_sphere", (1e-3,)),
    ("add_cone", (1e-3, 0.0, 2e-3)),
    ("add_wedge", ((1, 1, 1), 0.5)),
    ("add_torus", (2e-3, 5e-4)),
    ("add_plate", ((0, 0, 0), (1, 0, 0), (0, 1, 0))),
    ("add_disc", (1e-3, (0, 0, 0))),
    ("add_polygon", ([(0, 0), (1, 0), (1, 1)],)),
    ("extrude", (1, 0.002, (0, 0, 1))),
    ("loft", (2, 3)),
    ("revolve", (1, (0, 0, 0), (0, 0, 1), 1.0)),
    ("sweep", (2, [(0, 0, 0), (0, 0, 1)])),
    ("add_helix", (1e-3, 5e-4, 3, 1e-4)),
    ("copy", (0,)),
    ("translate", (0, (0, 0, 1))),
    ("rotate", (0, 1.0, (0, 0, 1), (0, 0, 0))),
    ("mirror", (0, (0, 0, 1), (0, 0, 0))),
    ("stretch", (0, (2, 2, 2), (0, 0, 0))),
    ("fuse", ([0],)),
    ("intersect", (0, [])),
    ("sheet_boolean", ("union", 1, [])),
    ("bring_to_front", ([0],)),
    ("make_void", ([0],)),
    ("remove", (0,)),
    ("cut_edges", (0, 1e-4, False)),
    ("add_import", ("part.stl",)),
    ("add_size_points", ([(0, 0, 0)], 0.1)),
]


@pytest.mark.parametrize("name, args", MODELLING_CALLS, ids=[c[0] for c in MODELLING_CALLS])
def test_every_modelling_method_works_and_refuses_in_mesh_mode(name, args, meshed, parts):
    g = scene()
    getattr(g, name)(*args)
    assert records(g) != records(scene())
    with pytest.raises(RuntimeError, match=exact(MESH_MODE)):
        getattr(meshed, name)(*args)
    assert records(meshed)["objects"] == [] and records(meshed)["size_points"] == []


@pytest.mark.parametrize("call, error, text", [
    # Checks that come before the mesh-mode refusal.
    (lambda g: g.extrude(0, 1.0, (0, 0, 0)), ValueError, "extrude: axis must be a nonzero vector"),
    (lambda g: g.add_polygon([(0, 0), (1, 0)]), ValueError, "polygon needs at least 3 vertices"),
    (lambda g: g.add_polygon([(0, 0), (1,), (1, 1)]), ValueError, "a polygon vertex is (x, y) or (x, y, z)"),
    (lambda g: g.add_polygon([(0, 0), (1, 0), (1, 1)], holes=[[(0.1, 0.1), (0.2, 0.1)]]), ValueError,
     "a polygon hole needs at least 3 vertices"),
    (lambda g: g.add_polygon([(0, 0, 0), (1, 0, 0), (1, 1, 1e-9)]), NotImplementedError, OFF_PLANE),
    (lambda g: g.sheet_boolean("Union", 0, [1]), ValueError, 'unknown sheet boolean "Union"'),
    (lambda g: g.add_box((-1, 1, 1)), ValueError, "size must be three lengths from 1.23e-77 to 5.78e76, got "
                                                  "(-1.0, 1.0, 1.0)"),
    (lambda g: g.add_cylinder(-1, 1), ValueError, "radius must be a length from 1.23e-77 to 5.78e76, got -1.0"),
])
def test_checks_before_the_mesh_mode_refusal(call, error, text, meshed):
    with pytest.raises(error, match=exact(text)):
        call(meshed)
    with pytest.raises(error, match=exact(text)):
        call(scene())


@pytest.mark.parametrize("call, arg", [
    (lambda g: g.add_box("abc"), "size"),
    (lambda g: g.add_box((1, 1, 1), (0, 0)), "position"),
    (lambda g: g.add_box((1, 1, 1), maxh="x"), "maxh"),
    (lambda g: g.add_cylinder(1.0, "h"), "height"),
    (lambda g: g.add_cone(1.0, None, 1.0), "r2"),
    (lambda g: g.add_torus(1.0, 0.1, axis=[0, 1]), "axis"),
    (lambda g: g.add_disc(1.0, (0, 0)), "center"),
    (lambda g: g.add_polygon("abc"), "points"),
    (lambda g: g.add_polygon([(0, 0), (1, 0), "ab"]), "points"),
    (lambda g: g.add_polygon([(0, 0), (1, 0), (1, 1)], holes="xyz"), "holes"),
    (lambda g: g.extrude(-1, 1.0, (0, 0, 1)), "id"),
    (lambda g: g.loft(1, "2"), "b"),
    (lambda g: g.revolve(1, (0, 0, 0), (0, 0, 1), "pi"), "angle"),
    (lambda g: g.sweep(2, "abc"), "points"),
    (lambda g: g.sweep(2, [(0, 0)]), "points"),
    (lambda g: g.add_helix(1, 1, 1, 1, points_per_turn=-1), "points_per_turn"),
    (lambda g: g.copy(1.5), "id"),
    (lambda g: g.translate(0, 1.0), "d"),
    (lambda g: g.rotate(0, 1.0, (0, 0, 1), None), "center"),
    (lambda g: g.mirror(0, (0, 0, 1, 0), (0, 0, 0)), "normal"),
    (lambda g: g.stretch(0, (2, 2, 2), "c"), "center"),
    (lambda g: g.fuse("01"), "ids"),
    (lambda g: g.intersect(0, [1, -1]), "tools"),
    (lambda g: g.sheet_boolean(1, 1, []), "op"),
    (lambda g: g.bring_to_front(0), "ids"),
    (lambda g: g.cut_edges(0, 1e-4, 1), "fillet"),
    (lambda g: g.cut_edges(0, 1e-4, True, [[1, 2]]), "edges"),
    (lambda g: g.cut_edges(0, 1e-4, True, [(1, -1)]), "edges"),
    (lambda g: g.cut_edges(0, 1e-4, True, [(1, 2**32)]), "edges"),
    (lambda g: g.cut_edges(0, 1e-4, True, "ab"), "edges"),
    (lambda g: g.cut_edges(0, 1e-4, True, void=0), "void"),
    (lambda g: g.add_import(None), "path"),
    (lambda g: g.add_import("part.stl", "40"), "crease_deg"),
    (lambda g: g.name([0, -1, -1, -1]), "key"),
    (lambda g: g.set_name(0, 5), "name"),
    (lambda g: g.set_maxh([0], "x"), "h"),
    (lambda g: g.select_unassigned("ab"), "keys"),
    (lambda g: g.save_msh(None), "path"),
])
def test_argument_errors_name_the_argument_and_change_nothing(call, arg):
    g = scene()
    before = records(g)
    with pytest.raises((TypeError, ValueError, OverflowError)) as info:
        call(g)
    assert info.value.__notes__ == [f"while processing '{arg}'"]
    assert records(g) == before


# An id past the object list names the argument: IndexError for ids, KeyError for keys.
@pytest.mark.parametrize("call, exc, arg", [
    (lambda g: g.extrude(99, 1.0, (0, 0, 1)), IndexError, "id"),
    (lambda g: g.loft(99, 2), IndexError, "a"),
    (lambda g: g.loft(1, 99), IndexError, "b"),
    (lambda g: g.revolve(99, (0, 0, 0), (0, 0, 1), 1.0), IndexError, "id"),
    (lambda g: g.sweep(99, [(0, 0, 0), (0, 0, 1)]), IndexError, "profile"),
    (lambda g: g.copy(99), IndexError, "id"),
    (lambda g: g.translate(99, (0, 0, 1)), IndexError, "id"),
    (lambda g: g.rotate(99, 1.0, (0, 0, 1), (0, 0, 0)), IndexError, "id"),
    (lambda g: g.mirror(99, (0, 0, 1), (0, 0, 0)), IndexError, "id"),
    (lambda g: g.stretch(99, (1, 1, 1), (0, 0, 0)), IndexError, "id"),
    (lambda g: g.fuse([0, 99]), IndexError, "ids"),
    (lambda g: g.intersect(99, [0]), IndexError, "target"),
    (lambda g: g.intersect(0, [0, 99]), IndexError, "tools"),
    (lambda g: g.sheet_boolean("union", 99, [1]), IndexError, "target"),
    (lambda g: g.sheet_boolean("difference", 1, [99]), IndexError, "tools"),
    (lambda g: g.bring_to_front([0, 99]), IndexError, "ids"),
    (lambda g: g.make_void([0, 99]), IndexError, "ids"),
    (lambda g: g.remove(99), IndexError, "id"),
    (lambda g: g.is_sheet(99), IndexError, "id"),
    (lambda g: g.is_void(99), IndexError, "id"),
    (lambda g: g.faces_of(99), IndexError, "id"),
    (lambda g: g.name(99), KeyError, "key"),
    (lambda g: g.name((99, -1, -1, -1)), KeyError, "key"),
    (lambda g: g.set_name(99, "x"), KeyError, "key"),
    (lambda g: g.maxh(99), KeyError, "key"),
    (lambda g: g.set_maxh([(99, -1, 0, 0)], 1.0), KeyError, "keys"),
    (lambda g: g.extents([0, 99]), KeyError, "keys"),
    (lambda g: g.select_extreme([(99, (0, 1))], "x", True), KeyError, "keys"),
])
def test_ids_past_the_list_are_refused_and_change_nothing(call, exc, arg):
    g = scene()
    T.fill_geometry_cache(g)
    before = records(g)
    with pytest.raises(exc) as info:
        call(g)
    assert type(info.value) is exc
    assert info.value.args == (f"{arg}: object 99 does not exist (the geometry has 4 objects)",)
    assert records(g) == before


def test_an_edge_cut_takes_any_id():
    g = scene()
    g.cut_edges(99, 1e-4, False)
    assert records(g)["edge_cuts"] == [{"id": 99, "size": 1e-4, "fillet": False, "edges": [None], "void": False}]


def test_bound_to_its_thread():
    g = scene()
    out = run_on_thread(lambda: g.add_box((1, 1, 1)))
    assert type(out["error"]) is RuntimeError
    assert g.objects() == [0, 1, 2, 3]


# --- primitives -------------------------------------------------------------------------


def test_primitive_records(parts):
    g = Geometry()
    assert g.add_box((1, 2, 3)) == 0
    assert g.add_box((0.001, 0.001, 0.001), (-0.0005, -0.0005, 0), maxh=1e-4) == 1
    g.add_cylinder(1e-3, 2e-3, axis=(0, 0, 5))
    g.add_sphere(2.0, (1, 2, 3))
    g.add_cone(1.0, 0.0, 2.0, (0, 0, 1), (1, 0, 0))
    g.add_wedge((2, 1, 1), 0.5)
    g.add_torus(2.0, 0.5)
    g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))
    g.add_disc(0.5, (1, 1, 1), maxh=0.1)
    g.add_helix(1e-3, 5e-4, 3, 1e-4)
    g.add_import("part.STL")
    g.add_import("part.obj", 15.0)
    g.add_box((2, 1, 1))
    o = objects(g)
    assert [x["shape"] for x in o[:2]] == [
        ("Box", {"size": [1.0, 2.0, 3.0], "position": [0.0, 0.0, 0.0]}),
        ("Box", {"size": [0.001] * 3, "position": [-0.0005, -0.0005, 0.0]})]
    assert [x["maxh"] for x in o[:2]] == [None, 1e-4]
    assert o[2]["shape"] == ("Cylinder", {"rows": None, "radius": 1e-3, "height": 2e-3, "position": [0.0] * 3,
                                          "axis": [0.0, 0.0, 5.0], "segments": 24, "with_rows": False})
    assert o[3]["shape"] == ("Sphere", {"radius": 2.0, "position": [1.0, 2.0, 3.0], "segments": 24})
    assert o[4]["shape"] == ("Cone", {"rows": None, "r1": 1.0, "r2": 0.0, "height": 2.0, "position": [0.0, 0.0, 1.0],
                                      "axis": [1.0, 0.0, 0.0], "segments": 24, "with_rows": False})
    assert o[5]["shape"] == ("Wedge", {"size": [2.0, 1.0, 1.0], "position": [0.0] * 3, "top_x": 0.5})
    assert o[6]["shape"] == ("Torus", {"major_radius": 2.0, "minor_radius": 0.5, "position": [0.0] * 3,
                                       "axis": [0.0, 0.0, 1.0], "segments": 32, "ring_segments": 16})
    assert o[7]["shape"] == ("Plate", {"corner": [0.0] * 3, "u": [1.0, 0.0, 0.0], "v": [0.0, 1.0, 0.0]})
    assert o[8]["shape"] == ("Disc", {"radius": 0.5, "centre": [1.0] * 3, "axis": [0.0, 0.0, 1.0], "segments": 24})
    assert o[8]["maxh"] == 0.1
    assert o[9]["shape"] == ("Helix", {"radius": 1e-3, "pitch": 5e-4, "turns": 3.0, "wire_radius": 1e-4,
                                       "position": [0.0] * 3, "points_per_turn": 24, "segments": 12})
    assert o[10]["shape"] == ("Import", {"path": "part.STL", "crease_deg": 40.0, "z_up": True})
    assert o[11]["shape"][1]["crease_deg"] == 15.0
    assert [g.is_sheet(i) for i in range(13)] == [False] * 7 + [True, True] + [False] * 4
    assert all(x["live"] and not x["void"] and x["name"] is None and x["transforms"] == [] for x in o)
    g.remove(3)
    assert g.add_box((1, 1, 1)) == 13  # ids are never reused
    assert 3 not in g.objects()


def test_polygon_forms():
    g = Geometry()
    g.add_polygon([(0, 0), (1, 0), (1, 1)], position=(0, 0, 0.5))
    assert shape(g, 0) == ("Polygon", {"outer": [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]], "holes": [],
                                       "position": [0.0, 0.0, 0.5]})
    # Flat to 1e-12 of the largest coordinate; holes keep (x, y) whatever their z.
    g.add_polygon([(1, 0, 0), (0, 1, 1e-13), (1, 1, 0)], holes=[[(0.6, 0.5, 3), (0.8, 0.5), (0.8, 0.7, -1)]])
    assert shape(g, 1)[0] == "Polygon" and shape(g, 1)[1]["holes"] == [[[0.6, 0.5], [0.8, 0.5], [0.8, 0.7]]]
    with pytest.raises(NotImplementedError, match=re.escape("#140")):
        g.add_polygon([(1, 0, 0), (0, 1, 1e-9), (1, 1, 0)])
    # A square standing in the xz plane is a plate; with a hole it is refused.
    square = [(0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)]
    g.add_polygon(square)
    assert shape(g, 2) == ("Plate", {"corner": [0.0] * 3, "u": [1.0, 0.0, 0.0], "v": [0.0, 0.0, 1.0]})
    with pytest.raises(NotImplementedError, match=exact(OFF_PLANE)):
        g.add_polygon(square, holes=[[(0.2, 0, 0.2), (0.4, 0, 0.2), (0.4, 0, 0.4)]])
    for outer, holes in (([(0, 0), (1, 0), (1, 1, 0, 0)], []), ([(0, 0), (1, 0), (1, 1)], [[(0.1, 0.1), (0.2,), (0.2, 0.2)]])):
        with pytest.raises(ValueError, match=exact("a polygon vertex is (x, y) or (x, y, z)")):
            g.add_polygon(outer, holes=holes)
    assert g.objects() == [0, 1, 2]


# --- profiles ------------------------------------------------------------------------------


def test_extrude_vertical_and_general():
    g = Geometry()
    plate = g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0), maxh=0.3)
    g.extrude(plate, 0.002, (0, 0, 5))
    assert shape(g, plate) == ("PolygonExtrusion", {"outer": [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]],
                                                    "holes": [], "height": 0.002, "position": [0.0] * 3})
    assert objects(g)[plate]["maxh"] == 0.3  # no maxh: the sheet's size stays
    assert not g.is_sheet(plate)
    with pytest.raises(ValueError, match=exact(f"extrude: object {plate} is not a sheet")):
        g.extrude(plate, 0.002, (0, 0, 1))

    poly = g.add_polygon([(0, 0), (1, 0), (1, 1)])
    g.extrude(poly, -0.002, (0, 0, 1), maxh=0.001)  # downward from z = 0
    ext = shape(g, poly)[1]
    assert (ext["height"], ext["position"], objects(g)[poly]["maxh"]) == (0.002, [0.0, 0.0, -0.002], 0.001)

    tilted = g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))
    g.extrude(tilted, 2.0, (0, 1e-9, 1))
    kind, fields = shape(g, tilted)
    assert kind == "Extrusion" and fields["transforms_before"] == 0
    assert fields["pieces"] == [(("Plate", {"corner": [0.0] * 3, "u": [1.0, 0.0, 0.0], "v": [0.0, 1.0, 0.0]}), [])]
    assert fields["vector"][1] == pytest.approx(2e-9) and fields["vector"][2] == pytest.approx(2.0)

    moved = g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))
    g.translate(moved, (0, 0, 1))
    g.extrude(moved, 1.0, (0, 0, 1))
    assert shape(g, moved)[0] == "Extrusion" and shape(g, moved)[1]["transforms_before"] == 1


def test_loft_uses_up_both_profiles():
    g = Geometry()
    a = g.add_disc(1.0, (0, 0, 0))
    b = g.add_disc(0.5, (0, 0, 1))
    p = g.add_plate((0, 0, 2), (1, 0, 0), (0, 1, 0))
    with pytest.raises(ValueError, match=exact("loft: both profiles need the same vertex count")):
        g.loft(a, p)
    solid = g.loft(a, b, maxh=0.2)
    kind, fields = shape(g, solid)
    assert kind == "Loft" and len(fields["a"]) == len(fields["b"]) == 96
    assert [q[2] for q in fields["b"]] == pytest.approx([1.0] * 96) and objects(g)[solid]["maxh"] == 0.2
    assert g.objects() == [p, solid]
    with pytest.raises(ValueError, match=exact(f"loft: object {a} is not a sheet profile")):
        g.loft(a, b)
    with pytest.raises(ValueError, match=exact(f"loft: object {solid} is not a sheet profile")):
        g.loft(solid, p)


def test_revolve_a_plate_about_z():
    g = Geometry()
    plate = g.add_plate((1, 0, 0), (1, 0, 0), (0, 0, 1))
    solid = g.revolve(plate, (0, 0, 0), (0, 0, 2), 3.141592653589793)
    assert shape(g, solid) == ("Revolve", {"points": [[1.0, 0.0], [2.0, 0.0], [2.0, 1.0], [1.0, 1.0]],
                                           "straight_edges": 4, "point": [0.0] * 3, "axis": [0.0, 0.0, 1.0],
                                           "angle_deg": 180.0, "segments": 24})
    assert g.objects() == [solid]
    with pytest.raises(ValueError, match=exact(f"revolve: object {plate} is not a sheet profile")):
        g.revolve(plate, (0, 0, 0), (0, 0, 1), 1.0)
    other = g.add_plate((1, 0, 0), (1, 0, 0), (0, 0, 1))
    before = records(g)
    with pytest.raises(ValueError, match=exact("revolve: axis must be a nonzero vector")):
        g.revolve(other, (0, 0, 0), (0, 0, 0), 1.0)
    assert records(g) == before


def _square_ring(g, x0, x1):
    return g.add_plate((x0, 0, 0), (x1 - x0, 0, 0), (0, 1, 0))


def _on_a_turned_axis(g):
    # A plate whose left edge is the axis, both turned by 0.3 rad about z: rounding puts
    # the edge's points an ulp or so off the axis.
    plate = g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))
    g.rotate(plate, 0.3, (0, 0, 1), (0, 0, 0))
    return plate, (0, 0, 0), (-math.sin(0.3), math.cos(0.3), 0)


# A profile that crosses its axis would be folded onto itself (the rectangle
# x in [-0.5, 1], y in [0, 1] turned about y made a solid of 2.356, a signed Pappus
# annulus). Touching the axis along an edge is a profile like any other; touching it at
# a single point, a full turn meets itself there (the mesher could not fill around it).
REVOLVE_PROFILES = [
    ("crosses in its plane", lambda g: (_square_ring(g, -0.5, 1.0), (0, 0, 0), (0, 1, 0)),
     "the profile crosses the axis: it reaches "),
    ("crosses, axis moved", lambda g: (_square_ring(g, 0.0, 1.0), (0.25, 0, 0), (0, 1, 0)),
     "the profile crosses the axis: it reaches "),
    ("pierced square to it", lambda g: (g.add_disc(1.0, (0, 0, 0)), (0.5, 0.25, -3), (0, 0, 1)),
     "the profile crosses the axis at (0.5, 0.25, 0); a revolve profile lies on one side of its axis"),
    ("pierced obliquely", lambda g: (_square_ring(g, 0.0, 1.0), (-0.25, 0.5, -1), (3, 0, 4)),
     "the profile crosses the axis at (0.5"),
    ("an edge on the axis", lambda g: (_square_ring(g, 0.0, 1.0), (0, 0, 0), (0, 1, 0)), None),
    ("an edge on the axis after rounding", _on_a_turned_axis, None),
    ("all on the far side", lambda g: (_square_ring(g, -2.0, -1.0), (0, 0, 0), (0, 1, 0)), None),
    ("a corner on the axis", lambda g: (g.add_polygon([(0, 0.5, 0), (0.5, 0, 0), (1, 0.5, 0), (0.5, 1, 0)]),
                                        (0, 0, 0), (0, 1, 0)),
     "the profile touches the axis at the single point (0, 0.5, 0), where a full turn meets itself; let the "
     "profile run along the axis there, keep it off the axis, or turn it by less than a full turn"),
    ("a corner on the axis drawn twice",
     lambda g: (g.add_polygon([(0, 0.5, 0), (0, 0.5, 0), (0.5, 0, 0), (1, 0.5, 0), (0.5, 1, 0)]), (0, 0, 0), (0, 1, 0)),
     "the profile touches the axis at the single point (0, 0.5, 0)"),
    ("two runs along the axis", lambda g: (g.add_polygon([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0.6, 0),
                                                          (0.5, 0.5, 0), (0, 0.4, 0)]), (0, 0, 0), (0, 1, 0)), None),
    ("a corner within rounding of the axis",
     lambda g: (g.add_polygon([(1e-10, 0.5, 0), (0.5, 0, 0), (1, 0.5, 0), (0.5, 1, 0)]), (0, 0, 0), (0, 1, 0)),
     "the profile touches the axis at the single point (0, 0.5, 0)"),
    ("beside the plane", lambda g: (_square_ring(g, -0.5, 1.0), (0, 0, 1), (0, 1, 0)), None),
    ("pierced outside", lambda g: (g.add_disc(1.0, (0, 0, 0)), (2, 0, 0), (0, 0, 1)), None),
    ("pierced on the rim", lambda g: (_square_ring(g, 0.0, 1.0), (1, 0.5, 0), (0, 0, 1)), None),
]


@pytest.mark.parametrize("name, make, refusal", REVOLVE_PROFILES, ids=[c[0] for c in REVOLVE_PROFILES])
def test_revolve_refuses_a_profile_across_its_axis(name, make, refusal):
    g = Geometry()
    profile, point, axis = make(g)
    before = records(g)
    if refusal is None:
        solid = g.revolve(profile, point, axis, 2 * math.pi)
        assert shape(g, solid)[0] == "Revolve" and min(r for r, _ in shape(g, solid)[1]["points"]) >= 0.0
        return
    with pytest.raises(ValueError, match="^" + re.escape("revolve: " + refusal)) as info:
        g.revolve(profile, point, axis, 2 * math.pi)
    assert records(g) == before
    if "reaches" in refusal:
        sides = sorted(float(x) for x in re.findall(r"reaches (\S+) on one side and (\S+) on", str(info.value))[0])
        assert sides == pytest.approx([0.25, 0.75] if "moved" in name else [0.5, 1.0])


# Profiles on one side of the axis, and at most touching it, keep their Pappus volume;
# a full turn of a profile reaching radius 1 has 24 steps, and every step's chord
# scales the solid by sin(d)/d, d its angle.
@pytest.mark.parametrize("corners, angle, pappus", [
    ([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], 2 * math.pi, math.pi),             # cylinder
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], 2 * math.pi, math.pi / 3),                     # cone
    ([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], math.pi / 2, math.pi / 4),          # a quarter
    ([(0.5, 0, 0), (1, 0, 0), (1, 1, 0), (0.5, 1, 0)], 2 * math.pi, 0.75 * math.pi),   # a tube
])
def test_revolved_profiles_touching_the_axis_keep_their_volume(corners, angle, pappus):
    g = Geometry()
    solid = g.revolve(g.add_polygon(corners), (0, 0, 0), (0, 1, 0), angle)
    (built,) = [s for s in T.kernel_solids(g) if s["id"] == solid]
    step = 2 * math.pi / 24
    assert built["volume"] == pytest.approx(pappus * math.sin(step) / step, rel=1e-12)


# A unit square from x = x0 to 1 turned about y, a solid of size 3. Points closer to the
# axis than the kernel's resolution of the solid (1e-6 of the chord of its turn, 2) are
# put on it: a point 1e-9 across or beside the axis left a hole or fold of that radius,
# and meshing it ran for minutes into MemoryError; a hole of 1e-8 ended in "cannot mesh:
# 76 edge samples still needed", one of 1e-6 ran past 300 s. Further out a point keeps
# its radius; the profile is refused as crossing, or, where the hole it leaves is so
# narrow that the mesh would follow its walls for minutes (3e-5: past 400 s), as a hole
# too narrow for its length: the walls at radius x0 over the length 1, in elements of
# sqrt(0.4) x0, take 2 pi * 5 / x0 triangles. The radii and refusals come before anything
# meshes, so a point left off the axis fails at once.
HOLE = "the profile runs {} from the axis, a hole too narrow for its length: the mesh would take some {} surface " \
       "triangles to follow its walls, more than 1.2e5. Put the profile on the axis there, or keep it farther off"


@pytest.mark.parametrize("x0, r0, refusal", [
    (-1e-9, 0.0, None), (1e-9, 0.0, None), (-1e-300, 0.0, None), (1e-8, 0.0, None), (1e-6, 0.0, None),
    (1.9e-6, 0.0, None), (-1.9e-6, 0.0, None), (1e-3, 1e-3, None),
    (-1e-5, None, "the profile crosses the axis: it reaches 1 on one side and 0.00001 on the other"),
    (2.1e-6, None, HOLE.format("2.1e-6", "1.5e7")), (3e-5, None, HOLE.format("3.0e-5", "1.0e6")),
    (2e-4, None, HOLE.format("2.0e-4", "1.6e5")),
], ids=lambda v: None if isinstance(v, float) or v is None else "refused")
@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_revolve_puts_points_near_the_axis_on_it(x0, r0, refusal):
    g = Geometry()
    plate = g.add_plate((x0, 0, 0), (1 - x0, 0, 0), (0, 1, 0))
    if refusal is not None:
        before = records(g)
        with pytest.raises(ValueError, match="^" + re.escape("revolve: " + refusal)):
            g.revolve(plate, (0, 0, 0), (0, 1, 0), 2 * math.pi)
        assert records(g) == before
        return
    solid = g.revolve(plate, (0, 0, 0), (0, 1, 0), 2 * math.pi)
    radii = [r for r, _ in shape(g, solid)[1]["points"]]
    assert radii == [r0, 1.0, 1.0, r0]
    if r0 == 0.0:
        (built,) = [s for s in T.kernel_solids(g) if s["id"] == solid]
        step = 2 * math.pi / 24
        assert built["volume"] == pytest.approx(math.pi * math.sin(step) / step, rel=1e-12)
        # The mesh's corners lie on the cylinder with chords of about 0.3 round it (a
        # prism of such steps holds sin(0.3) / 0.3 = 0.985 of it): inside it, and full.
        assert 0.98 * math.pi <= mesh_volume(g, 0.3) <= math.pi
        assert g.mesh(0.3)[1].n_slivers == 0
        # The preview draws the bottom, the side and the top, and no hole.
        preview = g.preview()
        assert [face for face, _, _ in preview] == [0, 1, 2]
        tri = np.concatenate([np.array(corners).reshape(-1, 3, 3) for _, corners, _ in preview])
        assert np.einsum("ij,ij->i", tri[:, 0], np.cross(tri[:, 1], tri[:, 2])).sum() / 6 == pytest.approx(
            math.pi, rel=0.02)
        assert g.bbox() == pytest.approx([-1, 0, -1, 1, 1, 1], abs=1e-12)


def mesh_volume(g, maxh):
    nodes, _, _, tets, _ = g.mesh(maxh)[0].viewer()
    p = np.array(nodes).reshape(-1, 3)[np.array(tets).reshape(-1, 4)]
    return abs(np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]))).sum() / 6


# Part of a turn of a profile with a corner on the axis: each cone face is a sector with
# its corner at the apex. Those of half a turn to about 1.3 turns were taken for faces
# going round the axis and cut open along a seam across themselves ("cannot mesh face
# ... (cone)"), and the apex came twice; they mesh to the solid's volume (Pappus: the
# turn times the profile's area times its centroid's radius, to within the chords of a
# 0.2 mesh). A single point on the axis (the first two) is sound for any part of a turn.
@pytest.mark.parametrize("corners", [
    [(0, 0, 0), (1, 0, 0), (1, 1, 0)],
    [(0, 0, 0), (1, -1, 0), (1, 1, 0)],
    [(0, 0, 0), (1, 1, 0), (0, 1, 0)],
    [(0, 0, 0), (1, 0, 0), (0, 1, 0)],
], ids=["pinch", "pinch between cones", "cone pointing down", "cone pointing up"])
@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
@pytest.mark.parametrize("turn", [0.5, 1.0, 1.1, 1.25, 1.9])
def test_part_turns_with_a_corner_on_the_axis_mesh(corners, turn):
    g = Geometry()
    g.revolve(g.add_polygon(corners), (0, 0, 0), (0, 1, 0), turn * math.pi)
    (x0, y0, _), (x1, y1, _), (x2, y2, _) = corners
    area = abs((x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)) / 2
    assert mesh_volume(g, 0.2) == pytest.approx(turn * math.pi * area * (x0 + x1 + x2) / 3, rel=0.04)


def test_revolve_of_a_sheet_with_several_pieces():
    g = Geometry()
    t = g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))
    s = g.add_plate((5, 0, 0), (1, 0, 0), (0, 1, 0))
    g.sheet_boolean("union", t, [s])
    assert g.objects() == [t] and shape(g, t)[0] == "SheetPieces"
    for call, prefix in ((lambda: g.revolve(t, (0, 0, 0), (0, 1, 0), 1.0), "revolve"), (lambda: g.loft(t, s), "loft")):
        with pytest.raises(ValueError, match=exact(f"{prefix}: sheet {t} has several pieces, it is no profile")):
            call()


def test_sweep_takes_an_unmoved_disc():
    g = Geometry()
    disc = g.add_disc(1e-3, (5, 5, 5), (1, 0, 0))
    tube = g.sweep(disc, [(0, 0, 0), (0, 0, 1)])
    assert shape(g, tube) == ("Pipe", {"path": [[0.0] * 3, [0.0, 0.0, 1.0]], "radius": 1e-3, "segments": 16})
    bent = g.sweep(g.add_disc(2e-3, (0, 0, 0)), [(0, 0, 0), (1, 0, 0), (1, 1, 0)])
    path = shape(g, bent)[1]["path"]
    assert len(path) == 17 and [path[0], path[8], path[16]] == [[0.0] * 3, [1.0, 0.0, 0.0], [1.0, 1.0, 0.0]]
    text = ("sweep_along_path: the profile must be a disc from Geometry.disc, not moved after "
            "(tessark sweeps round tubes)")
    moved = g.add_disc(1e-3, (0, 0, 0))
    g.rotate(moved, 0.1, (1, 0, 0), (0, 0, 0))
    for profile in (disc, moved, g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))):
        with pytest.raises(ValueError, match=exact(text)):
            g.sweep(profile, [(0, 0, 0), (0, 0, 1)])
    with pytest.raises(ValueError, match=exact("sweep_along_path: a sweep needs at least two path points")):
        g.sweep(g.add_disc(1e-3, (0, 0, 0)), [(0, 0, 0)])


# --- copies and transforms -------------------------------------------------------------


def rotated(op, p):
    """Rodrigues' rotation of p by the recorded Rotate."""
    a, k, c = op["angle"], op["axis"], op["centre"]
    v = [p[i] - c[i] for i in range(3)]
    kxv = [k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]]
    kv = sum(k[i] * v[i] for i in range(3))
    return [c[i] + v[i] * math.cos(a) + kxv[i] * math.sin(a) + k[i] * kv * (1 - math.cos(a)) for i in range(3)]


def test_transforms_are_recorded_in_call_order():
    g = Geometry()
    b = g.add_box((1, 1, 1))
    g.translate(b, (0, 0, 1))
    g.rotate(b, 1.5707963267948966, (0, 0, 2), (0, 0, 0))
    g.mirror(b, (0, 3, 0), (1, 1, 1))
    g.stretch(b, (-2, 2, 2), (0, 0, 0))
    g.rotate(b, 1.0, (0, 0, 0), (0, 0, 0))  # accepted: the build refuses a zero axis
    ops = objects(g)[b]["transforms"]
    assert [k for k, _ in ops] == ["Translate", "Rotate", "Mirror", "Stretch", "Rotate"]
    assert ops[1][1]["axis"] == [0.0, 0.0, 1.0] and ops[2][1]["normal"] == [0.0, 1.0, 0.0]
    assert ops[3][1] == {"factors": [-2.0, 2.0, 2.0], "centre": [0.0] * 3}
    # A quarter turn about +z takes (1, 0, 0) to (0, 1, 0).
    assert rotated(ops[1][1], [1, 0, 0]) == pytest.approx([0, 1, 0], abs=1e-15)
    # Used-up objects take transforms too.
    g.remove(b)
    g.translate(b, (1, 0, 0))
    assert len(objects(g)[b]["transforms"]) == 6


def test_copy_takes_place_size_and_material_not_name():
    g = Geometry()
    a = g.add_box((1, 1, 1), maxh=0.5)
    g.translate(a, (0, 0, 1))
    g.set_name(a, "pad")
    g.add_box((1, 1, 1))
    g.add_box((1, 1, 1))
    version = records(g)["physics_version"]
    c = g.copy(a)
    assert c == 3
    original, copied = objects(g)[a], objects(g)[c]
    assert copied["shape"] == original["shape"] and copied["transforms"] == original["transforms"]
    assert copied["maxh"] == 0.5 and copied["name"] is None
    assert records(g)["physics_version"] == version  # no material: no change
    air = Air(maxh=0.25)
    g.set_material([a], air)
    version = records(g)["physics_version"]
    c2 = g.copy(a)
    assert g.material(c2) is air and objects(g)[c2]["material_maxh"] == 0.25
    assert records(g)["physics_version"] == version + 1
    # A used-up profile copies as used up, a void as a void.
    p = g.add_disc(1.0, (0, 0, 0))
    g.remove(p)
    g.make_void([a])
    assert p not in g.objects() and g.copy(p) not in g.objects()
    assert g.is_void(g.copy(a))


# --- booleans, voids and edge cuts -------------------------------------------------------


def test_fuse_intersect_and_voids_refuse_sheets():
    g = scene()
    g.fuse([])
    g.fuse([0])
    assert records(g)["fuse_groups"] == [[], [0]]
    T.fill_geometry_cache(g)
    before = records(g)
    for call in (lambda: g.fuse([0, 1]), lambda: g.intersect(1, [0]), lambda: g.intersect(0, [2]),
                 lambda: g.make_void([0, 2])):
        with pytest.raises(ValueError, match=r"^object [12] is not a solid$"):
            call()
    assert records(g) == before and not g.is_void(0)


def test_intersect_empties_its_tools():
    g = Geometry()
    a, b, c = (g.add_box((1, 1, 1)) for _ in range(3))
    g.set_material([b], Dielectric(4.0))
    version = records(g)["physics_version"]
    g.intersect(a, [b, c])
    assert records(g)["physics_version"] == version + 2
    assert g.material(b) is None
    assert records(g)["intersections"] == [(a, [b, c])]
    g.intersect(a, [a])  # recorded; the build refuses a solid as its own tool
    assert records(g)["intersections"][-1] == (a, [a])


def test_sheet_boolean():
    g = Geometry()
    t = g.add_plate((0, 0, 0), (2, 0, 0), (0, 2, 0))
    s = g.add_plate((1, 1, 0), (2, 0, 0), (0, 2, 0))
    box = g.add_box((1, 1, 1))
    with pytest.raises(ValueError, match=exact(f"a sheet combines with sheets only, object {box} is a solid")):
        g.sheet_boolean("difference", t, [box])
    g.sheet_boolean("difference", t, [s])
    assert g.objects() == [t, box]
    assert shape(g, t)[0] == "Polygon" and len(shape(g, t)[1]["outer"]) == 6
    with pytest.raises(ValueError, match=exact('unknown sheet boolean "inter\\nsection"')):
        g.sheet_boolean("inter\nsection", t, [])


def test_bring_to_front_orders_solids_only():
    g = Geometry()
    a, b = g.add_box((1, 1, 1)), g.add_box((1, 1, 1))
    plate = g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))
    T.fill_geometry_cache(g)
    g.bring_to_front([plate])
    assert records(g)["cache"] == "built"
    g.bring_to_front([b, plate, a])
    o = objects(g)
    assert (o[b]["order"], o[a]["order"], o[plate]["order"]) == (1, 2, 0)
    assert records(g)["cache"] == "empty"


def test_remove_and_make_void():
    g = scene()
    g.remove(1)
    g.remove(1)
    assert g.objects() == [0, 2, 3] and not g.is_void(1)
    T.fill_geometry_cache(g)
    g.make_void([])
    assert records(g)["cache"] == "empty"
    g.make_void([0])
    assert g.is_void(0)


def test_edge_cut_selectors():
    g = scene()
    g.cut_edges(0, 1e-4, False)
    g.cut_edges(0, 2e-4, True, [])
    g.cut_edges(0, 3e-4, True, [(1, 2), (4294967295, 0)], void=True)
    assert records(g)["edge_cuts"] == [
        {"id": 0, "size": 1e-4, "fillet": False, "edges": [None], "void": False},
        {"id": 0, "size": 2e-4, "fillet": True, "edges": [], "void": False},
        {"id": 0, "size": 3e-4, "fillet": True, "edges": [[1, 2], [4294967295, 0]], "void": True}]


# --- names, sizes and keys without physics --------------------------------------------------


def test_names_on_objects_and_faces():
    g = Geometry()
    for _ in range(4):
        g.add_box((1, 1, 1))
    T.fill_geometry_cache(g)
    g.set_name(3, "via")
    g.set_name((3, 0, -1, -1), "top")
    g.set_name((3, -1, 2, 5), "between")
    assert (g.name((3, -1, -1, -1)), g.name(3), g.name((3, 0, -1, -1))) == ("via", "via", "top")
    assert g.name((3, -1, 2, 5)) == "between" and g.name((3, 1, -1, -1)) is None
    assert g.name((3, (0, 1))) is None and g.name("air") is None
    g.set_name((3, 0, -1, -1))
    assert g.name((3, 0, -1, -1)) is None
    for key in ((3, (0, 1)), "air"):
        with pytest.raises(ValueError, match=exact("edges and the groups of a loaded mesh take no name")):
            g.set_name(key, "x")
    assert records(g)["cache"] == "built"  # names keep the built model
    with pytest.raises(TypeError, match=r"^expected a face \(object, role, solid, other\), an edge"):
        g.name([3, -1, -1, -1])


def test_sizes_on_objects_and_faces():
    g = Geometry()
    for _ in range(4):
        g.add_box((1, 1, 1))
    g.set_maxh([(3, -2, -1, -1)], 0.1)
    assert g.maxh(3) == 0.1 and g.maxh((3, -1, 2, 5)) == 0.1 and g.maxh((3, -2, -1, -1)) is None
    T.fill_geometry_cache(g)
    g.set_maxh([(3, 1, -1, -1)], None)
    g.set_maxh([(3, (0, 1)), "air"], 0.3)  # edges and groups are skipped
    assert records(g)["key_sizes"] == [] and records(g)["cache"] == "built"
    g.set_maxh([(2, 0, 2, -2), (2, 1, 2, -2)], 0.05)
    assert records(g)["key_sizes"] == [([[2, 0, 2, -2], [2, 1, 2, -2]], 0.05)]
    assert g.maxh((2, 1, 2, -2)) == 0.05
    g.set_maxh([(2, 1, 2, -2)], 0.02)
    assert (g.maxh((2, 1, 2, -2)), g.maxh((2, 0, 2, -2))) == (0.02, 0.05)
    g.set_maxh([3])
    assert g.maxh(3) is None
    assert g.maxh((3, (0, 1))) is None


def test_unassigned_keys(meshed):
    g = Geometry()
    g.add_periodic([(0, 1, 0, -2)], [(0, 2, 0, -2)])
    g.add_pec([1])
    keys = [(0, 1, 0, -2), (0, 2, 0, -2), (0, 3, 0, -2), (0, (1, 2)), 1, 2]
    assert g.select_unassigned(keys) == [2, 3, 5]
    with pytest.raises(KeyError):
        g.select_unassigned([0, "air"])
    meshed.add_pec(["air"])
    assert meshed.select_unassigned(["air", (7, (1, 2))]) == [1]


def test_size_points_one_record_per_call():
    g = Geometry()
    g.add_box((1, 1, 1))
    T.fill_geometry_cache(g)
    g.add_size_points([], 0.1)
    assert records(g)["cache"] == "built" and records(g)["size_points"] == []
    g.add_size_points([(0, 0, 0), (1, 2, 3)], 0.1)
    assert records(g)["size_points"] == [([[0.0] * 3, [1.0, 2.0, 3.0]], 0.1)]
    assert records(g)["cache"] == "empty"


# --- save_msh -------------------------------------------------------------------------------


def test_save_msh_refusals(meshed, tmp_path):
    with pytest.raises(RuntimeError, match=exact("save_mesh: call mesh() first")):
        Geometry().save_msh(str(tmp_path / "x.msh"))
    meshed.set_material(["air"], Air())
    meshed.mesh()
    with pytest.raises(RuntimeError, match=exact("save_mesh: the geometry is a loaded mesh; save its file instead")):
        meshed.save_msh(str(tmp_path / "x.msh"))
    assert not os.path.exists(tmp_path / "x.msh")


def two_box_msh(path):
    """gmsh's mesh of the unit cube cut at z = 0.5 (volumes 1 below, 2 above); returns
    the 0-based surface index of the bottom face z = 0."""
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("two")
        lower = gmsh.model.occ.addBox(0, 0, 0, 1, 1, 0.5)
        upper = gmsh.model.occ.addBox(0, 0, 0.5, 1, 1, 0.5)
        gmsh.model.occ.fragment([(3, lower)], [(3, upper)])
        gmsh.model.occ.synchronize()
        assert [gmsh.model.getBoundingBox(3, t)[2] < 0.25 for _, t in gmsh.model.getEntities(3)] == [True, False]
        surfaces = gmsh.model.getEntities(2)
        bottom = [i for i, (_, t) in enumerate(surfaces) if gmsh.model.getBoundingBox(2, t)[5] < 0.25 and
                  gmsh.model.getBoundingBox(2, t)[2] < 0.25 and gmsh.model.getBoundingBox(2, t)[3] > 0.75]
        gmsh.option.setNumber("Mesh.MeshSizeMax", 0.3)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.option.setNumber("Mesh.SaveAll", 1)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    assert len(bottom) == 1
    return bottom[0]


def read_back(path):
    """gmsh's view of a saved file: per physical group (dim, name), the volume of its
    tetrahedra or the area of its triangles and the z range of their nodes."""
    gmsh = pytest.importorskip("gmsh")
    import numpy as np
    gmsh.initialize(interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        tags, coords, _ = gmsh.model.mesh.getNodes()
        xyz = dict(zip(tags, np.asarray(coords).reshape(-1, 3)))
        out = {}
        for dim, tag in gmsh.model.getPhysicalGroups():
            measure, zs = 0.0, []
            for entity in gmsh.model.getEntitiesForPhysicalGroup(dim, tag):
                for etype, _, nodes in zip(*gmsh.model.mesh.getElements(dim, entity)):
                    per = {4: 4, 2: 3}[etype]
                    for cell in np.asarray(nodes).reshape(-1, per):
                        p = [xyz[n] for n in cell]
                        zs += [q[2] for q in p]
                        if per == 4:
                            measure += abs(np.linalg.det(np.array([p[1] - p[0], p[2] - p[0], p[3] - p[0]]))) / 6
                        else:
                            measure += np.linalg.norm(np.cross(p[1] - p[0], p[2] - p[0])) / 2
            out[(dim, gmsh.model.getPhysicalName(dim, tag))] = (round(measure, 9), min(zs), max(zs))
        return out
    finally:
        gmsh.finalize()


def test_save_msh_writes_the_groups_the_mesh_was_made_with(tmp_path):
    fixture = tmp_path / "two.msh"
    bottom = two_box_msh(fixture)
    g = Geometry()
    low, high = g.add_box((1, 1, 0.5)), g.add_box((1, 1, 0.5), (0, 0, 0.5))
    g.set_material([low], Air())
    g.set_material([high], Dielectric(4.0))
    g.add_pec([(low, 0, low, -2)])
    names = {name: tag for tag, name, _ in g.group_names()}
    assert sorted(names) == ["air_1", "dielectric_1", "pec_1"]
    T.keep_mesh(g, str(fixture), [(names["pec_1"], [bottom])],
                [(names["air_1"], [1]), (names["dielectric_1"], [2])], [])
    first = tmp_path / "first.msh"
    assert g.save_msh(str(first)) == []
    # The outer faces that no physics claims are the solve's implicit conductors.
    assert read_back(first) == {(2, "pec_1"): (1.0, 0.0, 0.0), (2, "implicit_pec"): (5.0, 0.0, 1.0),
                                (3, "air_1"): (0.5, 0.0, 0.5), (3, "dielectric_1"): (0.5, 0.5, 1.0)}

    # Edits after the mesh change the objects and the tags to come, not the saved mesh.
    g.remove(low)
    g.translate(high, (0, 0, 3))
    g.set_material([g.add_box((2, 2, 2))], Air())
    g.add_pec([(high, 1, high, -2)])
    g.set_name(high, "moved")
    second = tmp_path / "second.msh"
    assert g.save_msh(str(second)) == []
    assert first.read_bytes() == second.read_bytes()


def test_save_msh_leaves_out_voids_and_reports_regionless_groups(tmp_path):
    fixture = tmp_path / "two.msh"
    two_box_msh(fixture)
    g = Geometry()
    low, high = g.add_box((1, 1, 0.5)), g.add_box((1, 1, 0.5), (0, 0, 0.5))
    g.set_material([low], Air())
    g.set_material([high], Dielectric(4.0))
    g.make_void([high])
    names = {name: tag for tag, name, _ in g.group_names()}
    # A void contributes no region: the dielectric's group has none.
    T.keep_mesh(g, str(fixture), [], [(names["air_1"], [1]), (names["dielectric_1"], [])], [2])
    out = tmp_path / "voided.msh"
    assert g.save_msh(str(out)) == ["dielectric_1"]
    # The void's walls are outer faces too.
    assert read_back(out) == {(3, "air_1"): (0.5, 0.0, 0.5), (2, "implicit_pec"): (4.0, 0.0, 0.5)}

    # The system's refusals are OSErrors, as the readers raise them.
    missing = str(tmp_path / "no" / "such" / "dir.msh")
    with pytest.raises(FileNotFoundError, match="^" + re.escape(missing + ": No such file or directory")):
        g.save_msh(missing)
    too_long = str(tmp_path / ("n" * 300 + ".msh"))
    with pytest.raises(OSError, match="^" + re.escape(too_long + ": File name too long")):
        g.save_msh(too_long)


def test_save_msh_reports_no_sheet_of_a_port_as_a_regionless_volume_group(tmp_path):
    # A port, lumped element or conductor placed on a sheet's id is a face group: it used
    # to be a volume group too, reported by save_msh as one that found no region of its
    # own and by group_names with dimension 3.
    g = Geometry(maxh=0.4)
    box = g.add_box((1, 1, 1))
    g.set_material([box], Air())
    port = g.add_plate((0.2, 0.5, 0.2), (0.1, 0, 0), (0, 0, 0.1))
    element = g.add_plate((0.6, 0.5, 0.2), (0.1, 0, 0), (0, 0, 0.1))
    wire = g.add_plate((0.2, 0.3, 0.6), (0.5, 0, 0), (0, 0, 0.1))
    g.add_lumped_port([port], z0=50.0, l=0.0, direction=(0, 0, 1), width=0.0, height=0.0, power=1.0)
    g.add_lumped_element([element], r=50.0, l=0.0, direction=(0, 0, 1), width=0.0, height=0.0)
    g.add_pec([wire])
    _, stats = g.mesh()
    assert g.group_names() == [(1, "air_1", 3), (2, "port_1", 2), (3, "lumpedelement_1", 2), (4, "pec_1", 2)]
    out = tmp_path / "sheets.msh"
    assert g.save_msh(str(out)) == []
    groups = read_back(out)
    assert {name for dim, name in groups if dim == 2} >= {"port_1", "lumpedelement_1", "pec_1"}
    assert [name for dim, name in groups if dim == 3] == ["air_1"]


def file_groups(path):
    """{(dim, physical number): (name, element count)} of a saved file as gmsh reads it,
    and the same as meshio reads it (one group per element block)."""
    gmsh = pytest.importorskip("gmsh")
    meshio = pytest.importorskip("meshio")
    gmsh.initialize(interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        by_gmsh = {}
        for dim, tag in gmsh.model.getPhysicalGroups():
            count = sum(len(t) for e in gmsh.model.getEntitiesForPhysicalGroup(dim, tag)
                        for t in gmsh.model.mesh.getElements(dim, e)[1])
            by_gmsh[(dim, tag)] = (gmsh.model.getPhysicalName(dim, tag), count)
    finally:
        gmsh.finalize()
    m = meshio.read(str(path))
    by_meshio = {}
    for name, (tag, dim) in m.field_data.items():
        count = sum(int((data == tag).sum()) for block, data in zip(m.cells, m.cell_data["gmsh:physical"])
                    if block.dim == dim)
        by_meshio[(int(dim), int(tag))] = (name, count)
    return by_gmsh, by_meshio


# Once a material was set, physics_tag() and group_names() gave tags that save_msh wrote
# to other groups (physics_tag 2 for the conductor, the file's tag 2 the sheet's own
# group), and a sheet's faces went into two groups, of which meshio keeps the first: its
# port and conductor groups came out empty. One numbering for all, each group whole in
# gmsh and meshio.
def test_saved_groups_carry_the_tags_and_every_reader_finds_them_whole(tmp_path):
    g = Geometry(maxh=0.3)
    box, block = g.add_box((1, 1, 1)), g.add_box((0.3, 0.3, 0.3), (0.6, 0.6, 0.6))
    g.set_material([box], Air())
    g.set_material([block], Dielectric(3.0))
    g.bring_to_front([block])
    port = g.add_plate((0.2, 0.5, 0.2), (0.1, 0, 0), (0, 0, 0.1))
    wire = g.add_plate((0.2, 0.3, 0.6), (0.3, 0, 0), (0, 0, 0.1))
    loose = g.add_plate((0.1, 0.8, 0.1), (0.2, 0, 0), (0, 0, 0.2))  # a sheet no physics holds
    records = [g.add_pec([(box, 0, box, -2), wire]),
               g.add_lumped_port([port], z0=50.0, l=0.0, direction=(0, 0, 1), width=0.0, height=0.0, power=1.0),
               g.add_abc([(box, 1, box, -2)])]
    assert loose not in records
    g.mesh()
    path = tmp_path / "tags.msh"
    assert g.save_msh(str(path)) == []
    by_gmsh, by_meshio = file_groups(path)
    numbers = {name: key for key, (name, _) in by_gmsh.items()}
    for tag, name, dim in g.group_names():
        assert numbers[name] == (dim, tag)
    for index, name in zip(records, ("pec_1", "port_1", "abc_1")):
        assert numbers[name] == (2, g.physics_tag(index))
    assert set(numbers) >= {"air_1", "dielectric_1", "pec_1", "port_1", "abc_1", "implicit_pec"}
    assert all(count > 0 for _, count in by_gmsh.values())
    assert by_meshio == by_gmsh


def guide_with_a_puck():
    """A WR-90 section with a dielectric puck standing on its floor (so internal faces
    between the two), named objects, a named port face and an unnamed one; meshed."""
    a, b, length = 22.86e-3, 10.16e-3, 30e-3
    g = Geometry(maxh=8e-3)
    guide = g.add_box((a, b, length))
    puck = g.add_box((a / 3, b / 2, length / 3), (a / 3, 0, length / 3))
    g.set_material([guide], Air())
    g.set_material([puck], Dielectric(2.2))
    g.bring_to_front([puck])
    g.set_name(guide, "guide")
    g.set_name(puck, "puck")
    faces = g.faces_of(guide)
    ends = sorted((c[2], key) for (c, _, _), key in zip(g.extents(faces), faces) if min(c[2], length - c[2]) < 1e-9)
    g.set_name(ends[0][1], "feed")
    for _, key in ends:
        g.add_rect_port([key], width=a, height=b, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    puck_volume = a / 3 * b / 2 * length / 3
    # What every group must hold: the volumes and areas of the model.
    truth = {(3, "air_1 (guide)"): a * b * length - puck_volume, (3, "dielectric_1 (puck)"): puck_volume,
             (2, "port_1 (feed)"): a * b, (2, "port_2 (guide)"): a * b,
             (2, "implicit_pec"): 2 * (a + b) * length}
    return g, mesh, truth


def test_peers_read_the_groups_of_a_model_with_internal_faces(tmp_path):
    meshio = pytest.importorskip("meshio")
    import numpy as np
    g, mesh, truth = guide_with_a_puck()
    path = tmp_path / "guide.msh"
    assert g.save_msh(str(path)) == []
    seen = read_back(path)  # gmsh's view, measures rounded to 1e-9
    assert set(seen) == set(truth)
    for key, (measure, _, _) in seen.items():
        assert measure == pytest.approx(truth[key], abs=1e-9), key
    m = meshio.read(path)
    measured = {}
    for name, (number, dim) in m.field_data.items():
        total = 0.0
        for block, physical in zip(m.cells, m.cell_data["gmsh:physical"]):
            p = m.points[block.data[physical == number]]
            if block.type == "tetra" and dim == 3:
                total += np.abs(np.linalg.det(p[:, 1:] - p[:, :1])).sum() / 6
            elif block.type == "triangle" and dim == 2:
                total += np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum() / 2
        measured[(int(dim), name)] = total
    assert measured == {k: pytest.approx(v, rel=1e-9) for k, v in truth.items()}
    # Every tetrahedron, and no triangle but those of the groups: the faces between the
    # guide and the puck belong to no group and are not written.
    assert sum(len(c.data) for c in m.cells if c.type == "tetra") == mesh.n_tets
    assert {c.type for c in m.cells} == {"tetra", "triangle"}
