"""gmsh's HXT volume mesher on one case of the refinement benchmark, for comparison:
the case's surfaces are made again exactly as cdt_surfaces.py makes them (not timed),
then generate(3) with HXT at the constant edge length SIZE, its optimiser off, at 1 and
8 threads. Prints one line per thread count: median seconds of RUNS runs, tetrahedra,
tetrahedra per second, smallest dihedral angle and the share below 15 degrees.

    python3 tet_refine_hxt.py NAME SCALE SIZE RUNS
"""
import os
import sys
import time

# Before gmsh loads OpenMP: on a shared machine, threads spinning at a barrier starve
# the one that still has work (8 threads ran 30 times slower than one).
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import gmsh  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "geometry-kernel", "tests"))
import cdt_surfaces  # noqa: E402


def min_dihedral_deg(points, tets):
    """Smallest dihedral angle of each tetrahedron, in degrees."""
    p = points[tets]
    # Face i is opposite corner i; its normal n_i points away from that corner.
    normals = []
    for i in range(4):
        a, b, c = (p[:, j] for j in range(4) if j != i)
        n = np.cross(b - a, c - a)
        n *= np.where(np.einsum("ij,ij->i", n, p[:, i] - a) > 0, -1.0, 1.0)[:, None]
        normals.append(n / np.linalg.norm(n, axis=1)[:, None])
    smallest = np.full(len(tets), np.pi)
    for i in range(4):
        for j in range(i + 1, 4):
            cos = np.clip(np.einsum("ij,ij->i", normals[i], normals[j]), -1.0, 1.0)
            smallest = np.minimum(smallest, np.pi - np.arccos(cos))
    return np.degrees(smallest)


def main():
    name, scale, size, runs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add(name)
    for threads in (1, 8):
        seconds = []
        for _ in range(runs):
            gmsh.model.remove()
            gmsh.model.add(name)
            cdt_surfaces.mesh_surfaces(name, scale)
            gmsh.option.setNumber("Mesh.Algorithm3D", 10)
            gmsh.option.setNumber("Mesh.Optimize", 0)
            gmsh.option.setNumber("General.NumThreads", threads)
            # The volume's size is the constant one, not the surface's spread inward.
            gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
            gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
            gmsh.option.setNumber("Mesh.MeshSizeMin", size)
            gmsh.option.setNumber("Mesh.MeshSizeMax", size)
            start = time.perf_counter()
            gmsh.model.mesh.generate(3)
            seconds.append(time.perf_counter() - start)
        tags, coords, _ = gmsh.model.mesh.getNodes()
        index = np.zeros(int(tags.max()) + 1, dtype=np.int64)
        index[tags.astype(np.int64)] = np.arange(len(tags))
        _, nodes = gmsh.model.mesh.getElementsByType(4)
        tets = index[nodes.astype(np.int64)].reshape(-1, 4)
        q = min_dihedral_deg(coords.reshape(-1, 3), tets)
        median = sorted(seconds)[len(seconds) // 2]
        print(f"  gmsh HXT {threads} thr: {len(tets):9d} tets, min {q.min():.2f} deg, "
              f"{100.0 * np.mean(q < 15.0):.3f}% < 15, {median:7.3f} s ({len(tets) / median:.3g} tets/s)")
        sys.stdout.flush()
    gmsh.finalize()


if __name__ == "__main__":
    main()
