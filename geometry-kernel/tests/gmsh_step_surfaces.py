"""Surfaces written to STEP by gmsh (OpenCASCADE), the independent check of the STEP surface reader.

Reads a JSON object from argv[1] and writes the answer to argv[2]:
  {"mode": "write", "models": [name]} -> per model {"step": the STEP text gmsh wrote, "size":
      the diagonal of the model's box, "faces": per face of the model as gmsh reads that file
      back, points of the face (getValue on a 9 x 9 grid of its parameter bounds)}.
  {"mode": "closest", "models": [{"step", "faces": [points per face]}]} -> per model and face,
      the distance of each point to gmsh's surface of that face read from the STEP text
      (getClosestPoint, which projects onto the untrimmed surface).
Models: "box", "cylinder", "cone", "sphere", "torus", "fillets", "loft", "revolved_bspline",
"extruded_bspline", "degree7".
"""
import math

import gmsh

import gmsh_step_session


def build(name):
    occ = gmsh.model.occ
    if name == "box":
        occ.addBox(0.5, -1, 2, 3, 2, 1.5)
    elif name == "cylinder":
        occ.addCylinder(1, 2, 3, 1, 2, 4, 1.5)
    elif name == "cone":
        occ.addCone(-1, 0, 0, 0, 0, 3, 2, 0.5)
    elif name == "sphere":
        occ.addSphere(1, -2, 0.5, 2.5)
    elif name == "torus":
        occ.addTorus(0, 1, 0, 3, 0.75, zAxis=[1, 1, 0])
    elif name == "fillets":
        box = occ.addBox(0, 0, 0, 4, 3, 2)
        occ.synchronize()
        occ.fillet([box], [t for _, t in gmsh.model.getEntities(1)], [0.4])
    elif name == "loft":
        c1 = occ.addCircle(0, 0, 0, 1)
        c2 = occ.addEllipse(0, 0, 2, 1.5, 0.8)
        c3 = occ.addCircle(0.3, 0, 4, 0.7)
        w = [occ.addCurveLoop([c]) for c in (c1, c2, c3)]
        occ.addThruSections(w, makeSolid=False, makeRuled=False)
    elif name == "revolved_bspline":
        pts = [occ.addPoint(*p) for p in [(1, 0, 0), (2, 0, 1), (1.5, 0, 2), (2.5, 0, 3), (1, 0, 4)]]
        c = occ.addBSpline(pts, degree=3)
        occ.revolve([(1, c)], 0, 0, 0, 0, 0, 1, 2 * math.pi)
    elif name == "extruded_bspline":
        pts = [occ.addPoint(*p) for p in [(0, 0, 0), (1, 2, 0), (2, -1, 0.5), (3, 1, 0), (4, 0, 0)]]
        c = occ.addBSpline(pts, degree=3, weights=[1, 0.7, 1.5, 1, 1])
        occ.extrude([(1, c)], 0.5, -1, 3)
    elif name == "degree7":
        tags = []
        for i in range(9):
            for j in range(9):
                tags.append(occ.addPoint(i, j, 0.8 * math.sin(0.6 * i) * math.cos(0.5 * j) + 0.05 * i * j))
        occ.addBSplineSurface(tags, 9, degreeU=7, degreeV=7)
    occ.synchronize()


def read_back(path):
    gmsh.clear()
    gmsh.model.occ.importShapes(path)
    gmsh.model.occ.synchronize()
    return [t for _, t in gmsh.model.getEntities(2)]


def main():
    with gmsh_step_session.session("model.step") as (data, path, answers):
        for item in data["models"]:
            gmsh.clear()
            if data["mode"] == "write":
                build(item)
                gmsh.write(path)
                faces = []
                for tag in read_back(path):
                    lo, hi = gmsh.model.getParametrizationBounds(2, tag)
                    params = []
                    for a in range(9):
                        for b in range(9):
                            params += [lo[0] + (hi[0] - lo[0]) * a / 8, lo[1] + (hi[1] - lo[1]) * b / 8]
                    values = [float(x) for x in gmsh.model.getValue(2, tag, params)]
                    faces.append([values[3 * k:3 * k + 3] for k in range(len(values) // 3)])
                box = gmsh.model.getBoundingBox(-1, -1)
                answers.append({"step": open(path).read(), "faces": faces,
                                "size": math.dist(box[:3], box[3:])})
            else:
                with open(path, "w") as f:
                    f.write(item["step"])
                tags = read_back(path)
                distances = []
                for tag, points in zip(tags, item["faces"]):
                    if not points:
                        distances.append([])
                        continue
                    flat = [x for p in points for x in p]
                    closest = [float(x) for x in gmsh.model.getClosestPoint(2, tag, flat)[0]]
                    distances.append([math.dist(p, closest[3 * k:3 * k + 3]) for k, p in enumerate(points)])
                answers.append(distances)


if __name__ == "__main__":
    main()
