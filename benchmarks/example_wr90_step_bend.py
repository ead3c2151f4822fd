"""The STEP bend example's model to S-parameters: our mesher beside gmsh's, both solved by us.

    python benchmarks/example_wr90_step_bend.py [--h MM] [--repeat N] [--no-td]

Times, --repeat times each (default 3; median and spread printed), the WR-90 E-plane
bend of examples/wr90_step_bend.py from its STEP file to the S-parameters of the
example's 21 frequencies at order 2, in the frequency domain (the sweep) and in the
time domain (two driven runs of 3 ns):
  ours:  Geometry with add_step, stretch to metres, Geometry.mesh(maxh) (our mesher),
         set-up and solves;
  gmsh:  the same STEP file read by gmsh's OpenCASCADE kernel, scaled to metres and
         meshed by gmsh (Delaunay, then optimised; its size adjusted until its
         tetrahedron count is within 6 % of ours), written as MSH 4.1, then load_msh,
         set-up and solves by us.
Both rows report the mesh's tetrahedra, the stage times, the meshed volume against
gmsh's getMass of the file, and the largest |S21| difference of the two solvers.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "examples")]
import wr90_step_bend as example  # noqa: E402
from mesh_mode import quiet  # noqa: E402
from example_stl_part import matched_size, median_row  # noqa: E402

from quellon import GaussianPulse, Geometry, Simulation, TdSession  # noqa: E402
from quellon.materials import Air  # noqa: E402

FREQS = np.linspace(example.F_START, example.F_STOP, 21)
DURATION, FRAME, TAU = 3e-9, 20e-12, 0.25e-9


def gmsh_volume(step):
    import gmsh

    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        solids = [e for e in gmsh.model.occ.importShapes(step) if e[0] == 3]
        gmsh.model.occ.synchronize()
        return sum(gmsh.model.occ.getMass(*s) for s in solids) * 1e-9
    finally:
        gmsh.finalize()


def gmsh_mesh(step, msh, h):
    """The STEP file meshed by gmsh at element size h (metres); returns its tet count."""
    import gmsh

    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("Mesh.Algorithm3D", 1)  # Delaunay
        gmsh.option.setNumber("Mesh.Optimize", 1)
        entities = gmsh.model.occ.importShapes(step)
        gmsh.model.occ.dilate(entities, 0, 0, 0, 1e-3, 1e-3, 1e-3)
        gmsh.model.occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        faces = [t for _, t in gmsh.model.getEntities(2)]
        boxes = {t: gmsh.model.getBoundingBox(2, t) for t in faces}
        port1 = [t for t in faces if boxes[t][5] < 1e-6]  # OCC pads its boxes by its tolerance
        top = max(b[4] for b in boxes.values())
        port2 = [t for t in faces if boxes[t][1] > top - 1e-6]
        gmsh.model.addPhysicalGroup(3, [t for _, t in gmsh.model.getEntities(3)], name="air")
        gmsh.model.addPhysicalGroup(2, port1, name="port1")
        gmsh.model.addPhysicalGroup(2, port2, name="port2")
        gmsh.model.addPhysicalGroup(2, [t for t in faces if t not in port1 + port2], name="walls")
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.write(msh)
        return sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])
    finally:
        gmsh.finalize()


def solve(g, ports, mesh_call, td):
    """Times mesh_call(), the set-up and the solves of g; returns the row."""
    t0 = time.perf_counter()
    mesh, stats = mesh_call()
    model = g.model()
    tags = [g.physics_tag(p) for p in ports]
    t1 = time.perf_counter()
    sim = Simulation(mesh, model, FREQS, order=2)
    session = TdSession.from_model(mesh, model, 2) if td else None
    t2 = time.perf_counter()
    fd = sim.run_sweep().sparams
    t3 = time.perf_counter()
    row = dict(tets=stats.n_tets, mesh=t1 - t0, setup=t2 - t1, fd=t3 - t2, td=0.0, ds21=float("nan"),
               volume=example.tet_volume(mesh))
    if td:
        pulse = GaussianPulse(t0=4 * TAU, tau=TAU, f0=10e9)
        with example.quiet_stdout():
            s = example.td_sparams(session, tags, FREQS, pulse, FRAME, int(round(DURATION / FRAME)))
        row["td"] = time.perf_counter() - t3
        row["ds21"] = float(np.abs(s[:, 1, 0] - fd[:, 1, 0]).max())
    return row


def ours(step, h, td):
    t0 = time.perf_counter()
    g, _, ports = example.bend_geometry(step)
    build = time.perf_counter() - t0
    row = solve(g, ports, lambda: g.mesh(maxh=h), td)
    row["mesh"] += build  # reading the file is part of our route to the mesh
    return row


def theirs(step, msh, h, td):
    t0 = time.perf_counter()
    gmsh_mesh(step, msh, h)
    g = Geometry()
    g.load_msh(msh)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    a, b = example.A * 1e-3, example.B * 1e-3
    ports = [g.add_rect_port([p], width=a, height=b, mode=(1, 0), er=1.0, power=1.0) for p in ("port1", "port2")]
    gmsh_time = time.perf_counter() - t0
    row = solve(g, ports, g.mesh, td)
    row["mesh"] += gmsh_time  # gmsh's reading and meshing, our reading of its file
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--h", type=float, default=4.0, help="our element size, mm (the example's default)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-td", action="store_true", help="frequency domain only")
    args = parser.parse_args()
    td = not args.no_td
    with tempfile.TemporaryDirectory() as tmp:
        step = os.path.join(tmp, "wr90_bend.step")
        example.write_bend_step(step)
        reference = gmsh_volume(step)
        mine = [quiet(lambda: ours(step, args.h * 1e-3, td)) for _ in range(args.repeat)]
        msh = os.path.join(tmp, "g.msh")
        h, _ = matched_size(lambda h: gmsh_mesh(step, msh, h), args.h * 1e-3, mine[0]["tets"])
        peer = [quiet(lambda: theirs(step, msh, h, td)) for _ in range(args.repeat)]
    print(f"WR-90 E-plane bend from STEP, {len(FREQS)} frequencies at order 2"
          + (f", TD two runs of {DURATION * 1e9:.0f} ns" if td else "") + f"; median of {args.repeat} (spread)")
    print(f"{'mesher':<6} {'tets':>6} {'mesh s':>13} {'set-up s':>9} {'FD solve s':>14} {'TD solve s':>15} "
          f"{'total s':>8} {'volume/gmsh-1':>14} {'max|dS21|':>10}")
    for name, runs in (("ours", mine), ("gmsh", peer)):
        med, spread = median_row(runs)
        total = med["mesh"] + med["setup"] + med["fd"] + med["td"]
        print(f"{name:<6} {med['tets']:6.0f} {med['mesh']:6.2f} ({spread['mesh']:4.2f}) {med['setup']:9.3f} "
              f"{med['fd']:7.2f} ({spread['fd']:4.2f}) {med['td']:8.2f} ({spread['td']:4.2f}) {total:8.2f} "
              f"{med['volume'] / reference - 1:14.1e} {med['ds21']:10.4f}")


if __name__ == "__main__":
    main()
