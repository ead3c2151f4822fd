"""Independent reference for recovered face counts: the faces of A − B built by gmsh's
OpenCASCADE kernel.

  gmsh_cut_faces.py IN.json OUT.json
      IN.json: {"object": solid, "tool": solid}, solids as gmsh_solid_measures.py
      reads them; OUT.json: {"faces": n}, the boundary faces of the cut.
"""
import json
import sys

import gmsh

from gmsh_solid_measures import add


def main():
    with open(sys.argv[1]) as f:
        job = json.load(f)
    gmsh.initialize(["-noenv"])
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.model.add("cut")
    out, _ = gmsh.model.occ.cut([(3, add(job["object"]))], [(3, add(job["tool"]))])
    gmsh.model.occ.synchronize()
    faces = gmsh.model.getBoundary(out, oriented=False)
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"faces": len(faces)}, f)


if __name__ == "__main__":
    main()
