"""Curved surfaces reached by every route keep their volumes, their face areas and their
surfaces: a curved STL or OBJ surface at the default crease, shapes stretched by unequal
factors, solids fused along a tangent seam, the curved rims of thin layers. Each once
meshed a few to 14 % off with no word (an STL's facets merged into smooth faces and
re-sampled without the curvature or the thin-layer rule, a stretched face left to its
chords, a capsule's seam 6 cm low, a thin plate's hole walls sampled unlike each other).
And a count target is met, holes aside, or the mesh says by how much it missed."""
import math
import warnings

import numpy as np
import pytest

from quellon import Geometry
from quellon.materials import Dielectric

R, W, L = 0.5, 5e-3, 0.2


def mesh_arrays(mesh):
    nodes, tris, tri_tags, tets, tags = mesh.viewer()
    return (np.asarray(nodes).reshape(-1, 3), np.asarray(tris).reshape(-1, 3), np.asarray(tri_tags),
            np.asarray(tets).reshape(-1, 4), np.asarray(tags))


def region_volumes(p, t, tags):
    a, b, c, d = (p[t[:, k]] for k in range(4))
    v = np.abs(np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a)) / 6
    return {int(k): float(v[tags == k].sum()) for k in np.unique(tags)}


def areas(p, t):
    return 0.5 * np.linalg.norm(np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]]), axis=1)


def distance_to_triangles(points, corners):
    """Each point's distance to the nearest of the triangles `corners` (m, 3, 3)."""
    a, b, c = corners[:, 0], corners[:, 1], corners[:, 2]
    out = []
    for start in range(0, len(points), 64):
        q = points[start:start + 64, None, :]
        ab, ac, aq = b - a, c - a, q - a
        # Inside the triangle: the distance to its plane; else to the nearest side.
        n = np.cross(ab, ac)
        n = n / np.linalg.norm(n, axis=-1, keepdims=True)
        height = np.einsum("ijk,jk->ij", aq, n)
        foot = q - height[..., None] * n
        inside = np.ones(height.shape, bool)
        for x, y in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("ijk,jk->ij", np.cross(y - x, foot - x), n) >= 0

        def to_side(x, y):
            xy = y - x
            s = np.clip(np.einsum("ijk,jk->ij", q - x, xy) / np.einsum("jk,jk->j", xy, xy), 0, 1)
            return np.linalg.norm(q - (x + s[..., None] * xy), axis=-1)
        side = np.minimum.reduce([to_side(a, b), to_side(b, c), to_side(c, a)])
        out.append(np.where(inside, np.abs(height), side).min(axis=1))
    return np.concatenate(out)


# ---- the models: (geometry, exact volumes by name, distance of points from the drawn
# surfaces, face groups {name: (object, test on a face's extent, exact area)})

def imported_tube(ext, folder):
    trimesh = pytest.importorskip("trimesh")
    tube = trimesh.creation.annulus(r_min=R - W, r_max=R, height=L, sections=720)
    path = str(folder / f"tube.{ext}")
    tube.export(path)
    g = Geometry()
    g.set_material([g.add_import(path)], Dielectric(2.0))
    corners = np.asarray(tube.triangles)
    # The file's own volume; the drawn surface is the file's triangles.
    return g, {"wall": float(tube.volume)}, lambda p: distance_to_triangles(p, corners), {}


def ellipse_distance(p, a, b):
    """About the distance from the ellipse (x/a)^2 + (y/b)^2 = 1 in the xy-plane, good
    to second order near it."""
    f = (p[:, 0] / a) ** 2 + (p[:, 1] / b) ** 2 - 1
    grad = 2 * np.hypot(p[:, 0] / a**2, p[:, 1] / b**2)
    return np.abs(f) / grad


