"""Hostile geometry inputs turned into small fixtures: STEP, STL/OBJ, GDSII and FEM JSON
files with magnitudes the kernel cannot compute with, degenerate rings, amplifying
references and counts that disagree with sizes are refused when read, naming the
entity, cell or polygon; object ids past the list, cross-thread use, flat box cavities
and bad primitive values get the documented exceptions. None raises PanicException,
none hangs, and the geometry stays usable."""

import json
import math
import re
import struct
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import quellon  # noqa: F401  (the package provides quellon.materials)
import quellon._native as native
from quellon._native import Geometry, PdkLayer, Stack, TdSession
from quellon.materials import Dielectric
from bspline_cylinder import CONE_SEAM, bspline_cylinder, jittered_cone_seam
from child_env import child_env
from thread_runner import run_on_thread

SEEDS = Path(__file__).resolve().parent / "fuzz_seeds"
BEYOND = "lies beyond 5.780e76, where products of lengths overflow double precision"


def too_small(feature, extent):
    return (f"{feature} lies below 1e-12 of the model's extent {extent}, too small for double precision to "
            "place")


def seed(name):
    return (SEEDS / name).read_text()


# --- STEP -------------------------------------------------------------------------------

SPHERE = "#22 = SPHERICAL_SURFACE('',#23,1.);"
SHELL = "#16 = CLOSED_SHELL('',(#17,#137,#237,#284,#331,#338));"


def shell_listing_face_17(times):
    return SHELL.replace("(#17,", "(" + "#17," * times)


# (fixture, seed file, text replaced, replacement, message after "{path}: ")
STEP_CASES = [
    ("sphere radius 1e300", "sphere", SPHERE, SPHERE.replace("1.)", "1.E300)"),
     f"#22: radius of SPHERICAL_SURFACE: 1.000e300 {BEYOND}"),
    ("sphere radius 1e-300", "sphere", SPHERE, SPHERE.replace("1.)", "1.E-300)"),
     "#22: radius of SPHERICAL_SURFACE: 1.000e-300 lies below 1.230e-77, where powers of lengths underflow "
     "double precision"),
    ("sphere radius far below the model", "sphere", SPHERE, SPHERE.replace("1.)", "1.E-20)"),
     "#22: the radius " + too_small("1.000e-20", "1.000e0")),
    ("vertex at (1e308, 0)", "sphere", "#21 = CARTESIAN_POINT('',(6.123233995737E-17,-1.499759782662E-32,-1.));",
     "#21 = CARTESIAN_POINT('',(1.E308,0.,0.));", f"#21: CARTESIAN_POINT 1.000e308 {BEYOND}"),
    ("box vertex moved to z = 1.2e29", "box", "#25 = CARTESIAN_POINT('',(0.,0.,3.));",
     "#25 = CARTESIAN_POINT('',(0.,0.,1.2E29));", "#56: the edge's length " + too_small("2.000e0", "1.200e29")),
    # The seam circle's centre thrown 1.2e8 away: its samples spanned the gap and the
    # model build ran past 20 s.
    ("a seam circle thrown far from its torus", "torus", "#54 = CARTESIAN_POINT('',(1.,-2.449293598295E-16,0.));",
     "#54 = CARTESIAN_POINT('',(1.,123456789.,0.));",
     "#50: the edge's end (1.300e0, -3.184e-16, -7.348e-17) lies 1.235e8 from its curve, more than 1e-2 of the "
     "model's extent 1.235e8"),
    # A cone of radius 0 leaves the rim at z = 0 in the air and turns through its apex
    # between the rims: the model build took 28 s on the folded facets.
    ("a cone of radius 0", "cone", "#31 = CONICAL_SURFACE('',#32,0.6,0.291456794478);",
     "#31 = CONICAL_SURFACE('',#32,0.,0.291456794478);",
     "#17: the vertex (6.000e-1, -1.470e-16, 0.000e0) lies 5.747e-1 from the face's surface #31, more than 1e-2 of "
     "the model's extent 1.970e0"),
    ("a cylinder of twice its radius", "cylinder", "#31 = CYLINDRICAL_SURFACE('',#32,0.5);",
     "#31 = CYLINDRICAL_SURFACE('',#32,1.);",
     "#17: the vertex (5.000e-1, -1.225e-16, 2.000e0) lies 5.000e-1 from the face's surface #31, more than 1e-2 of "
     "the model's extent 2.449e0"),
    ("a shell listing one face twice", "box", SHELL, shell_listing_face_17(2),
     "#16: face #17 is listed twice in the shell"),
    ("a shell listing one face 100000 times", "box", SHELL, shell_listing_face_17(100000),
     "#16: face #17 is listed twice in the shell"),
    ("an edge loop running one edge twice", "box", "#19 = EDGE_LOOP('',(#20,#55,#83,#111));",
     "#19 = EDGE_LOOP('',(#20,#20,#55,#83,#111));", "#19: edge #21 runs twice the same way in the bounds of one face"),
    # Off its surface a seam's samples fall on either side of the cut: the face's bound
    # tangled into crossings that no finer sampling removed, ending in an internal error.
    ("a cone seam jittered 0.05 off the cone", "cone", CONE_SEAM, jittered_cone_seam(1000, 0.05),
     "#17: its seam, edge #55, lies 0.0527 off its surface, farther than 0.00197 (1e-3 of the model's size): an edge "
     "that closes a surface must lie on it; check the face in the CAD"),
]


