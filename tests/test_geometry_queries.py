"""Queries of the built model from Python: the face keys of objects, where keys lie,
the selections by the scene's box, the edges of solids and hollow conductors."""

import math

import pytest

import quellon._native as native
from box_grid import box_grid_msh
from quellon._native import Geometry

T = native._testing

# Box faces by role: -z, +z, -y, +y, -x, +x.
ROLES = range(6)


def cache_state(g):
    return T.geometry_records(g)["cache"]


def unit_cube(g, position=(0.0, 0.0, 0.0)):
    return g.add_box((1.0, 1.0, 1.0), position)


def test_lone_box_has_six_faces_of_its_own():
    g = Geometry()
    g.add_box((2.0, 2.0, 2.0), (10.0, 0.0, 0.0))
    g.remove(0)
    box = unit_cube(g)
    assert g.faces_of(box) == [(box, i, box, -2) for i in ROLES]
    assert g.faces_of(0) == []


def test_touching_solid_is_the_other_side_until_fused():
    g = Geometry()
    a = unit_cube(g)
    b = unit_cube(g, (1.0, 0.0, 0.0))
    across = [k for k in g.faces_of(a) if k[3] >= 0]
    assert len(across) == 1 and across[0][3] == b
    centroid, area, _ = g.extents([across[0]])[0]
    assert centroid[0] == pytest.approx(1.0) and area == pytest.approx(1.0)

    g.fuse([a, b])
    keys = g.faces_of(a)
    assert all(k[2] == a and k[3] == -2 for k in keys)
    # The fused region's outer box is that of both cubes.
    assert g.extents([a])[0][2] == pytest.approx([0, 0, 0, 2, 1, 1])


def test_fuses_that_chain_make_one_region_of_every_member():
    # A later fuse may name a region formed before by any of its members, first or not:
    # every cube ends in one region, and each one's faces are that region's.
    g = Geometry()
    cubes = [unit_cube(g, (float(i), 0.0, 0.0)) for i in range(4)]
    for group in ([0, 1], [2, 0], [3, 1]):
        g.fuse([cubes[i] for i in group])
    for cube in cubes:
        keys = g.faces_of(cube)
        assert keys and all(k[2] == cube and k[3] == -2 for k in keys)
        assert g.extents([cube])[0][2] == pytest.approx([0, 0, 0, 4, 1, 1])


