"""The spiral-inductor example's model to S-parameters: our mesher beside gmsh's, both solved by us.

    python benchmarks/example_spiral_inductor.py [--full] [--repeat N]

Times, --repeat times each (default 3; median and spread printed), the layout of
examples/spiral_inductor.py from the GDS file to the two-port S-parameters and the
inductance at the example's frequencies and order (its coarse settings; --full: its
default settings, order 2, about 6 GB):
  ours:  rfic_build of the GDS file in the SG13G2 stack with perfect conductors (the
         example's metals as its gmsh twin has them), Geometry.mesh() (our mesher),
         set-up and sweep;
  gmsh:  the same model (the drawn polygons read back with gdstk, the stack's slabs, the
         air shell, the conductors cut out, the two port sheets) built with gmsh's
         OpenCASCADE kernel and meshed by gmsh (Delaunay, Mesh.Optimize = 1; sizes from the
         distance to the conductors, their scale adjusted until the tetrahedron count is
         within 6 % of ours), written as MSH 4.1, then load_msh, set-up and sweep by us.
Both rows report the tetrahedra, the stage times (gmsh's: the GDS file in build; the OCC
model, its mesh, the file and our reading of it in mesh) and the inductance at the first
frequency.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path[:0] = [root, os.path.join(root, "examples")]
import spiral_inductor as ex  # noqa: E402
from example_stl_part import matched_size, median_row  # noqa: E402
from mesh_mode import quiet  # noqa: E402

from quellon import Geometry, Simulation, Stack  # noqa: E402
from quellon.materials import Air, Dielectric  # noqa: E402

UM = 1e-6
# The example's layer heights (bottom, top) in micrometres, read from the stack.
LAYERS = {ex.TOP_METAL2: "TopMetal2", ex.TOP_VIA2: "TopVia2", ex.TOP_METAL1: "TopMetal1"}


def stack_figures():
    """Metal heights by GDS layer, the background slabs (name, z0, z1, er, sigma) with the
    air slab in place of the passivation, as the example's build makes them (um)."""
    d = Stack.from_pdk("sg13g2").to_dict()
    metals = {}
    for layer in d["layers"]:
        if layer["gds"] in LAYERS and layer["name"] == LAYERS[layer["gds"]]:
            metals[layer["gds"]] = (layer["z_um"], layer["z_um"] + layer["thickness_um"])
    slabs = []
    for s in d["dielectrics"]:
        m = d["materials"][s["material"]]
        slabs.append([s["name"], s["z_um"], s["z_um"] + s["thickness_um"], m["er"], m["sigma"]])
    # Without the passivation the air starts where it started and reaches AIR_TOP above it.
    passive = next(i for i, s in enumerate(slabs) if s[0] == "Passive")
    slabs[-1][1:3] = [slabs[passive][1], slabs[passive][2] + ex.AIR_TOP * 1e6]
    del slabs[passive]
    return metals, slabs


