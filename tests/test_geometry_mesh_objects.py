"""Meshing a geometry's objects with the kernel: the solver mesh fills the solids, every
region carries its material's tag, and the call's options reach the mesher."""

import math
import re
import time

import numpy as np
import pytest

from quellon._native import FemMesh, Geometry, MeshStats
from quellon.materials import Dielectric


def tet_volumes(mesh):
    nodes, _, _, tets, tet_tags = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)
    t = np.asarray(tets, dtype=np.int64).reshape(-1, 4)
    a, b, c, d = (p[t[:, k]] for k in range(4))
    vol = np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))) / 6.0
    return vol, np.asarray(tet_tags), (a + b + c + d) / 4.0


@pytest.mark.parametrize("start", [0.3, 0.1])  # first mesh far too coarse, far too fine
def test_unit_box_meets_its_element_target(start):
    g = Geometry(maxh=start)
    g.add_box((1.0, 1.0, 1.0))
    first = g.mesh()[1].n_tets
    assert abs(first / 2000 - 1.0) > 0.5
    mesh, stats = g.mesh(target_elements=2000)
    assert isinstance(mesh, FemMesh) and isinstance(stats, MeshStats)
    assert stats.n_tets == mesh.n_tets
    assert abs(stats.n_tets / 2000 - 1.0) < 0.06
    vol = tet_volumes(mesh)[0]
    assert vol.sum() == pytest.approx(1.0, rel=1e-9)
    assert vol.min() > 0.0 and stats.quality_min > 0.0
    # No target, and a target of 0, mesh once at the given size.
    assert g.mesh(target_elements=0)[1].n_tets == first


@pytest.mark.heavy
@pytest.mark.parametrize("size", [(1.0, 1.0, 1.0), (2.0, 1.0, 0.25)])
def test_a_target_reaches_a_geometry_without_a_size(size):
    # No size anywhere: the mesher sizes the model at an eighth of its extent, and the
    # target must still move the count there.
    g = Geometry()
    g.add_box(size)
    untargeted = g.mesh()[1].n_tets
    for target in (200, 2000, 20000):
        mesh, stats = g.mesh(target_elements=target)
        assert stats.n_tets == pytest.approx(target, rel=0.2), (target, untargeted)
        assert tet_volumes(mesh)[0].sum() == pytest.approx(math.prod(size), rel=1e-9)
    assert g.mesh()[1].n_tets == untargeted


def test_cells_across_divides_the_mean_thickness():
    # A region's thickness is 2 V / A, a third of a cube's side: 1.5 cells across a unit
    # box mesh at the size 2/9, like maxh = 2/9 (not at 2/3).
    def tets(**call):
        g = Geometry()
        g.add_box((1.0, 1.0, 1.0))
        return g.mesh(**call)[1].n_tets

    across = tets(maxh=0.5, cells_across=1.5)
    assert across == pytest.approx(tets(maxh=2.0 / 9.0), rel=0.1)
    assert across > 5 * tets(maxh=2.0 / 3.0)


def sandwich(t):
    """A layer t thick between two boxes 0.3 thick, 1 x 1 across; returns the layer's id."""
    g = Geometry()
    g.add_box((1.0, 1.0, 0.3))
    layer = g.add_box((1.0, 1.0, t), (0.0, 0.0, 0.3))
    g.add_box((1.0, 1.0, 0.3), (0.0, 0.0, 0.3 + t))
    g.set_name(layer, "film")
    return g


@pytest.mark.parametrize("t", [4e-3, pytest.param(1e-3, marks=pytest.mark.heavy)])
def test_a_thin_layer_meshes_shaped_and_is_named_in_a_warning(t):
    # The default size (a tenth of the diagonal) is 30 to 120 thicknesses of the layer:
    # elements across it that large would be flat. The layer is meshed finer, and said.
    with pytest.warns(RuntimeWarning) as caught:
        _, stats = sandwich(t).mesh()
    assert stats.quality_min > 1.0
    def shown(x):  # 0.001 m, three significant digits and the unit
        return f"{float(f'{x:.3g}'):g} m"

    thickness = t  # as measured across the layer from its faces
    (message,) = [str(w.message) for w in caught]
    assert message.startswith(f"region 2 (object 1 'film') is {shown(thickness)} thick against a mesh size of 0.125 m")
    assert f"meshed at {shown(30 * thickness)} (30 times its thickness)" in message


def test_a_thin_layer_with_cells_across_is_sized_by_it_without_a_warning():
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _, across = sandwich(1e-2).mesh(maxh=0.2, cells_across=0.2)
    assert across.quality_min > 1.0


def flat_tets(mesh, below=1.0):
    """Smallest dihedral angle (degrees) and centroid of each tetrahedron flatter than
    `below`, from the mesh's points."""
    nodes, _, _, tets, _ = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)
    q = p[np.asarray(tets, dtype=np.int64).reshape(-1, 4)]
    corners = [q[:, k] for k in range(4)]
    normals = []  # outward, each face's opposite corner behind it
    for opposite, (a, b, c) in enumerate(((1, 2, 3), (0, 2, 3), (0, 1, 3), (0, 1, 2))):
        n = np.cross(corners[b] - corners[a], corners[c] - corners[a])
        n *= -np.sign(np.einsum("ij,ij->i", n, corners[opposite] - corners[a]))[:, None]
        normals.append(n / np.linalg.norm(n, axis=1)[:, None])
    angle = np.full(len(q), 180.0)
    for i in range(4):
        for j in range(i + 1, 4):
            cosine = -np.einsum("ij,ij->i", normals[i], normals[j])
            angle = np.minimum(angle, np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0))))
    flat = angle < below
    return angle[flat], q[flat].mean(axis=1)


