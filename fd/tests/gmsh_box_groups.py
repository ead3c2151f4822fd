"""Meshes a box with gmsh and writes its physical groups: gmsh_box_groups.py A B L H OUT.

The box [0, A] x [0, B] x [0, L] is meshed with size H by one thread. Its faces form
three physical surface groups: 1 the face z = 0, 2 the face z = L, 3 the four side
walls; the volume is group 10.

OUT receives the node count and one "x y z" line per node, the tetrahedron count and
one line of four 0-based node numbers per tetrahedron, then the tagged-triangle count
and one line "tag n0 n1 n2" per triangle.
"""
import os
import sys

import gmsh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gmsh_cube import write_volume  # noqa: E402


def main(a, b, length, h, out):
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    gmsh.model.add("box")
    vol = gmsh.model.occ.addBox(0, 0, 0, a, b, length)
    gmsh.model.occ.synchronize()
    groups = {1: [], 2: [], 3: []}
    for dim, tag in gmsh.model.getBoundary([(3, vol)], oriented=False):
        x, y, z = gmsh.model.occ.getCenterOfMass(dim, tag)
        if abs(z) < 1e-9 * length:
            groups[1].append(tag)
        elif abs(z - length) < 1e-9 * length:
            groups[2].append(tag)
        else:
            groups[3].append(tag)
    for g, tags in groups.items():
        gmsh.model.addPhysicalGroup(2, tags, g)
    gmsh.model.addPhysicalGroup(3, [vol], 10)
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.model.mesh.generate(3)
    with open(out, "w") as f:
        index = write_volume(f)
        tris = []
        for g in groups:
            for ent in gmsh.model.getEntitiesForPhysicalGroup(2, g):
                _, _, tri_nodes = gmsh.model.mesh.getElements(2, ent)
                for n in tri_nodes:
                    for k in range(0, len(n), 3):
                        tris.append((g, [index[int(v)] for v in n[k:k + 3]]))
        f.write(f"{len(tris)}\n")
        for g, t in tris:
            f.write(f"{g} {t[0]} {t[1]} {t[2]}\n")
    gmsh.finalize()


if __name__ == "__main__":
    main(*(float(v) for v in sys.argv[1:5]), sys.argv[5])
