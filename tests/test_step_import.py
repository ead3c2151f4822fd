"""Geometry.add_step: the solids of STEP files written by gmsh (OpenCASCADE) recorded one
object each with the file's unit, and its refusals, which add nothing."""
import math
import os
import re

import numpy as np
import pytest

gmsh = pytest.importorskip("gmsh")

import quellon._native as native  # noqa: E402
from quellon._native import Geometry  # noqa: E402
from quellon.materials import Air  # noqa: E402
from test_geometry_mesh_objects import tet_volumes  # noqa: E402
from test_geometry_modelling import MESH_MODE, ONE_TET  # noqa: E402

T = native._testing
NO_SOLID = "no solid (MANIFOLD_SOLID_BREP) in the file"


def write_gmsh_step(path, build):
    """Runs `build` (gmsh.model.occ) in a fresh gmsh model and writes the STEP file."""
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("step")
        build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        gmsh.write(str(path))
    finally:
        gmsh.finalize()
    return str(path)


@pytest.fixture(scope="module")
def three_boxes(tmp_path_factory):
    def build(occ):
        for k in range(3):
            occ.addBox(3 * k, 0, 0, 1, 1, 1)
    return write_gmsh_step(tmp_path_factory.mktemp("step") / "boxes.step", build)


@pytest.fixture(scope="module")
def sheet_only(tmp_path_factory):
    return write_gmsh_step(tmp_path_factory.mktemp("step") / "sheet.step",
                           lambda occ: occ.addRectangle(0, 0, 0, 1, 1))


def objects(g):
    return T.geometry_records(g)["objects"]


def test_signature_and_text():
    assert Geometry.add_step.__text_signature__ == "($self, path, maxh=None)"
    assert Geometry.add_step.__doc__.startswith("The solids of a STEP file (one object each, in the file's unit) "
                                                "and\nthe length of that unit in metres.\n\n")
    # What the return holds and the unit of maxh.
    assert "`(ids, unit_m)`" in Geometry.add_step.__doc__ and "mesh size in the model's unit,\nmetres" in \
        Geometry.add_step.__doc__


def test_three_solids_in_millimetres(three_boxes):
    g = Geometry()
    g.add_box((1, 1, 1))
    assert g.add_step(three_boxes) == ([1, 2, 3], 0.001)
    assert g.add_step(three_boxes, maxh=0.5) == ([4, 5, 6], 0.001)
    recorded = objects(g)
    for k in range(3):
        assert recorded[1 + k]["shape"] == ("StepSolid", {"path": three_boxes, "index": k})
        assert recorded[1 + k]["maxh"] is None and recorded[4 + k]["maxh"] == 0.5


def test_a_relative_path_is_kept_as_given(three_boxes, monkeypatch):
    monkeypatch.chdir(os.path.dirname(three_boxes))
    g = Geometry()
    assert g.add_step("boxes.step") == ([0, 1, 2], 0.001)
    assert objects(g)[0]["shape"][1]["path"] == "boxes.step"


def test_refusals_add_nothing(tmp_path, sheet_only):
    g = Geometry()
    missing = str(tmp_path / "missing.step")
    with pytest.raises(FileNotFoundError, match="^" + re.escape(missing + ": No such file or directory")):
        g.add_step(missing)
    with pytest.raises(ValueError, match="^" + re.escape(f"{sheet_only}: {NO_SOLID}") + "$"):
        g.add_step(sheet_only)
    broken = tmp_path / "broken.step"
    broken.write_bytes(b"ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1=X(;\nENDSEC;\n")
    with pytest.raises(ValueError, match="^" + re.escape(f"{broken}: at byte ")):
        g.add_step(str(broken))
    with pytest.raises(TypeError, match="path"):
        g.add_step(3)
    with pytest.raises(TypeError, match="maxh"):
        g.add_step(str(broken), "fine")
    assert objects(g) == []


def test_mesh_mode_refuses_before_opening_the_file(tmp_path):
    msh = tmp_path / "one.msh"
    msh.write_text(ONE_TET)
    g = Geometry()
    g.load_msh(str(msh))
    with pytest.raises(RuntimeError, match="^" + re.escape(MESH_MODE) + "$"):
        g.add_step(str(tmp_path / "does_not_exist.step"))
    assert objects(g) == []