def fin_on_block(g):
    # A 0.1 mm fin fused on a 10 cm block: its sides see each other 1e-4 apart.
    g.fuse([g.add_box((0.1, 0.1, 0.1)), g.add_box((1e-4, 0.05, 0.02), (0.05, 0.025, 0.1))])


def wall_over_hole(g):
    # A hole 0.1 mm below the block's top: the wall over it is 1e-4 thick.
    g.add_box((0.1, 0.1, 0.1))
    g.make_void([g.add_box((0.05, 0.05, 0.02), (0.025, 0.025, 0.1 - 0.02 - 1e-4))])


def step_on_block(g):
    # Two 10 cm blocks fused side by side, one 1e-5 taller: no wall faces another
    # across the step, which stays flat at this size.
    g.fuse([g.add_box((0.1, 0.1, 0.1)), g.add_box((0.1, 0.1, 0.1 + 1e-5), (0.1, 0.0, 0.0))])


POINT = r"\(([-0-9.]+), ([-0-9.]+), ([-0-9.]+)\)"


@pytest.mark.parametrize("build, volume, thin_near", [
    (fin_on_block, 1e-3 + 1e-4 * 0.05 * 0.02, (0.05, None, None)),
    (wall_over_hole, 1e-3 - 0.05 * 0.05 * 0.02, (None, None, 0.0999)),
    (step_on_block, 2e-3 + 0.01 * 1e-5, None),
], ids=["fin", "wall", "step"])
def test_no_tetrahedron_flatter_than_a_degree_goes_unnamed(build, volume, thin_near):
    # A part of one region thinner than its size is sized at 30 thicknesses there, and
    # said; what stays flatter than a degree is said with where it is.
    g = Geometry(maxh=0.01)
    build(g)
    with pytest.warns(RuntimeWarning) as caught:
        mesh, stats = g.mesh()
    said = [str(w.message) for w in caught]
    assert tet_volumes(mesh)[0].sum() == pytest.approx(volume, rel=1e-9)
    angles, centroids = flat_tets(mesh)
    if thin_near:
        # Sized: nothing flat is left, and the warning names the thin part's place.
        assert len(angles) == 0 and stats.quality_min > 1.0, said
        (text,) = said
        m = re.fullmatch(r"region 1 \(object 0\) is 0\.0001 m thick near " + POINT + r" against a mesh size of "
                         r"0\.01 m: it is meshed there at 0\.003 m \(30 times its thickness\), .*", text)
        assert m, text
        for k, value in enumerate(thin_near):
            if value is not None:
                assert float(m.group(k + 1)) == pytest.approx(value, abs=1e-6), text
        return
    # Left flat: one warning counts the slivers, names the flattest and a box holding them all.
    assert len(angles) > 0
    (text,) = said
    m = re.match(r"(\d+) of the (\d+) tetrahedra (?:is a sliver|are slivers) \(flatter than 10 degrees\), the "
                 r"flattest ([0-9.]+) deg in region 1 \(object 0\) near " + POINT + r".*; all within " + POINT + " to "
                 + POINT + ": ", text)
    assert m, text
    angles, centroids = flat_tets(mesh, below=10.0)
    assert (int(m.group(1)), int(m.group(2))) == (len(angles), stats.n_tets), text
    assert float(m.group(3)) == pytest.approx(angles.min(), abs=0.006), text
    worst = centroids[np.argmin(angles)]
    assert np.allclose([float(m.group(k)) for k in (4, 5, 6)], worst, atol=1e-6), text
    lo = np.array([float(m.group(k)) for k in (7, 8, 9)])
    hi = np.array([float(m.group(k)) for k in (10, 11, 12)])
    assert np.all(centroids >= lo - 1e-6) and np.all(centroids <= hi + 1e-6), text
    # Those flatter than a degree lie along the step.
    _, centroids = flat_tets(mesh)
    assert np.all(np.abs(centroids[:, 0] - 0.1) < 0.05) and np.all(centroids[:, 2] > 0.1 - 1e-3), text


def test_two_boxes_are_two_regions_with_their_material_tags():
    g = Geometry(maxh=0.3)
    left = g.add_box((1.0, 1.0, 1.0))
    right = g.add_box((1.0, 1.0, 1.0), (1.0, 0.0, 0.0))
    g.set_material([left], Dielectric(2.2))
    g.set_material([right], Dielectric(9.8))
    mesh, stats = g.mesh()
    names = {name: tag for tag, name, dim in g.group_names() if dim == 3}
    assert len(names) == 2
    vol, tags, centroids = tet_volumes(mesh)
    # Each material's tetrahedra fill exactly its box: volume 1 and centroids on its side.
    cx = centroids[:, 0]
    per_tag = {}
    for tag in names.values():
        sel = tags == tag
        assert vol[sel].sum() == pytest.approx(1.0, rel=1e-9)
        per_tag[tag] = (cx[sel].min(), cx[sel].max())
    assert set(np.unique(tags)) == set(names.values())
    spans = sorted(per_tag.values())
    assert spans[0][1] < 1.0 < spans[1][0]
    assert sorted(stats.groups.values()) == sorted(int((tags == t).sum()) for t in names.values())
    assert sum(stats.groups.values()) == stats.n_tets


def test_a_void_leaves_a_hole_and_its_group_counts_zero():
    g = Geometry(maxh=0.3)
    outer = g.add_box((2.0, 2.0, 2.0))
    hole = g.add_box((1.0, 1.0, 1.0), (0.5, 0.5, 0.5))
    g.set_material([outer], Dielectric(4.0))
    g.set_material([hole], Dielectric(2.0))
    g.make_void([hole])
    mesh, stats = g.mesh()
    vol = tet_volumes(mesh)[0]
    assert vol.sum() == pytest.approx(7.0, rel=1e-9)
    # The void's material keeps its group, with no element.
    assert sorted(stats.groups.values()) == [0, mesh.n_tets]


