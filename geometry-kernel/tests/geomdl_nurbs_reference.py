"""NURBS points and derivatives from geomdl, the independent check of the kernel's NURBS code.

Reads a JSON object from argv[1] and writes the answers to argv[2]:
  "curves":   [{degree, knots, points, weights, params}] -> per curve, per parameter,
              [C, C', C''] (3-D points)
  "surfaces": [{degrees, counts, knots_u, knots_v, points (u-major), weights, params: [[u, v]]}]
              -> per surface, per parameter, [S, S_u, S_v, S_uu, S_uv, S_vv]
  "interpolations": [[[x, y], ...]] -> per list, the control points of geomdl's cubic
              interpolation (chord-length parameters, averaged knots)
"""
import json
import sys

from geomdl import NURBS, fitting


def curve_answers(c):
    curve = NURBS.Curve(normalize_kv=False)
    curve.degree = c["degree"]
    curve.ctrlpts = c["points"]
    curve.weights = c["weights"]
    curve.knotvector = c["knots"]
    return [curve.derivatives(t, order=2) for t in c["params"]]


def surface_answers(s):
    surf = NURBS.Surface(normalize_kv=False)
    surf.degree_u, surf.degree_v = s["degrees"]
    surf.ctrlpts_size_u, surf.ctrlpts_size_v = s["counts"]
    surf.ctrlpts = s["points"]
    surf.weights = s["weights"]
    surf.knotvector_u = s["knots_u"]
    surf.knotvector_v = s["knots_v"]
    out = []
    for u, v in s["params"]:
        skl = surf.derivatives(u, v, order=2)
        out.append([skl[0][0], skl[1][0], skl[0][1], skl[2][0], skl[1][1], skl[0][2]])
    return out


def main():
    data = json.load(open(sys.argv[1]))
    answers = {
        "curves": [curve_answers(c) for c in data.get("curves", [])],
        "surfaces": [surface_answers(s) for s in data.get("surfaces", [])],
        "interpolations": [fitting.interpolate_curve(pts, 3).ctrlpts for pts in data.get("interpolations", [])],
    }
    json.dump(answers, open(sys.argv[2], "w"))


main()
