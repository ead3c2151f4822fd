"""Writes the cadquery STEP assemblies that the STEP topology tests read (committed, so
the tests need no cadquery). cadquery writes through OpenCASCADE's XCAF exporter: a
SHAPE_REPRESENTATION per assembly, an ADVANCED_BREP_SHAPE_REPRESENTATION per part and
a placed relationship per use of a part.

    pip install cadquery==2.8.0 cadquery-ocp==7.9.*    (a separate environment will do)
    python tools/step_assembly_fixtures.py [FOLDER]    (default geometry-kernel/tests/step_files)

  translated.step  two parts moved apart
  rotated.step     parts turned about tilted axes and moved
  nested.step      an assembly in an assembly in the top assembly, each placed
  twice.step       one part used twice, once turned (one product, two placements)
"""
import os
import sys

import cadquery as cq


def translated():
    top = cq.Assembly(name="translated")
    top.add(cq.Workplane().box(2, 1, 0.5), name="plate", loc=cq.Location((10, 0, 0)))
    top.add(cq.Workplane().cylinder(3, 0.75), name="post", loc=cq.Location((0, -4, 1.5)))
    return top


def rotated():
    top = cq.Assembly(name="rotated")
    top.add(cq.Workplane().box(3, 1, 0.4), name="bar", loc=cq.Location((1, 2, 3), (1, 1, 0), 35))
    top.add(cq.Workplane().sphere(0.8), name="ball", loc=cq.Location((-2, 0, 1), (0, 1, 1), 120))
    top.add(cq.Workplane().box(1, 1, 1).faces(">Z").hole(0.4), name="drilled",
            loc=cq.Location((0, 5, 0), (1, 0, 0), -60))
    return top


def nested():
    inner = cq.Assembly(name="inner")
    inner.add(cq.Workplane().box(1, 2, 0.5), name="block", loc=cq.Location((0.5, 0, 0), (0, 0, 1), 30))
    inner.add(cq.Workplane().cylinder(1, 0.3), name="pin", loc=cq.Location((0, 1, 0.75)))
    middle = cq.Assembly(name="middle")
    middle.add(inner, name="inner", loc=cq.Location((2, 0, 0), (1, 0, 0), 90))
    middle.add(cq.Workplane().box(0.5, 0.5, 3), name="column", loc=cq.Location((-1, -1, 0)))
    top = cq.Assembly(name="nested")
    top.add(middle, name="middle", loc=cq.Location((0, 0, 5), (0, 1, 0), 45))
    top.add(cq.Workplane().sphere(0.6), name="knob", loc=cq.Location((3, 3, 3)))
    return top


def twice():
    part = cq.Workplane().box(2, 1, 0.5).edges("|Z").fillet(0.2)
    top = cq.Assembly(name="twice")
    top.add(part, name="left", loc=cq.Location((5, 0, 0)))
    top.add(part, name="right", loc=cq.Location((0, 7, 0), (0, 0, 1), 90))
    return top


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "geometry-kernel", "tests", "step_files")
    os.makedirs(folder, exist_ok=True)
    for build in (translated, rotated, nested, twice):
        build().export(os.path.join(folder, build.__name__ + ".step"))


if __name__ == "__main__":
    main()