def test_names_that_are_not_utf8_are_read(three_boxes, tmp_path):
    # A Latin-1 product name: the bytes go to the reader, which takes such strings.
    text = open(three_boxes, "rb").read()
    assert text.count(b"PRODUCT('") > 0
    latin = tmp_path / "latin.step"
    latin.write_bytes(text.replace(b"PRODUCT('", b"PRODUCT('\xe9", 1))
    assert Geometry().add_step(str(latin)) == ([0, 1, 2], 0.001)


def opencascade_volume(path):
    """The volume of the solids of a STEP file as gmsh's OpenCASCADE kernel measures it."""
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        return sum(gmsh.model.occ.getMass(d, t) for d, t in gmsh.model.occ.importShapes(path) if d == 3)
    finally:
        gmsh.finalize()


def tet_volume(mesh):
    nodes, _, _, tets, _ = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)
    a, b, c, d = (p[np.asarray(tets, dtype=np.int64).reshape(-1, 4)[:, k]] for k in range(4))
    return float(np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))).sum() / 6.0)


@pytest.mark.parametrize("shape", ["cylinder", "block less a cylinder"])
def test_curved_solids_keep_their_shape_when_stretched_to_metres(tmp_path, shape):
    # Circular edges of a stretched solid once kept their radius while their frame
    # shrank: a millimetre file taken to metres meshed flattened arcs.
    def build(occ):
        if shape == "cylinder":
            occ.addCylinder(0, 0, 0, 10, 0, 0, 6)
        else:
            occ.cut([(3, occ.addBox(0, 0, 0, 10, 10, 10))], [(3, occ.addCylinder(-1, 10, 10, 12, 0, 0, 6))])

    path = write_gmsh_step(tmp_path / "curved.step", build)
    exact = opencascade_volume(path)
    volumes = {}
    for factor in (1.0, 1e-3, 2.0):
        g = Geometry()
        (solid,), unit = g.add_step(path)
        assert unit == 0.001
        if factor != 1.0:
            g.stretch(solid, (factor, factor, factor), (0.0, 0.0, 0.0))
        g.set_material([solid], Air())
        mesh, _ = g.mesh(maxh=1.5 * factor)
        volumes[factor] = tet_volume(mesh) / factor ** 3
    # The same mesh sizes relative to the part: the same volume, within the chords'
    # sag of the curved faces of gmsh's.
    assert volumes[1e-3] == pytest.approx(volumes[1.0], rel=2e-3)
    assert volumes[2.0] == pytest.approx(volumes[1.0], rel=2e-3)
    assert volumes[1.0] == pytest.approx(exact, rel=0.02)


def _turned_inward(text):
    """The file with every solid's shell taken as an ORIENTED_CLOSED_SHELL of .F.: the
    outward faces gmsh wrote, listed against the solid."""
    ids = [int(m) for m in re.findall(r"^#(\d+)\s*=", text, re.M)]
    free = max(ids) + 1
    added = []

    def wrap(m):
        nonlocal free
        added.append(f"#{free} = ORIENTED_CLOSED_SHELL('',*,{m.group(2)},.F.);")
        free += 1
        return f"{m.group(1)}#{free - 1})"

    text = re.sub(r"(MANIFOLD_SOLID_BREP\('[^']*',\s*)(#\d+)\)", wrap, text)
    assert added
    return re.sub(r"(DATA;\n)", lambda m: m.group(1) + "\n".join(added) + "\n", text, count=1)


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
@pytest.mark.parametrize("shape", ["box", "cylinder", "box less a sphere"])
def test_a_shell_oriented_inward_encloses_its_solid(tmp_path, shape):
    # An outer shell given as ORIENTED_CLOSED_SHELL(.F.) over outward faces once meshed to
    # nothing at all without a word; the solid is what the shell encloses, as gmsh's
    # OpenCASCADE kernel measures it.
    def build(occ):
        if shape == "box":
            occ.addBox(0, 0, 0, 10, 20, 5)
        elif shape == "cylinder":
            occ.addCylinder(0, 0, 0, 0, 0, 10, 4)
        else:
            occ.cut([(3, occ.addBox(0, 0, 0, 10, 10, 10))], [(3, occ.addSphere(10, 10, 10, 6))])

    path = write_gmsh_step(tmp_path / "outward.step", build)
    exact = opencascade_volume(path)
    inward = tmp_path / "inward.step"
    inward.write_text(_turned_inward(open(path).read()))
    volumes = []
    for file in (path, str(inward)):
        g = Geometry()
        (solid,), unit = g.add_step(file)
        g.set_material([solid], Air())
        mesh, stats = g.mesh(maxh=1.5)
        assert stats.n_tets > 0 and "min dihedral none" not in repr(stats)
        volumes.append(tet_volume(mesh))
    # The same solid either way (its triangles' corners in another order, which the
    # mesher may fill a little differently: the finish moves points along the curved
    # wall, within the curvature rule's sag, by some 2e-4 of the volume), and the solid
    # OpenCASCADE measures within the chords' sag of the curved faces.
    assert volumes[1] == pytest.approx(volumes[0], rel=5e-4)
    assert volumes[1] == pytest.approx(exact, rel=0.03)