def elliptic_tube(_):
    g = Geometry()
    tube, core = g.add_cylinder(R, L), g.add_cylinder(R - W, L)
    g.make_void([core])
    g.set_material([tube], Dielectric(2.0))
    for o in (tube, core):
        g.stretch(o, (2.0, 1.0, 1.0), (0, 0, 0))

    def distance(p):
        return np.minimum.reduce([ellipse_distance(p, 2 * R, R), ellipse_distance(p, 2 * (R - W), R - W),
                                  abs(p[:, 2]), abs(p[:, 2] - L)])
    return g, {"wall": 2 * math.pi * (R**2 - (R - W) ** 2) * L}, distance, {}


def ellipsoid(_):
    g = Geometry()
    s = g.add_sphere(R)
    g.set_material([s], Dielectric(2.0))
    g.stretch(s, (2.0, 1.0, 1.0), (0, 0, 0))

    def distance(p):
        f = (p[:, 0] / 2) ** 2 + p[:, 1] ** 2 + p[:, 2] ** 2 - R**2
        return np.abs(f) / (2 * np.linalg.norm(p * [0.25, 1, 1], axis=1))
    return g, {"ellipsoid": 4 / 3 * math.pi * 2 * R**3}, distance, {}


def capsule_solid(g, r):
    c = g.add_cylinder(r, L)
    g.fuse([c, g.add_sphere(r, (0, 0, L)), g.add_sphere(r, (0, 0, 0))])
    return c


def capsule_distance(p, r):
    z = np.clip(p[:, 2], 0, L)
    return abs(np.sqrt(p[:, 0] ** 2 + p[:, 1] ** 2 + (p[:, 2] - z) ** 2) - r)


def capsule_faces(obj, r):
    return {f"side {r}": (obj, lambda c, b, r=r: abs(b[3] - r) < 1e-9 and 0 < c[2] < L, 2 * math.pi * r * L),
            f"top {r}": (obj, lambda c, b, r=r: abs(b[3] - r) < 1e-9 and c[2] > L, 2 * math.pi * r * r),
            f"bottom {r}": (obj, lambda c, b, r=r: abs(b[3] - r) < 1e-9 and c[2] < 0, 2 * math.pi * r * r)}


def capsule_volume(r):
    return math.pi * r * r * L + 4 / 3 * math.pi * r**3


def capsule(_):
    g = Geometry()
    c = capsule_solid(g, R)
    g.set_material([c], Dielectric(2.0))
    return g, {"capsule": capsule_volume(R)}, lambda p: capsule_distance(p, R), capsule_faces(c, R)


def coated_capsule(_):
    g = Geometry()
    outer, core = capsule_solid(g, R), capsule_solid(g, R - W)
    g.set_material([outer], Dielectric(2.0))
    g.set_material([core], Dielectric(3.0))
    return (g, {"coat": capsule_volume(R) - capsule_volume(R - W), "core": capsule_volume(R - W)},
            lambda p: np.minimum(capsule_distance(p, R), capsule_distance(p, R - W)),
            {**capsule_faces(outer, R), **capsule_faces(core, R - W)})


HOLES = [(-0.25, -0.25), (0.25, -0.25), (0.0, 0.25)]


def plate_with_holes(_):
    g = Geometry()
    plate = g.add_box((1.0, 1.0, W), (-0.5, -0.5, 0))
    g.make_void([g.add_cylinder(0.1, 0.1, (x, y, -0.05)) for x, y in HOLES])
    g.set_material([plate], Dielectric(2.0))

    def distance(p):
        d = [abs(p[:, 2]), abs(p[:, 2] - W), abs(abs(p[:, 0]) - 0.5), abs(abs(p[:, 1]) - 0.5)]
        return np.minimum.reduce(d + [abs(np.hypot(p[:, 0] - x, p[:, 1] - y) - 0.1) for x, y in HOLES])
    walls = {f"hole wall {i}": (plate, lambda c, b, x=x, y=y: abs(b[3] - b[0] - 0.2) < 1e-6 and abs(c[0] - x) < 1e-3
                                and abs(c[1] - y) < 1e-3, 2 * math.pi * 0.1 * W) for i, (x, y) in enumerate(HOLES)}
    return g, {"plate": W * (1 - 3 * math.pi * 0.01)}, distance, walls