def test_a_sheet_is_one_key_even_when_removed():
    g = Geometry()
    plate = g.add_plate((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    assert g.faces_of(plate) == [(plate, -1, -1, -1)]
    g.remove(plate)
    assert g.faces_of(plate) == [(plate, -1, -1, -1)]


def test_extents_of_keys_matching_nothing_and_of_a_unit_cube():
    g = Geometry()
    box = unit_cube(g)
    (centroid, area, bbox), = g.extents([(box, 9, box, -2)])
    assert centroid == [0.0, 0.0, 0.0]
    assert area == 0.0 and math.copysign(1.0, area) == -1.0
    assert bbox == [math.inf] * 3 + [-math.inf] * 3
    assert g.extents([box]) == [([0.5, 0.5, 0.5], 0.0, [0.0, 0.0, 0.0, 1.0, 1.0, 1.0])]
    # The faces of the cube: each of unit area, centred on its side.
    for (c, a, _), role in zip(g.extents(g.faces_of(box)), ROLES):
        axis = 2 - role // 2
        assert a == pytest.approx(1.0)
        assert c[axis] == pytest.approx(float(role % 2))


def test_select_on_box_keeps_faces_on_the_scene_box():
    g = Geometry()
    cube = unit_cube(g)
    t = 3e-9  # 1e-9 of the scene's largest side, 3
    low = g.add_box((1.0, 1.0, 1.0 - 2 * t), (2.0, 0.0, 0.0))
    near = g.add_box((0.5, 0.5, 1.0 - 0.25 * t), (2.0, 2.0, 0.0))
    boxes = [e[2] for e in g.extents([cube, low, near])]
    # The near box's top, 0.25t below the cube's, is below the model's tolerance (1e-9
    # of its diagonal): the model draws it on the cube's plane.
    assert boxes == [[0, 0, 0, 1, 1, 1], [2, 0, 0, 3, 1, 1 - 2 * t], [2, 2, 0, 2.5, 2.5, 1]]
    tops = [(cube, 1, cube, -2), (low, 1, low, -2), (near, 1, near, -2)]
    # The low box's top lies 2t below the scene's top: off the box.
    assert g.select_on_box(tops, False) == [0, 2]
    # The handles' own box spans z from 1 - 2t to 1: the low top is its bottom.
    assert g.select_on_box(tops, True) == [0, 1, 2]
    assert g.select_extreme(tops, "Z", True) == [0, 2]
    assert g.select_extreme(tops, "z", False) == [1]
    assert g.select_extreme(g.faces_of(cube), "x", True) == [5]


def test_selections_refuse_an_axis_and_take_no_keys():
    g = Geometry()
    unit_cube(g)
    with pytest.raises(ValueError, match=r"^axis must be 'x', 'y' or 'z', got 'q'$"):
        g.select_extreme([], "q", True)
    assert g.select_extreme([], "X", True) == []
    assert g.select_on_box([], True) == []
    assert cache_state(g) == "empty"


def test_edges_of_a_box_and_edge_keys():
    g = Geometry()
    unit_cube(g)
    box = unit_cube(g, (5.0, 0.0, 0.0))
    edges = g.edges_of(box)
    assert [roles for roles, _ in edges] == [(a, b) for a in ROLES for b in ROLES if a < b and a // 2 != b // 2]
    midpoint = dict(edges)[(2, 4)]  # -y and -x meet halfway up
    assert midpoint == pytest.approx([5.0, 0.0, 0.5])
    assert g.extents([(box, (2, 4))]) == [(midpoint, 0.0, midpoint + midpoint)]
    with pytest.raises(ValueError, match=r"^object 1 has no edge \(4, 2\)$"):
        g.extents([(box, (4, 2))])
    assert g.edges_of(999) == []
    with pytest.raises(IndexError, match=r"^id: object 999 does not exist \(the geometry has 2 objects\)$"):
        g.faces_of(999)


def test_face_ids_take_face_keys_only():
    g = Geometry()
    box = unit_cube(g)
    ids = g.face_ids([(box, 1, box, -2), (box, 0, -1, -1)])
    assert len(ids) == 2 and ids == sorted(ids)
    assert g.face_ids([(box, 1, box, 7)]) == []
    with pytest.raises(TypeError):
        g.face_ids([box])


def test_build_failure_is_the_queries_runtime_error():
    g = Geometry()
    box = unit_cube(g)
    g.cut_edges(box, 0.1, False)
    g.remove(box)
    message = f"edge cut on object {box}, which is not a solid"
    for call in (lambda: g.faces_of(box), lambda: g.extents([box]), lambda: g.edges_of(box),
                 lambda: g.face_ids([(box, 0, box, -2)]), lambda: g.select_on_box([box], False)):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            call()


def test_hollow_thin_plate():
    g = Geometry()
    plate = g.add_box((1.0, 1.0, 0.01), (0.0, 0.0, 0.0))
    g.set_name(plate, "trace")
    walls, thickness = g.hollow("trace")
    want = 0.02 / 2.04
    assert want == 0.00980392156862745
    assert abs(thickness - want) <= 4 * math.ulp(want)
    assert walls == [(plate, i, plate, -2) for i in ROLES]
    assert g.is_void(plate)
    assert g.hollow("nobody") is None


def test_hollow_refusals_leave_the_geometry_as_it_was():
    g = Geometry()
    coil = g.add_helix(1e-3, 5e-4, 2.0, 1e-4)
    g.set_name(coil, "coil")
    with pytest.raises(ValueError, match=rf"^_hollow: object {coil}: no closed-form volume for this shape$"):
        g.hollow("coil")
    assert not g.is_void(coil)

    # A build that fails leaves the flags too.
    box = unit_cube(g, (1.0, 1.0, 1.0))
    g.set_name(box, "box")
    g.intersect(box, [box])
    with pytest.raises(ValueError, match=r"^_hollow: object 1: no closed-form volume \(intersected\)$"):
        g.hollow("box")
    other = unit_cube(g, (5.0, 5.0, 5.0))
    g.set_name(other, "other")
    with pytest.raises(ValueError, match=r"^_hollow: a solid cannot be its own tool$"):
        g.hollow("other")
    assert not g.is_void(box) and not g.is_void(other)


def test_surface_impedance_refuses_the_shell_of_a_meshed_solid_inside_the_model():
    # The walls of a lone box (an air cavity's) are the model's outer faces: accepted in
    # one call. A block inside it is a conductor core whose faces carry field on both
    # sides: refused in one call and when the last of its faces comes in a later call.
    g = Geometry()
    cavity = g.add_box((3.0, 3.0, 3.0), (-1.0, -1.0, -1.0))
    walls = g.faces_of(cavity)
    assert g.add_surface_impedance(walls, conductivity=5.8e7, mur=1.0, er=1.0) == 0
    block = unit_cube(g)
    faces = g.faces_of(block)
    assert all(k[3] == cavity for k in faces)
    with pytest.raises(ValueError, match=r"^SurfaceImpedance: the targets cover the complete shell of a solid that is "
                                         r"still meshed \(object 1\), with meshed solids on the far side of its faces\. "
                                         r"On internal faces the BC is a transition sheet"):
        g.add_surface_impedance(faces, conductivity=5.8e7, mur=1.0, er=1.0)
    assert g.add_surface_impedance(faces[:5], conductivity=5.8e7, mur=1.0, er=1.0) == 1
    with pytest.raises(ValueError, match=r"complete shell of a solid that is still meshed \(object 1, with the faces "
                                         r"of earlier surface impedances\)"):
        g.add_surface_impedance(faces[5:], conductivity=5.8e7, mur=1.0, er=1.0)
    g.make_void([block])
    assert g.add_surface_impedance(g.faces_of(block), conductivity=5.8e7, mur=1.0, er=1.0, two_sided=True) == 2


def test_groups_of_a_loaded_mesh_lie_in_its_nodes(tmp_path):
    path = tmp_path / "grid.msh"
    path.write_text(box_grid_msh((2, 1, 1), (2.0, 1.0, 1.0), {"top": ["zmax"], "ends": ["xmin", "xmax"]}))
    g = Geometry()
    g.load_msh(str(path))
    assert g.extents(["air", "top"]) == [([1.0, 0.5, 0.5], 0.0, [0.0, 0.0, 0.0, 2.0, 1.0, 1.0]),
                                         ([1.0, 0.5, 1.0], 0.0, [0.0, 0.0, 1.0, 2.0, 1.0, 1.0])]
    # The selection box is that of the nodes; "ends" spans it along x, flat in no axis.
    assert g.select_on_box(["air", "top", "ends"], False) == [1]
    assert g.select_extreme(["top", "air"], "z", True) == [0]
    with pytest.raises(KeyError, match='no physical group "lid" in the mesh; available: air, '):
        g.extents(["lid"])
    with pytest.raises(RuntimeError, match=r"^the geometry is in mesh mode \(a \.msh file was loaded\)"):
        g.hollow("air")
    with pytest.raises(KeyError, match="no loaded mesh for group 'air'"):
        Geometry().extents(["air"])
