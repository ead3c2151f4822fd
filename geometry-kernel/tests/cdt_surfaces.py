"""Closed region surfaces written by gmsh, for the constrained tetrahedralisation tests
and benchmark, with TetGen's outcome on the same surfaces.

    python cdt_surfaces.py OUT_DIR [--scale S] [--cases a,b,...] [--tetgen]

Per case OUT_DIR/<name>.surf (binary, little endian): u64 point count, the points as
3 f64 each, u64 region count, per region u64 triangle count and 3 u32 per triangle.
Every triangle has its region on its positive side (its right-hand normal points out of
the region); a face between two regions is listed in each, oppositely; a sheet inside a
region is listed twice there, once each way. OUT_DIR/cases.json lists per case the name,
the file, the regions' volumes from gmsh's OCC kernel and, with --tetgen, the outcome of
`tetgen -pYQ` on the same points and triangles.
"""
import json
import os
import re
import struct
import subprocess
import sys
import time

import gmsh


def box_stack(occ, s):
    # Three layers, each interface shared by two regions.
    for k, t in enumerate([0.3, 0.5, 0.2]):
        z = [0, 0.3, 0.8][k]
        occ.addBox(0, 0, z, 1, 0.7, t)
    return 0.12 * s


def cube(occ, s):
    occ.addBox(0, 0, 0, 1, 1, 1)
    return 0.15 * s


def cylinder(occ, s):
    occ.addCylinder(0, 0, 0, 0, 0, 2, 0.5)
    return 0.12 * s


def icosphere(occ, s):
    occ.addSphere(0, 0, 0, 1)
    return 0.15 * s


def torus(occ, s):
    occ.addTorus(0, 0, 0, 1, 0.3)
    return 0.1 * s


def vias(occ, s):
    # A slab pierced by 10 x 10 vias: 101 regions.
    occ.addBox(0, 0, 0, 10, 10, 1)
    for i in range(10):
        for j in range(10):
            occ.addCylinder(0.5 + i, 0.5 + j, 0, 0, 0, 1, 0.2)
    return 0.15 * s


def sheet_in_box(occ, s):
    # A square sheet inside a box: the region lies on both of its sides.
    occ.addBox(0, 0, 0, 1, 1, 1)
    occ.addRectangle(0.25, 0.25, 0.5, 0.5, 0.5)
    return 0.12 * s


def occ_shapes(occ, s):
    # Non-convex OCC solids: a box less a sphere, a cone, a wedge fused to a cylinder.
    b = occ.addBox(0, 0, 0, 1, 1, 1)
    sp = occ.addSphere(1, 1, 1, 0.6)
    occ.cut([(3, b)], [(3, sp)])
    occ.addCone(3, 0, 0, 0, 0, 1.5, 0.7, 0.1)
    w = occ.addWedge(5, 0, 0, 1, 1, 1)
    c = occ.addCylinder(5.5, 0.5, 0.5, 0, 0, 1.2, 0.3)
    occ.fuse([(3, w)], [(3, c)])
    return 0.1 * s


def cell_grid(occ, s):
    # A 3 x 3 x 3 block of cells (27 regions) around a sphere cut into them.
    for i in range(3):
        for j in range(3):
            for k in range(3):
                occ.addBox(i, j, k, 1, 1, 1)
    occ.addSphere(1.5, 1.5, 1.5, 0.8)
    return 0.2 * s


def thin_layers(occ, s):
    # Layers far thinner than the mesh size, with two vias through the middle one: the
    # triangles of a face lie close to those of the faces above and below, so many of
    # them are not Delaunay faces.
    for z, t in ((0, 0.05), (0.05, 0.02), (0.07, 0.04)):
        occ.addBox(0, 0, z, 3, 2, t)
    occ.addCylinder(1, 1, 0.05, 0, 0, 0.02, 0.2)
    occ.addBox(1.8, 0.7, 0.05, 0.3, 0.6, 0.02)
    return 0.25 * s