@pytest.mark.parametrize("name, source, old, new, message", STEP_CASES, ids=[c[0] for c in STEP_CASES])
def test_step_refusals(tmp_path, name, source, old, new, message):
    text = seed(f"step/{source}.step")
    assert old in text
    path = tmp_path / f"{source}.step"
    path.write_text(text.replace(old, new))
    g = Geometry()
    with pytest.raises(ValueError) as info:
        g.add_step(str(path))
    assert str(info.value) == f"{path}: {message}"
    assert g.objects() == []
    # The unchanged file reads, meshes and bounds the same solid.
    assert g.add_step(str(SEEDS / f"step/{source}.step"))[0] == [0]
    assert all(math.isfinite(x) for x in g.bbox())


@pytest.mark.parametrize("source, factor, message", [
    ("sphere", 1e-7, "#17: the model spans 3.464e-7, less than the 1e-5 units the kernel resolves (scale the model "
                     "up)"),
    ("torus", 1e-12, "#17: the model spans 3.726e-12, less than the 1e-5 units the kernel resolves (scale the model "
                     "up)"),
])
def test_step_models_below_the_kernels_resolution(tmp_path, source, factor, message):
    # Every length of the file scaled down: the kernel's absolute tolerances would swallow
    # the model, and its build would test every piece against every triangle.
    text = seed(f"step/{source}.step")
    data = text.index("DATA;")
    scaled = text[:data] + re.sub(r"(?<![#\w.])-?\d+\.\d*(?:E-?\d+)?",
                                  lambda m: repr(float(m.group(0)) * factor).upper(), text[data:])
    path = tmp_path / f"{source}.step"
    path.write_text(scaled)
    with pytest.raises(ValueError) as info:
        Geometry().add_step(str(path))
    assert str(info.value) == f"{path}: {message}"


def test_step_file_errors_are_os_errors(tmp_path):
    g = Geometry()
    missing = tmp_path / "missing.step"
    with pytest.raises(FileNotFoundError) as info:
        g.add_step(str(missing))
    assert str(info.value) == f"{missing}: No such file or directory (os error 2)"
    with pytest.raises(IsADirectoryError) as info:
        g.add_step(str(tmp_path))
    assert str(info.value) == f"{tmp_path}: Is a directory (os error 21)"
    # A file that went away after add_step: the model build raises the same error.
    moved = tmp_path / "box.step"
    moved.write_text(seed("step/box.step"))
    assert g.add_step(str(moved))[0] == [0]
    moved.unlink()
    with pytest.raises(FileNotFoundError, match=f"^{moved}: No such file or directory"):
        g.bbox()



BSPLINE_CHILD = r"""
import json, sys
import numpy as np
import quellon._native as native
from quellon._native import Geometry
g = Geometry()
g.add_step(sys.argv[1])
box = list(g.bbox())
read = native._testing.step_read(open(sys.argv[1], "rb").read(), 1)
np.save(sys.argv[2], read["corners"])
print(json.dumps({"box": box, "chord": read["chord"]}))
"""


def bspline_cap_curve(text, n):
    """The lower circle of bspline_cylinder(n) as SciPy evaluates it from the file's own
    control points and knots, and the area it encloses: x y' - y x' is a polynomial of
    degree 5 on each knot span, integrated exactly by three Gauss points."""
    interpolate = pytest.importorskip("scipy.interpolate")
    found = dict(re.findall(r"#(\d+) = CARTESIAN_POINT\('',\(([^)]*)\)\);", text))
    refs = re.search(r"B_SPLINE_CURVE_WITH_KNOTS\('',3,\(([^)]*)\)", text).group(1).split(",")
    points = np.array([[float(x) for x in found[r[1:]].split(",")[:2]] for r in refs])
    assert len(points) == n
    knots = np.concatenate([[0.0] * 4, np.arange(1.0, n - 3), [n - 3.0] * 4])
    curve = interpolate.BSpline(knots, points, 3)
    nodes, weights = np.polynomial.legendre.leggauss(3)
    t = (np.arange(n - 3.0)[:, None] + (nodes[None, :] + 1) / 2).ravel()
    p, d = curve(t), curve.derivative()(t)
    return curve, 0.25 * np.sum(np.tile(weights, n - 3) * (p[:, 0] * d[:, 1] - p[:, 1] * d[:, 0]))


def signed_areas(triangles):
    """Twice the signed area of each triangle in the (x, y) plane."""
    u, v = triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]
    return u[:, 0] * v[:, 1] - u[:, 1] * v[:, 0]