# Unit cubes side by side along x, each with its own dielectric (None: no material),
# fused in groups: the cube whose material then fills each one. A group's first member
# names the region; a later group may join a region formed before.
FUSED_FILLS = {
    "second joins first": ([2.0, 3.0], [[0, 1]], [0, 0]),
    "first listed last": ([2.0, 3.0], [[1, 0]], [1, 1]),
    "first without material": ([None, 3.0], [[0, 1]], [None, None]),
    "chained fuses": ([2.0, 3.0, 4.0, 5.0], [[0, 1], [2, 0], [3, 1]], [3, 3, 3, 3]),
    "beside an unfused cube": ([2.0, 3.0, 4.0], [[0, 1]], [0, 0, 2]),
}


@pytest.mark.parametrize("fills, groups, owner", FUSED_FILLS.values(), ids=FUSED_FILLS.keys())
def test_fused_solids_are_one_region_of_the_first_members_material(fills, groups, owner):
    g = Geometry(maxh=0.5)
    cubes = [g.add_box((1.0, 1.0, 1.0), (float(i), 0.0, 0.0)) for i in range(len(fills))]
    for cube, er in zip(cubes, fills):
        if er is not None:
            g.set_material([cube], Dielectric(er))
    for group in groups:
        g.fuse([cubes[i] for i in group])
    mesh, stats = g.mesh()
    vol, tags, centroids = tet_volumes(mesh)
    assert vol.sum() == pytest.approx(len(cubes), rel=1e-9)
    # Materials take tags 1, 2, ... in the order of the cubes that carry them.
    tag_of = {i: k + 1 for k, i in enumerate(i for i, er in enumerate(fills) if er is not None)}
    expected = np.array([0 if owner[i] is None else tag_of[owner[i]] for i in centroids[:, 0].astype(int)])
    np.testing.assert_array_equal(tags, expected)
    # Each tetrahedron counts in one material group at most.
    names = {name: tag for tag, name, dim in g.group_names() if dim == 3}
    assert {name: stats.groups[name] for name in names} == {
        name: int((expected == tag).sum()) for name, tag in names.items()}
    assert sum(stats.groups.values()) == int((expected > 0).sum())


def test_a_fused_members_material_size_gives_way_to_the_first_members():
    # The region takes the first member's size: the later member's fine material size
    # no longer refines it, while on the first member it would.
    def n_tets(fine_on):
        g = Geometry(maxh=0.5)
        cubes = [g.add_box((1.0, 1.0, 1.0), (float(i), 0.0, 0.0)) for i in range(2)]
        for i, cube in enumerate(cubes):
            g.set_material([cube], Dielectric(2.0 + i, maxh=0.15 if i in fine_on else None))
        g.fuse(cubes)
        return g.mesh()[1].n_tets

    coarse = n_tets(())
    assert n_tets((1,)) == coarse
    assert n_tets((0,)) > 5 * coarse


def tagged_area(mesh, tag):
    nodes, tris, tri_tags, _, _ = mesh.viewer()
    p = np.asarray(nodes, dtype=float).reshape(-1, 3)
    t = np.asarray(tris, dtype=np.int64).reshape(-1, 3)[np.asarray(tri_tags) == tag]
    a, b, c = (p[t[:, k]] for k in range(3))
    return 0.5 * np.linalg.norm(np.cross(b - a, c - a), axis=1).sum(), p[np.unique(t)]


# A plate in a box: in the open, standing on the floor, under another plate, against a
# wall. Each meshes (its edge where it touches a face is kept in that face), covers its
# whole parallelogram (corners kept), and a physics placed on the plate object (the way
# the layout builders place ports) lands on its triangles as it does through its face key.
@pytest.mark.parametrize("corner, u, v, extra", [
    ((0.3, 0.3, 0.5), (0.4, 0, 0), (0, 0.4, 0), None),
    ((0.3, 0.2, 0.0), (0.4, 0, 0), (0, 0, 0.5), None),
    ((0.3, 0.5, 0.0), (0.4, 0, 0), (0, 0, 0.5), ((0.25, 0.25, 0.5), (0.5, 0, 0), (0, 0.5, 0))),
    ((0.0, 0.25, 0.25), (0.5, 0, 0), (0, 0.5, 0.5), None),
])
@pytest.mark.parametrize("by_key", [False, True])
def test_plates_mesh_whole_and_carry_their_physics(corner, u, v, extra, by_key):
    g = Geometry(maxh=0.35)
    g.add_box((1.0, 1.0, 1.0))
    plate = g.add_plate(corner, u, v)
    if extra:
        g.add_plate(*extra)
    g.add_pec(g.faces_of(plate) if by_key else [plate])
    mesh, _ = g.mesh()
    assert tet_volumes(mesh)[0].sum() == pytest.approx(1.0, rel=1e-12)
    (tag,) = {tag for tag, name, dim in g.group_names() if name.startswith("pec")}
    area, points = tagged_area(mesh, tag)
    assert area == pytest.approx(np.linalg.norm(np.cross(u, v)), rel=1e-12)
    c, u, v = (np.asarray(x, dtype=float) for x in (corner, u, v))
    for q in (c, c + u, c + u + v, c + v):
        assert np.abs(points - q).sum(axis=1).min() < 1e-15


D = 1e-9  # far below any mesh size: a drawing's rounding


