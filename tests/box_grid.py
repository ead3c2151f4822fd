"""MSH 2.2 text of a structured box grid for tests that load a mesh file: n cells per
axis, each cube cut into six tetrahedra around its main diagonal (the time-domain box
cavity's cells), with a volume group and face groups on the six sides."""

SIDES = ("xmin", "xmax", "ymin", "ymax", "zmin", "zmax")


def box_grid_msh(n, lengths, faces, volume="air", slab=None, seam=None):
    """`n` = (nx, ny, nz) cells of the box [0, lx] x [0, ly] x [0, lz]; `faces` maps a
    group name to the sides it covers (names of SIDES). `slab` = (name, layers) puts the
    cells of the first `layers` layers along z into a second volume group. `seam` = k
    gives the nodes of the plane z = k lz / nz copies (same coordinates, other tags) and
    puts the cells above that plane, and their side triangles, on the copies. Returns the
    file text."""
    nx, ny, nz = n
    lx, ly, lz = lengths
    n_nodes = (nx + 1) * (ny + 1) * (nz + 1)
    copies = [] if seam is None else [(i, j, seam) for j in range(ny + 1) for i in range(nx + 1)]

    def grid_node(i, j, k):
        return 1 + i + (nx + 1) * (j + (ny + 1) * k)

    def node(i, j, k, cell_k=0):
        """The node at (i, j, k) as the cell of layer `cell_k` sees it."""
        if seam is not None and k == seam and cell_k >= seam:
            return n_nodes + 1 + i + (nx + 1) * j
        return grid_node(i, j, k)

    perms = [(0, 1, 2), (0, 2, 1), (1, 0, 2), (1, 2, 0), (2, 0, 1), (2, 1, 0)]
    tets = []
    for k in range(nz):
        for j in range(ny):
            for i in range(nx):
                for p in perms:
                    c = [i, j, k]
                    t = [node(*c, k)]
                    for axis in p:
                        c[axis] += 1
                        t.append(node(*c, k))
                    tets.append((1 if slab is None or k >= slab[1] else 2 + len(faces), t))
    counts = (nx, ny, nz)
    names = list(faces)
    tris = []  # (group number, nodes)
    for g, name in enumerate(names, start=2):
        for side in faces[name]:
            axis, high = SIDES.index(side) // 2, SIDES.index(side) % 2
            free = [x for x in range(3) if x != axis]
            for a in range(counts[free[0]]):
                for b in range(counts[free[1]]):
                    # The layer of the face square's cell along z.
                    cell_k = {0: a, 1: b}[free.index(2)] if axis != 2 else (nz - 1 if high else 0)

                    def at(u, v):
                        c = [0, 0, 0]
                        c[axis] = counts[axis] if high else 0
                        c[free[0]], c[free[1]] = u, v
                        return node(*c, cell_k)
                    # The diagonal split cuts each face square along (0,0)-(1,1).
                    tris.append((g, [at(a, b), at(a + 1, b), at(a + 1, b + 1)]))
                    tris.append((g, [at(a, b), at(a, b + 1), at(a + 1, b + 1)]))
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$PhysicalNames",
             str(1 + len(names) + (slab is not None)), f'3 1 "{volume}"']
    lines += [f'2 {g} "{name}"' for g, name in enumerate(names, start=2)]
    if slab is not None:
        lines.append(f'3 {2 + len(names)} "{slab[0]}"')
    lines += ["$EndPhysicalNames", "$Nodes", str(n_nodes + len(copies))]
    for k in range(nz + 1):
        for j in range(ny + 1):
            for i in range(nx + 1):
                lines.append(f"{grid_node(i, j, k)} {i * lx / nx!r} {j * ly / ny!r} {k * lz / nz!r}")
    for i, j, k in copies:
        lines.append(f"{node(i, j, k, k)} {i * lx / nx!r} {j * ly / ny!r} {k * lz / nz!r}")
    lines += ["$EndNodes", "$Elements", str(len(tets) + len(tris))]
    e = 1
    for g, t in tris:
        lines.append(f"{e} 2 2 {g} {g} " + " ".join(map(str, t)))
        e += 1
    for g, t in tets:
        lines.append(f"{e} 4 2 {g} {g} " + " ".join(map(str, t)))
        e += 1
    lines.append("$EndElements")
    return "\n".join(lines) + "\n"


def box_guide_simulation(path, cells, kind, frequencies):
    """A 1 x 0.5 x 3 m air guide of `cells` grid cells at order 2, written to `path`:
    with rectangular TE10 ports on its ends for kind "sweep" at `frequencies`, or closed
    by conductors for kind "eigenmode" (4 modes near 250 MHz)."""
    from quellon import Geometry, Simulation
    from quellon.materials import Air

    with open(path, "w") as f:
        f.write(box_grid_msh(cells, (1.0, 0.5, 3.0),
                             {"p1": ["zmin"], "p2": ["zmax"], "walls": ["xmin", "xmax", "ymin", "ymax"]}))
    g = Geometry()
    g.load_msh(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    if kind == "sweep":
        for p in ("p1", "p2"):
            g.add_rect_port([p], width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
        return Simulation(g.mesh()[0], g.model(), frequencies, order=2)
    g.add_pec(["p1", "p2"])
    return Simulation(g.mesh()[0], g.model(), frequencies[:1], order=2, eigenmode=(250e6, 4))
