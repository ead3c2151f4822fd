"""Chord crossings and triangle overlaps with shapely, the independent check of the chart queries.

Reads a JSON object from argv[1]: "points" (list of [x, y]), "chords" (list of
[a, b] point indices) and "triangle_pairs" (list of two triangles, each three [x, y]).
Writes to argv[2]: "crossing", the ascending indices of the chords that cross at least
one other chord (LineString.crosses: the interiors meet in a point), and "areas", the
area of the intersection of each triangle pair.
"""
import json
import sys

import numpy as np
import shapely
from shapely.geometry import Polygon


def main():
    data = json.load(open(sys.argv[1]))
    points = np.asarray(data["points"], dtype=float).reshape(-1, 2)
    chords = np.asarray(data["chords"], dtype=np.int64).reshape(-1, 2)
    lines = shapely.linestrings(np.stack([points[chords[:, 0]], points[chords[:, 1]]], axis=1))
    tree = shapely.STRtree(lines)
    pairs = tree.query(lines, predicate="crosses")
    crossing = sorted(set(pairs[0].tolist()) | set(pairs[1].tolist()))
    areas = [Polygon(a).intersection(Polygon(b)).area for a, b in data["triangle_pairs"]]
    json.dump({"crossing": crossing, "areas": areas}, open(sys.argv[2], "w"))


main()