def boxes(g, *specs):
    """Boxes (lo, hi, er), each filled with its own dielectric, later ones in front."""
    ids = []
    for lo, hi, er in specs:
        ids.append(g.add_box(tuple(h - l for l, h in zip(lo, hi)), tuple(lo)))
        g.set_material([ids[-1]], Dielectric(er))
    return ids


# Boxes whose faces or corners lie 1e-9 apart: overlapping, with a gap in an outer box,
# offset on two axes, a box inside another 1e-9 from its wall. Each meshes as if drawn
# touching, every tetrahedron shaped, and each material fills its box's volume.
NEAR_COINCIDENT = {
    "overlap": [((0, 0, 0), (1, 1, 1), 2.0), ((1 - D, 0, 0), (2 - D, 1, 1), 3.0)],
    "gap": [((-1, -1, -1), (3, 2, 2), 1.5), ((0, 0, 0), (1, 1, 1), 2.0), ((1 + D, 0, 0), (2 + D, 1, 1), 3.0)],
    "corner overlap": [((0, 0, 0), (1, 1, 1), 2.0), ((1 - D, 1 - D, 0), (2, 2, 1), 3.0)],
    "corner gap": [((-1, -1, -1), (3, 3, 2), 1.5), ((0, 0, 0), (1, 1, 1), 2.0), ((1 + D, 1 + D, 1 + D), (2, 2, 2), 3.0)],
    "offset": [((0, 0, 0), (1, 1, 1), 2.0), ((1, D, D), (2, 1 + D, 1 + D), 3.0)],
    "near a wall": [((0, 0, 0), (1, 1, 1), 2.0), ((D, 0.25, 0.25), (0.5, 0.75, 0.75), 3.0)],
    "covered edge": [((0, 0, 0), (1, 1, 1), 2.0), ((0.55, 0, 0), (1.55, 1, 1), 3.0)],
}


def drawn_volumes(specs):
    """Each box's volume less what later boxes cover (here the later ones never overlap
    each other)."""
    out = []
    for i, (lo, hi, _) in enumerate(specs):
        v = np.prod(np.subtract(hi, lo))
        for lo2, hi2, _ in specs[i + 1:]:
            v -= np.prod(np.clip(np.minimum(hi, hi2) - np.maximum(lo, lo2), 0, None))
        out.append(v)
    return out


@pytest.mark.parametrize("name", NEAR_COINCIDENT)
def test_near_coincident_boxes_mesh_as_drawn_touching(name):
    g = Geometry(maxh=0.25)
    specs = NEAR_COINCIDENT[name]
    boxes(g, *specs)
    mesh, stats = g.mesh()
    assert stats.quality_min > 10.0
    # Each box has a material of its own: the volumes per material, largest first.
    vol, tags, _ = tet_volumes(mesh)
    got = sorted(vol[tags == t].sum() for t in np.unique(tags))
    assert got == pytest.approx(sorted(drawn_volumes(specs)), abs=1e-7)


# The same, turned as a whole about a skew axis, by an arbitrary angle and by a right
# angle: the faces no longer lie on axis planes, and coincide only to round-off. Each
# meshes as its unturned self does: every material fills its box's volume and the worst
# tetrahedron is as good, within a degree.
@pytest.mark.parametrize("angle", [0.4, math.pi / 2])
@pytest.mark.parametrize("name", NEAR_COINCIDENT)
def test_turned_near_coincident_boxes_mesh_as_unturned(name, angle):
    specs = NEAR_COINCIDENT[name]
    quality = []
    for turn in (0.0, angle):
        g = Geometry(maxh=0.25)
        for i in boxes(g, *specs):
            g.rotate(i, turn, (1, 2, 3), (0.3, 0.2, 0.1))
        mesh, stats = g.mesh()
        vol, tags, _ = tet_volumes(mesh)
        got = sorted(vol[tags == t].sum() for t in np.unique(tags))
        assert got == pytest.approx(sorted(drawn_volumes(specs)), abs=1e-7)
        quality.append(stats.quality_min)
    assert quality[1] > quality[0] - 1.0


def _cube_against_cube(g, angle, axis, fuse):
    # The second cube turned about its own centre: an exact model whenever the turn maps
    # the axes onto the axes, or is too small to move it.
    first = g.add_box((1.0, 1.0, 1.0))
    second = g.add_box((1.0, 1.0, 1.0), (1.0, 0.0, 0.0))
    g.rotate(second, angle, axis, (1.5, 0.5, 0.5))
    if fuse:
        g.fuse([first, second])
        g.set_material([first], Dielectric(2.0))
        return [2.0]
    g.set_material([first], Dielectric(2.0))
    g.set_material([second], Dielectric(3.0))
    return [1.0, 1.0]


def _turned_whole(build):
    def turn(g, angle, axis, fuse):
        volumes, ids = build(g, fuse)
        for i in ids:
            g.rotate(i, angle, axis, (0.3, 0.2, 0.1))
        return volumes
    return turn


def _overlapping(g, fuse):
    ids = boxes(g, *NEAR_COINCIDENT["covered edge"])
    if fuse:
        g.fuse(ids)
        return [1.55], ids
    return [0.55, 1.0], ids


def _strip_on_substrate(g, fuse):
    substrate = g.add_box((2.0, 1.0, 0.2))
    strip = g.add_box((1.2, 0.2, 0.05), (0.4, 0.4, 0.2))
    g.set_material([substrate], Dielectric(4.0))
    if fuse:
        g.fuse([substrate, strip])
        return [0.412], [substrate, strip]
    g.set_material([strip], Dielectric(1.0))
    return [0.4, 0.012], [substrate, strip]


