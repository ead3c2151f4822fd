"""gmsh's surface meshes of the solids the surface driver is checked on, meshed by its
OpenCASCADE kernel at one size (Mesh.MeshSizeMax), for comparison figures.

  gmsh_reference_solids.py IN.json OUT.json
      IN.json: {"solid": "box_with_hole" | "sphere_in_box" | "torus" | "via_slab",
      "size": h, "threads": n (optional, default 1), "vias": n (via_slab only)}
      OUT.json: {"triangles": count, "min_angle": degrees, "seconds": the wall time of
      generate(2), "areas": {kind: total area of the surfaces of that kind}} with kinds
      "plane", "cylinder", "sphere", "torus".
The solids are the ones the tests build: a 2 x 2 x 1 box from (-1, -1, -0.5) with a
cylindrical hole of radius 0.45 through it at (0.2, 0.1); a 2 x 2 x 2 box from
(-1, -1, -1) holding a sphere of radius 0.6 at (0.1, -0.1, 0.05) as a region of its
own; a torus of radii 1.1 and 0.35 around z at (0.2, -0.1, 0.3); a 10 x 10 x 0.5 slab
with n x n cylindrical vias of radius 0.1 through it, as regions of their own.
"""
import json
import math
import sys
import time

import gmsh


def build(spec):
    occ = gmsh.model.occ
    kind = spec["solid"]
    if kind == "box_with_hole":
        box = occ.addBox(-1, -1, -0.5, 2, 2, 1)
        hole = occ.addCylinder(0.2, 0.1, -1, 0, 0, 2, 0.45)
        occ.cut([(3, box)], [(3, hole)])
    elif kind == "sphere_in_box":
        box = occ.addBox(-1, -1, -1, 2, 2, 2)
        ball = occ.addSphere(0.1, -0.1, 0.05, 0.6)
        occ.fragment([(3, box)], [(3, ball)])
    elif kind == "torus":
        occ.addTorus(0.2, -0.1, 0.3, 1.1, 0.35)
    elif kind == "via_slab":
        n = int(spec["vias"])
        slab = occ.addBox(0, 0, 0, 10, 10, 0.5)
        vias = []
        for i in range(n):
            for j in range(n):
                x = (i + 0.5) * 10 / n
                y = (j + 0.5) * 10 / n
                vias.append((3, occ.addCylinder(x, y, 0, 0, 0, 0.5, 0.1)))
        occ.fragment([(3, slab)], vias)
    else:
        raise ValueError(f"unknown solid {kind}")
    occ.synchronize()


def min_angle(points, tri):
    best = 180.0
    for k in range(3):
        a, b, c = points[tri[k]], points[tri[(k + 1) % 3]], points[tri[(k + 2) % 3]]
        u = [b[i] - a[i] for i in range(3)]
        v = [c[i] - a[i] for i in range(3)]
        nu = math.sqrt(sum(x * x for x in u))
        nv = math.sqrt(sum(x * x for x in v))
        if nu == 0 or nv == 0:
            return 0.0
        cosine = max(-1.0, min(1.0, sum(u[i] * v[i] for i in range(3)) / (nu * nv)))
        best = min(best, math.degrees(math.acos(cosine)))
    return best


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", int(spec.get("threads", 1)))
    build(spec)
    gmsh.option.setNumber("Mesh.MeshSizeMax", spec["size"])
    start = time.perf_counter()
    gmsh.model.mesh.generate(2)
    seconds = time.perf_counter() - start
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = {int(t): i for i, t in enumerate(tags)}
    points = [coords[3 * i:3 * i + 3].tolist() for i in range(len(tags))]
    count = 0
    smallest = 180.0
    areas = {}
    for _, surface in gmsh.model.getEntities(2):
        kind = gmsh.model.getType(2, surface).lower()
        area = 0.0
        for etype, _, nodes in zip(*gmsh.model.mesh.getElements(2, surface)):
            if etype != 2:
                continue
            for k in range(0, len(nodes), 3):
                tri = [index[int(n)] for n in nodes[k:k + 3]]
                a, b, c = (points[i] for i in tri)
                u = [b[i] - a[i] for i in range(3)]
                v = [c[i] - a[i] for i in range(3)]
                n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
                area += 0.5 * math.sqrt(sum(x * x for x in n))
                smallest = min(smallest, min_angle(points, tri))
                count += 1
        areas[kind] = areas.get(kind, 0.0) + area
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"triangles": count, "min_angle": smallest, "seconds": seconds, "areas": areas}, f)


if __name__ == "__main__":
    main()