def mesh_gmsh_solid(path, build, maxh):
    """The mesh and stats of the one solid gmsh builds, read from its STEP file, and its
    volume as OpenCASCADE measures it."""
    path = write_gmsh_step(path, build)
    g = Geometry()
    (solid,), _ = g.add_step(path)
    g.set_material([solid], Air())
    return (*g.mesh(maxh=maxh), opencascade_volume(path))


def _revolved_triangle(occ):
    corners = [occ.addPoint(0, 0, 0), occ.addPoint(3, 0, 0), occ.addPoint(0, 0, 6)]
    lines = [occ.addLine(corners[k], corners[(k + 1) % 3]) for k in range(3)]
    occ.revolve([(2, occ.addPlaneSurface([occ.addCurveLoop(lines)]))], 0, 0, 0, 0, 0, 1, 2 * math.pi)


# Pointed cones written by gmsh: the tessellation about the apex made triangles of the
# apex and two points of one generator, of no area, and "solid 0 does not assemble:
# T-junction repair did not converge in 64 rounds" at every size (the one along x
# happened to pass; the apex at the base stopped the call with a PanicException on a
# collinear facet). OpenCASCADE's volume of the same STEP solid is the reference.
@pytest.mark.parametrize("name, build", [
    ("up", lambda occ: occ.addCone(0, 0, 0, 0, 0, 10, 5, 0)),
    ("down", lambda occ: occ.addCone(0, 0, 10, 0, 0, -10, 5, 0)),
    ("along x", lambda occ: occ.addCone(0, 0, 0, 10, 0, 0, 3, 0)),
    ("a quarter", lambda occ: occ.addCone(0, 0, 0, 0, 0, 10, 5, 0, angle=math.pi / 2)),
    ("apex at the base", lambda occ: occ.addCone(0, 0, 0, 0, 0, 10, 0, 5)),
    ("oblique", lambda occ: occ.addCone(1, 2, 3, 8, 10, 12, 4, 0)),
    ("halved by a box", lambda occ: occ.cut([(3, occ.addCone(0, 0, 0, 0, 0, 10, 5, 0))],
                                            [(3, occ.addBox(-6, 0, -1, 12, 6, 12))])),
    ("a revolved triangle", _revolved_triangle),
    ("two apexes met", lambda occ: occ.fuse([(3, occ.addCone(0, 0, 0, 0, 0, 5, 3, 0))],
                                            [(3, occ.addCone(0, 0, 0, 0, 0, -5, 3, 0))])),
])
@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_pointed_cones_mesh_to_their_volume(tmp_path, name, build):
    mesh, stats, exact = mesh_gmsh_solid(tmp_path / "cone.step", build, 1.0)
    assert stats.quality_min > 1.0
    assert tet_volume(mesh) == pytest.approx(exact, rel=0.02)


SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_seeds", "step")


