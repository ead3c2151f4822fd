"""GDS layouts: the loader checked against gdstk and KLayout on the same files, regions
against shapely, and rfic_from_gds around them."""

import math
import random

import numpy as np
import pytest

import quellon
import quellon._native as native
from quellon._native import PdkLayer, Stack

gdstk = pytest.importorskip("gdstk")
shapely = pytest.importorskip("shapely")
from shapely.geometry import LinearRing, Polygon  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

testing = native._testing

UNIT = 1e-6  # user unit of the gdstk files (µm)


def hierarchy_library():
    """Nested cells placed with every transformation a reference has, arrays, paths."""
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.Polygon([(0, 0), (3, 0), (3, 1), (1, 2)], layer=1, datatype=0))
    leaf.add(gdstk.rectangle((4, 0), (5, 5), layer=2, datatype=7))
    leaf.add(gdstk.FlexPath([(0, 0), (10, 0)], 0.5, layer=1, simple_path=True))  # a PATH: not imported
    leaf.add(gdstk.Label("pin", (1, 1), layer=1))
    mid = lib.new_cell("MID")
    mid.add(gdstk.Reference(leaf, (10, 0), rotation=math.pi / 2))
    mid.add(gdstk.Reference(leaf, (0, 20), rotation=math.radians(30), magnification=1.5, x_reflection=True))
    mid.add(gdstk.Reference(leaf, (-40, -40), columns=3, rows=2, spacing=(12, 9)))
    mid.add(gdstk.Polygon([(0, 0), (2, 0), (2, 2), (0, 2)], layer=40000, datatype=65535))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(mid, (100, 50), rotation=math.pi, x_reflection=True))
    top.add(gdstk.Reference(mid, (0, 0), rotation=math.radians(-45), magnification=0.5,
                            columns=2, rows=3, spacing=(60, 70)))
    top.add(gdstk.rectangle((-5, -5), (-1, -1), layer=3))
    return lib


def write(lib, tmp_path, name="layout.gds"):
    path = tmp_path / name
    lib.write_gds(str(path))
    return path


def ours(path, top=None):
    cell, polygons = testing.load_gds_layout(str(path), top)
    return cell, [(layer, dt, np.array(points) / UNIT) for layer, dt, points in polygons]


def match_multisets(a, b, tol, key=lambda p: p):
    """Pairs every polygon of `a` with an equal one of `b` (same layer, datatype and
    vertices within tol after `key`); both lists must be used up."""
    assert len(a) == len(b)
    left = list(b)
    for layer, dt, pts in a:
        k = key(pts)
        for i, (l2, d2, p2) in enumerate(left):
            k2 = key(p2)
            if l2 == layer and d2 == dt and k2.shape == k.shape and np.max(np.abs(k2 - k)) <= tol:
                del left[i]
                break
        else:
            raise AssertionError(f"no match for a polygon on {layer}/{dt}: {pts.tolist()}")


def test_flattening_equals_gdstk(tmp_path):
    path = write(hierarchy_library(), tmp_path)
    cell, mine = ours(path)
    assert cell == "TOP"
    theirs_lib = gdstk.read_gds(str(path))
    top = [c for c in theirs_lib.top_level() if c.name == "TOP"][0]
    theirs = [(p.layer, p.datatype, np.array(p.points)) for p in top.get_polygons(include_paths=False)]
    extent = max(np.max(np.abs(p)) for _, _, p in theirs)
    assert len(mine) == 7 * (8 * 2 + 1) + 1  # paths and labels add nothing
    match_multisets(mine, theirs, 1e-12 * extent)
    # Areas as shapely measures them, and reflection flips the orientation.
    for (l1, d1, p1), (l2, d2, p2) in zip(sorted(mine, key=lambda t: (t[0], t[1], t[2].mean(0).tolist())),
                                          sorted(theirs, key=lambda t: (t[0], t[1], t[2].mean(0).tolist()))):
        assert Polygon(p1).area == pytest.approx(Polygon(p2).area, rel=1e-9)
    assert {(layer, dt) for layer, dt, _ in mine} == {(1, 0), (2, 7), (3, 0), (40000, 65535)}


def test_reflection_flips_orientation(tmp_path):
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.Polygon([(0, 0), (3, 0), (3, 1), (1, 2)], layer=1))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(leaf, (0, 0)))
    top.add(gdstk.Reference(leaf, (10, 0), rotation=math.radians(90), x_reflection=True))
    _, mine = ours(write(lib, tmp_path))
    plain, mirrored = (LinearRing(p) for _, _, p in mine)
    assert plain.is_ccw and not mirrored.is_ccw
    # 90° with reflection: local (0, 1) lands on (1, 0) from the origin.
    assert np.allclose(mine[1][2][3] - (10, 0), (2, 1), atol=1e-9)


