"""Meshes the unit cube with gmsh: gmsh_cube.py H OUT [THREADS].

With THREADS (0: all CPUs) the parallel 3-D algorithm (HXT) meshes large cubes for
the benchmarks; without it one thread meshes with the default algorithm.

OUT receives the node count, one "x y z" line per node, the tetrahedron count and one
line of four 0-based node numbers per tetrahedron.
"""
import sys

import gmsh


def main(h, out, threads=None):
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1 if threads is None else threads)
    if threads is not None:
        gmsh.option.setNumber("Mesh.Algorithm3D", 10)
    gmsh.model.add("cube")
    gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
    gmsh.model.occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.model.mesh.generate(3)
    with open(out, "w") as f:
        write_volume(f)
    gmsh.finalize()


def write_volume(f):
    """Writes the current gmsh model's nodes and tetrahedra; returns the node index map."""
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = {int(t): i for i, t in enumerate(tags)}
    _, nodes = gmsh.model.mesh.getElementsByType(4)
    f.write(f"{len(tags)}\n")
    for i in range(len(tags)):
        f.write(" ".join(repr(float(c)) for c in coords[3 * i:3 * i + 3]) + "\n")
    f.write(f"{len(nodes) // 4}\n")
    for k in range(0, len(nodes), 4):
        f.write(" ".join(str(index[int(n)]) for n in nodes[k:k + 4]) + "\n")
    return index


if __name__ == "__main__":
    main(float(sys.argv[1]), sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None)
