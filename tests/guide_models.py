"""WR-90 sections for the result, adaptive-sweep, order and port tests and benchmark: gmsh
meshes with two inductive irises, a slab volume across the guide or a dielectric block
along it, square posts across it, a coaxial line, and the model of a loaded section
with its two ends as TE10 ports or absorbing boundaries."""

import math

A = 22.86e-3
B = 10.16e-3


def _groups(gmsh, volumes, length):
    """Physical groups: port1 (z = 0), port2 (z = length), walls (every other outer
    face), one volume group per (name, tags)."""
    port1, port2, walls = [], [], []
    boundary = gmsh.model.getBoundary([(3, t) for tags in volumes.values() for t in tags], combined=True,
                                      oriented=False)
    for dim, tag in boundary:
        z = gmsh.model.occ.getCenterOfMass(dim, abs(tag))[2]
        if abs(z) < 1e-9:
            port1.append(abs(tag))
        elif abs(z - length) < 1e-9:
            port2.append(abs(tag))
        else:
            walls.append(abs(tag))
    for name, tags in (("port1", port1), ("port2", port2), ("walls", walls)):
        gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, tags), name)
    for name, tags in volumes.items():
        gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, tags), name)


def _write(path, h, length, build, per_circle=0, sizes=None, version=4.1):
    """Runs build(occ) -> {volume name: tags} in a fresh gmsh model, then groups,
    meshes with size h (down to h/4 near small features; with `per_circle`, that many
    elements around a full circle of a curved edge, down to h/8; `sizes`, when given, is
    {volume tag: size} for the points of those volumes) and writes MSH `version`."""
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        volumes = build(gmsh.model.occ)
        gmsh.model.occ.synchronize()
        _groups(gmsh, volumes, length)
        gmsh.option.setNumber("Mesh.MeshSizeMin", h / 8 if per_circle else h / 4)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", per_circle)
        for volume, size in (sizes or {}).items():
            gmsh.model.mesh.setSize(gmsh.model.getBoundary([(3, volume)], recursive=True), size)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


def write_iris_resonator_msh(path, h=4e-3, length=60e-3, window=9e-3, gap=16e-3, plate=1e-3):
    """A guide with two iris plates (centred windows of width `window`), `gap` apart
    around the middle; the plates are holes in the volume, so their faces are walls."""

    def build(occ):
        guide = occ.addBox(0, 0, 0, A, B, length)
        plates = []
        for z0 in (length / 2 - gap / 2 - plate, length / 2 + gap / 2):
            for x0 in (0, (A + window) / 2):
                plates.append((3, occ.addBox(x0, 0, z0, (A - window) / 2, B, plate)))
        out, _ = occ.cut([(3, guide)], plates)
        return {"air": [t for _, t in out]}

    _write(path, h, length, build)


def write_slab_msh(path, h=4e-3, length=40e-3, z0=15e-3, thickness=6e-3):
    """A guide with a slab volume "slab" across it (z0 <= z <= z0 + thickness); the rest
    is "air"."""

    def build(occ):
        guide = occ.addBox(0, 0, 0, A, B, length)
        slab = occ.addBox(0, 0, z0, A, B, thickness)
        out, out_map = occ.fragment([(3, guide)], [(3, slab)])
        slab_tags = [t for _, t in out_map[1]]
        return {"air": [t for _, t in out if t not in slab_tags], "slab": slab_tags}

    _write(path, h, length, build)


def write_loaded_guide_msh(path, h=4e-3, length=30e-3, width=8e-3):
    """A guide with a dielectric block "diel" of the given width against the wall x = 0
    along its whole length, the rest "air": both port faces hold two materials."""

    def build(occ):
        guide = occ.addBox(0, 0, 0, A, B, length)
        block = occ.addBox(0, 0, 0, width, B, length)
        out, out_map = occ.fragment([(3, guide)], [(3, block)])
        block_tags = [t for _, t in out_map[1]]
        return {"air": [t for _, t in out if t not in block_tags], "diel": block_tags}

    _write(path, h, length, build)


def write_coax_msh(path, h, ri=1e-3, ro=2.3e-3, length=20e-3, per_circle=0):
    """A coaxial line ri < r < ro along z (the "air" volume): "walls" are both
    conductors, "port1" and "port2" the annular ends."""

    def build(occ):
        outer = occ.addCylinder(0, 0, 0, 0, 0, length, ro)
        inner = occ.addCylinder(0, 0, 0, 0, 0, length, ri)
        out, _ = occ.cut([(3, outer)], [(3, inner)])
        return {"air": [t for _, t in out]}

    _write(path, h, length, build, per_circle)