def _in_an_air_box(g, fuse):
    air = g.add_box((6.0, 6.0, 6.0), (-2.5, -2.5, -2.5))
    g.set_material([air], Dielectric(1.0))
    volumes, ids = _overlapping(g, fuse)
    return [216.0 - 1.55] + volumes, ids


# Round-off in a turn: a cube turned onto itself (half a turn about (1, 1, 0), a third
# about (1, 1, 1)) or by a turn far below any length of the model, against another cube;
# and models turned as a whole (overlapping regions, where the later box claims the
# overlap, a strip on a substrate, a pair inside an unturned air box). Each meshes with
# the exact volumes of the model it stands for, and as well as the unturned model.
TURNED_MODELS = {
    "cube half turn": (_cube_against_cube, math.pi, (1, 1, 0)),
    "cube third turn": (_cube_against_cube, 2 * math.pi / 3, (1, 1, 1)),
    "cube turned 1e-12": (_cube_against_cube, 1e-12, (1, 2, 3)),
    "cube turned 1e-13": (_cube_against_cube, 1e-13, (1, 2, 3)),
    "overlap turned": (_turned_whole(_overlapping), 0.4, (1, 2, 3)),
    "overlap right angle": (_turned_whole(_overlapping), math.pi / 2, (1, 2, 3)),
    "strip turned": (_turned_whole(_strip_on_substrate), 0.4, (1, 2, 3)),
    "strip right angle": (_turned_whole(_strip_on_substrate), math.pi / 2, (1, 2, 3)),
    "in an air box": (_turned_whole(_in_an_air_box), 0.4, (-1, 0.5, 2)),
}


@pytest.mark.parametrize("fuse", [False, True], ids=["regions", "fused"])
@pytest.mark.parametrize("name", TURNED_MODELS)
def test_turned_models_mesh_as_unturned(name, fuse):
    build, angle, axis = TURNED_MODELS[name]
    quality = []
    for turn in (0.0, angle):
        g = Geometry(maxh=0.25 if name != "in an air box" else 0.6)
        expected = build(g, turn, axis, fuse)
        mesh, stats = g.mesh()
        vol, tags, _ = tet_volumes(mesh)
        got = sorted(vol[tags == t].sum() for t in np.unique(tags))
        assert got == pytest.approx(sorted(expected), rel=1e-12)
        quality.append(stats.quality_min)
    assert quality[1] > quality[0] - 1.0


@pytest.mark.parametrize("angle", [0.0, 0.4, math.pi / 2])
def test_intersection_of_turned_boxes_is_the_unturned_one(angle):
    # Cut in the turned coordinates, the coincident faces of both boxes were kept side by
    # side: a seventh face and a worse mesh.
    g = Geometry(maxh=0.25)
    box = g.add_box((1.0, 1.0, 1.0))
    tool = g.add_box((1.0, 1.0, 1.0), (0.55, 0.0, 0.0))
    g.set_material([box], Dielectric(2.0))
    for i in (box, tool):
        g.rotate(i, angle, (1, 2, 3), (0.3, 0.2, 0.1))
    g.intersect(box, [tool])
    assert len(g.faces_of(box)) == 6
    mesh, stats = g.mesh()
    assert tet_volumes(mesh)[0].sum() == pytest.approx(0.45, rel=1e-12)
    assert stats.quality_min > 20.0


# A part thinner than the mesher resolves (1e-6 of the model's extent) is told so, with
# its thickness and how many times too thin, before anything is meshed; parts that merely
# lie that close together are told to meet or part.
@pytest.mark.parametrize("thickness, times", [(1e-6, "1.4"), (1e-7, "14")])
def test_a_part_thinner_than_the_resolution_says_so(thickness, times):
    g = Geometry(maxh=0.2)
    g.set_material([g.add_box((1.0, 1.0, thickness))], Dielectric(2.0))
    text = (r"^cannot mesh: region 1 \(object 0\) is thinner than the kernel's resolution near \([^)]*\): "
            rf"it is {thickness:.0e}".replace("e-0", "e-") + rf" m thick, {times} times thinner than 1\.41e-6 m, 1e-6 "
            r"of the model's extent \(1\.41 m\)\. Make it at least that thick, or draw it as a sheet\.$")
    g.bbox()
    start = time.process_time()
    with pytest.raises(RuntimeError, match=text):
        g.mesh()
    # Refused before meshing: well under a second of processor time (the bound only tells
    # it from a mesh).
    assert time.process_time() - start < 5.0


# A wire or hole of radius 5e-6 in a block 2e-4 wide, with a 1 m box far away: 10 m off
# it meshed with the hole at 46 % of its volume; 700 m off, the mesher ran out of memory
# for its size field after seconds. A face bent below the resolution of the model, or a
# region thinner than it, is refused before anything is sized, naming it.
@pytest.mark.parametrize("kind", ["wire", "hole"])
# The wire or hole (object 1, 4.84e-6 thick) names itself; 700 m off, the block (object 0)
# is below the resolution too, and is named first.
@pytest.mark.parametrize("far, named, thick, extent", [(10.0, 1, r"4\.84e-6", r"11\.1"), (700.0, 0, r"6\.[0-9]{2}e-5", r"70\d")])
def test_a_feature_below_the_resolution_is_refused_before_meshing(kind, far, named, thick, extent):
    text = (rf"^cannot mesh: region \d \(object {named}\) is thinner than the kernel's resolution near \([^)]*\): it is "
            rf"{thick} m thick, [0-9.]+ times thinner than [0-9.e-]+ m, 1e-6 of the model's extent \({extent} m\)\. "
            r"Make it at least that thick, or draw it as a sheet\.$")
    g = Geometry()
    block = g.add_box((2e-4, 2e-4, 2e-4), (-1e-4, -1e-4, 0.0))
    g.set_material([block], Dielectric(2.0))
    wire = g.add_cylinder(5e-6, 2e-4)
    if kind == "hole":
        g.make_void([wire])
    else:
        g.set_material([wire], Dielectric(4.0))
    g.set_material([g.add_box((1.0, 1.0, 1.0), (far, 0.0, 0.0))], Dielectric(1.0))
    g.bbox()
    for call in (g.mesh, g.preview):
        start = time.process_time()
        with pytest.raises(RuntimeError, match=text):
            call()
        # Some 0.1 s: the bound only tells it from sizing and meshing.
        assert time.process_time() - start < 5.0


