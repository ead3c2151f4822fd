"""Mesh mode by stage: a gmsh mesh of a WR-90 guide taken as the whole geometry.

    python benchmarks/mesh_mode.py [--h MM] [--repeat N]

Makes (and caches in $TMPDIR) a gmsh mesh of a 50 mm WR-90 section with element size
--h millimetres (default 1.0: about 1 million order-2 DOFs), then times, --repeat times
each (default 5) and prints the median and the spread:
  gmsh.open of the file (the peer's reader),
  Geometry.load_msh of the same file,
  placing Air, the walls and two ports on its groups,
  Geometry.mesh() (tags, the solver mesh with edges, faces and tag maps, the report),
  Geometry.model(),
  Simulation(mesh, model, 51 frequencies) (the frequency-domain set-up at order 2:
  normalisation, DOF tables, port frames; its report lines go to /dev/null),
and, when NGSolve is installed (pip install ngsolve; not part of the project's set-up),
the peer of that last stage: NGSolve's H(curl) space of the same 20 functions per
tetrahedron on the same mesh (read from an MSH 2.2 copy), with the walls as its
Dirichlet boundary.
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

from quellon import Geometry, Simulation  # noqa: E402
from quellon.materials import Air  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def quiet(fn):
    """Runs fn with the standard error stream sent to /dev/null."""
    sys.stderr.flush()
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    try:
        return fn()
    finally:
        os.dup2(saved, 2)
        os.close(saved)
        os.close(null)


def ngsolve_space(path, repeat):
    """Median seconds of building NGSolve's order-2 first-kind H(curl) space, or None."""
    try:
        import ngsolve as ngs
        from netgen.read_gmsh import ReadGmsh
    except ImportError:
        return None
    v22 = path.replace(".msh", "_v22.msh")
    if not os.path.exists(v22):
        gmsh.initialize(["-noenv"], interruptible=False)
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(path)
        gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
        gmsh.write(v22)
        gmsh.finalize()
    mesh = ngs.Mesh(ReadGmsh(v22))
    times, ndof = [], 0
    for _ in range(repeat):
        dt, fes = timed(lambda: ngs.HCurl(mesh, order=2, type1=True, complex=True, dirichlet="walls"))
        times.append(dt)
        ndof = fes.ndof
    return times, ndof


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
        gmsh.initialize(["-noenv"], interruptible=False)
        gmsh.option.setNumber("General.Terminal", 0)
        dt, _ = timed(lambda: gmsh.open(path))
        peer.append(dt)
        gmsh.finalize()

    load, place, mesh, model, setup = [], [], [], [], []
    stats = None
    n_dofs = 0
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
        dt, m = timed(g.model)
        model.append(dt)
        freqs = [8e9 + 8e7 * i for i in range(51)]
        dt, sim = quiet(lambda: timed(lambda: Simulation(fem, m, freqs)))
        setup.append(dt)
        n_dofs = sim.n_dofs
        del g, fem, sim

    print(f"file {path}: {mb:.1f} MB; {stats!r}")
    report("gmsh.open", peer, f"{mb / statistics.median(peer):.1f} MB/s")
    report("load_msh", load, f"{mb / statistics.median(load):.1f} MB/s, "
                             f"{statistics.median(load) / statistics.median(peer):.2f} x gmsh.open")
    report("place", place)
    report("mesh()", mesh)
    report("model()", model)
    report("Simulation()", setup, f"{n_dofs} DOFs at order 2")
    peer_space = ngsolve_space(path, args.repeat)
    if peer_space:
        report("ngsolve HCurl", peer_space[0], f"{peer_space[1]} DOFs (order 2, type1); "
                                               f"Simulation() {statistics.median(setup) / statistics.median(peer_space[0]):.2f} x")


if __name__ == "__main__":
    main()
