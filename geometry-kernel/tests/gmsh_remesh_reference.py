"""Independent reference for the surface remesher: a closed surface tessellated by
gmsh, and gmsh's own remesh of that tessellation written as STL.

  gmsh_remesh_reference.py IN.json OUT.json
      IN.json: {"shape": "sphere" | "torus", "facet_size": f, "h": h}; the sphere has
      radius 1, the torus radii 1 and 0.4, both centred at the origin.
      OUT.json: {"facets": [[[x, y, z] x 3], ...] (oriented outward), "min_angle":
      degrees, "share_below_20": fraction of triangle angles below 20 degrees, "seconds":
      wall time of gmsh's classifySurfaces + createGeometry + generate(2)}.
"""
import json
import math
import os
import sys
import tempfile
import time

import gmsh


def facets_of_model():
    tags, coords, _ = gmsh.model.mesh.getNodes()
    where = {int(t): i for i, t in enumerate(tags)}
    out = []
    for dim, surf in gmsh.model.getEntities(2):
        types, _, nodes = gmsh.model.mesh.getElements(dim, surf)
        for etype, enodes in zip(types, nodes):
            if etype != 2:
                continue
            for k in range(0, len(enodes), 3):
                out.append([[coords[3 * where[int(n)] + c] for c in range(3)] for n in enodes[k:k + 3]])
    return out


def angle_stats(tris):
    smallest, below, total = 180.0, 0, 0
    for t in tris:
        for i in range(3):
            a, b, c = t[i], t[(i + 1) % 3], t[(i + 2) % 3]
            u = [b[k] - a[k] for k in range(3)]
            v = [c[k] - a[k] for k in range(3)]
            nu = math.sqrt(sum(x * x for x in u))
            nv = math.sqrt(sum(x * x for x in v))
            cosine = max(-1.0, min(1.0, sum(u[k] * v[k] for k in range(3)) / (nu * nv)))
            angle = math.degrees(math.acos(cosine))
            smallest = min(smallest, angle)
            below += angle < 20.0
            total += 1
    return smallest, below / max(total, 1)


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    if spec["shape"] == "sphere":
        gmsh.model.occ.addSphere(0, 0, 0, 1)
    else:
        gmsh.model.occ.addTorus(0, 0, 0, 1, 0.4)
    gmsh.model.occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMin", spec["facet_size"])
    gmsh.option.setNumber("Mesh.MeshSizeMax", spec["facet_size"])
    gmsh.model.mesh.generate(2)
    facets = facets_of_model()
    # Orient outward: the signed volume of the closed tessellation must be positive.
    volume = sum(
        a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) + a[2] * (b[0] * c[1] - b[1] * c[0])
        for a, b, c in facets)
    if volume < 0:
        facets = [[a, c, b] for a, b, c in facets]
    with tempfile.TemporaryDirectory() as folder:
        stl = os.path.join(folder, "surface.stl")
        gmsh.write(stl)
        gmsh.clear()
        gmsh.merge(stl)
    h = spec["h"]
    start = time.perf_counter()
    gmsh.model.mesh.classifySurfaces(40 * math.pi / 180, True, True, math.pi)
    gmsh.model.mesh.createGeometry()
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.model.mesh.generate(2)
    seconds = time.perf_counter() - start
    smallest, share = angle_stats(facets_of_model())
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"facets": facets, "min_angle": smallest, "share_below_20": share, "seconds": seconds}, f)


if __name__ == "__main__":
    main()
