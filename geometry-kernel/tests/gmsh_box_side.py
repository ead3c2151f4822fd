"""Independent reference for composite faces: one side of the unit box, z = 0, written
by gmsh as an STL of small facets that follow a cut of the side into cells, and gmsh's
own triangle count for that side at a given size.

  gmsh_box_side.py IN.json OUT.json
      IN.json: {"width": w, "cells": n, "facet_size": s, "h": h, "stl": path}: the side
      is cut into a centre [w, 1 - w]^2 and a frame of width w around it, the frame into
      four corner squares and n cells along each side; meshed with facets of size s and
      written to `path` (ASCII STL, facing +z).
      OUT.json: {"facets": number of facets written, "count": gmsh's triangle count of
      the side meshed at size h}.
"""
import json
import sys

import gmsh


def triangle_count():
    count = 0
    for dim, tag in gmsh.model.getEntities(2):
        types, elements, _ = gmsh.model.mesh.getElements(dim, tag)
        for etype, ids in zip(types, elements):
            if etype == 2:
                count += len(ids)
    return count


def mesh_at(size):
    gmsh.option.setNumber("Mesh.MeshSizeMin", size)
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    gmsh.model.mesh.generate(2)
    return triangle_count()


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    w, n = spec["width"], spec["cells"]
    cuts = [0.0] + [w + (1 - 2 * w) * i / n for i in range(n + 1)] + [1.0]
    m = len(cuts) - 1
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    geo = gmsh.model.geo
    point = {}
    for j in range(m + 1):
        for i in range(m + 1):
            if i in (0, 1, m - 1, m) or j in (0, 1, m - 1, m):
                point[i, j] = geo.addPoint(cuts[i], cuts[j], 0)
    along_x, along_y = {}, {}
    for j in range(m + 1):
        for i in range(m):
            if (i, j) in point and (i + 1, j) in point:
                along_x[i, j] = geo.addLine(point[i, j], point[i + 1, j])
    for j in range(m):
        for i in range(m + 1):
            if (i, j) in point and (i, j + 1) in point:
                along_y[i, j] = geo.addLine(point[i, j], point[i, j + 1])
    for j in range(m):
        for i in range(m):
            if i in (0, m - 1) or j in (0, m - 1):
                loop = geo.addCurveLoop([along_x[i, j], along_y[i + 1, j], -along_x[i, j + 1], -along_y[i, j]])
                geo.addPlaneSurface([loop])
    ring = [along_x[i, 1] for i in range(1, m - 1)] + [along_y[m - 1, j] for j in range(1, m - 1)]
    ring += [-along_x[i, m - 1] for i in reversed(range(1, m - 1))] + [-along_y[1, j] for j in reversed(range(1, m - 1))]
    geo.addPlaneSurface([geo.addCurveLoop(ring)])
    geo.synchronize()
    facets = mesh_at(spec["facet_size"])
    gmsh.option.setNumber("Mesh.Binary", 0)
    gmsh.write(spec["stl"])
    gmsh.clear()

    gmsh.model.occ.addRectangle(0, 0, 0, 1, 1)
    gmsh.model.occ.synchronize()
    count = mesh_at(spec["h"])
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"facets": facets, "count": count}, f)


if __name__ == "__main__":
    main()