def thin_wedge(occ, s):
    # A sliver of a solid: a wedge 40 times longer than its thickness, with curved faces
    # nearby (a box less a cylinder whose surface nearly touches the far face).
    occ.addWedge(0, 0, 0, 4, 0.1, 1)
    b = occ.addBox(5, 0, 0, 2, 2, 1)
    c = occ.addCylinder(6, 1, 0, 0, 0, 1, 0.98)
    occ.cut([(3, b)], [(3, c)])
    return 0.2 * s


CASES = {
    "cube": cube,
    "cylinder": cylinder,
    "icosphere": icosphere,
    "torus": torus,
    "box_stack": box_stack,
    "sheet_in_box": sheet_in_box,
    "vias": vias,
    "occ_shapes": occ_shapes,
    "cell_grid": cell_grid,
    "thin_layers": thin_layers,
    "thin_wedge": thin_wedge,
}


def surface_triangles(surf, index):
    types, _, nodes = gmsh.model.mesh.getElements(2, surf)
    tris = []
    for t, nd in zip(types, nodes):
        if t != 2:
            raise RuntimeError(f"surface {surf} has elements of type {t}")
        for k in range(0, len(nd), 3):
            tris.append((index[nd[k]], index[nd[k + 1]], index[nd[k + 2]]))
    return tris


def orient_surfaces(surfs, points):
    # Each surface's mesh is oriented in itself; turn whole surfaces so that neighbours
    # agree across their shared edges, then all of them so that the normals point out.
    owner = {}
    for k, st in enumerate(surfs):
        for a, b, c in st:
            for e in ((a, b), (b, c), (c, a)):
                owner[e] = k
    flip = [None] * len(surfs)
    for start in range(len(surfs)):
        if flip[start] is not None:
            continue
        flip[start] = False
        stack = [start]
        while stack:
            k = stack.pop()
            for a, b, c in surfs[k]:
                for e in ((a, b), (b, c), (c, a)):
                    for j, same in ((owner.get(e), True), (owner.get((e[1], e[0])), False)):
                        if j is None or j == k:
                            continue
                        want = flip[k] if not same else not flip[k]
                        if flip[j] is None:
                            flip[j] = want
                            stack.append(j)
    out = [[(a, c, b) for a, b, c in st] if f else st for st, f in zip(surfs, flip)]
    if six_volume(points, [t for st in out for t in st]) < 0:
        out = [[(a, c, b) for a, b, c in st] for st in out]
    return out


def check_closed(name, v, tris):
    # Consistently oriented and closed: every directed edge as often as its reverse.
    count = {}
    for a, b, c in tris:
        for e in ((a, b), (b, c), (c, a)):
            count[e] = count.get(e, 0) + 1
    for (a, b), k in count.items():
        if count.get((b, a), 0) != k:
            raise RuntimeError(f"{name}: region {v} is not closed and oriented at edge {a}-{b}")


def six_volume(points, tris):
    total = 0.0
    for a, b, c in tris:
        (ax, ay, az), (bx, by, bz), (cx, cy, cz) = points[a], points[b], points[c]
        total += ax * (by * cz - bz * cy) - ay * (bx * cz - bz * cx) + az * (bx * cy - by * cx)
    return total


def mesh_surfaces(name, scale):
    """The case's solids in the current gmsh model, their surfaces meshed."""
    occ = gmsh.model.occ
    h = CASES[name](occ, scale)
    occ.synchronize()
    ents = gmsh.model.getEntities(3) + gmsh.model.getEntities(2)
    if len(gmsh.model.getEntities(3)) > 1 or gmsh.model.getEntities(2) and name == "sheet_in_box":
        occ.fragment(ents, [])
        occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMin", h)
    gmsh.option.setNumber("Mesh.MeshSizeMax", h)
    gmsh.model.mesh.generate(2)


