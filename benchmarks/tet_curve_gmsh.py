"""gmsh's 1-D meshing of the curves of tet_curve_bench, for its peer figures.

    python tet_curve_gmsh.py CURVES TOL SIZE THREADS RUNS

CURVES holds one curve a line (the bench writes it):
    A cx cy cz  zx zy zz  xx xy xz  r a1 a2          circular arc
    E cx cy cz  zx zy zz  xx xy xz  r1 r2 a1 a2      elliptical arc (r1 >= r2)
    S n  x y z ...                                   clamped uniform cubic B-spline
The curves are built once in the OpenCASCADE kernel; each run meshes them in 1-D with
the size SIZE and MeshSizeFromCurvature = 2 pi / sqrt(8 TOL) (the number of elements
per full turn whose chord sagitta is TOL times the radius), on THREADS threads. Prints
"seconds elements" per run: the wall time of generate(1) and the number of line
elements.
"""
import math
import sys
import time

import gmsh


def build(path):
    occ = gmsh.model.occ
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            v = [float(x) for x in w[1:]]
            if w[0] == "A":
                occ.addCircle(v[0], v[1], v[2], v[9], angle1=v[10], angle2=v[11], zAxis=v[3:6], xAxis=v[6:9])
            elif w[0] == "E":
                occ.addEllipse(v[0], v[1], v[2], v[9], v[10], angle1=v[11], angle2=v[12], zAxis=v[3:6], xAxis=v[6:9])
            elif w[0] == "S":
                n = int(v[0])
                pts = [occ.addPoint(v[1 + 3 * i], v[2 + 3 * i], v[3 + 3 * i]) for i in range(n)]
                inner = n - 3
                knots = [k / inner for k in range(inner + 1)]
                mults = [4] + [1] * (inner - 1) + [4]
                occ.addBSpline(pts, degree=3, weights=[1.0] * n, knots=knots, multiplicities=mults)
    occ.synchronize()


def main():
    path, tol, size, threads, runs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    build(path)
    gmsh.option.setNumber("General.NumThreads", threads)
    gmsh.option.setNumber("Mesh.MaxNumThreads1D", threads)
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    gmsh.option.setNumber("Mesh.MeshSizeMin", 0)
    gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 2 * math.pi / math.sqrt(8 * tol))
    for _ in range(runs):
        gmsh.model.mesh.clear()
        start = time.perf_counter()
        gmsh.model.mesh.generate(1)
        seconds = time.perf_counter() - start
        elements = sum(len(t) for t in gmsh.model.mesh.getElements(1)[1])
        print(f"{seconds:.6f} {elements}", flush=True)
    gmsh.finalize()


if __name__ == "__main__":
    main()
