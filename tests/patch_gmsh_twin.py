"""The patch antenna of examples/patch_antenna.py built and meshed by gmsh's OpenCASCADE
kernel, and that mesh solved by us through mesh mode (shared by its test and benchmark)."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import patch_antenna as ex  # noqa: E402


def gmsh_twin_msh(path, run, target_tets, seed_factor=1.0):
    """The example's antenna built with gmsh's OpenCASCADE kernel (the same boxes,
    cylinders and sheet), meshed with the example's sizes per region, scaled so that
    the tetrahedron count lands within 10 % of `target_tets`; returns the count and the
    size factor that gave it."""
    import gmsh

    d, s, parts = run["design"], run["settings"], run["parts"]
    box = parts["box"]
    w, length = d["W"], d["L"]
    feed_x = parts["feed_x"]
    margin = 10e-3
    sub = (length + 2 * margin, w + 2 * margin)

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        occ = gmsh.model.occ
        air = occ.addBox(-box[0] / 2, -box[1] / 2, 0.0, *box)
        substrate = occ.addBox(-sub[0] / 2, -sub[1] / 2, 0.0, sub[0], sub[1], ex.H)
        coax = occ.addCylinder(feed_x, 0.0, -ex.COAX_LENGTH, 0.0, 0.0, ex.COAX_LENGTH, ex.COAX_RADIUS)
        pin = occ.addCylinder(feed_x, 0.0, -ex.COAX_LENGTH, 0.0, 0.0, ex.COAX_LENGTH + ex.H, ex.PIN_RADIUS)
        patch = occ.addRectangle(-length / 2, -w / 2, ex.H, length, w)
        cut, _ = occ.cut([(3, air), (3, substrate), (3, coax)], [(3, pin)])
        occ.fragment(cut, [(2, patch)])
        occ.synchronize()

        def bbox(dim, tag):
            return gmsh.model.getBoundingBox(dim, tag)

        volumes = {"air": [], "substrate": [], "coax": []}
        for _, tag in gmsh.model.getEntities(3):
            x0, y0, z0, x1, y1, z1 = bbox(3, tag)
            if z1 < 1e-6:
                volumes["coax"].append(tag)
            elif z1 < ex.H + 1e-6:
                volumes["substrate"].append(tag)
            else:
                volumes["air"].append(tag)
        faces = {"patch": [], "port": [], "walls": [], "floor": []}
        outer = {abs(t) for _, t in gmsh.model.getBoundary([(3, t) for v in volumes.values() for t in v],
                                                             combined=True, oriented=False)}
        eps = 1e-6  # OpenCASCADE widens boxes by its tolerance
        for _, tag in gmsh.model.getEntities(2):
            x0, y0, z0, x1, y1, z1 = bbox(2, tag)
            flat_z = z1 - z0 < eps
            if tag in outer:
                if flat_z and abs(z0 + ex.COAX_LENGTH) < eps:
                    faces["port"].append(tag)
                elif flat_z and abs(z0) < eps:
                    faces["floor"].append(tag)
                elif (abs(x0 + box[0] / 2) < eps and x1 - x0 < eps) or (abs(x1 - box[0] / 2) < eps and x1 - x0 < eps) \
                        or (abs(y0 + box[1] / 2) < eps and y1 - y0 < eps) \
                        or (abs(y1 - box[1] / 2) < eps and y1 - y0 < eps) or (flat_z and abs(z0 - box[2]) < eps):
                    faces["walls"].append(tag)
            elif flat_z and abs(z0 - ex.H) < eps and x0 > -length / 2 - eps and x1 < length / 2 + eps \
                    and y0 > -w / 2 - eps and y1 < w / 2 + eps:
                faces["patch"].append(tag)
        for name, tags in faces.items():
            if not tags:
                raise RuntimeError(f"gmsh's model has no {name}")
            gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, tags), name)
        for name, tags in volumes.items():
            if not tags:
                raise RuntimeError(f"gmsh's model has no {name}")
            gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, tags), name)

        # The example's sizes, region by region (the smaller one on shared faces).
        fields = []
        for tags, h in ((volumes["air"], s.air_h), (volumes["substrate"], s.substrate_h),
                        (volumes["coax"], s.coax_h)):
            f = gmsh.model.mesh.field.add("Constant")
            gmsh.model.mesh.field.setNumbers(f, "VolumesList", tags)
            gmsh.model.mesh.field.setNumber(f, "VIn", h)
            gmsh.model.mesh.field.setNumber(f, "IncludeBoundary", 1)
            fields.append(f)
        for tags, h in ((faces["patch"], s.patch_h),):
            f = gmsh.model.mesh.field.add("Constant")
            gmsh.model.mesh.field.setNumbers(f, "SurfacesList", tags)
            gmsh.model.mesh.field.setNumber(f, "VIn", h)
            gmsh.model.mesh.field.setNumber(f, "IncludeBoundary", 1)
            fields.append(f)
        # The patch's outline at the example's edge size, growing by half the distance
        # from it (our mesher's grading of size points).
        outline = []
        for _, c in gmsh.model.getBoundary([(2, t) for t in faces["patch"]], combined=True, oriented=False):
            x0, y0, z0, x1, y1, z1 = bbox(1, abs(c))
            if min(abs(x0 + length / 2), abs(x1 - length / 2), abs(y0 + w / 2), abs(y1 - w / 2)) < eps:
                outline.append(abs(c))
        distance = gmsh.model.mesh.field.add("Distance")
        gmsh.model.mesh.field.setNumbers(distance, "CurvesList", outline)
        gmsh.model.mesh.field.setNumber(distance, "Sampling", 400)
        ramp = gmsh.model.mesh.field.add("Threshold")
        gmsh.model.mesh.field.setNumber(ramp, "InField", distance)
        gmsh.model.mesh.field.setNumber(ramp, "SizeMin", s.edge_h)
        gmsh.model.mesh.field.setNumber(ramp, "SizeMax", s.air_h)
        gmsh.model.mesh.field.setNumber(ramp, "DistMin", 0.0)
        gmsh.model.mesh.field.setNumber(ramp, "DistMax", (s.air_h - s.edge_h) / 0.5)
        fields.append(ramp)
        smallest = gmsh.model.mesh.field.add("Min")
        gmsh.model.mesh.field.setNumbers(smallest, "FieldsList", fields)
        gmsh.model.mesh.field.setAsBackgroundMesh(smallest)
        gmsh.option.setNumber("Mesh.MeshSizeExtendFromBoundary", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromPoints", 0)
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 12)
        gmsh.option.setNumber("Mesh.Algorithm3D", 1)  # Delaunay
        gmsh.option.setNumber("Mesh.Optimize", 1)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)

        factor = seed_factor
        for _ in range(5):
            gmsh.model.mesh.clear()
            gmsh.option.setNumber("Mesh.MeshSizeFactor", factor)
            gmsh.model.mesh.generate(3)
            n = sum(len(t) for t in gmsh.model.mesh.getElements(3)[1])
            if abs(n / target_tets - 1.0) < 0.1:
                break
            factor *= (n / target_tets) ** (1.0 / 3.0)
        gmsh.write(str(path))
        return n, factor
    finally:
        gmsh.finalize()


def solve_twin(msh, run, times=None):
    """The gmsh mesh with the example's materials, feed, walls and sweep, through mesh
    mode; returns (tet count, the resonance's measures as the example's `resonances`
    gives them) and fills `times` (seconds of "load": reading and placing, "set-up" and
    "solve") when given."""
    from quellon import Geometry, Simulation
    from quellon.materials import Air, Dielectric

    t0 = time.perf_counter()
    g = Geometry()
    g.load_msh(str(msh))
    g.set_material(["air"], Air())
    g.set_material(["coax"], Air())
    g.set_material(["substrate"], Dielectric(ex.ER, tand=ex.TAND))
    g.add_pec(["patch"])
    g.add_coax_port(["port"], ri=ex.PIN_RADIUS, ro=ex.COAX_RADIUS, er=1.0, power=1.0,
                    origin=(run["parts"]["feed_x"], 0.0, -ex.COAX_LENGTH), z_axis=(0.0, 0.0, -1.0))
    g.add_abc(["walls"])
    mesh, stats = g.mesh()
    t1 = time.perf_counter()
    s = run["settings"]
    sim = Simulation(mesh, g.model(), s.freqs, order=s.order)
    t2 = time.perf_counter()
    result = sim.run_sweep()
    t3 = time.perf_counter()
    if times is not None:
        times.update({"load": t1 - t0, "set-up": t2 - t1, "solve": t3 - t2})
    return stats.n_tets, ex.resonances(result.frequencies, result.sparams[:, 0, 0], result.port_impedances[:, 0])
