"""Independent check of sheet-boolean results with shapely.

Reads a JSON list of cases {op, target, tools, result} (shapes as lists of rings of
[x, y], outer ring first) from argv[1] and writes, per case, the reference and our
area, the area of their symmetric difference and the hole counts, to argv[2].
"""
import json
import sys

from shapely.geometry import Polygon
from shapely.ops import unary_union


def region(shapes):
    polys = [Polygon(s[0], s[1:]) for s in shapes if s and len(s[0]) >= 3]
    return unary_union(polys) if polys else Polygon()


def parts(geom):
    if geom.is_empty:
        return []
    return list(getattr(geom, "geoms", [geom]))


def main():
    cases = json.load(open(sys.argv[1]))
    out = []
    for case in cases:
        target = region(case["target"])
        tools = region(case["tools"])
        ref = target.difference(tools) if case["op"] == "difference" else target.intersection(tools)
        ours = region(case["result"])
        out.append({
            "ref_area": ref.area,
            "our_area": ours.area,
            "symdiff_area": ref.symmetric_difference(ours).area,
            "ref_holes": sorted(len(p.interiors) for p in parts(ref)),
            "our_holes": sorted(len(s) - 1 for s in case["result"]),
        })
    json.dump(out, open(sys.argv[2], "w"))


main()