# Thin parts as (object, lower corner, upper corner of the thin part) once drawn into g:
# beside the other solids the kernel merges their faces into one, and such a part once
# left the mesh without a word (or the model, told "no solid is left", or a mesh error).
def _thin_alone(g, t):
    return g.add_box((1.0, 1.0, t)), (0, 0, 0), (1, 1, t)


def _thin_apart(g, t):
    g.add_box((1.0, 1.0, 1.0))
    return g.add_box((1.0, 1.0, t), (0.0, 0.0, 2.0)), (0, 0, 2), (1, 1, 2 + t)


def _thin_inside(g, t):
    g.add_box((1.0, 1.0, 1.0))
    return g.add_box((0.5, 0.5, t), (0.2, 0.2, 0.5)), (0.2, 0.2, 0.5), (0.7, 0.7, 0.5 + t)


def _thin_on_top(g, t):
    g.add_box((1.0, 1.0, 1.0))
    return g.add_box((1.0, 1.0, t), (0.0, 0.0, 1.0)), (0, 0, 1), (1, 1, 1 + t)


def _thin_void_inside(g, t):
    g.add_box((1.0, 1.0, 1.0))
    slot = g.add_box((0.5, 0.5, t), (0.2, 0.2, 0.5))
    g.make_void([slot])
    return slot, (0.2, 0.2, 0.5), (0.7, 0.7, 0.5 + t)


def _thin_disc_apart(g, t):
    g.add_box((1.0, 1.0, 1.0))
    return g.add_cylinder(0.3, t, (0.0, 0.0, 2.0)), (-0.3, -0.3, 2), (0.3, 0.3, 2 + t)


def _thin_prism_apart(g, t):
    g.add_box((1.0, 1.0, 1.0))
    tri = g.add_polygon([(0, 0, 0), (1, 0, 0), (1, 1, 0)], (0.0, 0.0, 2.0))
    g.extrude(tri, t, (0, 0, 1))
    return tri, (0, 0, 2), (1, 1, 2 + t)


THIN_PARTS = {"alone": _thin_alone, "apart": _thin_apart, "inside": _thin_inside, "on top": _thin_on_top,
              "void inside": _thin_void_inside, "disc apart": _thin_disc_apart, "prism apart": _thin_prism_apart}
THIN_TEXT = re.compile(r"^cannot mesh: region \d+ \(object (\d+)\) is thinner than the kernel's resolution near "
                       r"\(([^,]+), ([^,]+), ([^)]+)\): it is (\S+) m thick, (\S+) times thinner than (\S+) m, 1e-6 "
                       r"of the model's extent \((\S+) m\)\. Make it at least that thick, or draw it as a sheet\.$")


@pytest.mark.parametrize("thickness", [1e-9, 1e-10, 1e-12])
@pytest.mark.parametrize("arrangement", THIN_PARTS)
def test_a_part_merged_flat_by_the_kernel_is_refused_as_too_thin(arrangement, thickness):
    g = Geometry(maxh=0.3)
    thin, lo, hi = THIN_PARTS[arrangement](g, thickness)
    # The unit cube beside it, but for the part alone.
    low, high = (np.array(lo), np.array(hi)) if arrangement == "alone" else (
        np.minimum(lo, 0.0), np.maximum(hi, 1.0))
    with pytest.raises(RuntimeError) as info:
        g.mesh()
    found = THIN_TEXT.match(str(info.value))
    assert found, str(info.value)
    obj, x, y, z, thick, times, resolution, size = found.groups()
    assert int(obj) == thin
    near = np.array([float(x), float(y), float(z)])
    assert np.all(near >= np.array(lo) - 1e-6) and np.all(near <= np.array(hi) + 1e-6), near
    assert float(thick) == pytest.approx(thickness, rel=0.05)
    assert float(size) == pytest.approx(np.linalg.norm(high - low), rel=0.05)
    assert float(resolution) == pytest.approx(1e-6 * float(size), rel=0.05)
    assert float(times) == pytest.approx(float(resolution) / thickness, rel=0.05)


# A thin part that a later solid covers is owned by it: the model meshes as the cover.
@pytest.mark.parametrize("thickness", [1e-8, 1e-10, 1e-12])
def test_a_thin_part_covered_by_a_later_solid_meshes_as_the_cover(thickness):
    g = Geometry(maxh=0.3)
    g.add_box((0.5, 0.5, thickness), (0.2, 0.2, 0.5))
    g.add_box((1.0, 1.0, 1.0))
    mesh, _ = g.mesh()
    assert tet_volumes(mesh)[0].sum() == pytest.approx(1.0, rel=1e-9)


def _apart_by_a_gap(g):
    boxes(g, ((-0.5, -0.5, -0.5), (2.5, 1.5, 1.5), 1.0), ((0, 0, 0), (1, 1, 1), 2.0),
          ((1 + 3e-7, 0, 0), (2, 1, 1), 3.0))


