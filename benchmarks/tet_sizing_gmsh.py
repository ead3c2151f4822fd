"""gmsh's surface meshing of the shapes of tet_sizing_build_bench, for its peer figures.

    python tet_sizing_gmsh.py MODEL HMAX TOL THREADS

MODEL is sphere, torus, vias or points (as the bench builds them, in the OpenCASCADE
kernel, no booleans: the surfaces do not touch). Sizes: MeshSizeMax = HMAX and
MeshSizeFromCurvature = 2 pi / sqrt(8 TOL) elements per turn; for points, a distance
field over the size points in $TMPDIR/quellon_sizing_points.txt growing at 0.5 from
their smallest size. Prints "seconds triangles": the wall time of generate(2) and the
number of surface triangles.
"""
import math
import os
import sys
import time

import gmsh


def main():
    model, hmax, tol, threads = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", threads)
    occ = gmsh.model.occ
    if model == "sphere":
        occ.addSphere(0, 0, 0, 1)
    elif model == "torus":
        occ.addBox(-2, -2, -1, 4, 4, 2)
        occ.addTorus(0, 0, 0, 1, 0.3)
    elif model == "vias":
        occ.addBox(0, 0, 0, 100, 100, 1)
        for i in range(100):
            for j in range(100):
                occ.addCylinder(i + 0.5, j + 0.5, 0.2, 0, 0, 0.6, 0.2)
    elif model == "points":
        occ.addBox(0, 0, 0, 1, 1, 1)
    occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", hmax)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 2 * math.pi / math.sqrt(8 * tol))
    if model == "points":
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "quellon_sizing_points.txt")
        tags = []
        hmin = math.inf
        with open(path) as f:
            for line in f:
                x, y, z, h = (float(v) for v in line.split())
                tags.append(occ.addPoint(x, y, z, h))
                hmin = min(hmin, h)
        occ.synchronize()
        field = gmsh.model.mesh.field
        d = field.add("Distance")
        field.setNumbers(d, "PointsList", tags)
        t = field.add("Threshold")
        field.setNumber(t, "InField", d)
        field.setNumber(t, "SizeMin", hmin)
        field.setNumber(t, "SizeMax", hmax)
        field.setNumber(t, "DistMin", 0)
        field.setNumber(t, "DistMax", (hmax - hmin) / 0.5)
        field.setAsBackgroundMesh(t)
    start = time.perf_counter()
    gmsh.model.mesh.generate(2)
    seconds = time.perf_counter() - start
    triangles = 0
    for etype, tags, _ in zip(*gmsh.model.mesh.getElements(2)):
        if etype == 2:
            triangles += len(tags)
    print(seconds, triangles)
    gmsh.finalize()


if __name__ == "__main__":
    main()
