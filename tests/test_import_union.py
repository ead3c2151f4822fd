"""Boxes imported from STL and OBJ files, turned off the axes, fused and meshed: the
meshed volume against manifold3d's union of the very coordinates in the files. Flat faces
written with round-off (float32, or a few decimals) must keep the creases where the
boxes meet, and those of a turned part with holes meshed alone and coarsely."""

import math
import struct

import numpy as np
import pytest

manifold3d = pytest.importorskip("manifold3d")

from quellon import Geometry  # noqa: E402
from quellon.materials import Dielectric  # noqa: E402

# The corners' indices of a box's twelve outward triangles.
FACES = np.array([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4],
                  [1, 2, 6], [1, 6, 5], [2, 3, 7], [2, 7, 6], [3, 0, 4], [3, 4, 7]])


def turn(axis, angle):
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    return np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k


def corners(size, centre, rotation):
    unit = np.array([[-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1],
                     [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1]], float)
    return (unit * np.asarray(size) / 2) @ rotation.T + np.asarray(centre, float)


def write_binary_stl(path, v, faces=FACES):
    with open(path, "wb") as f:
        f.write(b"box".ljust(80, b" ") + struct.pack("<I", len(faces)))
        for t in faces:
            f.write(struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *v[i]) for i in t) + b"\0\0")
    return v.astype(np.float32).astype(float)


def write_ascii_stl(fmt):
    def write(path, v):
        text = [fmt.format(x) for x in v.ravel()]
        with open(path, "w") as f:
            f.write("solid box\n")
            for t in FACES:
                f.write("facet normal 0 0 0\nouter loop\n")
                for i in t:
                    f.write("vertex " + " ".join(text[3 * i:3 * i + 3]) + "\n")
                f.write("endloop\nendfacet\n")
            f.write("endsolid box\n")
        return np.array([float(x) for x in text]).reshape(-1, 3)
    return write


def write_obj(fmt):
    def write(path, v):
        text = [fmt.format(x) for x in v.ravel()]
        with open(path, "w") as f:
            for i in range(len(v)):
                f.write("v " + " ".join(text[3 * i:3 * i + 3]) + "\n")
            for t in FACES:
                f.write("f %d %d %d\n" % tuple(t + 1))
        return np.array([float(x) for x in text]).reshape(-1, 3)
    return write


WRITERS = {
    "binary stl": (".stl", write_binary_stl),
    "ascii stl %.17g": (".stl", write_ascii_stl("{:.17g}")),
    "ascii stl %g": (".stl", write_ascii_stl("{:g}")),
    "obj %.6f": (".obj", write_obj("{:.6f}")),
    "obj %.9g": (".obj", write_obj("{:.9g}")),
}

R1 = turn((1, 2, 3), 0.4)
MODELS = {
    # Two boxes turned 50 degrees apart, overlapping: creases where they meet, some
    # shallow, and small faces cut out of both.
    "overlapping": [((1, 1, 1), (0, 0, 0), R1),
                    ((1, 0.8, 0.6), R1 @ (0.6, 0.2, 0.1), turn((0.3, -1, 0.4), math.radians(50)) @ R1)],
    # Three boxes turned every which way.
    "three": [((1, 1, 1), (0, 0, 0), R1),
              ((1, 0.8, 0.6), (0.55, 0.3, 0.2), turn((-2, 1, 0.5), 1.1)),
              ((0.5, 0.5, 1.5), (0.1, -0.4, 0.3), turn((1, 1, 0), 0.7))],
    # Stacked boxes turned about z by different angles, touching over part of a face.
    "touching": [((1, 1, 1), (0, 0, 0), turn((0, 0, 1), 0.3)),
                 ((0.8, 0.6, 0.5), (0.3, 0.2, 0.75), turn((0, 0, 1), 1.1))],
}


def meshed_volume(mesh):
    nodes, _, _, tets, _ = mesh.viewer()
    p = np.asarray(nodes, float).reshape(-1, 3)
    t = np.asarray(tets, np.int64).reshape(-1, 4)
    a, b, c, d = (p[t[:, k]] for k in range(4))
    return float(np.abs(np.einsum("ij,ij->i", b - a, np.cross(c - a, d - a))).sum() / 6.0)


@pytest.mark.parametrize("model", sorted(MODELS))
@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_fused_imported_boxes_mesh_to_their_exact_union(tmp_path, model, writer):
    suffix, write = WRITERS[writer]
    g = Geometry()
    ids, union = [], None
    for k, (size, centre, rotation) in enumerate(MODELS[model]):
        path = tmp_path / f"box{k}{suffix}"
        v = write(str(path), corners(size, centre, rotation))
        ids.append(g.add_import(str(path)))
        box = manifold3d.Manifold(manifold3d.Mesh64(vert_properties=v, tri_verts=FACES.astype(np.uint64)))
        union = box if union is None else union + box
    g.fuse(ids)
    g.set_material([ids[0]], Dielectric(2.0))
    mesh, _ = g.mesh(maxh=0.12)
    assert meshed_volume(mesh) == pytest.approx(union.volume(), rel=1e-6)


def test_turned_part_with_holes_alone_meshes_to_its_volume(tmp_path):
    # A bracket-like plate in millimetres with two hexagonal holes, turned off the axes and
    # written in float32: its many flat faces, some small, meet at creases that a coarse
    # mesh must keep.
    plate = manifold3d.Manifold.cube((14, 1.5, 14), True)
    flange = manifold3d.Manifold.cube((14, 6, 1.5), True).translate((0, 2.25, 6.25))
    part = plate + flange
    for x in (-3.5, 3.5):
        hole = manifold3d.Manifold.cylinder(10, 1.6, 1.6, 6, True).rotate((90, 0, 0)).translate((x, 0, -1.5))
        part = part - hole
    turned = np.eye(4)[:3]
    turned[:, :3] = turn((1, 2, 3), 0.5)
    mesh64 = part.transform(turned).to_mesh64()
    path = tmp_path / "part.stl"
    faces = np.array(mesh64.tri_verts, dtype=np.uint64)
    v = write_binary_stl(str(path), np.asarray(mesh64.vert_properties)[:, :3], faces)
    reference = manifold3d.Manifold(manifold3d.Mesh64(vert_properties=v, tri_verts=faces))
    g = Geometry()
    i = g.add_import(str(path))
    g.set_material([i], Dielectric(2.0))
    mesh, _ = g.mesh(maxh=3.0)
    assert meshed_volume(mesh) == pytest.approx(reference.volume(), rel=1e-6)