def gmsh_model(gds, ports, h_scale, coarse):
    """Builds the example's model in gmsh's OCC kernel and meshes it; returns the tet count.
    h_scale multiplies every size of the distance field."""
    import gdstk
    import gmsh

    metals, slabs = stack_figures()
    spec = ex.mesh_spec(coarse)
    scale = spec.scale
    occ = gmsh.model.occ
    pieces = []
    (cell,) = gdstk.read_gds(str(gds)).top_level()
    for poly in cell.polygons:
        z0, z1 = metals[poly.layer]
        pts = [occ.addPoint(x, y, z0) for x, y in poly.points]
        lines = [occ.addLine(pts[i], pts[(i + 1) % len(pts)]) for i in range(len(pts))]
        face = occ.addPlaneSurface([occ.addCurveLoop(lines)])
        pieces += [dt for dt in occ.extrude([(2, face)], 0, 0, z1 - z0) if dt[0] == 3]
    metal, _ = occ.fuse(pieces[:1], pieces[1:])
    occ.synchronize()
    (mx0, my0, _, mx1, my1, _) = gmsh.model.getBoundingBox(-1, -1)
    m, a = ex.MARGIN * 1e6, ex.AIR * 1e6
    x0, y0, x1, y1 = mx0 - m, my0 - m, mx1 + m, my1 + m
    zb, zt = slabs[0][1], slabs[-1][2]
    boxes = [(name, occ.addBox(x0, y0, z0, x1 - x0, y1 - y0, z1 - z0), er, sigma)
             for name, z0, z1, er, sigma in slabs]
    shell = occ.addBox(x0 - a, y0 - a, zb - a, x1 - x0 + 2 * a, y1 - y0 + 2 * a, zt - zb + 2 * a)
    shell_cut, _ = occ.cut([(3, shell)], [(3, b) for _, b, _, _ in boxes], removeTool=False)
    sheets = []
    ztm1, ztm2 = metals[ex.TOP_METAL1][1], metals[ex.TOP_METAL2][0]
    for x, (lo, hi) in ports:
        p = [occ.addPoint(x, lo, ztm1), occ.addPoint(x, hi, ztm1), occ.addPoint(x, hi, ztm2), occ.addPoint(x, lo, ztm2)]
        lines = [occ.addLine(p[i], p[(i + 1) % 4]) for i in range(4)]
        sheets.append(occ.addPlaneSurface([occ.addCurveLoop(lines)]))
    inputs = [(3, b) for _, b, _, _ in boxes] + shell_cut + metal + [(2, s) for s in sheets]
    _, mapping = occ.fragment(inputs, [])
    occ.synchronize()
    n = len(boxes)
    slab_vols = [[t for d, t in mapping[i] if d == 3] for i in range(n)]
    shell_vols = [t for d, t in mapping[n] if d == 3]
    metal_vols = sorted({t for piece in mapping[n + 1:n + 1 + len(metal)] for d, t in piece if d == 3})
    port_faces = [[t for d, t in mapping[n + 1 + len(metal) + k] if d == 2] for k in range(len(sheets))]
    walls = gmsh.model.getBoundary([(3, v) for v in metal_vols], combined=True, oriented=False)
    outer = gmsh.model.getBoundary([(3, v) for v in shell_vols] + [(3, v) for vs in slab_vols for v in vs],
                                   combined=True, oriented=False)
    # The conductors are holes: their walls stay, their volumes are not meshed.
    metal_vols_set = set(metal_vols)
    for k, (name, _, er, sigma) in enumerate(boxes):
        vols = [v for v in slab_vols[k] if v not in metal_vols_set]
        gmsh.model.addPhysicalGroup(3, vols, name=name)
    gmsh.model.addPhysicalGroup(3, shell_vols, name="shell")
    gmsh.model.addPhysicalGroup(2, [t for _, t in walls], name="walls")
    gmsh.model.addPhysicalGroup(2, [t for _, t in outer], name="outer")
    for k, faces in enumerate(port_faces):
        gmsh.model.addPhysicalGroup(2, faces, name=f"port{k + 1}")
    # Sizes: the conductor size at the walls, the port size on the sheets, growing with
    # the distance (rate about 0.5, as ours) to the largest slab size.
    h_c, h_p = spec.conductor * scale * 1e6 * h_scale, spec.port * scale * 1e6 * h_scale
    h_max = max(spec.slab_h(s[0]) for s in slabs) * 1e6 * h_scale
    field = gmsh.model.mesh.field

    def growing_from(surfaces, h):
        dist = field.add("Distance")
        field.setNumbers(dist, "SurfacesList", surfaces)
        thr = field.add("Threshold")
        for key, value in (("InField", dist), ("SizeMin", h), ("SizeMax", h_max), ("DistMin", 0.0),
                           ("DistMax", 2 * (h_max - h))):
            field.setNumber(thr, key, value)
        return thr

    thr = growing_from([t for _, t in walls], h_c)
    thr_p = growing_from([t for f in port_faces for t in f], h_p)
    both = field.add("Min")
    field.setNumbers(both, "FieldsList", [thr, thr_p])
    field.setAsBackgroundMesh(both)
    for option in ("MeshSizeExtendFromBoundary", "MeshSizeFromPoints", "MeshSizeFromCurvature"):
        gmsh.option.setNumber("Mesh." + option, 0)
    gmsh.option.setNumber("Mesh.Algorithm3D", 1)  # Delaunay
    gmsh.option.setNumber("Mesh.Optimize", 1)
    gmsh.model.removeEntities([(3, v) for v in metal_vols])
    gmsh.model.mesh.generate(3)
    return sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])