@pytest.mark.parametrize("entity,numbers", [
    ("#34", "(0.,0.,0.)"),   # the cylinder's axis: the surface would be a line
    ("#40", "(0.,0.)"),      # a parameter line's direction
    ("#28", "(0.,0.,-0.)"),  # a circle's axis, signed zeros
])
def test_a_direction_of_zero_length_is_refused_at_read(tmp_path, entity, numbers):
    text = open(os.path.join(SEEDS, "cylinder.step")).read()
    line = next(ln for ln in text.splitlines() if ln.startswith(entity + " = DIRECTION"))
    path = tmp_path / "zero.step"
    path.write_text(text.replace(line, f"{entity} = DIRECTION('',{numbers});"))
    g = Geometry()
    with pytest.raises(ValueError, match=re.escape(f"{entity}: DIRECTION of zero length")):
        g.add_step(str(path))


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_a_reference_direction_along_the_axis_leaves_the_default_one(tmp_path):
    # The cylinder's reference along its own axis fixes no direction across it; the
    # solid is the same cylinder (it crashed the boolean kernel with a flat frame).
    text = open(os.path.join(SEEDS, "cylinder.step")).read()
    path = tmp_path / "along.step"
    path.write_text(text.replace("#35 = DIRECTION('',(1.,0.,-0.));", "#35 = DIRECTION('',(0.,0.,3.));"))
    volumes = []
    for p in (os.path.join(SEEDS, "cylinder.step"), str(path)):
        g = Geometry()
        g.add_step(p)
        assert g.bbox() == pytest.approx([-0.5, -0.5, 0.0, 0.5, 0.5, 2.0], abs=1e-12)
        mesh, _ = g.mesh(maxh=0.3)
        volumes.append(tet_volumes(mesh)[0].sum())
    assert volumes[1] == pytest.approx(volumes[0], rel=1e-6)
    assert volumes[0] == pytest.approx(math.pi * 0.25 * 2.0, rel=0.1)  # facets at maxh 0.3


MILLIMETRE = "( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) )"


@pytest.mark.parametrize("unit, metres, assumed", [
    (MILLIMETRE, 0.001, False),
    ("( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT($,.METRE.) )", 1.0, False),
    # The same record without its LENGTH_UNIT part: the file names no length unit.
    ("( NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) )", 0.001, True),
])
def test_a_file_without_a_length_unit_is_read_in_millimetres_and_says_so(tmp_path, unit, metres, assumed):
    text = open(os.path.join(SEEDS, "box.step")).read()
    assert text.count(MILLIMETRE) == 1
    path = tmp_path / "box.step"
    path.write_text(text.replace(MILLIMETRE, unit))
    g = Geometry()
    if not assumed:
        assert g.add_step(str(path)) == ([0], metres)  # no warning: the suite turns ours into errors
        return
    said = re.escape(f"add_step: {path} names no length unit (no LENGTH_UNIT in its contexts); its lengths are taken "
                     "as millimetres")
    with pytest.raises(UserWarning, match="^" + said + "$"):
        g.add_step(str(path))  # a warning made an error adds nothing
    assert objects(g) == []
    with pytest.warns(UserWarning, match="^" + said + "$"):
        assert g.add_step(str(path)) == ([0], metres)


ASSEMBLY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "geometry-kernel", "tests", "step_files",
                        "translated.step")
ASSEMBLY_UNIT = "#24 = ( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) );"
PLATE_UNIT = "#368 = ( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) );"
PLATE_FRAME = "#374 = ITEM_DEFINED_TRANSFORMATION('','',#11,#15);"
METRE = "( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT($,.METRE.) );"
INCH = ("( CONVERSION_BASED_UNIT('INCH',#900) LENGTH_UNIT() NAMED_UNIT(#901) );\n"
        "#900 = LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#902);\n"
        "#901 = DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);\n"
        "#902 = ( LENGTH_UNIT() NAMED_UNIT(*) SI_UNIT(.MILLI.,.METRE.) );")


def _cone_in_degrees(text):
    """gmsh's cone with its part's context in degrees (its semi-angle written so), the
    file's first context still in radians."""
    surface = re.search(r"^(#\d+ = CONICAL_SURFACE\('',#\d+,[^,]+,)([^)]+)\);$", text, re.M)
    brep = re.search(r"^(#\d+ = ADVANCED_BREP_SHAPE_REPRESENTATION\('',\([^)]*\),)(#\d+)\);$", text, re.M)
    units = re.search(r"GLOBAL_UNIT_ASSIGNED_CONTEXT\s*\(\((#\d+),(#\d+),(#\d+)\)\)", text)
    length, radian, steradian = units.groups()
    text = text.replace(surface.group(0), f"{surface.group(1)}{math.degrees(float(surface.group(2)))!r});")
    text = text.replace(brep.group(0), f"{brep.group(1)}#900);")
    return text.replace("ENDSEC;\nEND-ISO", (
        f"#900 = ( GEOMETRIC_REPRESENTATION_CONTEXT(3) GLOBAL_UNIT_ASSIGNED_CONTEXT(({length},#901,{steradian})) "
        "REPRESENTATION_CONTEXT('part','') );\n"
        "#901 = ( CONVERSION_BASED_UNIT('DEGREE',#902) NAMED_UNIT(#903) PLANE_ANGLE_UNIT() );\n"
        f"#902 = PLANE_ANGLE_MEASURE_WITH_UNIT(PLANE_ANGLE_MEASURE(0.0174532925199433),{radian});\n"
        "#903 = DIMENSIONAL_EXPONENTS(0.,0.,0.,0.,0.,0.,0.);\nENDSEC;\nEND-ISO"), 1)


