"""Meshes a straight WR-90 waveguide section with gmsh and writes it as MSH 4.1.

    python examples/wr90_mesh.py OUT.msh [--h SIZE] [--length L]

The guide is the box [0, a] x [0, b] x [0, L] in metres (a = 22.86 mm, b = 10.16 mm,
L = 50 mm by default), meshed with tetrahedra of size about SIZE (default 3 mm). Its
physical groups are the surfaces "port1" (z = 0), "port2" (z = L) and "walls" (the
four side walls) and the volume "air". Ctrl-C leaves no file cut short: it says so
and ends with status 130.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stages import start_up  # noqa: E402

with start_up(__name__):
    import argparse

    from stages import guarded, held_interrupt, interrupted_status, stage, whole_file

A = 22.86e-3
B = 10.16e-3
LENGTH = 50e-3


def write_wr90_msh(path, h=3e-3, a=A, b=B, length=LENGTH, threads=1):
    """Writes the meshed guide to `path`; returns (node count, tet count)."""
    with held_interrupt():
        import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", threads)
        gmsh.model.add("wr90")
        volume = gmsh.model.occ.addBox(0, 0, 0, a, b, length)
        gmsh.model.occ.synchronize()
        ports = {"port1": [], "port2": [], "walls": []}
        for dim, tag in gmsh.model.getBoundary([(3, volume)], oriented=False):
            z = gmsh.model.occ.getCenterOfMass(dim, tag)[2]
            if abs(z) < 1e-9 * length:
                ports["port1"].append(tag)
            elif abs(z - length) < 1e-9 * length:
                ports["port2"].append(tag)
            else:
                ports["walls"].append(tag)
        for name, tags in ports.items():
            gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, tags), name)
        gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, [volume]), "air")
        gmsh.option.setNumber("Mesh.MeshSizeMin", h)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.write(str(path))
        nodes = len(gmsh.model.mesh.getNodes()[0])
        tets = sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])
        return nodes, tets
    finally:
        gmsh.finalize()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--h", type=float, default=3e-3, help="element size in metres")
    parser.add_argument("--length", type=float, default=LENGTH, help="guide length in metres")
    args = parser.parse_args(argv)
    written = []
    try:
        with stage("gmsh meshing", written), whole_file(args.out) as tmp:
            nodes, tets = write_wr90_msh(tmp, h=args.h, length=args.length)
        written.append(os.path.basename(args.out))
        print(f"{args.out}: {nodes} nodes, {tets} tets")
    except KeyboardInterrupt as err:
        return interrupted_status(err, written)
    return 0


if __name__ == "__main__":
    sys.exit(guarded(main))
