"""Even-odd areas of polygons with shapely, the independent check of polygon triangulation.

Reads a JSON list of polygons (each a list of loops of [x, y], outer loop first) from
argv[1] and writes the area that the even-odd rule over all loops encloses, one number
per polygon, to argv[2]. Each loop must be simple; loops may nest or overlap.
"""
import json
import sys

from shapely.geometry import Polygon


def even_odd_area(loops):
    region = Polygon()
    for loop in loops:
        if len(loop) >= 3:
            region = region.symmetric_difference(Polygon(loop))
    return region.area


def main():
    polygons = json.load(open(sys.argv[1]))
    json.dump([even_odd_area(p) for p in polygons], open(sys.argv[2], "w"))


main()
