"""Independent references for chamfers and fillets.

Reads argv[1], a JSON object:
  "subtract": list of {"solid": mesh, "bodies": [mesh, ...]}, each mesh
              {"points": [[x, y, z], ...], "triangles": [[i, j, k], ...]} closed and
              outward facing;
  "occ": list of {"op": "chamfer" | "fillet", "size": s, "box": [x, y, z, dx, dy, dz],
         "edges": [[cx, cy, cz], ...] (edge midpoints) or "all"}.
Writes to argv[2] {"subtract": [volume of solid minus every body, by manifold3d],
"occ": [{"volume": v, "faces": n}] from gmsh's OpenCASCADE kernel}.
"""
import json
import sys

import numpy as np


def manifold_volumes(cases):
    import manifold3d as mf

    def manifold(m):
        return mf.Manifold(mf.Mesh64(np.array(m["points"], dtype=np.float64),
                                     np.array(m["triangles"], dtype=np.uint64)))

    out = []
    for case in cases:
        result = manifold(case["solid"])
        for body in case["bodies"]:
            result = result - manifold(body)
        out.append(result.volume())
    return out


def occ_cuts(cases):
    if not cases:
        return []
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    out = []
    for case in cases:
        gmsh.clear()
        box = gmsh.model.occ.addBox(*case["box"])
        gmsh.model.occ.synchronize()
        edges = [tag for _, tag in gmsh.model.getEntities(1)]
        if case["edges"] != "all":
            wanted = []
            for mid in case["edges"]:
                wanted.append(min(edges, key=lambda t: np.linalg.norm(
                    np.array(gmsh.model.occ.getCenterOfMass(1, t)) - np.array(mid))))
            edges = wanted
        if case["op"] == "chamfer":
            faces = []
            for e in edges:
                up, _ = gmsh.model.getAdjacencies(1, e)
                faces.append(int(up[0]))
            gmsh.model.occ.chamfer([box], edges, faces, [case["size"]])
        else:
            gmsh.model.occ.fillet([box], edges, [case["size"]])
        gmsh.model.occ.synchronize()
        vols = gmsh.model.getEntities(3)
        out.append({"volume": sum(gmsh.model.occ.getMass(3, t) for _, t in vols),
                    "faces": len(gmsh.model.getEntities(2))})
    gmsh.finalize()
    return out


def main():
    with open(sys.argv[1]) as f:
        request = json.load(f)
    answer = {"subtract": manifold_volumes(request.get("subtract", [])), "occ": occ_cuts(request.get("occ", []))}
    with open(sys.argv[2], "w") as f:
        json.dump(answer, f)


main()