@pytest.mark.unsanitized(reason="AddressSanitizer cannot run under an address-space limit")
@pytest.mark.parametrize("shape", ["smooth", "spiky"])
def test_step_bspline_of_many_control_points(tmp_path, shape):
    # A cylinder whose lower circle is a B-spline of 10^4 control points (a 0.7 MB file):
    # the smooth one took 17 s in bbox() and the spiky one filled a 4 GB address space
    # (a bound of 2e4 samples whose every pair was tested for crossing, and the lists of
    # finer and finer rounds). Both fit in 2 GB. The box alone is fixed by the upper
    # circle, so the faces read are held against the curve as SciPy evaluates it.
    n = 10000
    text = bspline_cylinder(n, shape)
    path = tmp_path / "bspline.step"
    path.write_text(text)
    run = subprocess.run(["bash", "-c", 'ulimit -v 2000000 && exec "$0" -c "$1" "$2" "$3"', sys.executable,
                          BSPLINE_CHILD, str(path), str(tmp_path / "corners.npy")],
                         env=child_env(QUELLON_NUM_THREADS="1"), capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout)
    assert out["box"] == pytest.approx([-0.5, -0.5, 0.0, 0.5, 0.5, 2.0], abs=1e-9)
    chord = out["chord"]
    triangles = np.load(tmp_path / "corners.npy")
    cap = triangles[np.all(triangles[:, :, 2] == 0.0, axis=1)]
    curve, area = bspline_cap_curve(text, n)
    # The cap faces down, none of its triangles folded over.
    twice = signed_areas(cap)
    assert np.all(twice < 0.0)
    cap_area = -twice.sum() / 2
    if shape == "smooth":
        # Control points on the circle: the curve is the circle to 1e-6 and the solid the
        # cylinder, faceted within the chord tolerance of its surface. A smooth curve
        # needs tens of samples, not two a control point.
        assert np.hypot(*curve(np.linspace(0, n - 3, 100001)).T) == pytest.approx(0.5, abs=1e-6)
        u, v = triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]
        volume = np.einsum("ij,ij->i", triangles[:, 0], np.cross(u, v)).sum() / 6
        assert volume == pytest.approx(2.0 * area, abs=chord * (2 * math.pi * 0.5 * 2.0 + 2 * area))
        assert cap_area == pytest.approx(area, abs=chord * 2 * math.pi * 0.5)
        assert len(np.unique(cap.reshape(-1, 3), axis=0)) <= 100
        return
    # Spikes far narrower than the chord tolerance: the cap is the polygon of kept curve
    # points, each one of the 2n + 1 that SciPy evaluates at uniform parameters, in
    # the curve's order, and every point dropped lies within the chord tolerance of
    # the cap's side that passes it.
    params = np.linspace(0.0, n - 3.0, 2 * n + 1)
    along = curve(params)
    corners = np.unique(cap.reshape(-1, 3)[:, :2], axis=0)
    gap, index = pytest.importorskip("scipy.spatial").cKDTree(along).query(corners)
    assert gap.max() < 1e-9
    kept = np.unique(index)
    assert len(kept) == len(corners) <= 2 * n + 1
    ring = along[kept]
    polygon = 0.5 * np.sum(ring[:, 0] * np.roll(ring[:, 1], -1) - np.roll(ring[:, 0], -1) * ring[:, 1])
    assert cap_area == pytest.approx(polygon, rel=1e-9)
    side = np.searchsorted(kept, np.arange(2 * n + 1), side="right") - 1
    a, b = along[kept[side]], along[kept[(side + 1) % len(kept)]]
    d = b - a
    s = np.clip(np.sum((along - a) * d, axis=1) / np.maximum(np.sum(d * d, axis=1), 1e-300), 0.0, 1.0)
    assert np.linalg.norm(along - (a + s[:, None] * d), axis=1).max() <= chord * (1 + 1e-9)

# --- STL and OBJ ------------------------------------------------------------------------

TET = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TET_FACES = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]


def binary_stl(count=None, tail=b""):
    data = b"binary".ljust(80, b" ") + struct.pack("<I", len(TET_FACES) if count is None else count)
    for face in TET_FACES:
        data += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *TET[i]) for i in face) + b"\0\0"
    return data + tail


def obj(points, faces=TET_FACES):
    return "".join(f"v {x} {y} {z}\n" for x, y, z in points) + "".join(f"f {a + 1} {b + 1} {c + 1}\n"
                                                                        for a, b, c in faces)


def gmsh_triangles(path):
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.merge(str(path))
        return sum(len(t) for t in gmsh.model.mesh.getElements(2)[1])
    finally:
        gmsh.finalize()


def test_binary_stl_with_padding_reads_as_gmsh_reads_it(tmp_path):
    path = tmp_path / "padded.stl"
    path.write_bytes(binary_stl(tail=b"\x01" * 7))
    assert gmsh_triangles(path) == 4
    g = Geometry()
    g.add_import(str(path))
    assert g.bbox() == [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
    (solid,) = native._testing.kernel_solids(g)
    assert solid["volume"] == pytest.approx(1 / 6, rel=1e-12)


# (fixture, file name, content, exception, message after "{path}: ")
SURFACE_CASES = [
    ("truncated binary STL", "cut.stl", binary_stl()[:-10], ValueError,
     "parse error: binary stl with 4 facets (the count at byte 80) is 274 bytes long, not 284"),
    ("binary STL counting 2^31 facets", "count.stl", binary_stl(count=2 ** 31), ValueError,
     "parse error: binary stl with 2147483648 facets (the count at byte 80) is 284 bytes long, not 107374182484"),
    ("a record's worth of bytes past the count", "long.stl", binary_stl(tail=b"\x01" * 57), ValueError,
     "parse error: binary stl with 4 facets (the count at byte 80) is 341 bytes long, not 284"),
    ("OBJ vertex at 1e300", "far.obj", obj([(1e300, 0, 0)] + TET[1:]).encode(), ValueError,
     f"parse error: vertex on line 1: 1.000e300 {BEYOND}"),
    ("OBJ vertex at 1.8e308", "inf.obj", obj([(1.8e308, 0, 0)] + TET[1:]).encode(), ValueError,
     "parse error: bad vertex on line 1"),
    ("OBJ vertex thrown far from the rest", "outlier.obj",
     obj([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1e29, 1e29, 1e29)],
         [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 4), (2, 3, 4), (3, 1, 4)]).encode(), ValueError,
     "parse error: facet 0's extent " + too_small("1.414e0", "1.732e29")),
    # The squares of its spans underflow: measured so, it had no extent and was built.
    ("OBJ scaled to 1e-200", "tiny.obj", obj([(x * 1e-200, y * 1e-200, z * 1e-200) for x, y, z in TET]).encode(),
     ValueError, "parse error: the surface spans 1.732e-200, less than the 1e-5 units the kernel resolves (scale "
                 "the model up)"),
    ("an open surface", "open.obj", obj(TET, TET_FACES[:3]).encode(), ValueError,
     "surface not closed: edge (1, 2) has 1 incident facets (net winding 1), expected 2 with opposite orientation"),
]