def slab_cut_by_sphere(_):
    g = Geometry()
    slab = g.add_box((1.0, 1.0, W), (-0.5, -0.5, 0))
    zc, r = 0.05, 0.2
    g.make_void([g.add_sphere(r, (0, 0, zc))])
    g.set_material([slab], Dielectric(2.0))
    hole = math.pi * (r * r * W - ((W - zc) ** 3 - (0 - zc) ** 3) / 3)

    def distance(p):
        return np.minimum.reduce([abs(p[:, 2]), abs(p[:, 2] - W), abs(abs(p[:, 0]) - 0.5), abs(abs(p[:, 1]) - 0.5),
                                  abs(np.linalg.norm(p - [0, 0, zc], axis=1) - r)])
    # The sphere's zone between the slab's faces.
    band = {"band": (slab, lambda c, b: 0.3 < b[3] - b[0] < 0.5 and abs(b[5] - b[2] - W) < 1e-9, 2 * math.pi * r * W)}
    return g, {"slab": W - hole}, distance, band


def sleeve(_):
    g = Geometry()
    sl, rod = g.add_cylinder(R, L, (0, 0, 0.1)), g.add_cylinder(R - W, 2 * L)
    g.set_material([sl], Dielectric(2.0))
    g.set_material([rod], Dielectric(3.0))
    g.bring_to_front([rod])

    def distance(p):
        r = np.hypot(p[:, 0], p[:, 1])
        return np.minimum.reduce([abs(r - R), abs(r - (R - W))] + [abs(p[:, 2] - z) for z in (0, 0.1, 0.3, 2 * L)])
    ring = math.pi * (R * R - (R - W) ** 2)
    rings = {f"end ring {z}": (sl, lambda c, b, z=z: abs(c[2] - z) < 1e-9 and abs(b[3] - R) < 1e-9, ring)
             for z in (0.1, 0.3)}
    return g, {"sleeve": ring * L, "rod": math.pi * (R - W) ** 2 * 2 * L}, distance, rings


# (name, model, maxh)
CASES = [
    ("STL tube at the default crease", lambda folder: imported_tube("stl", folder), 0.1),
    ("OBJ tube at the default crease", lambda folder: imported_tube("obj", folder), 0.1),
    ("elliptic tube", elliptic_tube, 0.1),
    ("ellipsoid", ellipsoid, 0.1),
    ("capsule", capsule, 0.1),
    ("coated capsule", coated_capsule, 0.1),
    ("plate with holes", plate_with_holes, 0.1),
    ("slab cut by a sphere", slab_cut_by_sphere, 0.1),
    ("sleeve", sleeve, 0.1),
]
HEAVY = {"STL tube at the default crease", "OBJ tube at the default crease", "coated capsule", "sleeve"}


def marks(name):
    return [pytest.mark.heavy] if name in HEAVY else []


