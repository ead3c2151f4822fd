"""Independent reference for scene assembly: manifold3d and trimesh.

  scene_reference.py make OUT.json
      writes random scenes of 3 to 8 solids (turned boxes, faceted spheres and
      24-segment cylinders, as manifold3d meshes them) and sheets (turned squares); per
      solid k its region volume, the volume of solid k minus the union of every later
      solid, computed by manifold3d on exactly those float64 meshes.
  scene_reference.py check IN.json OUT.json
      reads region boundaries ({"regions": [{"region": k, "points": ..., "triangles":
      ...}, ...]}) and writes, per region, whether trimesh finds it watertight, wound
      consistently and enclosing a positive volume, and that volume.
"""
import json
import sys

import numpy as np
import manifold3d as mf


def mesh(m):
    g = m.to_mesh64()
    return np.array(g.vert_properties, dtype=np.float64)[:, :3].copy(), np.array(g.tri_verts, dtype=np.int64)


def random_solid(rng):
    kind = rng.integers(3)
    if kind == 0:
        size = tuple(rng.uniform(0.4, 1.6, 3))
        m = mf.Manifold.cube(size, center=True)
    elif kind == 1:
        m = mf.Manifold.sphere(rng.uniform(0.3, 0.9), int(rng.integers(12, 33)))
    else:
        m = mf.Manifold.cylinder(rng.uniform(0.5, 1.5), rng.uniform(0.2, 0.7), -1.0, 24, True)
    m = m.rotate(tuple(rng.uniform(0, 360, 3)))
    return m.translate(tuple(rng.uniform(-1, 1, 3)))


def random_sheet(rng):
    # A square of side 2.4 in a random plane through a random point.
    normal = rng.normal(size=3)
    normal /= np.linalg.norm(normal)
    u = np.cross(normal, [1.0, 0.0, 0.0] if abs(normal[0]) < 0.9 else [0.0, 1.0, 0.0])
    u /= np.linalg.norm(u)
    v = np.cross(normal, u)
    c = rng.uniform(-0.8, 0.8, 3)
    return [list(c + 1.2 * (a * u + b * v)) for a, b in ((-1, -1), (1, -1), (1, 1), (-1, 1))]


def make(path):
    rng = np.random.default_rng(20261213)
    scenes = []
    for _ in range(8):
        solids = [random_solid(rng) for _ in range(int(rng.integers(3, 9)))]
        scene = {"solids": [], "sheets": [random_sheet(rng) for _ in range(int(rng.integers(0, 3)))]}
        for k, m in enumerate(solids):
            p, t = mesh(m)
            later = mf.Manifold.batch_boolean(solids[k + 1:], mf.OpType.Add) if k + 1 < len(solids) else None
            region = m - later if later is not None else m
            scene["solids"].append({"points": p.tolist(), "triangles": t.tolist(), "region_volume": region.volume()})
        scenes.append(scene)
    with open(path, "w") as f:
        json.dump(scenes, f)


def check(src, dst):
    import trimesh

    out = []
    for r in json.load(open(src))["regions"]:
        m = trimesh.Trimesh(vertices=np.array(r["points"]), faces=np.array(r["triangles"]), process=False)
        out.append({"region": r["region"], "watertight": bool(m.is_watertight),
                    "winding_consistent": bool(m.is_winding_consistent), "volume": float(m.volume)})
    with open(dst, "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        check(sys.argv[2], sys.argv[3])
