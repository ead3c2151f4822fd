"""Geometry.preview: a coarse triangulation of every face for display, steered towards a
triangle count, as (face id, corners, normals) with nine values per triangle each."""

import inspect
import math

import numpy as np
import pytest

from quellon._native import Geometry
from box_grid import box_grid_msh


def prism(sides=18, radius=0.5, height=0.3):
    """A regular polygon extruded along z: `sides` + 2 faces."""
    g = Geometry()
    pts = [(radius * math.cos(2 * math.pi * k / sides), radius * math.sin(2 * math.pi * k / sides))
           for k in range(sides)]
    g.extrude(g.add_polygon(pts), height, (0.0, 0.0, 1.0))
    return g


def count(preview):
    return sum(len(corners) // 9 for _, corners, _ in preview)


def test_signature_and_text():
    assert str(inspect.signature(Geometry.preview)) == "(self, /, target_triangles=4000)"
    assert Geometry.preview.__doc__ == (
        "Coarse per-face triangulation for previews: `(face id, corners,\n"
        "normals)`, nine values per triangle each.")


def test_every_face_of_a_twenty_face_model():
    # The triangles cover each face exactly (their areas add up to the prism's surface)
    # and carry its outward unit normal.
    sides, radius, height = 18, 0.5, 0.3
    preview = prism(sides, radius, height).preview()
    assert [face for face, _, _ in preview] == list(range(sides + 2))
    total = 0.0
    for face, corners, normals in preview:
        assert isinstance(face, int) and isinstance(corners, list) and isinstance(normals, list)
        assert len(corners) % 9 == 0 and len(corners) > 0 and len(normals) == len(corners)
        p = np.array(corners).reshape(-1, 3, 3)
        n = np.array(normals).reshape(-1, 3, 3)
        cross = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
        total += 0.5 * np.linalg.norm(cross, axis=1).sum()
        np.testing.assert_allclose(n[:, 0], cross / np.linalg.norm(cross, axis=1)[:, None], atol=1e-12)
        assert (n == n[:, :1]).all()
        # One normal per face, pointing away from the prism's axis or its mid-plane.
        centre = p.reshape(-1, 3).mean(axis=0) - (0.0, 0.0, height / 2)
        assert np.abs(n[:, 0] - n[0, 0]).max() < 1e-9
        assert n[0, 0] @ centre > 0.0
    cap = 0.5 * sides * radius ** 2 * math.sin(2 * math.pi / sides)
    wall = 2 * sides * radius * math.sin(math.pi / sides) * height
    assert total == pytest.approx(2 * cap + wall, rel=1e-12)


def test_the_target_only_coarsens():
    # The default target, none (0) and a target far above the count give the one first
    # preview; smaller targets coarsen it, to about the target where the faces allow.
    g = Geometry()
    g.add_sphere(1.0)
    first = count(g.preview())
    assert 100 < first <= 4240
    assert count(g.preview(0)) == first
    assert count(g.preview(target_triangles=10 ** 9)) == first
    coarse = count(g.preview(100))
    assert coarse < first
    assert coarse <= 1.06 * 100 or coarse < first / 2
    assert count(prism().preview(50)) < count(prism().preview())


def test_mesh_mode_is_not_checked(tmp_path):
    # The preview works on the objects: a loaded mesh has none, nor a new geometry.
    path = tmp_path / "cube.msh"
    path.write_text(box_grid_msh((1, 1, 1), (1.0, 1.0, 1.0), {"walls": ["xmin"]}))
    g = Geometry()
    g.load_msh(str(path))
    assert g.mesh_mode
    assert g.preview() == []
    assert Geometry().preview(0) == []


def test_argument_errors():
    g = prism()
    with pytest.raises(OverflowError) as info:
        g.preview(-1)
    assert info.value.__notes__ == ["while processing 'target_triangles'"]
    with pytest.raises(TypeError) as info:
        g.preview(target_triangles="many")
    assert info.value.__notes__ == ["while processing 'target_triangles'"]
    with pytest.raises(TypeError):
        g.preview(4000, 1)


def triangles(preview):
    return np.concatenate([np.array(corners).reshape(-1, 3, 3) for _, corners, _ in preview])


def total_area(p):
    return 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum()


@pytest.mark.parametrize("reach", [0.0, 0.05], ids=["flush", "past the box"])
def test_voided_holes_are_open(reach):
    # Two round holes through a 1 x 1 x 0.2 box, voids as tall as the box or reaching past
    # it: the solid has the box's six faces (top and bottom pierced) and one wall per hole,
    # no caps across the holes and nothing of the voids outside the box. Its area is that
    # of the round holes to within the 24-sided walls, and that of the solver mesh's
    # boundary.
    r, h, centres = 0.1, 0.2, [(0.3, 0.5), (0.7, 0.5)]
    g = Geometry()
    g.add_box((1.0, 1.0, h))
    g.make_void([g.add_cylinder(r, h + 2 * reach, (x, y, -reach), (0.0, 0.0, 1.0)) for x, y in centres])
    preview = g.preview()
    assert len(preview) == 8
    p = triangles(preview)
    centroid = p.mean(axis=1)
    assert (centroid[:, 2] > -1e-12).all() and (centroid[:, 2] < h + 1e-12).all()
    for x, y in centres:
        assert (np.hypot(centroid[:, 0] - x, centroid[:, 1] - y) > 0.9 * r).all()
    exact = 2 * (1.0 - 2 * math.pi * r ** 2) + 4 * h + 2 * (2 * math.pi * r * h)
    assert total_area(p) == pytest.approx(exact, rel=0.01)
    nodes, tris, _, _, _ = g.mesh(0.1)[0].viewer()
    boundary = np.array(nodes).reshape(-1, 3)[np.array(tris).reshape(-1, 3)]
    assert total_area(p) == pytest.approx(total_area(boundary), rel=0.01)


def test_coarse_targets_of_a_layout_fall_back(tmp_path):
    # A three-turn octagonal spiral: sizes coarser than about a turn's pitch do not mesh
    # its faces, and every target below about 300 asked for one. The preview keeps the
    # coarsest size that meshed: every face, fewer triangles than the default, the area
    # unchanged (the faces are flat).
    gdstk = pytest.importorskip("gdstk")
    from quellon._native import PdkLayer, Stack, rfic_from_gds
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    corners = [(40 + 15 * k / 8) * np.exp(1j * k * math.pi / 4) for k in range(25)]
    path = gdstk.FlexPath([(z.real, z.imag) for z in corners], 8, layer=1)
    lib.new_cell("TOP").add(*path.to_polygons())
    gds = tmp_path / "spiral.gds"
    lib.write_gds(str(gds))
    g, _ = rfic_from_gds(str(gds), Stack("s", [PdkLayer("M1", 1, 0, 1e-6, 0.5e-6, type="metal")]))
    default = g.preview()
    faces = [face for face, _, _ in default]
    area = total_area(triangles(default))
    for target in (500, 300, 200, 100, 50):
        coarse = g.preview(target)
        assert [face for face, _, _ in coarse] == faces
        assert count(coarse) < count(default) or count(default) <= 1.06 * target
        assert total_area(triangles(coarse)) == pytest.approx(area, rel=1e-9)
