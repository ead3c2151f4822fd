"""gmsh's batched getClosestPoint on the curves of edge_snap_bench, for its peer figures.

    python edge_snap_gmsh.py KIND POINTS OUT RUNS

KIND is "circle" (radius 1, angles 0 to 5), "ellipse" (radii 2 and 0.7, angles 0 to 5)
or "bspline" (the cubic of the bench, its control points in POINTS.ctrl, one "x y z" a
line). POINTS holds the query points as float64 x y z triples. Each run times one
getClosestPoint call on all of them and prints its seconds; the answers of the last run
go to OUT as float64 triples.
"""
import sys
import time

import gmsh
import numpy as np


def build(kind, ctrl_path):
    occ = gmsh.model.occ
    if kind == "circle":
        tag = occ.addCircle(0, 0, 0, 1, angle1=0, angle2=5)
    elif kind == "ellipse":
        tag = occ.addEllipse(0, 0, 0, 2, 0.7, angle1=0, angle2=5)
    else:
        ctrl = np.loadtxt(ctrl_path)
        tags = [occ.addPoint(*p) for p in ctrl]
        n = len(tags)
        inner = n - 3
        knots = [k / inner for k in range(inner + 1)]
        tag = occ.addBSpline(tags, degree=3, weights=[1.0] * n, knots=knots, multiplicities=[4] + [1] * (inner - 1) + [4])
    occ.synchronize()
    return tag


def main():
    kind, points_path, out_path, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    tag = build(kind, points_path + ".ctrl")
    flat = np.fromfile(points_path, dtype=np.float64).tolist()
    found = None
    for _ in range(runs):
        start = time.perf_counter()
        found = gmsh.model.getClosestPoint(1, tag, flat)[0]
        print(time.perf_counter() - start, flush=True)
    np.asarray(found, dtype=np.float64).tofile(out_path)
    gmsh.finalize()


if __name__ == "__main__":
    main()
