"""Independent surface meshes: the boundary triangles of solids meshed by gmsh's
OpenCASCADE kernel.

  gmsh_surface_mesh.py IN.json OUT.json
      IN.json: {"solid": "sphere" | "cylinder" | "box_minus_sphere" | "torus" | "loft",
      "size": h} ("loft": a solid lofted through three closed B-spline sections);
      OUT.json: {"points": [[x, y, z], ...], "triangles": [[i, j, k], ...], "faces": [s, ...]}
      (0-based; faces: per triangle, the index of its surface in gmsh's entity order).
"""
import json
import math
import sys

import gmsh


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize(interruptible=False)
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
    elif kind == "torus":
        occ.addTorus(0.2, -0.1, 0.3, 1.1, 0.35)
    elif kind == "loft":
        wires = []
        for level, (rx, ry, wobble) in enumerate([(1.0, 0.6, 0.0), (0.7, 0.9, 0.15), (0.9, 0.5, 0.05)]):
            points = []
            for k in range(10):
                a = 2 * math.pi * k / 10
                r = 1 + wobble * math.cos(3 * a)
                points.append(occ.addPoint(rx * r * math.cos(a), ry * r * math.sin(a), 0.8 * level))
            wires.append(occ.addWire([occ.addBSpline(points + [points[0]])]))
        occ.addThruSections(wires, makeSolid=True, makeRuled=False)
    else:
        raise ValueError(f"unknown solid {kind}")
    occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", spec["size"])
    gmsh.model.mesh.generate(2)
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = {int(t): i for i, t in enumerate(tags)}
    points = [coords[3 * i:3 * i + 3].tolist() for i in range(len(tags))]
    triangles = []
    faces = []
    for face, (_, surface) in enumerate(gmsh.model.getEntities(2)):
        for etype, _, nodes in zip(*gmsh.model.mesh.getElements(2, surface)):
            if etype != 2:
                continue
            for k in range(0, len(nodes), 3):
                triangles.append([index[int(n)] for n in nodes[k:k + 3]])
                faces.append(face)
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"points": points, "triangles": triangles, "faces": faces}, f)


if __name__ == "__main__":
    main()
