"""Edge curves of STEP models written by gmsh (OpenCASCADE), the independent check of the
STEP edge sampling.

Reads a JSON object from argv[1] and writes the answer to argv[2]:
  {"mode": "write", "models": [name]} -> per model {"step": the STEP text gmsh wrote,
      "size": the diagonal of the model's box}; the models are those of
      gmsh_step_surfaces.py and "slanted", a cylinder cut by an oblique plane (an ellipse).
  {"mode": "closest", "models": [{"step", "tolerance", "edges": [{"points", "probes"}]}]} -> per model
      and edge {"points": distances of the points, "probes": distances of the probes}, both
      to the one curve of gmsh's model read from the STEP text that lies nearest to all of
      the edge's points (the least largest distance). Distances are getClosestPoint's,
      searched again on gmsh's own curve points where that answer exceeds `tolerance`.
  {"mode": "faces", "models": [{"step", "points": [[x, y, z]]}]} -> per model the distance of
      every point to the nearest face of gmsh's model (getClosestPoint on each face).
"""
import math
import os
import sys

import gmsh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gmsh_step_curves import sampled_distance  # noqa: E402
import gmsh_step_session  # noqa: E402
import gmsh_step_surfaces  # noqa: E402


def build(name):
    if name != "slanted":
        return gmsh_step_surfaces.build(name)
    occ = gmsh.model.occ
    cylinder = occ.addCylinder(0, 0, 0, 0, 0, 4, 1)
    box = occ.addBox(-2, -2, -3, 4, 4, 4)
    occ.rotate([(3, box)], 0, 0, 1, 1, 0.3, 0, 0.6)
    occ.cut([(3, cylinder)], [(3, box)])
    occ.synchronize()


def closest_distances(tag, points):
    flat = [x for p in points for x in p]
    try:
        closest = [float(x) for x in gmsh.model.getClosestPoint(1, tag, flat)[0]]
    except Exception:  # a degenerate curve (a sphere's pole) has no geometry to project on
        return [math.inf] * len(points)
    return [math.dist(p, closest[3 * k:3 * k + 3]) for k, p in enumerate(points)]


def distances_on(tag, points, tolerance):
    out = closest_distances(tag, points)
    if max(out, default=0.0) <= tolerance:
        return out
    lo, hi = (float(x[0]) for x in gmsh.model.getParametrizationBounds(1, tag))
    grid = [lo + (hi - lo) * k / 2000 for k in range(2001)]
    flat = gmsh.model.getValue(1, tag, grid)
    samples = [[float(x) for x in flat[3 * k:3 * k + 3]] for k in range(len(grid))]
    return [d if d <= tolerance else min(d, sampled_distance(tag, lo, hi, samples, p))
            for d, p in zip(out, points)]


def face_distances(points):
    flat = [x for p in points for x in p]
    best = [math.inf] * len(points)
    for _, tag in gmsh.model.getEntities(2) if points else []:
        closest = gmsh.model.getClosestPoint(2, tag, flat)[0]
        best = [min(b, math.dist(p, closest[3 * k:3 * k + 3])) for k, (b, p) in enumerate(zip(best, points))]
    return best


def main():
    with gmsh_step_session.session("model.step") as (data, path, answers):
        for item in data["models"]:
            gmsh.clear()
            if data["mode"] == "write":
                build(item)
                gmsh.write(path)
                box = gmsh.model.getBoundingBox(-1, -1)
                answers.append({"step": open(path).read(), "size": math.dist(box[:3], box[3:])})
                continue
            with open(path, "w") as f:
                f.write(item["step"])
            gmsh.model.occ.importShapes(path)
            gmsh.model.occ.synchronize()
            if data["mode"] == "faces":
                answers.append(face_distances(item["points"]))
                continue
            curves = [t for _, t in gmsh.model.getEntities(1)]
            tolerance = item["tolerance"]
            edges = []
            for edge in item["edges"]:
                tag = min(curves, key=lambda t: max(closest_distances(t, edge["points"])))
                edges.append({"points": distances_on(tag, edge["points"], tolerance),
                              "probes": closest_distances(tag, edge["probes"])})
            answers.append(edges)


if __name__ == "__main__":
    main()