def _turned_face_to_face(extra):
    # Two unit cubes side by side, each turned about the middle of their common face,
    # by 0.4 rad and by 0.4 + extra: the faces part by up to extra / 2.
    def build(g):
        for i, angle in zip(boxes(g, ((0, 0, 0), (1, 1, 1), 2.0), ((1, 0, 0), (2, 1, 1), 3.0)), (0.4, 0.4 + extra)):
            g.rotate(i, angle, (0, 0, 1), (1.0, 0.5, 0.5))
    return build


# (model, its size as the text gives it). The turned faces 1e-7 apart were told their
# surface mesh "cannot be made Delaunay", with a shortest edge of "0.000", and to repair it.
CLOSE_PARTS = {
    "gap": (_apart_by_a_gap, "4.12"),
    "turned 1e-3 apart": (_turned_face_to_face(1e-3), "2.98"),
    "turned 1e-7 apart": (_turned_face_to_face(1e-7), "2.98"),
}


@pytest.mark.parametrize("name", CLOSE_PARTS)
def test_parts_closer_than_the_resolution_are_told_to_meet_or_part(name):
    build, size = CLOSE_PARTS[name]
    g = Geometry(maxh=0.3)
    build(g)
    with pytest.raises(RuntimeError, match=r"^cannot mesh: parts of the model lie closer together than 1e-6 of its "
                                           rf"extent \({re.escape(size)} m\) near .* Draw the faces there on one plane, or "
                                           r"move them apart\.$"):
        g.mesh()


NOTHING_LEFT = ("cannot mesh: no solid is left to mesh; every solid of the model is removed, a void, inside a "
                "void or cut away")


def _inside_a_void(g):
    box = g.add_box((1.0, 1.0, 1.0))
    g.make_void([g.add_box((3.0, 3.0, 3.0), (-1.0, -1.0, -1.0))])
    return [box]


def _intersected_apart(g):
    box = g.add_box((1.0, 1.0, 1.0))
    g.intersect(box, [g.add_box((1.0, 1.0, 1.0), (5.0, 5.0, 5.0))])
    return [box]


def _removed(g):
    box = g.add_box((1.0, 1.0, 1.0))
    g.remove(box)
    return [box]


def _sheets_only(g):
    g.add_pec([g.add_plate((0, 0, 0), (1, 0, 0), (0, 1, 0))])
    return []


# A model with nothing left to fill once meshed to an empty mesh without an error, which
# save_msh wrote and Simulation took ("0 tets, 0 DOFs").
@pytest.mark.parametrize("build", [_inside_a_void, _intersected_apart, _removed, _sheets_only],
                         ids=["inside a void", "intersected apart", "removed", "sheets only"])
def test_a_model_with_nothing_left_is_refused(build, tmp_path):
    g = Geometry(maxh=0.3)
    solids = build(g)
    if solids:
        g.set_material(solids, Dielectric(2.0))
    with pytest.raises(RuntimeError, match="^" + re.escape(NOTHING_LEFT) + "$"):
        g.mesh()
    with pytest.raises(RuntimeError, match="call mesh"):
        g.save_msh(str(tmp_path / "empty.msh"))  # nothing was kept
    assert not (tmp_path / "empty.msh").exists()


# A chamfer or fillet wider than its faces allow once cut a solid nobody drew (all
# twelve fillets of r = 0.7 on the unit cube left 0.361 of it) or nothing (r = 2).
@pytest.mark.parametrize("size, fillet, edges, text", [
    (0.7, True, None, "fillet: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face "
                      "(0, 0) allows: it reaches 0.7000000000000001 into it and meets the cut of the edge between "
                      "faces [(0, 0), (0, 3)] (solid, role)"),
    (2.0, True, None, "fillet: the edge between faces [(0, 0), (0, 2)] (solid, role): the cut is wider than face "
                      "(0, 0) allows: it reaches 2.0000000000000004 into it"),
    (0.6, False, [(1, 2), (1, 3)], "chamfer: the edge between faces [(0, 1), (0, 2)] (solid, role): the cut is "
                                   "wider than face (0, 1) allows: it reaches 0.6 into it and meets the cut of the "
                                   "edge between faces [(0, 1), (0, 3)] (solid, role)"),
])
def test_an_edge_cut_wider_than_its_faces_is_refused(size, fillet, edges, text):
    g = Geometry(maxh=0.2)
    box = g.add_box((1.0, 1.0, 1.0))
    g.set_material([box], Dielectric(2.0))
    g.cut_edges(box, size, fillet, edges)
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        g.mesh()
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        g.bbox()  # the model's build itself refuses it


@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_edge_cuts_up_to_their_faces_mesh():
    # The twelve fillets of r = 0.5 take every face of the unit cube down to a line; the
    # cube keeps the volume of its rounded form, within the arcs' chords.
    g = Geometry(maxh=0.2)
    box = g.add_box((1.0, 1.0, 1.0))
    g.set_material([box], Dielectric(2.0))
    g.cut_edges(box, 0.5, True)
    vol = tet_volumes(g.mesh()[0])[0].sum()
    steinmetz = 8 * (2 - math.sqrt(2)) * 0.5 ** 3  # three cylinders of radius 0.5 crossing
    assert 0.97 * steinmetz < vol < steinmetz