@pytest.mark.parametrize("name, file, data, exc, message", SURFACE_CASES, ids=[c[0] for c in SURFACE_CASES])
def test_surface_refusals(tmp_path, name, file, data, exc, message):
    path = tmp_path / file
    path.write_bytes(data)
    g = Geometry()
    g.add_import(str(path))
    with pytest.raises(exc) as info:
        g.bbox()
    assert type(info.value) is exc and str(info.value) == f"{path}: {message}"


def test_objects_that_leave_nothing_have_no_box(tmp_path):
    # An 84-byte binary STL of no facets is read, and leaves a model without faces:
    # no box inside out, an error.
    path = tmp_path / "empty.stl"
    path.write_bytes(binary_stl(count=0)[:84])
    g = Geometry()
    g.add_import(str(path))
    with pytest.raises(RuntimeError, match="^the model is empty: its objects leave no face to bound$"):
        g.bbox()
    g.remove(0)
    assert g.bbox() == [math.inf] * 3 + [-math.inf] * 3


def test_surface_file_errors_are_os_errors(tmp_path):
    # Refused at the call, as add_step refuses; a file gone by the build fails there.
    for path, exc, text in ((tmp_path / "none.stl", FileNotFoundError, "No such file or directory (os error 2)"),
                            (tmp_path, IsADirectoryError, "Is a directory (os error 21)")):
        g = Geometry()
        with pytest.raises(exc) as info:
            g.add_import(str(path))
        assert str(info.value) == f"{path}: {text}"
    gone = tmp_path / "gone.stl"
    gone.write_text("solid x\nendsolid x\n")
    g = Geometry()
    g.add_import(str(gone))
    gone.unlink()
    with pytest.raises(FileNotFoundError) as info:
        g.bbox()
    assert str(info.value) == f"{gone}: io error: No such file or directory (os error 2)"


# --- GDSII --------------------------------------------------------------------------------

def gds_stack():
    return Stack("s", [PdkLayer("M1", 1, 0, 1e-6, 0.5e-6, type="metal")])


def gds_file(tmp_path, build):
    gdstk = pytest.importorskip("gdstk")
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    build(gdstk, lib)
    path = tmp_path / "layout.gds"
    lib.write_gds(str(path))
    return path


def one_array(gdstk, lib):
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    lib.new_cell("TOP").add(gdstk.Reference(leaf, (0, 0), columns=32767, rows=32767, spacing=(2, 2)))


def nested_arrays(gdstk, lib):
    cell = lib.new_cell("LEAF")
    cell.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    for name, pitch in (("A", 2), ("B", 20), ("C", 200)):
        parent = lib.new_cell(name)
        parent.add(gdstk.Reference(cell, (0, 0), columns=10, rows=10, spacing=(pitch, pitch)))
        cell = parent


def collinear(gdstk, lib):
    lib.new_cell("T").add(gdstk.Polygon([(0, 0), (1, 0), (2, 0), (3, 0)], layer=1))


def many_polygons(gdstk, lib):
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    lib.new_cell("TOP").add(gdstk.Reference(leaf, (0, 0), columns=101, rows=100, spacing=(2, 2)))


GDS_CASES = [
    ("one 32767 x 32767 array", one_array,
     "GDS: flattening cell TOP gives 1073676289 polygons, more than the 100000 a layout takes: the array reference to "
     "LEAF (32767 x 32767) in cell TOP multiplies them; flatten a smaller cell with top_cell=..."),
    ("three nested 10 x 10 arrays", nested_arrays,
     "GDS: flattening cell C gives 1000000 polygons, more than the 100000 a layout takes: the array reference to B "
     "(10 x 10) in cell C multiplies them; flatten a smaller cell with top_cell=..."),
    ("a ring of four collinear points", collinear,
     "the polygon from (0, 0) at z = 0.000001: the outer ring encloses no area (its 4 points lie on one line)"),
    ("more polygons than a model takes", many_polygons,
     "GDS layer M1 (1/0) draws 10100 polygons, more than the 10000 a layout takes: the array reference to LEAF "
     "(101 x 100) in cell TOP places 10100 of them; a model of so many takes minutes to build and cannot be meshed "
     "in reasonable time (flatten a smaller cell with top_cell=..., crop the layout or place fewer shapes)"),
]


@pytest.mark.parametrize("name, build, message", GDS_CASES, ids=[c[0] for c in GDS_CASES])
def test_gds_refusals(tmp_path, name, build, message):
    path = gds_file(tmp_path, build)
    with pytest.raises(ValueError) as info:
        native.rfic_from_gds(str(path), gds_stack())
    assert str(info.value) == message


