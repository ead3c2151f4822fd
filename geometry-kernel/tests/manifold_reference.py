"""Independent reference for the faceted boolean: manifold3d's booleans.

Writes to argv[1] a JSON list of cases, each with its two operands as closed triangle
meshes ({"points": [[x, y, z], ...], "triangles": [[i, j, k], ...]}, outward facing)
and manifold3d's volume and surface area of A - B and of A intersected with B, both
computed from manifolds built from exactly those float64 meshes.
"""
import json
import sys

import numpy as np
import manifold3d as mf


def mesh(m):
    g = m.to_mesh64()
    return np.array(g.vert_properties, dtype=np.float64)[:, :3].copy(), np.array(g.tri_verts, dtype=np.uint64)


def cube(lo, hi):
    return mf.Manifold.cube(tuple(h - l for l, h in zip(lo, hi))).translate(tuple(lo))


def cases():
    unit = cube((0, 0, 0), (1, 1, 1))
    centred = mf.Manifold.cube((1, 1, 1), center=True)
    yield "offset cubes", unit, cube((0.3, 0.2, 0.1), (1.3, 1.2, 1.1))
    yield "rotated cubes", centred, centred.rotate((30, 20, 10))
    yield "cube and a rotated, offset cube", unit, centred.rotate((45, 35.264389682754654, 0)).translate((1, 1, 1))
    yield "spheres", mf.Manifold.sphere(1.0, 64), mf.Manifold.sphere(0.9537, 64).translate((0.3113, 0.2071, 0.1379))
    yield "sphere and cube", mf.Manifold.sphere(1.0, 48), cube((0.2, -0.5, -0.4), (1.5, 0.6, 0.7))
    yield "cube minus an inner cube", cube((0, 0, 0), (3, 3, 3)), cube((1, 1, 1), (2, 2, 2))
    yield "touching cubes", unit, cube((1, 0, 0), (2, 1, 1))


def main():
    out = []
    for name, a, b in cases():
        pa, ta = mesh(a)
        pb, tb = mesh(b)
        # The reference works on the very meshes written out.
        ma = mf.Manifold(mf.Mesh64(pa, ta))
        mb = mf.Manifold(mf.Mesh64(pb, tb))
        diff, meet = ma - mb, ma ^ mb
        out.append({
            "name": name,
            "a": {"points": pa.tolist(), "triangles": ta.tolist()},
            "b": {"points": pb.tolist(), "triangles": tb.tolist()},
            "difference": {"volume": diff.volume(), "area": diff.surface_area()},
            "intersection": {"volume": meet.volume(), "area": meet.surface_area()},
        })
    with open(sys.argv[1], "w") as f:
        json.dump(out, f)


main()