# Both rims of one cylinder cut: the second ring's pieces once folded over the first
# ring's cut ("solid 0 does not assemble: T-junction repair did not converge" for
# fillets of 0.1 on a cylinder of radius 1 and height 2). Pappus gives the volume: the
# ring taken off each rim is the corner's square less the quarter disc (a fillet) or
# the corner's triangle (a chamfer) turned about the axis; at height 1 and size 0.5 the
# two rims' bands meet. The facets of the cylinder and the arcs' chords take a little.
@pytest.mark.parametrize("height, size, fillet", [
    (2.0, 0.1, True), (2.0, 0.3, True), (1.0, 0.5, True), (2.0, 0.1, False), (1.0, 0.5, False),
])
@pytest.mark.filterwarnings("ignore:the mesh of region .* volume than drawn:RuntimeWarning")
def test_both_rims_of_a_cylinder_cut_mesh_to_their_volume(height, size, fillet):
    g = Geometry(maxh=0.25)
    cylinder = g.add_cylinder(1.0, height)
    g.set_material([cylinder], Dielectric(2.0))
    g.cut_edges(cylinder, size, fillet)
    mesh, stats = g.mesh()
    if fillet:
        area, centroid = size ** 2 * (1 - math.pi / 4), size * (5 / 6 - math.pi / 4) / (1 - math.pi / 4)
    else:
        area, centroid = size ** 2 / 2, size / 3
    exact = math.pi * height - 2 * 2 * math.pi * (1.0 - centroid) * area
    assert stats.quality_min > 20.0
    assert 0.97 * exact < tet_volumes(mesh)[0].sum() < exact

@pytest.mark.parametrize("value, shown", [(0.0, "0"), (-1.0, "-1"), (math.nan, "NaN"), (-math.inf, "-inf")])
def test_a_size_of_zero_or_below_is_refused(value, shown):
    # Such a size once asked the mesher for refinement without end.
    text = f"^maxh must be a positive number, got {shown}$"
    g = Geometry()
    g.add_box((1.0, 1.0, 1.0))
    with pytest.raises(ValueError, match=text):
        g.mesh(maxh=value)
    g = Geometry(maxh=value)  # no range check until mesh() needs the size
    g.add_box((1.0, 1.0, 1.0))
    with pytest.raises(ValueError, match=text):
        g.mesh()
    assert g.mesh(maxh=0.5)[0].n_tets > 0


@pytest.mark.parametrize("value, shown", [(math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN"),
                                          (0.0, "0"), (-2.0, "-2")])
def test_cells_across_of_the_call_must_be_a_positive_count(value, shown):
    g = Geometry()
    g.add_box((1.0, 1.0, 1.0))
    with pytest.raises(ValueError, match=f"^cells_across must be a positive finite number, got {shown}$"):
        g.mesh(cells_across=value)
    with pytest.raises(RuntimeError, match="call mesh"):
        g.save_msh("/nonexistent/never.msh")  # nothing was kept


def test_argument_refusals():
    g = Geometry()
    g.add_box((1.0, 1.0, 1.0))
    with pytest.raises(TypeError):
        g.mesh(target_elements="many")
    with pytest.raises((ValueError, OverflowError)):
        g.mesh(target_elements=-1)


def test_sizes_come_from_the_call_the_property_and_the_scale(tmp_path):
    def tets(mesh_maxh=None, scale=1.0, **call):
        g = Geometry()
        g.add_box((1.0, 1.0, 1.0))
        g.mesh_maxh, g.size_scale = mesh_maxh, scale
        return g.mesh(**call)[1].n_tets

    reference = tets(maxh=0.2)
    assert tets(mesh_maxh=0.2) == reference
    assert tets(mesh_maxh=0.9, maxh=0.2) == reference  # the call wins
    assert tets(mesh_maxh=0.1, scale=2.0) == reference
    assert tets(maxh=0.1) > 4 * reference


def test_the_kept_mesh_is_what_save_msh_writes(tmp_path):
    g = Geometry(maxh=0.4)
    box = g.add_box((1.0, 1.0, 1.0))
    g.set_material([box], Dielectric(3.0))
    _, stats = g.mesh()
    path = tmp_path / "box.msh"
    assert g.save_msh(str(path)) == []
    loaded = Geometry()
    names = [name for name, dim in loaded.load_msh(str(path)) if dim == 3]
    assert len(names) == 1


@pytest.mark.parametrize("size, options, tets, triangles, spans", [
    ((1.0, 1.0, 1.0), dict(maxh=1e-4), r"6e\+12", r"1\.2e\+09", r"1\.0 × 1\.0 × 1\.0"),  # a 1 m box at 0.1 mm
    ((1.0, 1.0, 1.0), dict(target_elements=10**13), r"[0-9.]+e\+12", r"[0-9.]+e\+09", r"1\.0 × 1\.0 × 1\.0"),
    # A part drawn in millimetres taken as metres, at a size meant in metres: its extent
    # in the text shows the slip.
    ((22.9, 10.2, 50.0), dict(maxh=3e-3), r"2\.6e\+12", r"8\.39e\+08", r"22\.9 × 10\.2 × 50\.0"),
], ids=["maxh", "target_elements", "unit slip"])
def test_a_mesh_far_beyond_memory_is_refused_before_it_is_built(size, options, tets, triangles, spans):
    # The least element counts the sizes allow are petabytes: a MemoryError with the
    # estimate, the model's extent in metres and the limit at once, and the geometry
    # still meshes at a sane size.
    g = Geometry()
    g.add_box(size)
    with pytest.raises(MemoryError) as refused:
        g.mesh(**options)
    assert re.fullmatch(rf"mesh \(at least {tets} tetrahedra and {triangles} surface triangles; the model spans "
                        rf"{spans} m\): estimated peak "
                        r"\d+ MB \(\d+ MB now \+ volume mesh \d+ MB \+ surface mesh \d+ MB\) exceeds the \d+ MB this "
                        r"process can reach \(.+\); use a larger maxh, fewer cells_across or a smaller "
                        r"target_elements, or raise the limit", str(refused.value)), str(refused.value)
    assert g.mesh(maxh=max(size) / 2)[1].n_tets > 0
