"""Independent reference for recovered B-reps: the faces, edges and vertices of a solid
built by gmsh's OpenCASCADE kernel, optionally cut by tools and filleted along one edge.

  gmsh_brep_counts.py IN.json OUT.json
      IN.json: a job or a list of jobs, each
      {"object": solid, "cut": [solid, ...], "fillet": {"radius": r, "near": [x, y, z]}}
      ("cut" and "fillet" optional; solids as gmsh_solid_measures.py reads them; the
      filleted edge is the one whose centre of mass lies nearest to "near").
      OUT.json: {"faces": n, "edges": n, "vertices": n, "kinds": {"Plane": n, ...},
      "curves": {"Line": n, "Circle": n, ...}} with the surface kinds of the faces and
      the curve kinds of the edges (a list of them for a list of jobs);
      edges and vertices count only the edges between two faces and their ends (a seam
      of a periodic face, bounding one face from both sides, is left out).
"""
import json
import math
import sys

import gmsh

from gmsh_solid_measures import add


def counts(job):
    gmsh.model.add("brep")
    occ = gmsh.model.occ
    out = [(3, add(job["object"]))]
    if job.get("cut"):
        out, _ = occ.cut(out, [(3, add(tool)) for tool in job["cut"]])
    occ.synchronize()
    if job.get("fillet"):
        near = job["fillet"]["near"]
        edges = gmsh.model.getBoundary(gmsh.model.getBoundary(out, oriented=False, combined=False), oriented=False,
                                       combined=False)
        tags = sorted({abs(t) for _, t in edges})
        edge = min(tags, key=lambda t: math.dist(occ.getCenterOfMass(1, t), near))
        out = occ.fillet([t for _, t in out], [edge], [job["fillet"]["radius"]])
        occ.synchronize()
    faces = gmsh.model.getBoundary(out, oriented=False)
    kinds = {}
    for _, t in faces:
        kind = gmsh.model.getType(2, t)
        kinds[kind] = kinds.get(kind, 0) + 1
    edges = set()
    for _, t in faces:
        for _, e in gmsh.model.getBoundary([(2, t)], oriented=False):
            edges.add(abs(e))
    between = [e for e in edges if len(gmsh.model.getAdjacencies(1, e)[0]) >= 2]
    curves = {}
    for e in between:
        kind = gmsh.model.getType(1, e)
        curves[kind] = curves.get(kind, 0) + 1
    vertices = set()
    for e in between:
        for _, v in gmsh.model.getBoundary([(1, e)], oriented=False, combined=False):
            vertices.add(abs(v))
    gmsh.model.remove()
    return {"faces": len(faces), "edges": len(between), "vertices": len(vertices), "kinds": kinds, "curves": curves}


def main():
    with open(sys.argv[1]) as f:
        jobs = json.load(f)
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    out = [counts(job) for job in jobs] if isinstance(jobs, list) else counts(jobs)
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