@pytest.mark.parametrize("case, make, maxh", [pytest.param(*c, id=c[0], marks=marks(c[0])) for c in CASES])
def test_a_curved_surface_keeps_its_volume_its_faces_and_its_surface(case, make, maxh, tmp_path):
    g, exact, distance, faces = make(tmp_path)
    # Each face of the objects the groups name gets a tag of its own (an outer face no
    # physics claims would join a conductor's group).
    tags, by_face = {}, {}
    for obj in sorted({obj for obj, _, _ in faces.values()}):
        keys = g.faces_of(obj)
        # A face between two of the objects has a key from each: one tag for both.
        for key, face in zip(keys, g.face_ids(keys)):
            if face not in by_face:
                by_face[face] = g.add_pec([key])
            tags[key] = by_face[face]
    groups = {}
    for name, (obj, test, area) in faces.items():
        keys = g.faces_of(obj)
        chosen = [k for k, e in zip(keys, g.extents(keys)) if test(e[0], e[2])]
        assert chosen, name
        groups[name] = (chosen, area)
    with warnings.catch_warnings():
        # Thin layers and slivers are said; the volumes must hold all the same.
        warnings.simplefilter("ignore")
        mesh, stats = g.mesh(maxh)
    p, tris, tri_tags, tets, tet_tags = mesh_arrays(mesh)
    volumes = region_volumes(p, tets, tet_tags)
    for name, v in exact.items():
        got = min(volumes.values(), key=lambda x: abs(x / v - 1))
        assert got == pytest.approx(v, rel=0.01), (name, got / v - 1)
    for name, (keys, area) in groups.items():
        got = sum(areas(p, tris[tri_tags == g.physics_tag(tags[k])]).sum() for k in keys)
        assert got == pytest.approx(area, rel=0.01), (name, got / area - 1)
    q = p[np.unique(tris)]
    extent = np.linalg.norm(q.max(axis=0) - q.min(axis=0))
    assert distance(q).max() < 1e-6 * extent


def coated_sphere(w):
    g = Geometry()
    g.set_material([g.add_sphere(R)], Dielectric(2.0))
    g.set_material([g.add_sphere(R - w)], Dielectric(3.0))
    return g, {"coat": 4 / 3 * math.pi * (R**3 - (R - w) ** 3), "core": 4 / 3 * math.pi * (R - w) ** 3}