def _gmsh_box_mm(path):
    """The box of gmsh's (OpenCASCADE's) import of a STEP file, in millimetres."""
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        boxes = np.array([gmsh.model.occ.getBoundingBox(d, t) for d, t in gmsh.model.occ.importShapes(path) if d == 3])
        return np.concatenate([boxes[:, :3].min(axis=0), boxes[:, 3:].max(axis=0)])
    finally:
        gmsh.finalize()


OWN_FRAME = ("#374 = ITEM_DEFINED_TRANSFORMATION('','',#903,#15);\n"
             "#903 = AXIS2_PLACEMENT_3D('',#904,#13,#14);\n"
             "#904 = CARTESIAN_POINT('',(0.5,0.,0.));")


# Each part in its own context's units, as gmsh (OpenCASCADE) reads them: the 2 x 1 x
# 0.5 plate of a millimetre assembly drawn in metres stood 2 mm long at x 9 ... 11.
@pytest.mark.parametrize("case, changes, unit_m", [
    ("a metre plate in a millimetre assembly", {PLATE_UNIT: "#368 = " + METRE}, 0.001),
    ("an inch plate in a millimetre assembly", {PLATE_UNIT: "#368 = " + INCH}, 0.001),
    ("millimetre parts in a metre assembly", {ASSEMBLY_UNIT: "#24 = " + METRE}, 1.0),
    # The part's frame of the placement half a metre along x: the plate lands 500 mm left.
    ("a metre plate placed by a frame of its own", {PLATE_UNIT: "#368 = " + METRE, PLATE_FRAME: OWN_FRAME}, 0.001),
    ("a cone in degrees in a file in radians", None, 0.001),
])
def test_each_part_is_read_in_its_own_contexts_units(tmp_path, case, changes, unit_m):
    if changes is None:
        text = _cone_in_degrees(open(write_gmsh_step(tmp_path / "cone.step",
                                                     lambda occ: occ.addCone(0, 0, 0, 0, 0, 10, 5, 2))).read())
    else:
        text = open(ASSEMBLY).read()
        for line, given in changes.items():
            assert text.count(line) == 1
            text = text.replace(line, given)
    path = tmp_path / "mixed.step"
    path.write_text(text)
    expected = _gmsh_box_mm(str(path))
    g = Geometry()
    ids, unit = g.add_step(str(path))
    assert unit == unit_m and len(ids) == (1 if changes is None else 2)
    box_mm = np.array(g.bbox()) * unit / 1e-3
    np.testing.assert_allclose(box_mm, expected, rtol=0, atol=3e-3 * np.ptp(expected.reshape(2, 3), axis=0).max())


# Too few numbers where three belong were taken as zeros: a placement's axis of 2
# components stood the part on its side. gmsh leaves such a part out; ours is refused.
@pytest.mark.parametrize("line, given, message", [
    ("#57 = DIRECTION('',(1.,0.,0.));", "#57 = DIRECTION('',(1.,0.));",
     "#57: DIRECTION of 2 components where a 3D direction is expected"),
    ("#17 = DIRECTION('',(0.,0.,1.));", "#17 = DIRECTION('',(1.));",
     "#17: the assembly placement of relationship #373 cannot be read: DIRECTION of 1 component where a 3D "
     "direction is expected"),
    ("#45 = CARTESIAN_POINT('',(-1.,-0.5,-0.25));", "#45 = CARTESIAN_POINT('',(-1.,-0.5));",
     "#45: CARTESIAN_POINT of 2 coordinates where a 3D point is expected"),
])
def test_too_few_components_are_refused(tmp_path, line, given, message):
    text = open(ASSEMBLY).read()
    assert text.count(line) == 1
    path = tmp_path / "short.step"
    path.write_text(text.replace(line, given))
    g = Geometry()
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}") + "$"):
        g.add_step(str(path))
    assert objects(g) == []