def test_gds_overlapping_copies_are_united_in_the_plane(tmp_path):
    # Fifty squares a 0.03 pitch apart, each over all others: fused as prisms they took
    # minutes; united first they make one prism. Apart and touching squares stay one
    # prism each.
    def build(gdstk, lib):
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
        top = lib.new_cell("TOP")
        top.add(gdstk.Reference(leaf, (0, 0), columns=10, rows=5, spacing=(0.03, 0.03)))
        top.add(gdstk.rectangle((5, 0), (6, 1), layer=1), gdstk.rectangle((6, 0), (7, 1), layer=1))
    path = gds_file(tmp_path, build)
    g, _ = native.rfic_from_gds(str(path), gds_stack())
    assert len(g.objects()) == 3
    assert g.bbox() == pytest.approx([0.0, 0.0, 1e-6, 7e-6, 1.12e-6, 1.5e-6], abs=1e-15)
    (united, *_) = native._testing.kernel_solids(g)
    assert united["volume"] == pytest.approx(1.27 * 1.12 * 0.5e-18, rel=1e-9)
    # Without merging every square stays an object of its own.
    g, _ = native.rfic_from_gds(str(path), gds_stack(), merge=False)
    assert len(g.objects()) == 52


def test_gds_shapes_drawn_twice_are_taken_once(tmp_path):
    # A repeated element and two instances at one spot add coincident copies only.
    def build(gdstk, lib):
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1))
        top = lib.new_cell("TOP")
        top.add(gdstk.rectangle((5, 0), (6, 1), layer=1), gdstk.rectangle((5, 0), (6, 1), layer=1))
        top.add(gdstk.Reference(leaf, (0, 0)), gdstk.Reference(leaf, (0, 0)))
    g, cell = native.rfic_from_gds(str(gds_file(tmp_path, build)), gds_stack())
    assert cell == "TOP" and len(g.objects()) == 2
    assert g.bbox() == pytest.approx([0.0, 0.0, 1e-6, 6e-6, 1e-6, 1.5e-6], abs=1e-18)


def test_gds_sliver_is_refused_without_splitting_for_minutes(tmp_path):
    # A 266-byte file: one corner of a 10 um square pulled 6 mm out into a needle, in a
    # 3 x 3 array whose rows overlap. The sides near its tip are nanometres apart; the
    # split rounds kept adding thousands of edge samples a round and meshing the 6 mm
    # faces again, for minutes, before the mesh was refused.
    def build(gdstk, lib):
        leaf = lib.new_cell("LEAF")
        leaf.add(gdstk.Polygon([(0, 0), (10, 0), (10, 10), (0, 6000)], layer=1))
        lib.new_cell("TOP").add(gdstk.Reference(leaf, (0, 0), columns=3, rows=3, spacing=(20, 20)))
    g, _ = native.rfic_from_gds(str(gds_file(tmp_path, build)), gds_stack())
    start = time.process_time()
    with pytest.raises(RuntimeError) as info:
        g.mesh()
    # Refused after about 2 s of processor time on any thread count; the bound only
    # tells it from the minutes of splitting.
    assert time.process_time() - start < 60
    message = str(info.value)
    assert message.startswith("cannot mesh: ")
    assert "edges of the surface mesh cannot be made Delaunay; splitting them only makes more, worst at" in message
    assert re.search(r"on face \d+ \(plane\)", message)


@pytest.mark.parametrize("side_um, refused", [(4290, True), (300, False)])
def test_gds_square_of_thin_metal_meshes_in_bounded_time_or_is_refused_with_its_count(tmp_path, side_um, refused):
    # One met1 square (0.36 um thick) of a 170-byte file: meshed at 30 thicknesses, one
    # element across, a 4.29 mm square is 9.5e5 flat tetrahedra that took 372 s to
    # finish. It is refused before meshing, with the count; a 0.3 mm one meshes, and the
    # warning's word on the shape of its elements holds.
    def build(gdstk, lib):
        lib.new_cell("TOP").add(gdstk.rectangle((0, 0), (side_um, side_um), layer=68, datatype=20))
    g, _ = native.rfic_from_gds(str(gds_file(tmp_path, build)), Stack.sky130())
    start = time.process_time()
    if refused:
        with pytest.raises(RuntimeError) as info:
            g.mesh()
        # Refused in about 0.1 s of processor time; the bound only tells it from a mesh.
        assert time.process_time() - start < 20
        assert str(info.value) == (
            "cannot mesh: region 1 (object 0 'met1') is 3.6e-7 m thick and meshed at 1.08e-5 m (30 times its "
            "thickness), "
            "one element across, it takes about 9.5e+05 tetrahedra, all of them flat and slow to finish, past the "
            "100000 the mesher gives thin layers on its own: up to 50 times its thickness, past which its elements go "
            "flatter than a degree, it would not fit. Draw it as a sheet, make it thicker, or give cells_across to "
            "mesh it all the same.")
        return
    with pytest.warns(RuntimeWarning) as caught:
        _, stats = g.mesh()
    (said,) = [str(w.message) for w in caught]
    assert said == ("region 1 (object 0 'met1') is 3.6e-7 m thick against a mesh size of 3.75e-5 m: it is meshed at "
                    "1.08e-5 m (30 times its thickness), so that its elements are flat (about 2 degrees, so counted as slivers) "
                    "but no flatter, one element across it. Give it a size, or give cells_across, to choose another.")
    assert 1.5 < stats.quality_min < 3.0 and stats.n_slivers > 0.99 * stats.n_tets
    assert time.process_time() - start < 60


