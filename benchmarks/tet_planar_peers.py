"""gmsh's 2-D Frontal-Delaunay and Triangle on the faces of tet_planar_bench, for its peer figures.

    python tet_planar_peers.py PEER FACES THREADS OUT

PEER is "gmsh" or "triangle". FACES (the bench writes it) holds a size line and the faces:
    size H0 G SX SY CAP        the size at (x, y): min(H0 + G |(x, y) - (SX, SY)|, CAP)
    faces F
    loops L                    per face, its outer loop first, then its holes
    n x0 y0 x1 y1 ...          per loop, its points (the last joins back to the first)
Every loop edge is kept as it is (gmsh: transfinite lines of 2 nodes; Triangle may
split them, as its switches allow). gmsh meshes all faces as plane surfaces of one model
with Mesh.Algorithm 6 and the size as a MathEval background field, on THREADS threads;
Triangle meshes face after face with the switches pq28 and an area bound sqrt(3)/4 s^2
(an equilateral triangle of side s), refined by per-triangle bounds at the centroids
until the count settles when the size varies. Prints the wall seconds of the meshing
alone; writes the mesh to OUT as int64 point and triangle counts, the points (float64
pairs) and the triangles (int64 triples).
"""
import math
import sys
import time

import numpy as np


def read_faces(path):
    words = open(path).read().split()
    pos = 0

    def take(n=1):
        nonlocal pos
        out = words[pos:pos + n]
        pos += n
        return out

    assert take()[0] == "size"
    size = [float(x) for x in take(5)]
    assert take()[0] == "faces"
    faces = []
    for _ in range(int(take()[0])):
        assert take()[0] == "loops"
        loops = []
        for _ in range(int(take()[0])):
            n = int(take()[0])
            v = [float(x) for x in take(2 * n)]
            loops.append([(v[2 * i], v[2 * i + 1]) for i in range(n)])
        faces.append(loops)
    return size, faces


def size_expression(size):
    h0, g, sx, sy, cap = size
    return f"Min({h0!r} + {g!r} * Sqrt((x - {sx!r})^2 + (y - {sy!r})^2), {cap!r})"


def size_at(size, x, y):
    h0, g, sx, sy, cap = size
    return np.minimum(h0 + g * np.hypot(x - sx, y - sy), cap)


def run_gmsh(size, faces, threads):
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    geo = gmsh.model.geo
    for loops in faces:
        curve_loops = []
        for loop in loops:
            pts = [geo.addPoint(x, y, 0.0) for x, y in loop]
            lines = [geo.addLine(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
            for line in lines:
                geo.mesh.setTransfiniteCurve(line, 2)
            curve_loops.append(geo.addCurveLoop(lines))
        geo.addPlaneSurface(curve_loops)
    geo.synchronize()
    field = gmsh.model.mesh.field.add("MathEval")
    gmsh.model.mesh.field.setString(field, "F", size_expression(size))
    gmsh.model.mesh.field.setAsBackgroundMesh(field)
    for name, value in [("Mesh.MeshSizeExtendFromBoundary", 0), ("Mesh.MeshSizeFromPoints", 0),
                        ("Mesh.MeshSizeFromCurvature", 0), ("Mesh.Algorithm", 6), ("General.NumThreads", threads),
                        ("Mesh.MaxNumThreads2D", threads)]:
        gmsh.option.setNumber(name, value)
    start = time.perf_counter()
    gmsh.model.mesh.generate(2)
    seconds = time.perf_counter() - start
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = np.zeros(int(tags.max()) + 1, dtype=np.int64)
    index[tags.astype(np.int64)] = np.arange(len(tags))
    points = coords.reshape(-1, 3)[:, :2]
    tris = []
    for _, surface in gmsh.model.getEntities(2):
        types, _, nodes = gmsh.model.mesh.getElements(2, surface)
        for t, n in zip(types, nodes):
            if t == 2:
                tris.append(index[n.astype(np.int64)].reshape(-1, 3))
    gmsh.finalize()
    return seconds, points, np.concatenate(tris) if tris else np.zeros((0, 3), np.int64)


def inside_point(loop):
    from shapely.geometry import Polygon

    p = Polygon(loop).representative_point()
    return (p.x, p.y)


def run_triangle(size, faces):
    import triangle

    graded = size[1] != 0.0
    inputs = []
    for loops in faces:
        vertices, segments = [], []
        for loop in loops:
            first = len(vertices)
            vertices.extend(loop)
            segments.extend((first + i, first + (i + 1) % len(loop)) for i in range(len(loop)))
        face = {"vertices": np.array(vertices), "segments": np.array(segments)}
        if len(loops) > 1:
            face["holes"] = np.array([inside_point(loop) for loop in loops[1:]])
        inputs.append(face)
    area = math.sqrt(3) / 4 * size[4] ** 2
    all_points, all_tris, base = [], [], 0
    start = time.perf_counter()
    for face in inputs:
        mesh = triangle.triangulate(face, f"pq28a{area!r}Q")
        for _ in range(20 if graded else 0):
            tri = mesh["triangles"]
            c = mesh["vertices"][tri].mean(axis=1)
            mesh["triangle_max_area"] = math.sqrt(3) / 4 * size_at(size, c[:, 0], c[:, 1]) ** 2
            before = len(tri)
            mesh = triangle.triangulate(mesh, "rpq28aQ")
            if len(mesh["triangles"]) == before:
                break
        all_points.append(mesh["vertices"])
        all_tris.append(mesh["triangles"].astype(np.int64) + base)
        base += len(mesh["vertices"])
    seconds = time.perf_counter() - start
    return seconds, np.concatenate(all_points), np.concatenate(all_tris)


def main():
    peer, path, threads, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    size, faces = read_faces(path)
    if peer == "gmsh":
        seconds, points, tris = run_gmsh(size, faces, threads)
    else:
        seconds, points, tris = run_triangle(size, faces)
    with open(out, "wb") as f:
        np.array([len(points), len(tris)], dtype=np.int64).tofile(f)
        np.ascontiguousarray(points, dtype=np.float64).tofile(f)
        np.ascontiguousarray(tris, dtype=np.int64).tofile(f)
    print(f"{seconds!r}")


main()
