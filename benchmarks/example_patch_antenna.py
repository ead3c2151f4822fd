"""The patch-antenna example's model to S-parameters: ours, gmsh's mesh solved by us, NGSolve.

    python benchmarks/example_patch_antenna.py [--coarse] [--repeat N] [--threads N]
                                               [--rows ours,gmsh,ngsolve] [--order N]

Times, --repeat times each (default 3; medians printed with the spread), the coax-fed
patch of examples/patch_antenna.py over the example's sweep (11 frequencies with
--coarse, else 21) from nothing to |S11|, stage by stage, with the resonance each finds
(the peak of Re(Zin) at the ground plane, as the example measures it; the least |S11|
beside it) against the cavity-model estimate (at the permittivity of the resonance; the
zero-frequency one is printed too):
  ours:    the example's Geometry (boxes, cylinders, a sheet; `model`), Geometry.mesh()
           (`mesh`), Simulation (`set-up`) and the sweep (`solve`);
  gmsh:    the same model built by gmsh's OpenCASCADE kernel and meshed by it (Delaunay,
           optimised, the example's sizes per region scaled until its tetrahedron count is
           within 10 % of ours; the search is not timed) and written as MSH 4.1
           (`model+mesh`), then load_msh with the same materials, port and walls
           (`load`), set-up and sweep by us;
  ngsolve: the same model in netgen's OpenCASCADE geometry (the patch is the top face of
           the substrate block under it, a Dirichlet face inside the model) meshed by
           netgen with the example's sizes (the patch's outline at its edge size;
           netgen grades more gently than ours, so its count is higher) (`mesh`), NGSolve's H(curl) space of the same
           order, first kind (`set-up`), and per frequency its assembly, its sparse
           Cholesky (complex symmetric LDL^T, no reuse between frequencies) and the
           projection on the port's mode (`solve`).
The feed and the walls are the same equations in all three: the coax port is the TEM
mode's impedance condition (j k0 on the tangential field, the incident mode 2 j k0 e,
e = r_hat / r) and the walls are the first-order absorbing condition j k0 n x E x n;
NGSolve's S11 is the projection of E - e on e over the port. NGSolve's mesh is netgen's
own at the same sizes (its count is printed, not matched).

Needs gmsh (the project's set-up installs it) and `pip install ngsolve` for its row
(not installed by the project's set-up). Sets QUELLON_NUM_THREADS to --threads.
"""
import argparse
import contextlib
import io
import math
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "examples"), os.path.join(HERE, "..", "tests")]


def quietly(fn):
    """Runs fn with its printed lines (ours and the library's log) swallowed."""
    from mesh_mode import quiet

    with contextlib.redirect_stdout(io.StringIO()):
        return quiet(fn)


def cavity_estimates(d):
    """The cavity model's resonance of the example's patch: at the microstrip's
    permittivity of the resonance itself, and at its quasi-static one (the design's)."""
    import patch_antenna as ex

    return ex.cavity_resonance(d["W"], d["L"]), ex.cavity_resonance(d["W"], d["L"], dispersive=False)


def ours(coarse, order):
    import patch_antenna as ex

    run = ex.run(tempfile.mkdtemp(prefix="patch_bench_"), coarse=coarse, order=order, plot_png=False)
    t = run["times"]
    return {"tets": run["stats"].n_tets, "model": t["model"], "mesh": t["mesh"], "set-up": t["set-up"],
            "solve": t["solve"], "resonance": run["resonance"], "match": run["resonances"]["match"]}, run


def gmsh_row(run, factor, tmp):
    from patch_gmsh_twin import gmsh_twin_msh, solve_twin

    msh = os.path.join(tmp, "twin.msh")
    t0 = time.perf_counter()
    n, _ = gmsh_twin_msh(msh, run, run["stats"].n_tets, seed_factor=factor)
    t = {"model+mesh": time.perf_counter() - t0}
    _, res = solve_twin(msh, run, t)
    return dict(tets=n, resonance=res["resistance"], match=res["match"], **t)


