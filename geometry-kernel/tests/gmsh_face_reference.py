"""Independent face meshes: single OpenCASCADE faces meshed by gmsh at one uniform size,
for the face mesher's comparison.

  gmsh_face_reference.py IN.json OUT.json
      IN.json: {"shape": S, "size": h} with S one of
        "plate": the square [-1, 1]^2 at z = 0 less the disks of radius 0.3 at (-0.4, 0)
                 and (0.45, 0.3);
        "cylinder": the side of the cylinder of radius 0.7 on the z axis from z = 0 to 2;
        "cone": the side of the cone on the z axis from radius 0.8 at z = 0 to 0.3 at 1.5;
        "sphere": the sphere of radius 1.2 at the origin;
        "torus": the torus about the z axis of radii 1.5 and 0.3 at the origin.
      OUT.json: {"triangles": count, "min_angle": smallest triangle angle in degrees,
      "area": the mesh's area, "exact_area": the face's area from OpenCASCADE}.
"""
import json
import math
import sys

import gmsh

from gmsh_remesh_reference import angle_stats


def build(shape):
    occ = gmsh.model.occ
    if shape == "plate":
        plate = occ.addRectangle(-1, -1, 0, 2, 2)
        holes = [occ.addDisk(-0.4, 0, 0, 0.3, 0.3), occ.addDisk(0.45, 0.3, 0, 0.3, 0.3)]
        occ.cut([(2, plate)], [(2, h) for h in holes])
    elif shape == "cylinder":
        occ.addCylinder(0, 0, 0, 0, 0, 2, 0.7)
    elif shape == "cone":
        occ.addCone(0, 0, 0, 0, 0, 1.5, 0.8, 0.3)
    elif shape == "sphere":
        occ.addSphere(0, 0, 0, 1.2)
    elif shape == "torus":
        occ.addTorus(0, 0, 0, 1.5, 0.3)
    else:
        raise ValueError(f"unknown shape {shape}")
    occ.synchronize()


def the_face(shape):
    """The face compared: the plate itself, else the one curved face."""
    for _, tag in gmsh.model.getEntities(2):
        if shape == "plate" or gmsh.model.getType(2, tag) != "Plane":
            return tag
    raise ValueError("no face")


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 1)
    build(spec["shape"])
    h = spec["size"]
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
    gmsh.option.setNumber("Mesh.Algorithm", 6)
    gmsh.model.mesh.generate(2)
    face = the_face(spec["shape"])
    tags, coords, _ = gmsh.model.mesh.getNodes()
    where = {int(t): i for i, t in enumerate(tags)}
    point = lambda n: coords[3 * where[int(n)]:3 * where[int(n)] + 3]
    tris = []
    for etype, _, nodes in zip(*gmsh.model.mesh.getElements(2, face)):
        if etype == 2:
            tris += [[point(n) for n in nodes[k:k + 3]] for k in range(0, len(nodes), 3)]
    smallest, _ = angle_stats(tris)
    area = 0.0
    for t in tris:
        u = [t[1][j] - t[0][j] for j in range(3)]
        v = [t[2][j] - t[0][j] for j in range(3)]
        n = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        area += 0.5 * math.sqrt(sum(x * x for x in n))
    exact = gmsh.model.occ.getMass(2, face)
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"triangles": len(tris), "min_angle": smallest, "area": area, "exact_area": exact}, f)


if __name__ == "__main__":
    main()