def test_gds_lines_are_said_as_thick_as_their_layer(tmp_path):
    # Six met1 lines 1.26 um wide: 2 V / A, which counts their sides as thinness, made
    # them 2.8e-7 thick in the warning and in the size, where they are 3.6e-7.
    def build(gdstk, lib):
        lib.new_cell("TOP").add(*[gdstk.rectangle((0, 4 * k), (200, 4 * k + 1.26), layer=68, datatype=20)
                                  for k in range(6)])
    g, _ = native.rfic_from_gds(str(gds_file(tmp_path, build)), Stack.sky130())
    with pytest.warns(RuntimeWarning) as caught:
        g.mesh()
    (said,) = [str(w.message) for w in caught]
    assert said.startswith("region 1 (object 0 'met1') is 3.6e-7 m thick against a mesh size of 2.5e-5 m: it is meshed "
                           "at 1.08e-5 m (30 times its thickness), "), said


def test_gds_file_errors_are_os_errors(tmp_path):
    missing = tmp_path / "none.gds"
    with pytest.raises(FileNotFoundError) as info:
        native.rfic_from_gds(str(missing), gds_stack())
    assert str(info.value) == f"{missing}: No such file or directory (os error 2)"
    with pytest.raises(IsADirectoryError):
        native.rfic_from_gds(str(tmp_path), gds_stack())


# --- FEM JSON -----------------------------------------------------------------------------

FEM_OPTIONS = dict(stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0, conductor_maxh_um=5.0,
                   port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None, port_z0=50.0)


def scaled_outlines(doc, factor):
    for c in doc["conductors"]:
        c["polygon"] = [[x * factor, y * factor] for x, y in c["polygon"]]
        c["holes"] = [[[x * factor, y * factor] for x, y in h] for h in c.get("holes", [])]
    for p in doc["ports"]:
        p["x_um"] *= factor
        p["y_um"] *= factor


def far_hole(doc):
    doc["conductors"][0]["holes"][0] = [[x * 1e300, y * 1e300] for x, y in doc["conductors"][0]["holes"][0]]


FEM_CASES = [
    ("outlines scaled by 1e30", lambda d: scaled_outlines(d, 1e30),
     "FEM JSON: the substrate box: the layout's smallest feature " + too_small("5.000e-5", "1.441e26")),
    ("a layer at z = 1e308 um", lambda d: d["stack"]["layers"][0].__setitem__("z_um", 1e308),
     f"FEM JSON: the oxide box: a coordinate 1.000e302 {BEYOND}"),
    ("a hole thrown to 1e300", far_hole,
     f"FEM JSON: conductor 0 on layer M1: hole 1: a point 6.500e295 {BEYOND}"),
    # Every outline merges into one point: a conductor that would vanish, and no panic.
    ("outlines scaled by 1e-300", lambda d: scaled_outlines(d, 1e-300),
     "FEM JSON: conductor 0 (layer M1): its polygon has 1 distinct vertex (vertices closer than 0.01 µm merge) and "
     "encloses no area"),
]


@pytest.mark.parametrize("name, edit, message", FEM_CASES, ids=[c[0] for c in FEM_CASES])
def test_fem_json_refusals(name, edit, message):
    doc = json.loads(seed("fem_json/two_port.json"))
    edit(doc)
    with pytest.raises(ValueError) as info:
        native.rfic_from_fem_json(doc, **FEM_OPTIONS)
    assert str(info.value) == message


# --- threads, box cavities, primitive values -----------------------------------------------

def test_use_from_another_thread_is_refused():
    g = Geometry()
    out = run_on_thread(lambda: g.add_box((1, 1, 1)))
    e = out["error"]
    assert type(e) is RuntimeError
    assert str(e).startswith("quellon::geometry::PyGeometry is unsendable, but sent to another thread (made on "
                             "thread ")
    assert g.objects() == [] and g.add_box((1, 1, 1)) == 0


@pytest.mark.parametrize("lengths, message", [
    ((1, 1e-9, 1e-9), "box cells of 1 x 0.000000001 x 0.000000001 are too flat for the elements: their volume is "
                      "below 1e-11 of the cube of their diagonal (lx/nx, ly/ny and lz/nz must be closer to each "
                      "other)"),
    ((1e300, 1e300, 1e300), "box cells of 1" + "0" * 300 + " x 1" + "0" * 300 + " x 1" + "0" * 300
     + " leave the range of double precision in the element geometry"),
])
def test_flat_or_huge_box_cavities_are_refused(lengths, message):
    with pytest.raises(ValueError) as info:
        TdSession.box_cavity(1, 1, 1, *lengths, 1)
    assert str(info.value) == message
    # A thin but meshable box still makes a session.
    assert TdSession.box_cavity(1, 1, 1, 1, 1e-3, 1e-3, 1).n_dofs() > 0