def test_flattening_equals_klayout(tmp_path):
    db = pytest.importorskip("klayout.db")
    path = write(hierarchy_library(), tmp_path)
    _, mine = ours(path)
    layout = db.Layout()
    layout.read(str(path))
    top = layout.cell("TOP")
    theirs = []
    for index in layout.layer_indexes():
        info = layout.get_info(index)
        it = top.begin_shapes_rec(index)
        while not it.at_end():
            shape = it.shape()
            if shape.is_polygon() or shape.is_box():
                poly = shape.dpolygon.transformed(it.dtrans())
                theirs.append((info.layer, info.datatype, np.array([(p.x, p.y) for p in poly.each_point_hull()])))
            it.next()
    # KLayout keeps its own vertex order (compare the vertices sorted), and places array
    # instances whose lattice steps fall off the database grid on the grid: within one
    # database unit (1e-3 µm) of the exact place.
    def by_vertices(pts):
        return np.array(sorted(map(tuple, pts), key=lambda q: (round(q[0], 2), round(q[1], 2))))
    match_multisets(mine, theirs, 1e-3, key=by_vertices)


def test_top_cell_choice_and_errors(tmp_path):
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    lib.new_cell("A").add(gdstk.rectangle((0, 0), (1, 1)))
    lib.new_cell("B").add(gdstk.rectangle((0, 0), (2, 2)))
    path = write(lib, tmp_path)
    with pytest.raises(ValueError, match=r"^GDS has 2 top-level cells \(A, B\); specify top_cell=\.\.\.$"):
        ours(path)
    assert ours(path, "B")[0] == "B"
    with pytest.raises(ValueError, match="^top_cell C not in GDS; available: A, B$"):
        ours(path, "C")
    with pytest.raises(ValueError, match="^" + str(tmp_path / "missing.gds") + ": "):
        ours(tmp_path / "missing.gds")