def _mapped(text, target, scale_free=True):
    """gmsh's one-solid file with its solid instanced through a MAPPED_ITEM: a shape
    representation (the product's now) lists the item, whose REPRESENTATION_MAP takes
    the solid's representation from its own frame onto `target` (the instances of
    the target, its first one #9005)."""
    brep = re.search(r"^#(\d+) = ADVANCED_BREP_SHAPE_REPRESENTATION\('',\((#\d+),#\d+\),(#\d+)\);$", text, re.M)
    sdr = re.search(r"^(#\d+ = SHAPE_DEFINITION_REPRESENTATION\(#\d+,)(#\d+)\);$", text, re.M)
    rep, frame, context = brep.groups()
    text = text.replace(sdr.group(0), f"{sdr.group(1)}#9001);")
    return text.replace("ENDSEC;\nEND-ISO", (
        f"#9001 = SHAPE_REPRESENTATION('',(#9002,#9003),{context});\n"
        "#9002 = AXIS2_PLACEMENT_3D('',#9010,#9011,#9012);\n"
        "#9003 = MAPPED_ITEM('',#9004,#9005);\n"
        f"#9004 = REPRESENTATION_MAP({frame},#{rep});\n"
        "#9010 = CARTESIAN_POINT('',(0.,0.,0.));\n#9011 = DIRECTION('',(0.,0.,1.));\n"
        "#9012 = DIRECTION('',(1.,0.,0.));\n" + target + "\nENDSEC;\nEND-ISO"), 1)


MOVED = "#9020 = CARTESIAN_POINT('',(20.,0.,0.));\n#9021 = DIRECTION('',(0.,0.,1.));\n"


# A solid instanced through a MAPPED_ITEM stood at its part's origin, x 0 ... 10 mm, where
# gmsh places it at 20 ... 30 mm. The target a frame (moved, turned) or a transformation
# operator without a scale or with a scale of 1 (gmsh's and ours agree), and a scale
# of 2, which OpenCASCADE leaves out and ISO 10303-42 applies about the target's
# origin: the box twice its size from x 20, the cylinder's radius doubled with it.
@pytest.mark.parametrize("case, target, doubled", [
    ("a frame moved", "#9005 = AXIS2_PLACEMENT_3D('',#9020,#9021,#9022);\n" + MOVED +
     "#9022 = DIRECTION('',(1.,0.,0.));", False),
    ("a frame turned", "#9005 = AXIS2_PLACEMENT_3D('',#9020,#9021,#9022);\n" + MOVED +
     "#9022 = DIRECTION('',(0.,1.,0.));", False),
    ("an operator", "#9005 = CARTESIAN_TRANSFORMATION_OPERATOR_3D('','','',#9022,#9023,#9020,$,#9021);\n" + MOVED +
     "#9022 = DIRECTION('',(0.,1.,0.));\n#9023 = DIRECTION('',(-1.,0.,0.));", False),
    ("an operator of scale 1", "#9005 = CARTESIAN_TRANSFORMATION_OPERATOR_3D('','','',$,$,#9020,1.,$);\n" + MOVED,
     False),
    ("an operator of scale 2", "#9005 = CARTESIAN_TRANSFORMATION_OPERATOR_3D('','','',$,$,#9020,2.,$);\n" + MOVED,
     True),
])
@pytest.mark.parametrize("shape", ["box", "cylinder"])
def test_a_mapped_item_places_its_solid_as_gmsh_does(tmp_path, case, target, doubled, shape):
    def build(occ):
        if shape == "box":
            occ.addBox(0, 0, 0, 10, 5, 2)
        else:
            occ.addCylinder(3, 3, 0, 0, 0, 2, 3)
    path = tmp_path / "mapped.step"
    path.write_text(_mapped(open(write_gmsh_step(tmp_path / "part.step", build)).read(), target))
    expected = _gmsh_box_mm(str(path))
    if doubled:  # gmsh's box at the target, twice its size about the target's origin
        origin = np.array([20.0, 0.0, 0.0])
        expected = np.concatenate([origin + 2 * (expected[:3] - origin), origin + 2 * (expected[3:] - origin)])
    g = Geometry()
    ids, unit = g.add_step(str(path))
    assert (len(ids), unit) == (1, 0.001)
    np.testing.assert_allclose(g.bbox(), expected, rtol=0, atol=0.02)
    if doubled and shape == "cylinder":  # the curved face scaled with its points: a volume of 8 times
        g.set_material(ids, Air())
        mesh, _ = g.mesh(maxh=1.0)
        assert tet_volume(mesh) == pytest.approx(8 * math.pi * 3 ** 2 * 2, rel=0.02)