LENGTHS = "from 1.23e-77 to 5.78e76"
PRIMITIVE_CASES = [
    (lambda g: g.add_cylinder(-1, 1), f"radius must be a length {LENGTHS}, got -1.0"),
    (lambda g: g.add_cylinder(1, 0), f"height must be a length {LENGTHS} either way, got 0.0"),
    (lambda g: g.add_box((-1, 1, 1)), f"size must be three lengths {LENGTHS}, got (-1.0, 1.0, 1.0)"),
    (lambda g: g.add_box((1, 1, 1), (1e300, 0, 0)), "position must be three numbers within ±5.78e76, got "
                                                    "(1e300, 0.0, 0.0)"),
    (lambda g: g.add_sphere(0.0), f"radius must be a length {LENGTHS}, got 0.0"),
    (lambda g: g.add_sphere(1e-300), f"radius must be a length {LENGTHS}, got 1e-300"),
    (lambda g: g.add_cone(1, -1, 1), f"r2 must be 0 or a length {LENGTHS}, got -1.0"),
    (lambda g: g.add_cone(1, 0.5, 1, axis=(0, 0, 0)), "axis must be three numbers within ±5.78e76, not all zero, "
                                                      "got (0.0, 0.0, 0.0)"),
    (lambda g: g.add_torus(1, 2), "minor_radius must be below major_radius = 1.0, got 2.0"),
    (lambda g: g.add_wedge((1, 1, 1), 2), "top_x must be from 0 to size[0] = 1.0, got 2.0"),
    (lambda g: g.add_disc(-1, (0, 0, 0)), f"radius must be a length {LENGTHS}, got -1.0"),
    (lambda g: g.add_plate((0, 0, 0), (0, 0, 0), (0, 1, 0)), "u must be three numbers within ±5.78e76, not all "
                                                              "zero, got (0.0, 0.0, 0.0)"),
    (lambda g: g.add_helix(1e-3, 5e-4, 0, 1e-4), "turns must be positive and finite, got 0.0"),
    (lambda g: g.add_helix(1e-3, 5e-4, 3, 1e-4, points_per_turn=4), "points_per_turn must be at least 8, got 4"),
]


@pytest.mark.parametrize("call, message", PRIMITIVE_CASES)
def test_primitive_values_are_refused_at_the_call(call, message):
    g = Geometry()
    with pytest.raises(ValueError) as info:
        call(g)
    assert str(info.value) == message
    assert g.objects() == []


def test_a_surface_with_a_needle_is_refused_quickly(tmp_path):
    # One vertex of an octahedron thrown 1e9 away: the needle's facets spread over some
    # 1e9 cells of the surface mesher's grid and took minutes, and sizing the needle by its
    # thickness filled memory. The needle is thinner than 1e-6 of the model: refused with
    # where, as a part too thin to resolve.
    points = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1e9)]
    faces = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    path = tmp_path / "needle.obj"
    path.write_text(obj(points, faces))
    g = Geometry()
    g.add_import(str(path))
    with pytest.raises(RuntimeError, match=r"is thinner than the kernel's resolution near \(.*\): it is .* thick"):
        g.mesh()


def tube(gap, inner, length=2.0):
    """A cylinder of radius 1 and length 2 with one of radius 1 - gap in front of it:
    a tube `gap` thick around a second region, or around a hole."""
    g = Geometry()
    g.add_cylinder(1.0, length)
    core = g.add_cylinder(1.0 - gap, length)
    if inner == "void":
        g.make_void([core])
    return g


def tet_volumes(mesh, keep):
    nodes, _, _, tets, tags = mesh.viewer()
    p = np.array(nodes).reshape(-1, 3)[np.array(tets).reshape(-1, 4)]
    v = np.abs(np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]))) / 6
    return v[keep(np.array(tags))].sum()


@pytest.mark.parametrize("length, inner, maxh", [(2.0, "void", 0.1), (2.0, "region", 0.05),
                                                  pytest.param(0.2, "void", 0.1, marks=pytest.mark.heavy),
                                                  pytest.param(0.2, "region", 0.05, marks=pytest.mark.heavy)])
def test_a_thin_tube_meshes_to_its_volume_or_is_refused_as_a_curved_layer(length, inner, maxh):
    # A tube 1e-3 thick, a thousand times the kernel's resolution, is a valid model. Its
    # walls are meshed where their chords sag at most 5 % of its thickness (sides of
    # 0.02), whatever the thin rule's 30 thicknesses (chords sagging 0.11 of it) or maxh.
    # Two metres of it take some 1.9e5 tetrahedra one element across, past the bound of
    # the mesher's own: refused at once, as a curved layer, naming the cells_across that
    # meshes it all the same (never as geometry to repair); 0.2 m of it meshes with its
    # volume and the core's. Every case once either way passed; none meshed.
    gap = 1e-3
    g = tube(gap, inner, length)
    g.set_material([0], Dielectric(2.0))
    if inner == "region":
        g.set_material([1], Dielectric(3.0))
    g.bbox()
    if length == 2.0:
        start = time.process_time()
        with pytest.raises(RuntimeError) as info:
            g.mesh(maxh)
        assert time.process_time() - start < 5.0
        assert re.fullmatch(r"cannot mesh: region 1 \(object 0\) is a curved layer 0\.000991 m thick that bends with a "
                            r"radius of 0\.999 m, meshed at 0\.0199 m so that its faces' chords sag at most 5 % of its "
                            r"thickness: its layers one element across take about 1\.9e\+05 tetrahedra, past the 100000 "
                            r"the mesher gives thin layers on its own\. Give cells_across=0\.033 to mesh them all the "
                            r"same, or draw it thicker\.", str(info.value)), str(info.value)
        return
    with pytest.warns(RuntimeWarning, match="its curved faces are meshed at 0.0199 m"):
        mesh, _ = g.mesh(maxh)
    volumes = sorted(tet_volumes(mesh, lambda tags, t=t: tags == t) for t in set(mesh.viewer()[4]))
    exact = [math.pi * (1.0 - (1.0 - gap) ** 2) * length, math.pi * (1.0 - gap) ** 2 * length]
    assert volumes[0] == pytest.approx(exact[0], rel=0.01)
    if inner == "region":
        assert volumes[1] == pytest.approx(exact[1], rel=0.01)


def walled_tube(gap):
    """The thin tube around a second region (a cylinder of radius 1 - gap), both pierced
    by a void of radius 0.5 whose two ends are cut away with it."""
    g = Geometry()
    g.add_cylinder(1.0, 2.0)
    g.add_cylinder(1.0 - gap, 2.0)
    g.make_void([g.add_cylinder(0.5, 2.0)])
    return g