@pytest.mark.heavy
def test_a_sphere_coated_at_a_two_hundredth_of_its_radius_meshes():
    # 2.4e-3 and 2.6e-3 meshed; 2.5e-3 was refused as parts "closer together than 1e-6".
    g, exact = coated_sphere(2.5e-3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mesh, _ = g.mesh()
    p, _, _, tets, tags = mesh_arrays(mesh)
    volumes = region_volumes(p, tets, tags)
    for name, v in exact.items():
        assert min(volumes.values(), key=lambda x: abs(x / v - 1)) == pytest.approx(v, rel=0.01), name


def box_with_void_box():
    g = Geometry()
    box = g.add_box((1, 1, 1))
    g.make_void([g.add_box((0.5, 0.5, 0.5), (0.25, 0.25, 0.25))])
    g.set_material([box], Dielectric(2.0))
    return g


def tube_with_void_core(w):
    g = Geometry()
    tube = g.add_cylinder(R, L)
    g.make_void([g.add_cylinder(R - w, L)])
    g.set_material([tube], Dielectric(2.0))
    return g


@pytest.mark.parametrize("make, maxh", [(box_with_void_box, 0.1), (lambda: tube_with_void_core(0.2), 0.05)],
                         ids=["box with a void box", "tube with a void core"])
def test_a_count_target_is_met_without_the_holes(make, maxh):
    # The holes' tetrahedra were counted: 15 and 36 % short of the target.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mesh, stats = make().mesh(maxh, target_elements=20000)
    assert stats.n_tets == pytest.approx(20000, rel=0.06)


def test_a_count_target_out_of_reach_says_by_how_much_it_missed():
    # A thin tube's layer keeps its own count, whatever the global size: a target below
    # it cannot be met (the reruns once went on for a minute and handed back some 40 % of
    # a target without a word).
    with pytest.warns(RuntimeWarning, match=r"the mesh has \d+ tetrahedra against target_elements=2000 "
                                            r"\(\d+ % more\)"):
        mesh, stats = tube_with_void_core(W).mesh(0.1, target_elements=2000)
    assert stats.n_tets > 1.06 * 2000


def test_slivers_are_said():
    # A 5e-3 plate meshed at 0.1 is flat everywhere: its slivers were in MeshStats only.
    g, *_ = plate_with_holes(None)
    with pytest.warns(RuntimeWarning, match=r"\d+ of the \d+ tetrahedra are slivers \(flatter than 10 degrees\)"):
        _, stats = g.mesh(0.1)
    assert stats.n_slivers > 0


def round_solid(kind):
    g = Geometry()
    if kind == "cylinder":
        obj, exact = g.add_cylinder(0.5, 2.0), math.pi * 0.25 * 2.0
    elif kind == "sphere":
        obj, exact = g.add_sphere(0.5), 4 / 3 * math.pi * 0.125
    elif kind == "torus":
        obj, exact = g.add_torus(1.0, 0.25), 2 * math.pi**2 * 0.0625
    else:  # a round wire swept along a line
        disc = g.add_disc(0.05, (0, 0, 0), (1, 0, 0))
        obj, exact = g.sweep(disc, [(0, 0, 0), (0.5, 0, 0), (1, 0, 0)]), math.pi * 0.0025
    g.set_material([obj], Dielectric(2.0))
    return g, exact


CHORD_TEXT = (r"the mesh of region 1 \(object \d\) holds ([\d.]+) % less volume than drawn: the chords of its "
              r"curved faces cut inside them, some [\d.e-]+ m long\. Mesh with maxh=([\d.e-]+) \(or give its curved "
              r"faces that size\) to keep it within 1 %\.")


@pytest.mark.parametrize("kind", ["cylinder", "sphere", "torus", "swept wire"])
def test_a_round_solid_meshed_thin_by_its_chords_says_by_how_much_and_the_size_that_keeps_it(kind):
    # At the default size the chords cost 1.5 to 6.4 % of these volumes without a word.
    import re
    g, exact = round_solid(kind)
    with pytest.warns(RuntimeWarning) as said:
        mesh, _ = g.mesh()
    (match,) = [m for m in (re.fullmatch(CHORD_TEXT, str(w.message)) for w in said) if m]
    p, _, _, tets, tags = mesh_arrays(mesh)
    short = 1 - sum(region_volumes(p, tets, tags).values()) / exact
    # The estimate from the chords' sag against the closed form.
    assert float(match[1]) / 100 == pytest.approx(short, abs=0.002)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mesh, _ = g.mesh(float(match[2]))
    p, _, _, tets, tags = mesh_arrays(mesh)
    assert sum(region_volumes(p, tets, tags).values()) == pytest.approx(exact, rel=0.01)


@pytest.mark.heavy
def test_a_thin_stl_tube_refused_at_its_default_size_names_the_size_that_meshes_it(tmp_path):
    # A 5e-3 wall of 128 sides: refused with "repair it, or give the face a smaller size
    # there" and no size, while maxh=0.01 meshes it.
    import re
    trimesh = pytest.importorskip("trimesh")
    m3 = pytest.importorskip("manifold3d")
    tube = (m3.Manifold.cylinder(1.0, R + W, R + W, 128)
            - m3.Manifold.cylinder(1.2, R, R, 128).translate([0, 0, -0.1])).to_mesh()
    part = trimesh.Trimesh(np.asarray(tube.vert_properties)[:, :3], np.asarray(tube.tri_verts))
    part.export(str(tmp_path / "tube.stl"))
    g = Geometry()
    g.set_material([g.add_import(str(tmp_path / "tube.stl"))], Dielectric(2.0))
    with pytest.raises(RuntimeError,
                       match=r"The part there is 0\.005 m thick: mesh with maxh=0\.01 \(twice that\)") as info:
        g.mesh()
    maxh = float(re.search(r"maxh=([\d.e-]+)", str(info.value))[1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # its slivers are said
        mesh, _ = g.mesh(maxh)
    p, _, _, tets, tags = mesh_arrays(mesh)
    assert sum(region_volumes(p, tets, tags).values()) == pytest.approx(part.volume, rel=0.01)