def write_posts_msh(path, length=20e-3, h=3e-3, pec_post=None, diel_post=None, slab=None):
    """A guide with square posts across its height, each (x, z, side, size) meshed at its
    own size near it and h elsewhere: `pec_post` a hole (its faces walls), `diel_post`
    the volume "slab"; or with `slab` = (z0, thickness, size) the volume "slab" across
    the guide. The rest is "air"."""
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        occ = gmsh.model.occ
        guide = occ.addBox(0, 0, 0, A, B, length)
        fine = []  # (x range, z range, size)
        tools = []
        if diel_post:
            x, z, w, size = diel_post
            tools.append((3, occ.addBox(x - w / 2, 0, z - w / 2, w, B, w)))
            fine.append(((x - w / 2, x + w / 2), (z - w / 2, z + w / 2), size))
        if slab:
            z0, t, size = slab
            tools.append((3, occ.addBox(0, 0, z0, A, B, t)))
            fine.append(((0, A), (z0, z0 + t), size))
        out, out_map = occ.fragment([(3, guide)], tools) if tools else ([(3, guide)], [[(3, guide)]])
        diel = [t for _, t in out_map[1]] if tools else []
        air = [t for _, t in out if t not in diel]
        if pec_post:
            x, z, w, size = pec_post
            cut, _ = occ.cut([(3, t) for t in air], [(3, occ.addBox(x - w / 2, 0, z - w / 2, w, B, w))])
            air = [t for _, t in cut]
            fine.append(((x - w / 2, x + w / 2), (z - w / 2, z + w / 2), size))
        occ.synchronize()
        _groups(gmsh, {"air": air, "slab": diel} if diel else {"air": air}, length)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        for dim, tag in gmsh.model.getEntities(0):
            px, _, pz = gmsh.model.getValue(0, tag, [])
            size = min([s for (x0, x1), (z0, z1), s in fine if x0 - 1e-9 <= px <= x1 + 1e-9 and
                        z0 - 1e-9 <= pz <= z1 + 1e-9] + [h])
            gmsh.model.mesh.setSize([(0, tag)], size)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


def write_two_box_msh(path, h=6e-3, h_far=4e-3, length=30e-3, fragment=False, version=4.1):
    """A guide drawn as two boxes, z below length / 2 and above, the far one meshed at
    the finer size h_far, both volumes "air". Without `fragment` (a user's slip) each box
    is meshed on its own: the face between them is meshed twice, differently, on nodes
    of its own, and counts as an outer face of both."""

    def build(occ):
        near = occ.addBox(0, 0, 0, A, B, length / 2)
        far = occ.addBox(0, 0, length / 2, A, B, length / 2)
        if fragment:
            occ.fragment([(3, near)], [(3, far)])
        return {"air": [near, far]}

    _write(path, max(h, h_far), length, build, sizes={1: h, 2: h_far}, version=version)


def write_unjoined_msh(path, case, fragment=False, h=4e-3, part_h=None, hole_h=None, length=30e-3, hole_r=3e-3):
    """A guide with a second piece drawn into it: `case` "post" (a 4 mm cube of volume
    "post" floating in the middle), "halves" (two air boxes overlapping by 2 mm at the
    middle) or "rod" (a rod of radius 3 mm, volume "post", across the guide's height in
    a hole cut for it). Without `fragment` (a user's slip) each volume is meshed on its
    own: the post's space is meshed twice, the halves' 2 mm too, the rod's surface twice
    through different nodes (the rod at size `part_h`, the hole's rims at `hole_h`); with
    `hole_r` above 3 mm the hole is wider than the rod, which stands in it apart by a gap.
    port1, port2 and walls are the faces on the guide's box."""
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        occ = gmsh.model.occ
        if case == "halves":
            parts = [occ.addBox(0, 0, 0, A, B, length / 2 + 1e-3), occ.addBox(0, 0, length / 2 - 1e-3, A, B,
                                                                             length / 2 + 1e-3)]
            volumes = {"air": parts}
            if fragment:
                out, _ = occ.fragment([(3, parts[0])], [(3, parts[1])])
                volumes = {"air": [t for _, t in out]}
        else:
            guide = occ.addBox(0, 0, 0, A, B, length)
            if case == "post":
                make = lambda: occ.addBox(A / 2 - 2e-3, B / 2 - 2e-3, length / 2 - 2e-3, 4e-3, 4e-3, 4e-3)
            else:
                make = lambda: occ.addCylinder(A / 2, 0, length / 2, 0, B, 0, 3e-3)
            if fragment:
                out, out_map = occ.fragment([(3, guide)], [(3, make())])
                post = [t for _, t in out_map[1]]
                volumes = {"air": [t for _, t in out if t not in post], "post": post}
            else:
                if case == "rod":
                    cut, _ = occ.cut([(3, guide)], [(3, occ.addCylinder(A / 2, 0, length / 2, 0, B, 0, hole_r))])
                    guide = cut[0][1]
                volumes = {"air": [guide], "post": [make()]}
        occ.synchronize()
        port1, port2, walls = [], [], []
        for dim, tag in gmsh.model.getBoundary([(3, t) for tags in volumes.values() for t in tags], combined=True,
                                               oriented=False):
            x, y, z = occ.getCenterOfMass(dim, abs(tag))
            if abs(z) < 1e-9:
                port1.append(abs(tag))
            elif abs(z - length) < 1e-9:
                port2.append(abs(tag))
            elif min(abs(x), abs(x - A), abs(y), abs(y - B)) < 1e-9:
                walls.append(abs(tag))
        for name, tags in (("port1", port1), ("port2", port2), ("walls", walls)):
            gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, tags), name)
        for name, tags in volumes.items():
            gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, tags), name)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        if part_h:
            gmsh.model.mesh.setSize(gmsh.model.getBoundary([(3, t) for t in volumes["post"]], recursive=True), part_h)
        if hole_h:
            rims = [(0, t) for _, t in gmsh.model.getBoundary([(3, t) for t in volumes["air"]], recursive=True)
                    if math.dist(gmsh.model.getValue(0, t, [])[::2], (A / 2, length / 2)) < hole_r + 0.5e-3]
            gmsh.model.mesh.setSize(rims, hole_h)
        gmsh.model.mesh.generate(3)
        gmsh.option.setNumber("Mesh.MshFileVersion", 4.1)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