def gmsh_mesh(gds, ports, msh, h_scale, coarse):
    import gmsh

    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        gmsh.model.add("spiral")
        gmsh.option.setNumber("Geometry.OCCScaling", 1.0)
        tets = gmsh_model(gds, ports, h_scale, coarse)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.option.setNumber("Mesh.ScalingFactor", UM)
        gmsh.write(msh)
        return tets
    finally:
        gmsh.finalize()


def solve(g, freqs, order):
    """Times mesh(), the set-up and the sweep of g; returns the row."""
    t0 = time.perf_counter()
    mesh, stats = g.mesh()
    t1 = time.perf_counter()
    sim = Simulation(mesh, g.model(), freqs, order=order)
    t2 = time.perf_counter()
    result = sim.run_sweep()
    t3 = time.perf_counter()
    inductance = ex.series_inductance(result.frequencies, result.renormalize(50.0))
    return dict(tets=stats.n_tets, mesh=t1 - t0, setup=t2 - t1, solve=t3 - t2, L=inductance[0] * 1e9)


def ours(out, freqs, order, coarse):
    t0 = time.perf_counter()
    gds = os.path.join(out, "spiral.gds")
    ports = ex.write_spiral_gds(gds)
    g, _ = ex.build_model(gds, ports, coarse, metal="pec")
    build = time.perf_counter() - t0
    row = solve(g, freqs, order)
    row["build"] = build
    return row


def theirs(out, msh, h_scale, freqs, order, coarse):
    metals, slabs = stack_figures()
    gds = os.path.join(out, "spiral.gds")
    t0 = time.perf_counter()
    ports = ex.write_spiral_gds(gds)
    build = time.perf_counter() - t0
    t0 = time.perf_counter()
    gmsh_mesh(gds, ports, msh, h_scale, coarse)
    g = Geometry()
    g.load_msh(msh)
    for name, _, _, er, sigma in slabs:
        g.set_material([name], Air() if er == 1.0 and sigma == 0.0 else Dielectric(er=er, conductivity=sigma))
    g.set_material(["shell"], Air())
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_lumped_port([port], z0=50.0, l=0.0, direction=(0.0, 0.0, 1.0), width=0.0, height=0.0, power=1.0)
    g.add_abc(["outer"])
    gmsh_time = time.perf_counter() - t0
    row = solve(g, freqs, order)
    row["mesh"] += gmsh_time  # gmsh's model, mesh and file, our reading of it
    row["build"] = build
    return row


def matched_scale(out, msh, target, coarse):
    """gmsh's size factor whose tetrahedron count is within 6 % of `target`."""
    gds = os.path.join(out, "spiral.gds")
    ports = ex.write_spiral_gds(gds)
    return matched_size(lambda h: gmsh_mesh(gds, ports, msh, h, coarse), 1.0, target)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="the example's default settings (order 2, about 6 GB)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    coarse = not args.full
    freqs = ex.COARSE_FREQUENCIES if coarse else ex.FREQUENCIES
    order = 1 if coarse else 2
    with tempfile.TemporaryDirectory() as out:
        mine = [quiet(lambda: ours(out, freqs, order, coarse)) for _ in range(args.repeat)]
        msh = os.path.join(out, "g.msh")
        h, _ = quiet(lambda: matched_scale(out, msh, mine[0]["tets"], coarse))
        peer = [quiet(lambda: theirs(out, msh, h, freqs, order, coarse)) for _ in range(args.repeat)]
    print(f"spiral inductor, {len(freqs)} frequencies at order {order}, median of {args.repeat} (spread)")
    print(f"{'mesher':<6} {'tets':>7} {'build s':>8} {'mesh s':>14} {'set-up s':>9} {'solve s':>14} {'total s':>8} "
          f"{'L nH':>7}")
    for name, runs in (("ours", mine), ("gmsh", peer)):
        med, spread = median_row(runs)
        total = statistics.median(r["build"] + r["mesh"] + r["setup"] + r["solve"] for r in runs)
        print(f"{name:<6} {med['tets']:7.0f} {med['build']:8.2f} {med['mesh']:7.2f} ({spread['mesh']:4.2f}) "
              f"{med['setup']:9.2f} {med['solve']:7.2f} ({spread['solve']:4.2f}) {total:8.2f} {med['L']:7.4f}")


if __name__ == "__main__":
    main()
