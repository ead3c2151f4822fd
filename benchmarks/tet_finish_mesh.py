"""Writes a tetrahedral mesh of a box for tet_finish_bench, made by gmsh's HXT mesher
with its optimiser off, then optimises the same mesh with gmsh's optimize("") and
writes it again. Prints the optimiser's seconds.

    python3 tet_finish_mesh.py SIZE RAW_PATH OPTIMISED_PATH

File layout (little endian): counts (uint64: points, tets, triangles, edges, planes,
lines), points (float64 x3), point classes (uint32 kind, id: 0 corner, 1 curve tag,
2 surface tag, 3 volume), tets (uint32 x4, 0-based), triangles (uint32 x3 + surface
tag), edges (uint32 x2 + curve tag), planes (float64: tag, point x3, normal x3),
lines (float64: tag, point x3, direction x3).
"""
import sys
import time

import gmsh
import numpy as np


def entity_frame(dim, tag):
    """A node of the box face or edge and the axes along which its nodes do not vary."""
    _, coords, _ = gmsh.model.mesh.getNodes(dim, tag, includeBoundary=True)
    coords = coords.reshape(-1, 3)
    return coords[0], (np.ptp(coords, axis=0) == 0).astype(float)


def write(path):
    tags, coords, _ = gmsh.model.mesh.getNodes()
    order = np.argsort(tags)
    tags = tags[order]
    coords = coords.reshape(-1, 3)[order]
    index = np.full(int(tags.max()) + 1, -1, dtype=np.int64)
    index[tags] = np.arange(len(tags))
    classes = np.zeros((len(tags), 2), dtype=np.uint32)
    classes[:, 0] = 3
    for dim in (2, 1, 0):
        for _, tag in gmsh.model.getEntities(dim):
            node_tags, _, _ = gmsh.model.mesh.getNodes(dim, tag, includeBoundary=False)
            classes[index[node_tags]] = (dim, tag) if dim > 0 else (0, 0)
    def elements(dim, tag, element_type, width):
        """The elements of one type on an entity as 0-based node indices plus the tag."""
        rows = [np.zeros((0, width + 1), dtype=np.int64)]
        for t, n in zip(*[part for i, part in enumerate(gmsh.model.mesh.getElements(dim, tag)) if i != 1]):
            if t == element_type:
                cells = index[n].reshape(-1, width)
                rows.append(np.column_stack([cells, np.full(len(cells), tag)]))
        return np.concatenate(rows)

    tets = np.concatenate([elements(3, tag, 4, 4)[:, :4] for _, tag in gmsh.model.getEntities(3)])
    tris = [elements(2, tag, 2, 3) for _, tag in gmsh.model.getEntities(2)]
    edges = [elements(1, tag, 1, 2) for _, tag in gmsh.model.getEntities(1)]
    planes = [[tag, *lo, *flat] for _, tag in gmsh.model.getEntities(2) for lo, flat in [entity_frame(2, tag)]]
    lines = [[tag, *lo, *(1.0 - flat)] for _, tag in gmsh.model.getEntities(1) for lo, flat in [entity_frame(1, tag)]]
    tris = np.concatenate(tris).astype(np.uint32)
    edges = np.concatenate(edges).astype(np.uint32)
    with open(path, "wb") as f:
        np.array([len(coords), len(tets), len(tris), len(edges), len(planes), len(lines)], dtype="<u8").tofile(f)
        coords.astype("<f8").tofile(f)
        classes.astype("<u4").tofile(f)
        tets.astype("<u4").tofile(f)
        tris.astype("<u4").tofile(f)
        edges.astype("<u4").tofile(f)
        np.array(planes, dtype="<f8").tofile(f)
        np.array(lines, dtype="<f8").tofile(f)


def main():
    size, raw_path, optimised_path = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    gmsh.initialize(["-noenv"], interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.option.setNumber("General.NumThreads", 8)
    gmsh.option.setNumber("Mesh.MaxNumThreads3D", 8)
    gmsh.option.setNumber("Mesh.Algorithm3D", 10)  # HXT
    gmsh.option.setNumber("Mesh.Optimize", 0)
    gmsh.option.setNumber("Mesh.MeshSizeMax", size)
    gmsh.option.setNumber("Mesh.MeshSizeMin", size)
    gmsh.model.add("box")
    gmsh.model.occ.addBox(0, 0, 0, 1, 1, 1)
    gmsh.model.occ.synchronize()
    gmsh.model.mesh.generate(3)
    write(raw_path)
    start = time.perf_counter()
    gmsh.model.mesh.optimize("")
    print(f"gmsh optimize seconds {time.perf_counter() - start:.3f}")
    write(optimised_path)
    gmsh.finalize()


if __name__ == "__main__":
    main()
