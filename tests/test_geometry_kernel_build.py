"""The kernel model built from a geometry's objects, seen from Python: the scene's box,
auto_refine, the refusal of a meaningless cells_across, and the built solids against
gmsh's OpenCASCADE kernel as an independent reference."""

import math
import re

import pytest

import quellon._native as native
from quellon._native import Geometry

from test_geometry_modelling import MESH_MODE, ONE_TET

T = native._testing
INF = math.inf


def test_bbox_of_the_built_objects():
    g = Geometry()
    assert g.bbox() == [INF, INF, INF, -INF, -INF, -INF]
    g.add_box((1.0, 2.0, 3.0), (0.5, 0.0, -1.0))
    g.add_plate((0.0, 0.0, 5.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    box = g.bbox()
    assert isinstance(box, list)
    assert box == pytest.approx([0.0, 0.0, -1.0, 1.5, 2.0, 5.0], abs=1e-15)
    g.remove(1)
    assert g.bbox() == pytest.approx([0.5, 0.0, -1.0, 1.5, 2.0, 2.0], abs=1e-15)


def test_bbox_raises_the_build_error_until_an_edit():
    g = Geometry()
    g.add_box((1.0, 1.0, 1.0))
    g.intersect(0, [0])
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^a solid cannot be its own tool$"):
            g.bbox()
    g.remove(0)  # the edit drops the stored failure: the next build fails anew
    with pytest.raises(RuntimeError, match="^intersect: object 0 is not a solid$"):
        g.bbox()


def test_auto_refine_sizes_thin_objects():
    g = Geometry()
    thin = g.add_box((0.1, 0.1, 0.002), (-0.05, -0.05, -0.001))
    assert g.auto_refine(0.01) == [("vol@(0.0,0.0,0.0)mm", pytest.approx(0.002 / 3, rel=1e-12))]
    assert g.auto_refine(0.01) == []  # it has its own size now

    g = Geometry()
    g.add_box((0.1, 0.1, 0.002), (-0.05, -0.05, -0.001))
    assert g.auto_refine(0.01, min_maxh=0.001) == [("vol@(0.0,0.0,0.0)mm", 0.001)]

    g = Geometry()
    g.add_box((0.1, 0.1, 0.1))  # not thin
    g.add_plate((0.2, 0.0, 0.0), (0.004, 0.0, 0.0), (0.0, 0.05, 0.0))  # flat: its smallest side
    g.add_box((0.1, 0.003, 0.1), (0.5, 0.0, 0.0))
    g.add_box((0.1, 0.001, 0.1), (0.9, 0.0, 0.0), maxh=0.01)  # sized already
    g.add_box((0.1, 0.001, 0.1), (1.2, 0.0, 0.0))
    g.remove(4)
    g.add_box((0.002, 0.1, 0.1), (2.0, 0.0, 0.0))
    assert g.auto_refine(0.01, resolution=2.0) == [
        ("sheet@(202.0,25.0,0.0)mm", pytest.approx(0.002, rel=1e-12)),
        ("vol@(550.0,1.5,50.0)mm", pytest.approx(0.0015, rel=1e-12)),
        ("vol@(2001.0,50.0,50.0)mm", pytest.approx(0.001, rel=1e-12)),
    ]
    assert [o["maxh"] for o in T.geometry_records(g)["objects"]] == [
        None, pytest.approx(0.002), pytest.approx(0.0015), 0.01, None, pytest.approx(0.001)]


def test_auto_refine_refusals(tmp_path):
    g = Geometry()
    g.add_box((1.0, 1.0, 1.0))
    g.intersect(0, [0])
    with pytest.raises(RuntimeError, match="^a solid cannot be its own tool$"):
        g.auto_refine(0.01)
    path = tmp_path / "one.msh"
    path.write_text(ONE_TET)
    meshed = Geometry()
    meshed.load_msh(str(path))
    with pytest.raises(TypeError, match="base_maxh"):
        meshed.auto_refine("x")  # arguments are converted first
    with pytest.raises(RuntimeError, match=re.escape(MESH_MODE)):
        meshed.auto_refine(0.01)


@pytest.mark.parametrize("value, shown", [(math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"),
                                          (0.0, "0"), (-2.0, "-2")])
def test_cells_across_must_be_a_positive_count(value, shown):
    g = Geometry()
    g.cells_across = 4.0
    with pytest.raises(ValueError, match=f"^cells_across must be a positive finite number, got {shown}$"):
        g.cells_across = value
    assert g.cells_across == 4.0
    g.cells_across = None
    assert g.cells_across is None
    g.cells_across = 0.5
    assert g.cells_across == 0.5


# --- against gmsh's OpenCASCADE kernel ----------------------------------------------------

def _surface_distance(p, surfaces):
    """Distance of p from the nearest of the analytic surfaces (planes, cylinders,
    spheres) a solid is bounded by."""
    best = INF
    for kind, *a in surfaces:
        if kind == "plane":
            axis, value = a
            d = abs(p[axis] - value)
        elif kind == "cylinder":  # axis along z
            (cx, cy), r = a
            d = abs(math.hypot(p[0] - cx, p[1] - cy) - r)
        else:
            c, r = a
            d = abs(math.dist(p, c) - r)
        best = min(best, d)
    return best


def _largest_sagitta(triangles, surfaces):
    """The largest distance of a facet's corners, edge midpoints and centroid from the
    true surface."""
    c = 0.0
    for i in range(0, len(triangles), 9):
        a, b, d = triangles[i:i + 3], triangles[i + 3:i + 6], triangles[i + 6:i + 9]
        points = [a, b, d, [(x + y + z) / 3 for x, y, z in zip(a, b, d)]]
        points += [[(x + y) / 2 for x, y in zip(u, v)] for u, v in ((a, b), (b, d), (d, a))]
        c = max(c, max(_surface_distance(p, surfaces) for p in points))
    return c


def _box_planes(x0, y0, z0, x1, y1, z1):
    return [("plane", 0, x0), ("plane", 0, x1), ("plane", 1, y0), ("plane", 1, y1),
            ("plane", 2, z0), ("plane", 2, z1)]


# Each case: how our geometry builds it, how gmsh builds it, the true surfaces, the least
# radius of curvature. Shapes lie apart so that nothing overlaps. The half cylinder is
# the half away from OpenCASCADE's seam (at +x), which would split its side in two.
CASES = {
    "box": (lambda g: g.add_box((1.0, 2.0, 3.0), (0.0, 0.0, 0.0)),
            lambda occ: occ.addBox(0, 0, 0, 1, 2, 3),
            _box_planes(0, 0, 0, 1, 2, 3), INF),
    "cylinder": (lambda g: g.add_cylinder(0.5, 1.0, (5.0, 0.0, 0.0), (0.0, 0.0, 1.0), maxh=0.1),
                 lambda occ: occ.addCylinder(5, 0, 0, 0, 0, 1, 0.5),
                 [("cylinder", (5.0, 0.0), 0.5), ("plane", 2, 0.0), ("plane", 2, 1.0)], 0.5),
    "sphere": (lambda g: g.add_sphere(0.7, (10.0, 0.0, 0.0), maxh=0.05),
               lambda occ: occ.addSphere(10, 0, 0, 0.7),
               [("sphere", (10.0, 0.0, 0.0), 0.7)], 0.7),
    "box with box": (lambda g: g.intersect(g.add_box((2.0, 2.0, 2.0), (20.0, 0.0, 0.0)),
                                           [g.add_box((2.0, 2.0, 2.0), (21.0, 1.0, 1.0))]),
                     lambda occ: occ.intersect([(3, occ.addBox(20, 0, 0, 2, 2, 2))],
                                               [(3, occ.addBox(21, 1, 1, 2, 2, 2))]),
                     _box_planes(21, 1, 1, 22, 2, 2), INF),
    "half cylinder": (lambda g: g.intersect(g.add_cylinder(0.5, 1.0, (30.0, 0.0, 0.0), (0.0, 0.0, 1.0),
                                                           maxh=0.1),
                                            [g.add_box((1.0, 2.0, 3.0), (29.0, -1.0, -1.0))]),
                      lambda occ: occ.intersect([(3, occ.addCylinder(30, 0, 0, 0, 0, 1, 0.5))],
                                                [(3, occ.addBox(29, -1, -1, 1, 2, 3))]),
                      [("cylinder", (30.0, 0.0), 0.5), ("plane", 2, 0.0), ("plane", 2, 1.0),
                       ("plane", 0, 30.0)], 0.5),
}


@pytest.fixture(scope="module")
def gmsh_reference():
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    out = {}
    try:
        for name, (_, make, _, _) in CASES.items():
            gmsh.model.add(name)
            make(gmsh.model.occ)
            gmsh.model.occ.synchronize()
            (dim, tag), = gmsh.model.getEntities(3)
            faces = gmsh.model.getBoundary([(dim, tag)], oriented=False)
            out[name] = {
                "volume": gmsh.model.occ.getMass(dim, tag),
                "area": sum(gmsh.model.occ.getMass(2, f) for _, f in faces),
                "faces": len(faces),
                "box": list(gmsh.model.getBoundingBox(dim, tag)),
            }
            gmsh.model.remove()
    finally:
        gmsh.finalize()
    return out


@pytest.mark.parametrize("name", list(CASES))
def test_solids_match_opencascade(name, gmsh_reference):
    build, _, surfaces, rho = CASES[name]
    g = Geometry()
    build(g)
    solids = [s for s in T.kernel_solids(g) if s["volume"] != 0.0]  # intersection tools are used up
    assert len(solids) == 1
    ours, ref = solids[0], gmsh_reference[name]
    c = _largest_sagitta(ours["triangles"], surfaces)
    s = ref["area"]
    assert abs(ours["volume"] - ref["volume"]) <= c * s + 1e-12, (ours["volume"], ref["volume"], c)
    assert abs(ours["area"] - ref["area"]) <= 2 * (c / rho) * s + 1e-12, (ours["area"], ref["area"])
    for mine, theirs in zip(ours["box"], ref["box"]):
        assert abs(mine - theirs) <= c + 2e-7, (ours["box"], ref["box"])
    assert ours["faces"] == ref["faces"]


def test_fused_solids_match_opencascade(gmsh_reference):
    """Two touching boxes and a cylinder standing on them, fused into one region: the
    volume of the members and the box of the whole against OpenCASCADE's fuse."""
    gmsh = pytest.importorskip("gmsh")
    g = Geometry()
    ids = [g.add_box((1.0, 1.0, 1.0), (0.0, 0.0, 0.0)), g.add_box((1.0, 1.0, 1.0), (1.0, 0.0, 0.0)),
           g.add_cylinder(0.4, 0.5, (1.0, 0.5, 1.0), (0.0, 0.0, 1.0), maxh=0.05)]
    g.fuse(ids)
    solids = T.kernel_solids(g)
    volume = sum(s["volume"] for s in solids)
    box = [min(s["box"][k] for s in solids) for k in range(3)] + [max(s["box"][k] for s in solids)
                                                                  for k in range(3, 6)]
    cylinder = [("cylinder", (1.0, 0.5), 0.4), ("plane", 2, 1.0), ("plane", 2, 1.5)]
    c = _largest_sagitta(solids[2]["triangles"], cylinder)

    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        occ.fuse([(3, occ.addBox(0, 0, 0, 1, 1, 1))],
                 [(3, occ.addBox(1, 0, 0, 1, 1, 1)), (3, occ.addCylinder(1, 0.5, 1, 0, 0, 0.5, 0.4))])
        occ.synchronize()
        (dim, tag), = gmsh.model.getEntities(3)
        ref_volume = occ.getMass(dim, tag)
        faces = gmsh.model.getBoundary([(dim, tag)], oriented=False)
        ref_area = sum(occ.getMass(2, f) for _, f in faces)
        ref_box = gmsh.model.getBoundingBox(dim, tag)
    finally:
        gmsh.finalize()
    assert abs(volume - ref_volume) <= c * ref_area
    for mine, theirs in zip(box, ref_box):
        assert abs(mine - theirs) <= c + 2e-7
    # One region: every member sees the same outer skin, the walls between them gone.
    assert len({round(s["area"], 12) for s in solids}) == 1
    assert abs(solids[0]["area"] - ref_area) <= 2 * (c / 0.4) * ref_area
