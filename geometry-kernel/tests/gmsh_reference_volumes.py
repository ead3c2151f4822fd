"""gmsh's tetrahedral meshes of the solids the block pipeline is checked on, meshed by
its OpenCASCADE kernel at one size (Mesh.MeshSizeMax), for comparison figures.

  gmsh_reference_volumes.py IN.json OUT.json
      IN.json: {"solid": "box" | "cylinder" | "sphere" | "box_with_cylinder", "size": h}
      OUT.json: {"volumes": per volume entity the summed volume of its tetrahedra,
      "tets": count, "min_dihedral": the smallest dihedral angle in degrees,
      "sliver_deg": 10, "slivers": tetrahedra whose smallest dihedral angle is below it}
The solids are the ones the tests build: a unit box from the origin; a cylinder of
radius 0.5 around z from z = 0 to 1; a sphere of radius 0.6 at the origin; a 2 x 2 x 1
box from (-1, -1, 0) holding a cylinder of radius 0.3 around z as a region of its own.
"""
import json
import math
import sys

import gmsh
import numpy as np

SLIVER_DEG = 10.0


def build(spec):
    occ = gmsh.model.occ
    kind = spec["solid"]
    if kind == "box":
        occ.addBox(0, 0, 0, 1, 1, 1)
    elif kind == "cylinder":
        occ.addCylinder(0, 0, 0, 0, 0, 1, 0.5)
    elif kind == "sphere":
        occ.addSphere(0, 0, 0, 0.6)
    elif kind == "box_with_cylinder":
        box = occ.addBox(-1, -1, 0, 2, 2, 1)
        rod = occ.addCylinder(0, 0, 0, 0, 0, 1, 0.3)
        occ.fragment([(3, box)], [(3, rod)])
    else:
        raise ValueError(kind)
    occ.synchronize()


def min_dihedral(p):
    """Smallest dihedral angle (degrees) of every tetrahedron, p of shape (n, 4, 3)."""
    worst = np.full(len(p), 180.0)
    for a, b in [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]:
        c, d = [k for k in range(4) if k not in (a, b)]
        e = p[:, b] - p[:, a]
        n1 = np.cross(e, p[:, c] - p[:, a])
        n2 = np.cross(e, p[:, d] - p[:, a])
        cos = np.einsum("ij,ij->i", n1, n2) / (np.linalg.norm(n1, axis=1) * np.linalg.norm(n2, axis=1))
        worst = np.minimum(worst, np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))))
    return worst


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    gmsh.option.setNumber("Mesh.MeshSizeMax", spec["size"])
    build(spec)
    gmsh.model.mesh.generate(3)
    tags, coords, _ = gmsh.model.mesh.getNodes()
    xyz = np.zeros((int(tags.max()) + 1, 3))
    xyz[tags.astype(int)] = coords.reshape(-1, 3)
    volumes, dihedral = [], []
    for _, entity in gmsh.model.getEntities(3):
        types, _, nodes = gmsh.model.mesh.getElements(3, entity)
        for t, n in zip(types, nodes):
            if t != 4:
                continue
            p = xyz[n.astype(int).reshape(-1, 4)]
            det = np.einsum("ij,ij->i", p[:, 1] - p[:, 0], np.cross(p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]))
            volumes.append(float(np.abs(det).sum() / 6.0))
            dihedral.append(min_dihedral(p))
    gmsh.finalize()
    angles = np.concatenate(dihedral)
    with open(sys.argv[2], "w") as f:
        json.dump({"volumes": volumes, "tets": int(len(angles)), "min_dihedral": float(angles.min()),
                   "sliver_deg": SLIVER_DEG, "slivers": int((angles < SLIVER_DEG).sum())}, f)


if __name__ == "__main__":
    main()