def test_every_truncation_is_refused(tmp_path):
    data = write(hierarchy_library(), tmp_path).read_bytes()
    cut = tmp_path / "cut.gds"
    for n in range(0, len(data), max(1, len(data) // 300)):
        cut.write_bytes(data[:n])
        with pytest.raises(ValueError, match=r"^" + str(cut) + r": .* at byte \d+$"):
            ours(cut)


# --- regions --------------------------------------------------------------------------

def region_area(region):
    return sum(Polygon(rings[0], rings[1:]).area for rings in region)


def test_grow_of_rectilinear_layouts_equals_shapely_buffer():
    rng = random.Random(7)
    d = 0.3
    for trial in range(20):
        rects = []
        for _ in range(8):
            x, y = rng.randrange(0, 20) * 0.5, rng.randrange(0, 20) * 0.5
            w, h = rng.randrange(1, 8) * 0.5, rng.randrange(1, 8) * 0.5
            ring = [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]
            if rng.random() < 0.5:
                ring.reverse()  # orientation must not matter
            rects.append([ring])
        # An L and a frame with a hole, placed so that gaps below d occur.
        rects.append([[(11, 0), (14, 0), (14, 1), (12, 1), (12, 3), (11, 3)]])
        rects.append([[(0, 12), (6, 12), (6, 18), (0, 18)], [(2, 14), (2, 16), (4, 16), (4, 14)]])
        grown = testing.region_grow(rects, d)
        reference = unary_union([Polygon(r[0], r[1:]) for r in rects]).buffer(d, join_style="mitre", mitre_limit=2)
        assert region_area(grown) == pytest.approx(reference.area, rel=1e-7), trial


def test_union_counts_orientation():
    sq = [(0, 0), (1, 0), (1, 1), (0, 1)]
    assert testing.region_union([[sq], [sq[::-1]]]) == []
    assert region_area(testing.region_union([[sq], [sq]])) == pytest.approx(1.0)


# --- rfic_from_gds ------------------------------------------------------------------------

def stack():
    return Stack("s", [PdkLayer("M1", 1, 0, 1e-6, 0.5e-6, type="metal"),
                       PdkLayer("V1", 2, 7, 1.5e-6, 0.5e-6, type="via")])


def test_rfic_from_gds(tmp_path):
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    top = lib.new_cell("TOP")
    top.add(gdstk.rectangle((0, 0), (4, 3), layer=1))
    top.add(gdstk.rectangle((10, 0), (12, 3), layer=1))
    top.add(gdstk.rectangle((0, 0), (1, 1), layer=2, datatype=7))
    top.add(gdstk.rectangle((0, 0), (1, 1), layer=9))
    path = write(lib, tmp_path)
    # The polygon on a layer the stack does not map is left out, with a word.
    left_out = "GDS: 1 polygon on 9/0 left out; no stack layer is drawn on it"
    with pytest.warns(UserWarning) as caught:
        g, cell = quellon.rfic_from_gds(path, stack())
    assert [str(w.message) for w in caught] == [left_out]
    assert cell == "TOP" and isinstance(g, quellon.Geometry)
    ids = g.objects()
    assert len(ids) == 3
    assert [g.name(i) for i in ids] == ["M1", "M1", "V1"]
    assert [g.is_sheet(i) for i in ids] == [False, False, False]
    with pytest.warns(UserWarning, match="^" + left_out + "$"):
        sheets, _ = quellon.rfic_from_gds(str(path), stack(), bbox=(-1e-6, -1e-6, 5e-6, 5e-6), thin_conductors=True)
    assert [sheets.is_sheet(i) for i in sheets.objects()] == [True, False]


def test_rfic_from_gds_refusals(tmp_path):
    path = write(hierarchy_library(), tmp_path)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 4 \(got 3\)"):
        quellon.rfic_from_gds(path, stack(), bbox=(0, 0, 1))
    with pytest.raises(TypeError):
        quellon.rfic_from_gds(path, "not a stack")
    with pytest.raises(ValueError, match="^top_cell X not in GDS; available: LEAF, MID, TOP$"):
        quellon.rfic_from_gds(path, stack(), top_cell="X")
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    lib.new_cell("T").add(gdstk.Polygon([(0, 0), (1, 0), (1, 0), (0, 0)], layer=1))
    with pytest.raises(ValueError, match="^a polygon on layer M1 collapsed to 2 unique vertices$"):
        quellon.rfic_from_gds(write(lib, tmp_path, "flat.gds"), stack())
    assert native.rfic_from_gds.__doc__.startswith("Every stack layer of the GDS layout as prisms")


def test_layouts_the_kernel_cannot_build_are_refused_when_read(tmp_path):
    # A bow-tie boundary passed and failed at bbox() as a "degenerate polygon ring",
    # without its cell, layer or place.
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    sub = lib.new_cell("SUB")
    sub.add(gdstk.Polygon([(0, 0), (10, 10), (10, 0), (0, 10)], layer=1))
    lib.new_cell("TOP").add(gdstk.Reference(sub, (100, 0), rotation=math.pi / 3))
    with pytest.raises(ValueError) as info:
        quellon.rfic_from_gds(write(lib, tmp_path, "bowtie.gds"), stack())
    assert str(info.value) == ("GDS: a polygon on layer 1/0 in cell SUB crosses itself at (5, 5) µm of the cell's "
                               "own coordinates; a polygon's edges must not cross")
    # A cell that references itself once gave "GDS has 0 top-level cells ()".
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    a = lib.new_cell("A")
    a.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    a.add(gdstk.Reference(a, (5, 0)))
    path = write(lib, tmp_path, "self.gds")
    with pytest.raises(ValueError, match=r"^GDS has 0 top-level cells: a reference cycle A -> A \(a cell cannot "
                                         r"contain itself\)$"):
        quellon.rfic_from_gds(path, stack())
    with pytest.raises(ValueError, match=r"^GDS: cell A holds a reference cycle A -> A "):
        quellon.rfic_from_gds(path, stack(), top_cell="A")


def _arrayed(kind):
    lib = gdstk.Library(unit=UNIT, precision=1e-9)
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    top = lib.new_cell("TOP")
    if kind == "array":
        top.add(gdstk.Reference(leaf, (0, 0), columns=32767, rows=1, spacing=(2, 2)))
    elif kind == "array below a reference":
        mid = lib.new_cell("MID")
        mid.add(gdstk.Reference(leaf, (0, 0), columns=200, rows=60, spacing=(2, 2)))
        top.add(gdstk.Reference(mid, (0, 0)))
        top.add(gdstk.rectangle((0, -5), (4, -3), layer=1))
    else:
        for k in range(10001):
            top.add(gdstk.Reference(leaf, (2 * k, 0)))
    return lib


# A layer past the layout's bound was refused from the polygon that crossed it ("the
# polygon from (0.02, 0) at z = 0.000001: the layout places more than 10000 polygons"):
# the refusal names the layer and the array reference that multiplies its shapes.
@pytest.mark.parametrize("kind, count, culprit", [
    ("array", 32767, ": the array reference to LEAF (32767 x 1) in cell TOP places 32767 of them"),
    ("array below a reference", 12001, ": the array reference to LEAF (200 x 60) in cell MID places 12000 of them"),
    ("single references", 10001, ""),
])
def test_a_layer_of_too_many_shapes_is_refused_by_name(tmp_path, kind, count, culprit):
    path = write(_arrayed(kind), tmp_path)
    with pytest.raises(ValueError) as info:
        quellon.rfic_from_gds(path, stack())
    assert str(info.value) == (f"GDS layer M1 (1/0) draws {count} polygons, more than the 10000 a layout takes{culprit}; "
                               "a model of so many takes minutes to build and cannot be meshed in reasonable time "
                               "(flatten a smaller cell with top_cell=..., crop the layout or place fewer shapes)")