def write_tagged_guide_msh(path, tag, h=4e-3, length=30e-3, version=4.1):
    """A guide whose volume entity has the tag `tag` (gmsh takes tags up to 2^31 - 1)."""

    def build(occ):
        return {"air": [occ.addBox(0, 0, 0, A, B, length, tag=tag)]}

    _write(path, h, length, build, version=version)


def write_split_guide_msh(path, pieces=9, shift=1e-9, h=4e-3, length=30e-3):
    """A guide of `pieces` boxes along z meshed by gmsh as one (conformal), written as MSH
    2.2 by a writer that gives each volume entity its own copies of its nodes, piece k's
    moved by k * shift along x (as one that writes each piece in coordinates of its own,
    rounded to 7 digits, would): the copies on the faces between pieces lie `shift`
    apart. Groups as the other guides, all pieces "air"."""
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.option.setNumber("General.NumThreads", 1)
        occ = gmsh.model.occ
        boxes = [(3, occ.addBox(0, 0, k * length / pieces, A, B, length / pieces)) for k in range(pieces)]
        out, _ = occ.fragment(boxes[:1], boxes[1:])
        occ.synchronize()
        volumes = sorted(t for _, t in out)
        _groups(gmsh, {"air": volumes}, length)
        gmsh.option.setNumber("Mesh.MeshSizeMin", h / 4)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        gmsh.model.mesh.generate(3)
        tags, coords, _ = gmsh.model.mesh.getNodes()
        position = dict(zip(tags.tolist(), coords.reshape(-1, 3).tolist()))
        physical = {(d, t): p for d, p in gmsh.model.getPhysicalGroups()
                    for t in gmsh.model.getEntitiesForPhysicalGroup(d, p)}
        names = {(d, p): gmsh.model.getPhysicalName(d, p) for d, p in gmsh.model.getPhysicalGroups()}
        nodes, elements = [], []
        for k, volume in enumerate(volumes):
            copy = {}

            def node(n):
                if n not in copy:
                    copy[n] = len(nodes) + 1
                    x, y, z = position[n]
                    nodes.append(f"{copy[n]} {x + k * shift!r} {y!r} {z!r}")
                return copy[n]
            for _, tets in zip(*gmsh.model.mesh.getElements(3, volume)[0:3:2]):
                for t in tets.reshape(-1, 4).tolist():
                    elements.append(f"4 2 {physical[(3, volume)]} {volume} " + " ".join(str(node(n)) for n in t))
            # The piece's outer faces in groups, on its copies.
            for dim, surface in gmsh.model.getBoundary([(3, volume)], oriented=False):
                if (2, surface) not in physical:
                    continue
                for tris in gmsh.model.mesh.getElements(2, surface)[2]:
                    for t in tris.reshape(-1, 3).tolist():
                        elements.append(f"2 2 {physical[(2, surface)]} {surface} " + " ".join(str(node(n)) for n in t))
    finally:
        gmsh.finalize()
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$PhysicalNames", str(len(names))]
    lines += [f'{d} {p} "{name}"' for (d, p), name in names.items()]
    lines += ["$EndPhysicalNames", "$Nodes", str(len(nodes))] + nodes + ["$EndNodes", "$Elements", str(len(elements))]
    lines += [f"{i} {e}" for i, e in enumerate(elements, 1)] + ["$EndElements"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def guide_model(path, ends=("port", "port"), slab=None):
    """(FemMesh, Model) of the section in the MSH file `path`: air (and `slab` on the
    "slab" volume when given), PEC walls, and each of port1 and port2 a TE10 port
    ("port") or an absorbing boundary ("abc")."""
    from quellon._native import Geometry
    from quellon.materials import Air

    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], Air())
    if slab is not None:
        g.set_material(["slab"], slab)
    g.add_pec(["walls"])
    for name, kind in zip(("port1", "port2"), ends):
        if kind == "port":
            g.add_rect_port([name], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
        else:
            g.add_abc([name])
    mesh, _ = g.mesh()
    return mesh, g.model()