SECOND_LENGTH_UNIT = ("#899 = ( CONVERSION_BASED_UNIT('INCH',#905) LENGTH_UNIT() NAMED_UNIT(#906) );\n"
                      "#905 = LENGTH_MEASURE_WITH_UNIT(LENGTH_MEASURE(25.4),#24);\n"
                      "#906 = DIMENSIONAL_EXPONENTS(1.,0.,0.,0.,0.,0.,0.);\n")


# Values no file can mean, each refused where it is read, naming the entity and the
# value: a conversion factor below zero (its name 'INCH' gave +25.4), a context of a
# millimetre and an inch (the millimetre was taken), a point and a direction of four
# numbers (read by their first three), a mapped item that scales by 0 or mirrors.
@pytest.mark.parametrize("change, message", [
    (lambda t: t.replace(ASSEMBLY_UNIT, "#24 = " + INCH.replace("25.4", "-25.4")),
     "#900: LENGTH_MEASURE_WITH_UNIT makes unit #24 -25.4 times unit #902, -0.0254 in all: a unit's size is a "
     "positive finite number"),
    (lambda t: re.sub(r"GLOBAL_UNIT_ASSIGNED_CONTEXT\(\s*\(#24,", "GLOBAL_UNIT_ASSIGNED_CONTEXT((#24,#899,", t)
     .replace("ENDSEC;\nEND-ISO", SECOND_LENGTH_UNIT + "ENDSEC;\nEND-ISO", 1),
     "#23: the context names two length units, #24 (0.001 m) and #899 (0.0254 m): its lengths are in no one unit"),
    (lambda t: t.replace("#45 = CARTESIAN_POINT('',(-1.,-0.5,-0.25));", "#45 = CARTESIAN_POINT('',(-1.,-0.5,-0.25,"
                                                                        "7.));"),
     "#45: CARTESIAN_POINT of 4 coordinates (-1, -0.5, -0.25, 7): a point has at most 3"),
    (lambda t: t.replace("#57 = DIRECTION('',(1.,0.,0.));", "#57 = DIRECTION('',(1.,0.,0.,0.));"),
     "#57: DIRECTION of 4 components (1, 0, 0, 0): a direction has at most 3"),
])
def test_values_no_file_can_mean_are_refused_naming_entity_and_value(tmp_path, change, message):
    path = tmp_path / "odd.step"
    path.write_text(change(open(ASSEMBLY).read()))
    g = Geometry()
    with pytest.raises(ValueError) as refused:
        g.add_step(str(path))
    assert str(refused.value) == f"{path}: {message}"
    assert objects(g) == []


@pytest.mark.parametrize("target, message", [
    ("#9005 = CARTESIAN_TRANSFORMATION_OPERATOR_3D('','','',$,$,#9020,0.,$);\n" + MOVED,
     "#9005: the instance placement of mapped item #9003 cannot be read: the scale of "
     "CARTESIAN_TRANSFORMATION_OPERATOR_3D is 0: a scale is a positive number"),
    ("#9005 = CARTESIAN_TRANSFORMATION_OPERATOR_3D('','','',$,$,#9020,1.E-300,$);\n" + MOVED,
     "#9005: the instance placement of mapped item #9003 cannot be read: the scale of "
     "CARTESIAN_TRANSFORMATION_OPERATOR_3D is 1e-300: a scale beyond 1e-12 to 1e12 would make the instance or the "
     "rest of the model smaller than the kernel resolves"),
    ("#9005 = CARTESIAN_TRANSFORMATION_OPERATOR_3D('','','',$,#9022,#9020,$,$);\n" + MOVED +
     "#9022 = DIRECTION('',(0.,-1.,0.));",
     "#9005: the instance placement of mapped item #9003 cannot be read: CARTESIAN_TRANSFORMATION_OPERATOR_3D "
     "mirrors its instance (its axis2 makes a left-handed frame): a mirrored solid is not read"),
    ("#9005 = AXIS2_PLACEMENT_3D('',#9020,#9021,#9030);\n" + MOVED,
     "#9030: the instance placement of mapped item #9003 cannot be read: no such instance"),
])
def test_mapped_items_that_cannot_be_placed_are_refused(tmp_path, target, message):
    path = tmp_path / "mapped.step"
    path.write_text(_mapped(open(write_gmsh_step(tmp_path / "part.step",
                                                 lambda occ: occ.addBox(0, 0, 0, 10, 5, 2))).read(), target))
    g = Geometry()
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}") + "$"):
        g.add_step(str(path))
    assert objects(g) == []