def build(name, scale):
    gmsh.model.add(name)
    mesh_surfaces(name, scale)
    tags, coords, _ = gmsh.model.mesh.getNodes()
    index = {int(t): i for i, t in enumerate(tags)}
    points = [tuple(float(c) for c in coords[3 * i:3 * i + 3]) for i in range(len(tags))]
    regions, volumes = [], []
    for _, v in gmsh.model.getEntities(3):
        surfs = [surface_triangles(abs(s), index) for _, s in gmsh.model.getBoundary([(3, v)], combined=False)]
        tris = [t for st in orient_surfaces(surfs, points) for t in st]
        for s in gmsh.model.mesh.getEmbedded(3, v):
            if s[0] == 2:
                st = surface_triangles(s[1], index)
                tris += st + [(a, c, b) for a, b, c in st]
        vol = gmsh.model.occ.getMass(3, v)
        six = six_volume(points, tris)
        if six < 0:
            raise RuntimeError(f"{name}: region {v} comes out inside-out")
        if abs(six / 6 - vol) > 0.5 * vol:
            raise RuntimeError(f"{name}: region {v} has volume {six / 6}, gmsh says {vol}")
        check_closed(name, v, tris)
        regions.append(tris)
        volumes.append(vol)
    gmsh.model.remove()
    return points, regions, volumes


def write_surf(path, points, regions):
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(points)))
        f.write(struct.pack(f"<{3 * len(points)}d", *[c for p in points for c in p]))
        f.write(struct.pack("<Q", len(regions)))
        for tris in regions:
            f.write(struct.pack("<Q", len(tris)))
            f.write(struct.pack(f"<{3 * len(tris)}I", *[v for t in tris for v in t]))


def run_tetgen(path, points, regions):
    # Each geometric triangle once: interfaces and two-sided sheets are one facet.
    facets = {}
    for tris in regions:
        for t in tris:
            facets.setdefault(tuple(sorted(t)), t)
    poly = path + ".poly"
    with open(poly, "w") as f:
        f.write(f"{len(points)} 3 0 0\n")
        for i, p in enumerate(points):
            f.write(f"{i} {p[0]!r} {p[1]!r} {p[2]!r}\n")
        f.write(f"{len(facets)} 0\n")
        for t in facets.values():
            f.write(f"1\n3 {t[0]} {t[1]} {t[2]}\n")
        f.write("0\n0\n")
    start = time.perf_counter()
    run = subprocess.run(["tetgen", "-pYQ", poly], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    out = {"ok": run.returncode == 0, "seconds": seconds}
    ele, node = path + ".1.ele", path + ".1.node"
    if run.returncode == 0 and os.path.exists(ele):
        with open(ele) as f:
            out["tets"] = int(f.readline().split()[0])
        with open(node) as f:
            out["steiner"] = int(f.readline().split()[0]) - len(points)
    else:
        out["message"] = (run.stdout + run.stderr).strip().splitlines()[-1:] or [f"exit {run.returncode}"]
    for ext in (".1.ele", ".1.node", ".1.face", ".1.edge", ".poly"):
        if os.path.exists(path + ext):
            os.remove(path + ext)
    return out


def main():
    out_dir = sys.argv[1]
    scale, names, tetgen = 1.0, list(CASES), False
    args = sys.argv[2:]
    while args:
        a = args.pop(0)
        if a == "--scale":
            scale = float(args.pop(0))
        elif a == "--cases":
            names = args.pop(0).split(",")
        elif a == "--tetgen":
            tetgen = True
    os.makedirs(out_dir, exist_ok=True)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    cases = []
    for name in names:
        points, regions, volumes = build(name, scale)
        path = os.path.join(out_dir, name + ".surf")
        write_surf(path, points, regions)
        case = {"name": name, "file": path, "volumes": volumes,
                "triangles": sum(len(r) for r in regions)}
        if tetgen:
            case["tetgen"] = run_tetgen(os.path.join(out_dir, name), points, regions)
        cases.append(case)
    gmsh.finalize()
    with open(os.path.join(out_dir, "cases.json"), "w") as f:
        json.dump({"cases": cases}, f, indent=1)


if __name__ == "__main__":
    main()