def ngsolve_row(run, threads):
    """The same antenna in NGSolve; lengths in millimetres (netgen's tolerances suit them)."""
    import ngsolve as ngs
    import numpy as np
    from netgen.occ import Box, Cylinder, Glue, OCCGeometry, Pnt, Z

    import patch_antenna as ex

    mm = 1e3
    d, s, parts = run["design"], run["settings"], run["parts"]
    w, length, h = d["W"] * mm, d["L"] * mm, ex.H * mm
    box = [b * mm for b in parts["box"]]
    sub = ((d["L"] + 20e-3) * mm, (d["W"] + 20e-3) * mm)
    fx = parts["feed_x"] * mm
    ri, ro, cl = ex.PIN_RADIUS * mm, ex.COAX_RADIUS * mm, ex.COAX_LENGTH * mm
    t = {}

    t0 = time.perf_counter()
    air = Box(Pnt(-box[0] / 2, -box[1] / 2, 0), Pnt(box[0] / 2, box[1] / 2, box[2]))
    substrate = Box(Pnt(-sub[0] / 2, -sub[1] / 2, 0), Pnt(sub[0] / 2, sub[1] / 2, h))
    under = Box(Pnt(-length / 2, -w / 2, 0), Pnt(length / 2, w / 2, h))
    coax = Cylinder(Pnt(fx, 0, -cl), Z, r=ro, h=cl)
    pin = Cylinder(Pnt(fx, 0, -cl), Z, r=ri, h=cl + h)
    air.faces.name = "abc"
    air.faces.Min(Z).name = "pec"
    for solid in (substrate, under):
        solid.faces.name = "inside"
        solid.faces.Min(Z).name = "pec"
    coax.faces.name = "pec"
    coax.faces.Min(Z).name = "port"
    coax.faces.Max(Z).name = "inside"
    pin.faces.name = "pec"
    air = air - substrate
    ring = substrate - under
    under = under - pin
    coax = coax - pin
    for solid in (air, coax):
        solid.mat("air")
    for solid in (ring, under):
        solid.mat("fr4")
    air.maxh = s.air_h * mm
    ring.maxh = under.maxh = s.substrate_h * mm
    coax.maxh = s.coax_h * mm
    shape = Glue([air, ring, under, coax])
    # Straight-sided, as ours: the coax rings are polygons a few per cent short in area.
    # Glued faces take either side's name: settle the planes z = h and z = 0 by position.
    tol = 1e-6
    for f in shape.faces:
        (x0, y0, z0), (x1, y1, z1) = (tuple(p) for p in f.bounding_box)
        if z1 - z0 > tol or not (abs(z0 - h) < tol or abs(z0) < tol):
            continue
        at_feed = x0 > fx - ro - tol and x1 < fx + ro + tol and abs(y0) < ro + tol and abs(y1) < ro + tol
        if abs(z0 - h) < tol:
            if at_feed:
                f.name = "pec"  # the pin's top, where it meets the patch
            elif x0 > -length / 2 - tol and x1 < length / 2 + tol and y0 > -w / 2 - tol and y1 < w / 2 + tol:
                f.name = "patch"
                f.maxh = s.patch_h * mm
                for e in f.edges:
                    (ex0, ey0, _), (ex1, ey1, _) = (tuple(p) for p in e.bounding_box)
                    if min(abs(ex0 + length / 2), abs(ex1 - length / 2), abs(ey0 + w / 2), abs(ey1 - w / 2)) < tol:
                        e.maxh = s.edge_h * mm  # the outline, not the pin's hole
            else:
                f.name = "inside"
        elif at_feed:
            f.name = "inside"  # the coax's mouth in the floor
        elif f.name == "inside":
            f.name = "pec"
    geo = OCCGeometry(shape)
    t["model"] = time.perf_counter() - t0

    ngs.SetNumThreads(threads)
    with ngs.TaskManager():
        t0 = time.perf_counter()
        mesh = ngs.Mesh(geo.GenerateMesh(maxh=s.air_h * mm))
        t["mesh"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        area = {name: ngs.Integrate(1, mesh, ngs.BND, definedon=mesh.Boundaries(name))
                for name in ("patch", "port")}
        patch_area = length * w - math.pi * ri * ri
        if abs(area["patch"] / patch_area - 1) > 1e-3 or abs(area["port"] / (math.pi * (ro * ro - ri * ri)) - 1) > 0.05:
            raise RuntimeError(f"netgen's faces are not the model's: areas {area}")
        er = mesh.MaterialCF({"fr4": ex.ER * (1 - 1j * ex.TAND)}, default=1.0)
        r2 = (ngs.x - fx) ** 2 + ngs.y ** 2
        mode = ngs.CF(((ngs.x - fx) / r2, ngs.y / r2, 0))
        fes = ngs.HCurl(mesh, order=s.order, type1=True, complex=True, dirichlet="pec|patch")
        u, v = fes.TnT()
        k0 = ngs.Parameter(1.0)
        a = ngs.BilinearForm(fes, symmetric=True)
        a += (ngs.curl(u) * ngs.curl(v) - k0 * k0 * er * u * v) * ngs.dx
        a += 1j * k0 * u.Trace() * v.Trace() * ngs.ds("abc|port")
        rhs = ngs.LinearForm(fes)
        rhs += 2j * k0 * mode * v.Trace() * ngs.ds("port")
        gfu = ngs.GridFunction(fes)
        norm = ngs.Integrate(mode * mode, mesh, definedon=mesh.Boundaries("port"))
        t["set-up"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        s11 = []
        for f in s.freqs:
            k0.Set(2 * math.pi * f / (ex.C0 * mm))
            a.Assemble()
            rhs.Assemble()
            gfu.vec.data = a.mat.Inverse(fes.FreeDofs(), inverse="sparsecholesky") * rhs.vec
            s11.append(complex(ngs.Integrate((gfu - mode) * mode, mesh, definedon=mesh.Boundaries("port")) / norm))
        t["solve"] = time.perf_counter() - t0
    # S11 is referred to the TEM mode, whose line impedance is eta0 / (2 pi) ln(ro / ri).
    res = ex.resonances(s.freqs, np.array(s11), ex.ETA0 / (2 * math.pi) * math.log(ro / ri))
    return dict(tets=mesh.ne, dofs=fes.ndof, resonance=res["resistance"], match=res["match"], **t)


def summary(rows):
    keys = [k for k in rows[0] if k not in ("tets", "dofs", "resonance", "match")]
    med = {k: statistics.median(r[k] for r in rows) for k in keys}
    spread = {k: max(r[k] for r in rows) - min(r[k] for r in rows) for k in keys}
    total = statistics.median(sum(r[k] for k in keys) for r in rows)
    return med, spread, total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--coarse", action="store_true", help="the example's --coarse settings")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--order", type=int, default=None, help="element order (default: the example's, 2)")
    parser.add_argument("--rows", default="ours,gmsh,ngsolve")
    args = parser.parse_args()
    os.environ["QUELLON_NUM_THREADS"] = str(args.threads)
    names = args.rows.split(",")

    runs = {name: [] for name in names}
    first = None
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(args.repeat):
            row, run = quietly(lambda: ours(args.coarse, args.order))
            first = first or run
            if "ours" in names:
                runs["ours"].append(row)
        if "gmsh" in names:
            from patch_gmsh_twin import gmsh_twin_msh

            _, factor = quietly(lambda: gmsh_twin_msh(os.path.join(tmp, "seed.msh"), first, first["stats"].n_tets))
            runs["gmsh"] = [quietly(lambda: gmsh_row(first, factor, tmp)) for _ in range(args.repeat)]
        if "ngsolve" in names:
            runs["ngsolve"] = [quietly(lambda: ngsolve_row(first, args.threads)) for _ in range(args.repeat)]

    s = first["settings"]
    f_cav, f_static = cavity_estimates(first["design"])
    print(f"patch antenna, {len(s.freqs)} frequencies {s.freqs[0] / 1e9:.3f}-{s.freqs[-1] / 1e9:.3f} GHz at order "
          f"{s.order}, {args.threads} threads, median of {args.repeat} (spread); cavity model {f_cav / 1e9:.4f} GHz "
          f"(zero-frequency er_eff {f_static / 1e9:.4f}); load {os.getloadavg()[0]:.1f}")
    for name in names:
        rows = runs[name]
        med, spread, total = summary(rows)
        stages = "  ".join(f"{k} {med[k]:.2f} ({spread[k]:.2f})" for k in med)
        extra = f", {rows[0]['dofs']} DOFs" if "dofs" in rows[0] else ""
        f_res = rows[0]["resonance"]
        print(f"{name:<8} {rows[0]['tets']:>7} tets{extra}: {stages}  total {total:.2f} s; resonance "
              f"{f_res / 1e9:.4f} GHz ({100 * (f_res / f_cav - 1):+.2f} % from the cavity model), best match "
              f"{rows[0]['match'] / 1e9:.4f} GHz")


if __name__ == "__main__":
    main()
