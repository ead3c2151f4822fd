"""Geometry.add_step: the solids of STEP files written by gmsh (OpenCASCADE) recorded one
object each with the file's unit, and its refusals, which add nothing."""
import os
import re

import numpy as np
import pytest

gmsh = pytest.importorskip("gmsh")

import quellon._native as native  # noqa: E402
from quellon._native import Geometry  # noqa: E402
from quellon.materials import Air  # noqa: E402
from test_geometry_modelling import MESH_MODE, ONE_TET  # noqa: E402

T = native._testing
NO_SOLID = "no solid (MANIFOLD_SOLID_BREP) in the file"


def write_gmsh_step(path, build):
    """Runs `build` (gmsh.model.occ) in a fresh gmsh model and writes the STEP file."""
    gmsh.initialize(["-noenv"], readConfigFiles=False)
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
    assert Geometry.add_step.__doc__ == ("The solids of a STEP file (one object each, in the file's unit) and\n"
                                         "the length of that unit in metres.")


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
    gmsh.initialize(["-noenv"], readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        exact = sum(gmsh.model.occ.getMass(d, t) for d, t in gmsh.model.occ.importShapes(path) if d == 3)
    finally:
        gmsh.finalize()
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