# gmsh's loft from an ellipse to an offset circle, a valid OpenCASCADE solid that meshed
# before, was refused at every size with "cannot mesh face 0 (nurbs) ... an edge sample
# off the facets": its bounds' samples were moved onto the exact curves, off the facet
# outline the NURBS face is meshed on. Meshed again, to gmsh's volume within 1 %.
@pytest.mark.parametrize("maxh", [1.5, 2.0])
def test_a_gmsh_loft_meshes_to_its_volume(tmp_path, maxh):
    def build(occ):
        loops = [occ.addCurveLoop([c]) for c in (occ.addEllipse(0, 0, 0, 15, 8), occ.addCircle(3, 0, 20, 7))]
        occ.addThruSections(loops, makeSolid=True, makeRuled=False)
    path = write_gmsh_step(tmp_path / "loft.step", build)
    g = Geometry()
    ids, _ = g.add_step(path)
    g.set_material(ids, Air())
    mesh, _ = g.mesh(maxh=maxh)
    assert tet_volume(mesh) == pytest.approx(opencascade_volume(path), rel=0.01)


# Removing one solid of a multi-solid STEP file was accepted and failed later, in
# faces_of, as a RuntimeError. Refused at remove, naming the file and its objects; all
# of them at once, as a list, is taken.
def test_a_step_files_solids_are_removed_together(three_boxes):
    g = Geometry()
    box = g.add_box((1.0, 1.0, 1.0))
    ids, _ = g.add_step(three_boxes)
    assert "go together" in Geometry.add_step.__doc__ and "go together" in Geometry.remove.__doc__
    with pytest.raises(ValueError, match="^" + re.escape(
            f'remove: object {ids[1]} is one of the 3 solids of STEP file "{three_boxes}" (objects {ids[0]}, {ids[1]}, '
            f'{ids[2]}), which go together: the file is read whole at every build. Remove all of them at once, '
            f'remove([{ids[0]}, {ids[1]}, {ids[2]}]), or none') + "$"):
        g.remove(ids[1])
    with pytest.raises(ValueError, match="go together"):
        g.remove([ids[0], box])
    assert [o["live"] for o in objects(g)] == [True, True, True, True]
    g.remove(ids)
    assert [o["live"] for o in objects(g)] == [True, False, False, False]
    assert len(g.faces_of(box)) == 6


def _ellipsoid(occ):
    sphere = occ.addSphere(0, 0, 0, 10)
    occ.dilate([(3, sphere)], 0, 0, 0, 1, 0.6, 0.4)
    return sphere


def _bored_ellipsoid(occ):
    occ.cut([(3, _ellipsoid(occ))], [(3, occ.addCylinder(0, 0, -10, 0, 0, 20, 2))])


# gmsh writes a dilated sphere as one closed B-spline face bounded by a vertex at a pole:
# refused at the read with "#17: no bounds".
@pytest.mark.parametrize("name, build", [("ellipsoid", _ellipsoid), ("bored ellipsoid", _bored_ellipsoid)])
def test_a_dilated_sphere_as_one_closed_spline_face_meshes_to_its_volume(tmp_path, name, build):
    mesh, _, exact = mesh_gmsh_solid(tmp_path / "ellipsoid.step", build, 0.7)
    assert tet_volume(mesh) == pytest.approx(exact, rel=0.01)
    nodes, tris, _, _, _ = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)[np.unique(np.asarray(tris))]
    on = np.abs(np.linalg.norm(p / [10, 6, 4], axis=1) - 1) * 4
    bore = np.abs(np.hypot(p[:, 0], p[:, 1]) - 2)
    assert np.minimum(on, bore).max() < 1e-3
