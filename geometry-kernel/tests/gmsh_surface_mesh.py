"""Independent surface meshes: the boundary triangles of solids meshed by gmsh's
OpenCASCADE kernel.

  gmsh_surface_mesh.py IN.json OUT.json
      IN.json: {"solid": "sphere" | "cylinder" | "box_minus_sphere", "size": h};
      OUT.json: {"points": [[x, y, z], ...], "triangles": [[i, j, k], ...]} (0-based).
"""
import json
import sys

import gmsh


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize()
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    kind = spec["solid"]
    if kind == "sphere":
        occ.addSphere(0.1, -0.2, 0.3, 1.3)
    elif kind == "cylinder":
        occ.addCylinder(0, 0, -1, 0.2, 0.1, 2, 0.7)
    elif kind == "box_minus_sphere":
        box = occ.addBox(-1, -1, -1, 2, 2, 2)
        ball = occ.addSphere(0.4, 0.3, 0.2, 0.6)
        occ.cut([(3, box)], [(3, ball)])
    else:
        raise ValueError(f"unknown solid {kind}")
    occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", spec["size"])
    gmsh.model.mesh.generate(2)
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = {int(t): i for i, t in enumerate(tags)}
    points = [coords[3 * i:3 * i + 3].tolist() for i in range(len(tags))]
    triangles = []
    for etype, _, nodes in zip(*gmsh.model.mesh.getElements(2)):
        if etype != 2:
            continue
        for k in range(0, len(nodes), 3):
            triangles.append([index[int(n)] for n in nodes[k:k + 3]])
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"points": points, "triangles": triangles}, f)


if __name__ == "__main__":
    main()
