"""Meshes region surfaces written by tet_volume_bench with gmsh's HXT and its optimiser,
for the comparison in that benchmark. Prints the seconds of generate(3).

    python3 tet_volume_gmsh.py IN_PATH OUT_PATH SIZE THREADS

IN_PATH (little endian): u64 point count, u64 triangle count, the points (f64 x3), the
triangles (u32: three corners, the region their right-hand normal points away from,
the region on the other side; region 0 is outside). Triangles between the same two
regions form one discrete surface; each region is the volume its surfaces bound.
OUT_PATH: u64 node count, u64 tetrahedron count, the nodes (f64 x3), the tetrahedra
(u32 x4, 0-based).
"""
import sys
import time

import gmsh
import numpy as np


def main():
    in_path, out_path, size, threads = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    with open(in_path, "rb") as f:
        n, m = np.fromfile(f, dtype="<u8", count=2)
        points = np.fromfile(f, dtype="<f8", count=3 * int(n))
        tris = np.fromfile(f, dtype="<u4", count=5 * int(m)).reshape(-1, 5)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", threads)
    gmsh.model.add("volume")
    # One discrete surface per pair of regions; every surface holds all points (gmsh
    # keeps only the used ones per entity when it meshes the volumes).
    pairs = sorted({(int(min(a, b)), int(max(a, b))) for a, b in tris[:, 3:5]})
    node_tags = np.arange(1, int(n) + 1)
    surfaces_of = {}
    for tag, (a, b) in enumerate(pairs, start=1):
        gmsh.model.addDiscreteEntity(2, tag)
        chosen = tris[(np.minimum(tris[:, 3], tris[:, 4]) == a) & (np.maximum(tris[:, 3], tris[:, 4]) == b)]
        if tag == 1:
            gmsh.model.mesh.addNodes(2, tag, node_tags, points)
        gmsh.model.mesh.addElementsByType(tag, 2, [], (chosen[:, :3].astype(np.int64) + 1).ravel())
        for r in (a, b):
            if r:
                surfaces_of.setdefault(r, []).append(tag)
    for r, surfaces in sorted(surfaces_of.items()):
        gmsh.model.geo.addSurfaceLoop(surfaces, r)
        gmsh.model.geo.addVolume([r], r)
    gmsh.model.geo.synchronize()
    gmsh.option.setNumber("Mesh.Algorithm3D", 10)
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    gmsh.option.setNumber("Mesh.Optimize", 1)
    start = time.perf_counter()
    gmsh.model.mesh.generate(3)
    seconds = time.perf_counter() - start
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = np.full(int(tags.max()) + 1, -1, dtype=np.int64)
    index[tags.astype(np.int64)] = np.arange(len(tags))
    tets = []
    for _, v in gmsh.model.getEntities(3):
        types, _, nodes = gmsh.model.mesh.getElements(3, v)
        for t, nd in zip(types, nodes):
            if t == 4:
                tets.append(index[nd.astype(np.int64)].reshape(-1, 4))
    tets = np.concatenate(tets) if tets else np.zeros((0, 4), dtype=np.int64)
    gmsh.finalize()
    with open(out_path, "wb") as f:
        np.array([len(tags), len(tets)], dtype="<u8").tofile(f)
        coords.astype("<f8").tofile(f)
        tets.astype("<u4").tofile(f)
    print(f"{seconds:.6f}")


if __name__ == "__main__":
    main()
