"""Mesh mode by stage: a gmsh mesh of a WR-90 guide taken as the whole geometry.

    python benchmarks/mesh_mode.py [--h MM] [--repeat N]

Makes (and caches in $TMPDIR) a gmsh mesh of a 50 mm WR-90 section with element size
--h millimetres (default 1.0: about 1 million order-2 DOFs), then times, --repeat times
each (default 5) and prints the median and the spread:
  gmsh.open of the file (the peer's reader),
  Geometry.load_msh of the same file,
  placing Air, the walls and two ports on its groups,
  Geometry.mesh() (tags, the solver mesh with edges, faces and tag maps, the report),
  Geometry.model().
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import gmsh

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "examples")]
from wr90_mesh import write_wr90_msh  # noqa: E402

from quellon import Geometry  # noqa: E402
from quellon.materials import Air  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def report(name, times, extra=""):
    med = statistics.median(times)
    print(f"{name:<14} median {med:8.3f} s   min {min(times):8.3f}   max {max(times):8.3f}   {extra}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--h", type=float, default=1.0, help="element size in mm")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    path = os.path.join(tempfile.gettempdir(), f"quellon_bench_wr90_h{args.h:g}.msh")
    if not os.path.exists(path):
        write_wr90_msh(path, h=args.h * 1e-3, threads=os.cpu_count() or 1)
    mb = os.path.getsize(path) / 1e6

    peer = []
    for _ in range(args.repeat):
        gmsh.initialize(["-noenv"])
        gmsh.option.setNumber("General.Terminal", 0)
        dt, _ = timed(lambda: gmsh.open(path))
        peer.append(dt)
        gmsh.finalize()

    load, place, mesh, model = [], [], [], []
    stats = None
    for _ in range(args.repeat):
        g = Geometry()
        dt, _ = timed(lambda: g.load_msh(path))
        load.append(dt)

        def put():
            g.set_material(["air"], Air())
            g.add_pec(["walls"])
            for port in ("port1", "port2"):
                g.add_rect_port([port], width=22.86e-3, height=10.16e-3, mode=(1, 0), er=1.0, power=1.0)

        dt, _ = timed(put)
        place.append(dt)
        dt, (fem, stats) = timed(g.mesh)
        mesh.append(dt)
        dt, _ = timed(g.model)
        model.append(dt)
        del g, fem

    print(f"file {path}: {mb:.1f} MB; {stats!r}")
    report("gmsh.open", peer, f"{mb / statistics.median(peer):.1f} MB/s")
    report("load_msh", load, f"{mb / statistics.median(load):.1f} MB/s, "
                             f"{statistics.median(load) / statistics.median(peer):.2f} x gmsh.open")
    report("place", place)
    report("mesh()", mesh)
    report("model()", model)


if __name__ == "__main__":
    main()
