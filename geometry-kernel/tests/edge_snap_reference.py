"""Independent answers for the edge-snap tests: arc lengths by SciPy and nearest curve
points by gmsh (OpenCASCADE curves).

Reads a JSON object from argv[1] and writes the answer to argv[2]:
  {"mode": "ellipse", "a", "b", "angles": [...]} -> the arc length of
      (a cos t, b sin t) from angles[0] to each angle (incomplete elliptic integrals).
  {"mode": "spline", "knots", "points", "degree", "params": [...]} -> the arc length of
      the non-rational B-spline from params[0] to each parameter (adaptive quadrature of
      |C'| over every knot span).
  {"mode": "closest", "curves": [{"curve": spec, "points": [...]}]} -> per curve, the
      points of gmsh's getClosestPoint for each query point, finished by Newton steps on
      gmsh's own curve. A spec is
      {"kind": "circle", "centre", "radius", "z", "x", "angles": [a1, a2]},
      {"kind": "ellipse", "centre", "radii": [major, minor], "z", "x", "angles"} or
      {"kind": "bspline", "points", "degree", "weights", "knots", "multiplicities"}.
"""
import json
import math
import os
import sys

import numpy as np
from scipy import integrate, interpolate, special


def ellipse_lengths(a, b, angles):
    # a cos t, b sin t has speed² = a² − (a² − b²) cos² t = a² (1 − m sin²(t − π/2)).
    if a >= b:
        m = 1 - (b / a) ** 2
        e = [a * special.ellipeinc(t - math.pi / 2, m) for t in angles]
    else:
        m = 1 - (a / b) ** 2
        e = [b * special.ellipeinc(t, m) for t in angles]
    return [x - e[0] for x in e]


def spline_lengths(knots, points, degree, params):
    curve = interpolate.BSpline(np.array(knots), np.array(points), degree)
    speed = curve.derivative()
    breaks = sorted(set(knots))

    def length(t0, t1):
        lo, hi = min(t0, t1), max(t0, t1)
        cuts = [lo] + [k for k in breaks if lo < k < hi] + [hi]
        return sum(integrate.quad(lambda t: np.linalg.norm(speed(t)), x, y, epsabs=1e-14, epsrel=1e-13, limit=200)[0]
                   for x, y in zip(cuts, cuts[1:]))

    return [length(params[0], t) for t in params]


def polish(tag, p, t, lo, hi):
    """getClosestPoint stops about 1e-8 of the curve's size short of the foot: a few Newton
    steps on gmsh's own curve finish it, kept only while they come nearer."""
    import gmsh

    def at(t):
        return np.array(gmsh.model.getValue(1, tag, [t]))

    p = np.array(p)
    best = np.linalg.norm(at(t) - p)
    for _ in range(8):
        c = at(t)
        d1 = np.array(gmsh.model.getDerivative(1, tag, [t]))
        d2 = np.array(gmsh.model.getSecondDerivative(1, tag, [t]))
        h = d1 @ d1 + (c - p) @ d2
        if not h > 0:
            break
        t1 = min(max(t - d1 @ (c - p) / h, lo), hi)
        e = np.linalg.norm(at(t1) - p)
        if not e < best:
            break
        t, best = t1, e
    return [float(x) for x in at(t)]


def closest(curves):
    import gmsh
    # OpenCASCADE may report on standard output: keep it off the test log.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    occ = gmsh.model.occ
    answers = []
    for item in curves:
        gmsh.clear()
        spec = item["curve"]
        if spec["kind"] == "circle":
            tag = occ.addCircle(*spec["centre"], spec["radius"], angle1=spec["angles"][0], angle2=spec["angles"][1],
                                zAxis=spec["z"], xAxis=spec["x"])
        elif spec["kind"] == "ellipse":
            tag = occ.addEllipse(*spec["centre"], *spec["radii"], angle1=spec["angles"][0],
                                 angle2=spec["angles"][1], zAxis=spec["z"], xAxis=spec["x"])
        else:
            points = [occ.addPoint(*p) for p in spec["points"]]
            tag = occ.addBSpline(points, degree=spec["degree"], weights=spec["weights"], knots=spec["knots"],
                                 multiplicities=spec["multiplicities"])
        occ.synchronize()
        flat = [x for p in item["points"] for x in p]
        found = gmsh.model.getClosestPoint(1, tag, flat)[0]
        # Its parametric answer is not filled in for every curve: ask for the parameters.
        params = gmsh.model.getParametrization(1, tag, found)
        lo, hi = (float(x[0]) for x in gmsh.model.getParametrizationBounds(1, tag))
        answers.append([polish(tag, p, float(t), lo, hi) for p, t in zip(item["points"], params)])
    gmsh.finalize()
    return answers


def main():
    request = json.load(open(sys.argv[1]))
    mode = request["mode"]
    if mode == "ellipse":
        answer = ellipse_lengths(request["a"], request["b"], request["angles"])
    elif mode == "spline":
        answer = spline_lengths(request["knots"], request["points"], request["degree"], request["params"])
    else:
        answer = closest(request["curves"])
    json.dump(answer, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()
