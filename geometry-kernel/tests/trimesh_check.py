"""Independent check of closed triangle surfaces with trimesh.

Reads from argv[1] a JSON list of meshes ({"name", "points": [[x, y, z], ...],
"triangles": [[i, j, k], ...]}, corners already shared by exact equality) and writes to
argv[2], per mesh, whether trimesh finds it watertight and winding-consistent and the
volume it integrates. The meshes are taken as given (process=False): no vertex merging
that could hide a gap.
"""
import json
import sys

import numpy as np
import trimesh


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    out = []
    for case in cases:
        mesh = trimesh.Trimesh(vertices=np.array(case["points"], dtype=np.float64),
                               faces=np.array(case["triangles"], dtype=np.int64), process=False)
        out.append({
            "name": case["name"],
            "watertight": bool(mesh.is_watertight),
            "winding_consistent": bool(mesh.is_winding_consistent),
            "volume": float(mesh.volume),
        })
    with open(sys.argv[2], "w") as f:
        json.dump(out, f)


main()
