"""Solids written to STEP by gmsh (OpenCASCADE) and gmsh's own measures of them, the
independent check of the STEP reader's triangulated solids.

Reads a JSON object from argv[1] and writes the answer to argv[2]:
  {"mode": "write", "models": [name]} -> per model the STEP text gmsh wrote.
  {"mode": "measure", "steps": [text]} -> per text, per volume of gmsh's import of it
      (importShapes): {"faces": its face count, "volume", "area" (getMass), "box": the box
      [xmin, ymin, zmin, xmax, ymax, zmax] of the nodes of a fine surface mesh of its
      faces, "rho": the least radius of curvature at those nodes (null where every face
      is flat)}.
  {"mode": "built", "models": [name]} -> per model, the same measures of gmsh's own
      model as built, before it is written. They are the truth the written files stand
      for: OpenCASCADE's own re-read of "fused" takes its trimmed sphere face for the
      octant inside the box (area 0.25 instead of 1.76, volume 1.108 instead of 1.376).
Models: those of gmsh_step_surfaces.py that are solids ("box", "cylinder", "cone",
"sphere", "torus", "fillets"), "slanted" of gmsh_step_edges.py, and "fused" (a box, a
cylinder and a sphere fused), "loft" (a solid through a circle, an ellipse and a
circle), "spline_revolved" and "spline_extruded" (a profile with a B-spline side turned
about z and swept along a vector).
"""
import math
import os
import sys

import gmsh

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gmsh_step_edges  # noqa: E402
import gmsh_step_session  # noqa: E402


def spline_profile(occ):
    pts = [occ.addPoint(*p) for p in [(1, 0, 0), (2, 0, 1), (1.5, 0, 2), (2.5, 0, 3), (1, 0, 4)]]
    spline = occ.addBSpline(pts, degree=3)
    back = occ.addLine(pts[-1], pts[0])
    return occ.addPlaneSurface([occ.addCurveLoop([spline, back])])


def build(name):
    occ = gmsh.model.occ
    if name == "fused":
        box = occ.addBox(0, 0, 0, 1, 1, 1)
        occ.fuse([(3, box)], [(3, occ.addCylinder(0.5, 0.5, 0.5, 0, 0, 1, 0.3)), (3, occ.addSphere(1, 1, 1, 0.4))])
    elif name == "loft":
        wires = [occ.addCurveLoop([c]) for c in (occ.addCircle(0, 0, 0, 1), occ.addEllipse(0, 0, 2, 1.5, 0.8),
                                                   occ.addCircle(0.3, 0, 4, 0.7))]
        occ.addThruSections(wires, makeSolid=True, makeRuled=False)
    elif name == "spline_revolved":
        occ.revolve([(2, spline_profile(occ))], 0, 0, 0, 0, 0, 1, 2 * math.pi)
    elif name == "spline_extruded":
        occ.extrude([(2, spline_profile(occ))], 0.5, 3, 0.2)
    else:
        gmsh_step_edges.build(name)
        return
    occ.synchronize()


def measure(path):
    gmsh.clear()
    gmsh.model.occ.importShapes(path)
    gmsh.model.occ.synchronize()
    return measure_model()


def face_samples(face, meshed):
    """(coords, params): the face's points with its boundary, and the parameters of its
    interior points: its surface-mesh nodes, or where gmsh cannot mesh the model, a
    200 x 200 grid of its parameters kept inside the face and its edges' points."""
    if meshed:
        _, coords, _ = gmsh.model.mesh.getNodes(2, face, includeBoundary=True)
        _, _, params = gmsh.model.mesh.getNodes(2, face, includeBoundary=False, returnParametricCoord=True)
        return coords, params
    lo, hi = gmsh.model.getParametrizationBounds(2, face)
    grid = [(lo[0] + (hi[0] - lo[0]) * i / 120, lo[1] + (hi[1] - lo[1]) * j / 120) for i in range(121) for j in range(121)]
    params = [c for uv in grid if gmsh.model.isInside(2, face, list(uv), parametric=True) for c in uv]
    coords = list(gmsh.model.getValue(2, face, params)) if params else []
    for _, curve in gmsh.model.getBoundary([(2, face)], oriented=False):
        a, b = gmsh.model.getParametrizationBounds(1, abs(curve))
        coords += list(gmsh.model.getValue(1, abs(curve), [a[0] + (b[0] - a[0]) * k / 2000 for k in range(2001)]))
    return coords, params


def measure_model():
    box = gmsh.model.getBoundingBox(-1, -1)
    gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 48)
    gmsh.option.setNumber("Mesh.MeshSizeMax", math.dist(box[:3], box[3:]) / 30)
    try:
        gmsh.model.mesh.generate(2)
        meshed = True
    except Exception:  # gmsh's mesher refuses its own "fused" sphere face
        meshed = False
    out = []
    for _, volume in gmsh.model.getEntities(3):
        faces = [abs(f) for f in gmsh.model.getAdjacencies(3, volume)[1]]
        lo, hi = [math.inf] * 3, [-math.inf] * 3
        curvature = 0.0
        for face in faces:
            coords, params = face_samples(face, meshed)
            for k in range(0, len(coords), 3):
                for a in range(3):
                    lo[a], hi[a] = min(lo[a], coords[k + a]), max(hi[a], coords[k + a])
            if len(params):
                kmax, kmin, _, _ = gmsh.model.getPrincipalCurvatures(face, params)
                curvature = max([curvature] + [abs(float(k)) for k in kmax] + [abs(float(k)) for k in kmin])
        out.append({"faces": len(faces), "volume": gmsh.model.occ.getMass(3, volume),
                    "area": sum(gmsh.model.occ.getMass(2, f) for f in faces), "box": lo + hi,
                    "rho": 1.0 / curvature if curvature > 1e-12 else None})
    return out


def main():
    with gmsh_step_session.session("model.step") as (data, path, answers):
        if data["mode"] == "write":
            for name in data["models"]:
                gmsh.clear()
                build(name)
                gmsh.write(path)
                answers.append(open(path).read())
        elif data["mode"] == "built":
            for name in data["models"]:
                gmsh.clear()
                build(name)
                answers.append(measure_model())
        else:
            for text in data["steps"]:
                with open(path, "w") as f:
                    f.write(text)
                answers.append(measure(path))


if __name__ == "__main__":
    main()
