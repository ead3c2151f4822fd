"""STEP files written by gmsh's OpenCASCADE kernel, as independent samples of the
format: a box fused with a cylinder and a sphere, and a grid of separate boxes,
cylinders and spheres.

    python tests/gmsh_step.py FOLDER   writes FOLDER/fused.step and FOLDER/grid.step
"""
import os
import sys


def write_step(path, shapes="fused", count=1):
    """Writes a gmsh STEP file: `fused` is one box, cylinder and sphere fused into one
    solid; `grid` is `count` boxes, cylinders and spheres each, side by side."""
    import gmsh

    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("step")
        occ = gmsh.model.occ
        if shapes == "fused":
            box = occ.addBox(0, 0, 0, 1, 1, 1)
            cylinder = occ.addCylinder(0.5, 0.5, 0.5, 0, 0, 1, 0.3)
            sphere = occ.addSphere(1, 1, 1, 0.4)
            occ.fuse([(3, box)], [(3, cylinder), (3, sphere)])
        else:
            for i in range(count):
                x, y = (i % 32) * 3.0, (i // 32) * 3.0
                occ.addBox(x, y, 0, 1, 1, 1)
                occ.addCylinder(x + 0.5, y + 0.5, 2, 0, 0, 1, 0.4)
                occ.addSphere(x + 0.5, y + 0.5, 4, 0.4)
        occ.synchronize()
        gmsh.write(path)
    finally:
        gmsh.finalize()


if __name__ == "__main__":
    folder = sys.argv[1]
    write_step(os.path.join(folder, "fused.step"), "fused")
    write_step(os.path.join(folder, "grid.step"), "grid", 3)
