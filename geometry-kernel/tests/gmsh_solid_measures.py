"""Independent reference for region thicknesses and face measures: volume, boundary
area and per-face area and centre of mass of exact solids from gmsh's OpenCASCADE
kernel.

  gmsh_solid_measures.py IN.json OUT.json
      IN.json: a list of solids, each {"kind": "box", "lo": [x, y, z], "hi": [...]},
      {"kind": "cylinder", "base": [...], "axis": [...], "radius": r} or
      {"kind": "sphere", "centre": [...], "radius": r}, {"kind": "cone", "base": [...],
      "axis": [...], "r0": r, "r1": r} (r0 at the base) or {"kind": "torus", "centre":
      [...], "axis": [...], "major": R, "minor": r}; OUT.json: per solid
      {"volume": V, "area": A, "faces": [{"area": a, "centroid": [x, y, z]}, ...]},
      A summed over the solid's boundary faces.
"""
import json
import sys

import gmsh


def add(solid):
    occ = gmsh.model.occ
    kind = solid["kind"]
    if kind == "box":
        lo, hi = solid["lo"], solid["hi"]
        return occ.addBox(*lo, *(h - l for l, h in zip(lo, hi)))
    if kind == "cylinder":
        return occ.addCylinder(*solid["base"], *solid["axis"], solid["radius"])
    if kind == "sphere":
        return occ.addSphere(*solid["centre"], solid["radius"])
    if kind == "cone":
        return occ.addCone(*solid["base"], *solid["axis"], solid["r0"], solid["r1"])
    if kind == "torus":
        return occ.addTorus(*solid["centre"], solid["major"], solid["minor"], zAxis=solid["axis"])
    raise ValueError(f"unknown solid kind {kind}")


def main():
    with open(sys.argv[1]) as f:
        solids = json.load(f)
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    out = []
    for solid in solids:
        gmsh.model.add("measure")
        tag = add(solid)
        gmsh.model.occ.synchronize()
        volume = gmsh.model.occ.getMass(3, tag)
        faces = gmsh.model.getBoundary([(3, tag)], oriented=False)
        measures = [{"area": gmsh.model.occ.getMass(2, t), "centroid": list(gmsh.model.occ.getCenterOfMass(2, t))}
                    for _, t in faces]
        area = sum(m["area"] for m in measures)
        out.append({"volume": volume, "area": area, "faces": measures})
        gmsh.model.remove()
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
