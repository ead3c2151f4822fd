"""Independent periodic meshes: a unit box with a round hole along z, its bottom and
top faces and its x faces made periodic in gmsh's OpenCASCADE kernel and meshed.

  gmsh_periodic_box.py IN.json OUT.json
      IN.json: {"size": h, "polyline": n} (sizes from 0.4 h up to 2 h)
      OUT.json: {"points": {tag: [x, y, z]},
                 "curves": [{"tag": t, "ends": [p, q], "polyline": [[x, y, z], ...] (n + 1
                   points at even steps of the curve's own parameter),
                   "nodes": [[u, x, y, z], ...] (its mesh nodes inside, with parameters),
                   "range": [u0, u1], "master": m (the curve whose mesh it copies, or
                   its own tag)}, ...],
                 "surfaces": [{"tag": s, "curves": [t, ...], "box": [xmin, ..., zmax]}, ...],
                 "pairs": [[master, slave, [dx, dy, dz]], ...]}
"""
import json
import sys

import gmsh


def main():
    with open(sys.argv[1]) as f:
        spec = json.load(f)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    box = occ.addBox(0, 0, 0, 1, 1, 1)
    hole = occ.addCylinder(0.45, 0.55, -0.5, 0, 0, 2, 0.25)
    occ.cut([(3, box)], [(3, hole)])
    occ.synchronize()

    surfaces = []
    for _, s in gmsh.model.getEntities(2):
        bound = gmsh.model.getBoundary([(2, s)], combined=False, oriented=False)
        surfaces.append({"tag": s, "curves": [abs(c) for _, c in bound],
                         "box": list(gmsh.model.getBoundingBox(2, s))})

    def flat(axis, value):
        eps = 1e-5
        for s in surfaces:
            b = s["box"]
            if abs(b[axis] - value) < eps and abs(b[axis + 3] - value) < eps:
                return s["tag"]
        raise RuntimeError("no flat face")

    pairs = [[flat(2, 0.0), flat(2, 1.0), [0.0, 0.0, 1.0]], [flat(0, 0.0), flat(0, 1.0), [1.0, 0.0, 0.0]]]
    for master, slave, d in pairs:
        affine = [1, 0, 0, d[0], 0, 1, 0, d[1], 0, 0, 1, d[2], 0, 0, 0, 1]
        gmsh.model.mesh.setPeriodic(2, [slave], [master], affine)
    # A size growing along x and y, so that no curve's nodes are symmetric.
    h = spec["size"]
    gmsh.model.mesh.setSizeCallback(lambda dim, tag, x, y, z, lc: h * (0.4 + x + 0.6 * y * y))
    gmsh.model.mesh.generate(2)

    points = {}
    for _, p in gmsh.model.getEntities(0):
        points[p] = gmsh.model.getValue(0, p, []).tolist()
    curves = []
    n = spec["polyline"]
    for _, c in gmsh.model.getEntities(1):
        ends = [abs(p) for _, p in gmsh.model.getBoundary([(1, c)], combined=False, oriented=False)]
        if len(ends) == 1:
            ends = ends * 2
        lo, hi = gmsh.model.getParametrizationBounds(1, c)
        params = [lo[0] + (hi[0] - lo[0]) * k / n for k in range(n + 1)]
        values = gmsh.model.getValue(1, c, params)
        polyline = [values[3 * k:3 * k + 3].tolist() for k in range(n + 1)]
        _, coords, uvs = gmsh.model.mesh.getNodes(1, c, includeBoundary=False, returnParametricCoord=True)
        nodes = [[float(uvs[k])] + coords[3 * k:3 * k + 3].tolist() for k in range(len(uvs))]
        master = gmsh.model.mesh.getPeriodic(1, [c])[0]
        curves.append({"tag": c, "ends": ends, "polyline": polyline, "nodes": nodes, "range": [lo[0], hi[0]],
                       "master": int(master)})
    gmsh.finalize()
    with open(sys.argv[2], "w") as f:
        json.dump({"points": points, "curves": curves, "surfaces": surfaces, "pairs": pairs}, f)


if __name__ == "__main__":
    main()
