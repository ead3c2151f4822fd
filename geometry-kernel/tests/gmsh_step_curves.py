"""Curves written to STEP by gmsh (OpenCASCADE), the independent check of the STEP curve reader.

Reads a JSON object from argv[1] and writes the answer to argv[2]:
  {"mode": "write", "curves": [spec]} -> per curve {"step": the STEP text of a model holding
      only that curve, "points": points of the curve as gmsh reads that file back (getValue on
      a grid of its parameter range)}. A spec is {"kind": "circle", "centre", "radius",
      "z", "x"}, {"kind": "ellipse", "centre", "radii", "z", "x"} or {"kind": "bspline",
      "points", "degree", "weights", "knots", "multiplicities"}.
  {"mode": "closest", "curves": [{"step", "points"}]} -> per curve, the distance of each
      point to gmsh's curve read from that STEP text: the smaller of getClosestPoint's answer
      (which can be off by 1e-8 of the curve's size, more at its ends) and a golden-section
      search on gmsh's getValue from the nearest of 2001 samples.
"""
import math

import gmsh

import gmsh_step_session


def build(spec):
    occ = gmsh.model.occ
    if spec["kind"] == "circle":
        occ.addCircle(*spec["centre"], spec["radius"], zAxis=spec["z"], xAxis=spec["x"])
    elif spec["kind"] == "ellipse":
        occ.addEllipse(*spec["centre"], *spec["radii"], zAxis=spec["z"], xAxis=spec["x"])
    else:
        tags = [occ.addPoint(*p) for p in spec["points"]]
        occ.addBSpline(tags, degree=spec["degree"], weights=spec["weights"], knots=spec["knots"],
                       multiplicities=spec["multiplicities"])
    occ.synchronize()


def read_back(path):
    gmsh.clear()
    gmsh.model.occ.importShapes(path)
    gmsh.model.occ.synchronize()
    curves = gmsh.model.getEntities(1)
    assert len(curves) == 1, curves
    return curves[0][1]


def value(tag, t):
    return [float(x) for x in gmsh.model.getValue(1, tag, [t])]


def sampled_distance(tag, lo, hi, samples, p):
    """The distance from p to the curve, searched on gmsh's own curve points."""
    step = (hi - lo) / (len(samples) - 1)
    best = min(range(len(samples)), key=lambda k: math.dist(samples[k], p))
    a, b = max(lo, lo + (best - 1) * step), min(hi, lo + (best + 1) * step)
    for _ in range(80):
        g = (b - a) * 0.6180339887498949
        if math.dist(value(tag, b - g), p) < math.dist(value(tag, a + g), p):
            b = a + g
        else:
            a = b - g
    return min(math.dist(value(tag, 0.5 * (a + b)), p), math.dist(samples[best], p))


def main():
    with gmsh_step_session.session("curve.step") as (data, path, answers):
        for item in data["curves"]:
            gmsh.clear()
            if data["mode"] == "write":
                build(item)
                gmsh.write(path)
                tag = read_back(path)
                lo, hi = gmsh.model.getParametrizationBounds(1, tag)
                params = [lo[0] + (hi[0] - lo[0]) * k / 40 for k in range(41)]
                values = [float(x) for x in gmsh.model.getValue(1, tag, params)]
                answers.append({"step": open(path).read(),
                                "points": [values[3 * k:3 * k + 3] for k in range(len(params))]})
            else:
                with open(path, "w") as f:
                    f.write(item["step"])
                tag = read_back(path)
                flat = [x for p in item["points"] for x in p]
                closest = [float(x) for x in gmsh.model.getClosestPoint(1, tag, flat)[0]]
                lo, hi = (float(x[0]) for x in gmsh.model.getParametrizationBounds(1, tag))
                grid = [lo + (hi - lo) * k / 2000 for k in range(2001)]
                flat_samples = gmsh.model.getValue(1, tag, grid)
                samples = [[float(x) for x in flat_samples[3 * k:3 * k + 3]] for k in range(len(grid))]
                answers.append([min(math.dist(p, closest[3 * k:3 * k + 3]), sampled_distance(tag, lo, hi, samples, p))
                                for k, p in enumerate(item["points"])])


if __name__ == "__main__":
    main()
