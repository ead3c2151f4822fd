"""The STL example's model to S-parameters: our mesher beside gmsh's, both solved by us.

    python benchmarks/example_stl_part.py [--maxh MM] [--repeat N]

Times, --repeat times each (default 3; median and spread printed), the WR-90 guide with
the bracket of examples/stl_part.py from the STL file to the S-parameters of the
example's 9 frequencies at order 2:
  ours:  Geometry with add_import, Geometry.mesh(maxh) (our mesher), set-up and sweep;
  gmsh:  the same STL and guide meshed by gmsh (built-in kernel, Delaunay, then
         optimised; its size factor adjusted until its tetrahedron count is within 6 %
         of ours), written as MSH 4.1, then load_msh, set-up and sweep by us.
Both rows report the mesh's tetrahedra, the stage times and |S21| at 10 GHz, and the
bracket's meshed volume beside trimesh's.
"""
import argparse
import math
import os
import statistics
import sys
import tempfile
import time


root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "examples")]
import stl_part  # noqa: E402
from mesh_mode import quiet  # noqa: E402

from quellon import Geometry, Simulation  # noqa: E402
from quellon.materials import Air, Dielectric  # noqa: E402


def gmsh_mesh(stl, msh, h):
    """The guide with the STL part meshed by gmsh at element size h; returns its tet count."""
    import gmsh

    gmsh.initialize(interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("Mesh.Algorithm3D", 1)  # Delaunay
        gmsh.merge(stl)
        gmsh.model.mesh.classifySurfaces(40 * math.pi / 180, True, False)
        gmsh.model.mesh.createGeometry()
        part_faces = [t for _, t in gmsh.model.getEntities(2)]
        geo = gmsh.model.geo
        a, b, length = stl_part.A, stl_part.B, stl_part.LENGTH
        corner = {(i, j, k): geo.addPoint(i * a, j * b, k * length, h)
                  for k in (0, 1) for j in (0, 1) for i in (0, 1)}

        def quad(*keys):
            pts = [corner[k] for k in keys]
            lines = [geo.addLine(pts[n], pts[(n + 1) % 4]) for n in range(4)]
            return geo.addPlaneSurface([geo.addCurveLoop(lines)])

        ends = [quad((0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)), quad((0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1))]
        walls = [quad((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)), quad((0, 1, 0), (1, 1, 0), (1, 1, 1), (0, 1, 1)),
                 quad((0, 0, 0), (0, 1, 0), (0, 1, 1), (0, 0, 1)), quad((1, 0, 0), (1, 1, 0), (1, 1, 1), (1, 0, 1))]
        geo.removeAllDuplicates()
        part_loop = geo.addSurfaceLoop(part_faces)
        air = geo.addVolume([geo.addSurfaceLoop(ends + walls), part_loop])
        part = geo.addVolume([part_loop])
        geo.synchronize()
        gmsh.model.addPhysicalGroup(3, [air], name="air")
        gmsh.model.addPhysicalGroup(3, [part], name="part")
        gmsh.model.addPhysicalGroup(2, [ends[0]], name="port1")
        gmsh.model.addPhysicalGroup(2, [ends[1]], name="port2")
        gmsh.model.addPhysicalGroup(2, walls, name="walls")
        gmsh.model.mesh.generate(3)
        gmsh.model.mesh.optimize()
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.write(msh)
        return sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])
    finally:
        gmsh.finalize()


def mesh_and_sweep(g, freqs):
    """Times mesh(), the set-up and the sweep of g; returns the times, the mesh and result."""
    t0 = time.perf_counter()
    mesh, stats = g.mesh()
    t1 = time.perf_counter()
    sim = Simulation(mesh, g.model(), freqs, order=2)
    t2 = time.perf_counter()
    result = sim.run_sweep()
    t3 = time.perf_counter()
    return dict(tets=stats.n_tets, mesh=t1 - t0, setup=t2 - t1, solve=t3 - t2,
                s21=abs(result.sparams[4, 1, 0])), mesh


def ours(stl, maxh, freqs):
    g, _ = stl_part.guide_with_part(stl)
    g.mesh_maxh = maxh
    row, mesh = mesh_and_sweep(g, freqs)
    row["volume"] = stl_part.part_volume(mesh, g)
    return row


def matched_size(count, h, target):
    """The size, from `h`, whose tetrahedron count `count(size)` is within 6 % of
    `target` (eight tries at most), and that count."""
    tets = count(h)
    for _ in range(8):
        if abs(tets / target - 1) <= 0.06:
            break
        h *= (tets / target) ** (1 / 3)
        tets = count(h)
    return h, tets


def theirs(stl, msh, h, freqs):
    t0 = time.perf_counter()
    gmsh_mesh(stl, msh, h)
    gmsh_time = time.perf_counter() - t0
    g = Geometry()
    g.load_msh(msh)
    g.set_material(["air"], Air())
    g.set_material(["part"], Dielectric(stl_part.ER))
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=stl_part.A, height=stl_part.B, mode=(1, 0), er=1.0, power=1.0)
    row, mesh = mesh_and_sweep(g, freqs)
    row["mesh"] += gmsh_time  # gmsh's meshing and our reading of its file
    row["volume"] = stl_part.part_volume(mesh, g)
    return row


def median_row(runs):
    keys = runs[0].keys()
    return {k: statistics.median(r[k] for r in runs) for k in keys}, \
        {k: max(r[k] for r in runs) - min(r[k] for r in runs) for k in keys}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maxh", type=float, default=stl_part.MAXH * 1e3, help="our element size, mm")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    freqs = stl_part.FREQUENCIES
    with tempfile.TemporaryDirectory() as tmp:
        stl = os.path.join(tmp, "bracket.stl")
        reference = stl_part.write_bracket_stl(stl)
        mine = [quiet(lambda: ours(stl, args.maxh * 1e-3, freqs)) for _ in range(args.repeat)]
        msh = os.path.join(tmp, "g.msh")
        h, _ = matched_size(lambda h: gmsh_mesh(stl, msh, h), args.maxh * 1e-3, mine[0]["tets"])
        peer = [quiet(lambda: theirs(stl, msh, h, freqs)) for _ in range(args.repeat)]
    print(f"bracket in WR-90, {len(freqs)} frequencies at order 2, median of {args.repeat} (spread)")
    print(f"{'mesher':<6} {'tets':>7} {'mesh s':>14} {'set-up s':>10} {'solve s':>14} {'|S21| 10GHz':>12} "
          f"{'volume/trimesh-1':>17}")
    if abs(peer[0]["tets"] / mine[0]["tets"] - 1) > 0.06:
        print("gmsh's count is not within 6 % of ours: the STL's own triangles bound it from below")
    for name, runs in (("ours", mine), ("gmsh", peer)):
        med, spread = median_row(runs)
        print(f"{name:<6} {med['tets']:7.0f} {med['mesh']:7.2f} ({spread['mesh']:4.2f}) {med['setup']:10.3f} "
              f"{med['solve']:7.2f} ({spread['solve']:4.2f}) {med['s21']:12.5f} {med['volume'] / reference - 1:17.1e}")


if __name__ == "__main__":
    main()
