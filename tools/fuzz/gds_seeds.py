"""Seed files for the GDS fuzzer: small libraries written by gdstk with references,
arrays, transformations, paths, labels and boxes."""

import math
import sys
from pathlib import Path

import gdstk

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
lib = gdstk.Library(unit=1e-6, precision=1e-9)
leaf = lib.new_cell("LEAF")
leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1), gdstk.Label("x", (0, 0)))
leaf.add(gdstk.FlexPath([(0, 0), (5, 0)], 0.2, layer=2, simple_path=True))
mid = lib.new_cell("MID")
mid.add(gdstk.Reference(leaf, (1, 2), rotation=math.pi / 3, magnification=2, x_reflection=True))
mid.add(gdstk.Reference(leaf, (0, 0), columns=3, rows=2, spacing=(4, 3)))
top = lib.new_cell("TOP")
top.add(gdstk.Reference(mid, (10, 10)), gdstk.Polygon([(0, 0), (1, 0), (0, 1)], layer=40000))
lib.write_gds(str(out / "hierarchy.gds"))
single = gdstk.Library()
single.new_cell("A").add(gdstk.rectangle((0, 0), (1, 1)))
single.write_gds(str(out / "single.gds"))