def open_edges(preview):
    """The triangle sides of a preview that only one triangle has: none on a closed surface."""
    corners = np.concatenate([np.array(c).reshape(-1, 3) for _, c, _ in preview])
    _, point = np.unique(corners.round(12), axis=0, return_inverse=True)
    t = point.reshape(-1, 3)
    sides = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), axis=1)
    _, uses = np.unique(sides, axis=0, return_counts=True)
    return int((uses == 1).sum())


def ring(r_out, r_in):
    return math.pi * (r_out ** 2 - r_in ** 2)


# Model, and its area: the walls (2 pi r times the length 2) and the flat rings.
THIN_GAPS = [
    ("tube 1e-4", lambda: tube(1e-4, "void"), 4 * math.pi * (1.0 + 0.9999) + 2 * ring(1.0, 0.9999)),
    ("walled tube 1e-3", lambda: walled_tube(1e-3),
     4 * math.pi * (1.0 + 0.999 + 0.5) + 2 * ring(1.0, 0.999) + 2 * ring(0.999, 0.5)),
    ("walled tube 1e-4", lambda: walled_tube(1e-4),
     4 * math.pi * (1.0 + 0.9999 + 0.5) + 2 * ring(1.0, 0.9999) + 2 * ring(0.9999, 0.5)),
]


@pytest.mark.parametrize("target", [4000, 200])
@pytest.mark.parametrize("make, area", [case[1:] for case in THIN_GAPS], ids=[case[0] for case in THIN_GAPS])
def test_preview_of_a_thin_gap_draws_every_face(make, area, target):
    # Tubes 1e-3 and 1e-4 thick: the preview draws every face of the model, however
    # coarse, and never asks for a repair (its surface is for display, not to be filled).
    # Rings narrower than the faceting of the cylinders belong to a wall; the drawn
    # surface still closes over them.
    g = make()
    preview = g.preview(target)
    voids = {o for o in g.objects() if g.is_void(o)}
    shown = set()
    for o in g.objects():
        for key in g.faces_of(o):
            # A void's faces on the outside are cut away with it.
            if not (o in voids and -2 in key[2:]):
                shown.update(g.face_ids([key]))
    assert [face for face, _, _ in preview] == sorted(shown)
    assert all(len(corners) >= 9 for _, corners, _ in preview)
    assert open_edges(preview) == 0
    p = np.concatenate([np.array(corners).reshape(-1, 3, 3) for _, corners, _ in preview])
    drawn = 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum()
    # To within the polygons' chords.
    assert drawn == pytest.approx(area, rel=0.05)


@pytest.mark.parametrize("radius, refused", [(3e-5, True), (3e-3, False)])
def test_a_thin_wire_meshes_in_bounded_time_or_is_refused_with_its_count(radius, refused):
    # A wire along 1 in a 2 x 2 x 1 box: the curvature rule sizes its wall at 0.63 of the
    # radius, and the mesh grades from there. At 3e-5 that is some 9e6 tetrahedra and
    # 1e6 wall triangles: the mesh and the preview ran past 60 s. Both are refused before
    # meshing, with the count; at 3e-3 (1e5 tetrahedra) it meshes with the wire's volume.
    g = Geometry()
    g.add_box((2.0, 2.0, 1.0), (-1.0, -1.0, 0.0))
    g.set_material([g.add_cylinder(radius, 1.0)], Dielectric(2.0))
    g.bbox()
    start = time.process_time()
    if refused:
        for call in (g.mesh, g.preview):
            with pytest.raises(RuntimeError) as info:
                call()
            assert re.fullmatch(r"cannot mesh: region 2( \(object 1\))? has faces that bend as tightly as a radius of "
                                r"3e-5 m: the mesh that follows them \(sides of 0\.63 times the radius\) takes about "
                                r"(\S+) tetrahedra and (\S+) surface triangles about them, past the 1000000 the mesher "
                                r"gives curved faces on its own\. Make them bend less tightly \(a larger radius\) or "
                                r"make them smaller\.", str(info.value)), str(info.value)
            # The count of a mesh that follows the wall: two triangles a square of the
            # side, sqrt(8 * 0.05) of the radius (the count is said to two digits).
            wall = 2 * math.pi * radius * 1.0
            assert float(re.search(r"and (\S+) surface", str(info.value)).group(1)) == pytest.approx(
                2 * wall / (0.4 * radius**2), rel=0.06)
        # Refused in well under a second of processor time; the bound only tells it from
        # a mesh.
        assert time.process_time() - start < 20
        return
    # The curvature rule meshes its wall at 0.63 of its radius, elements of a usable
    # shape: no word about a thin part (once warned as "flat ... slivers" at 25 degrees),
    # only the volume its chords cost, checked below.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", r"the mesh of region .* volume than drawn", RuntimeWarning)
        mesh, stats = g.mesh()
    assert stats.quality_min > 20.0
    # Chords of 0.63 r sag 0.05 r: the polygon's area lies within 10 % of the circle's.
    tags = set(mesh.viewer()[4])
    assert len(tags) == 2
    wire = min(tags, key=lambda tag: tet_volumes(mesh, lambda tags: tags == tag))
    assert tet_volumes(mesh, lambda tags: tags == wire) == pytest.approx(math.pi * radius**2, rel=0.1)
    assert stats.n_tets < 1e6
    assert g.preview()
    assert time.process_time() - start < 120
