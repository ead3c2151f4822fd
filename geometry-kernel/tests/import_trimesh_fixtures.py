"""STL and OBJ fixtures written by trimesh, the independent check of the import.

argv[1] holds a JSON object {"dir": folder}; into the folder this writes, for a few
closed meshes and their broken copies (a hole, a flipped facet, a duplicate facet, a
fin, the whole surface inside out), a binary STL, an ASCII STL and an OBJ. argv[2]
receives one entry per file: {"name", "path", "triangles": the triangles trimesh reads
back from the file, "closed": trimesh finds the mesh watertight and consistently wound,
"volume": its signed volume}.
"""
import json
import os
import sys

import numpy as np
import trimesh


def shapes():
    yield "box", trimesh.creation.box(extents=(1.0, 2.0, 0.5))
    yield "sphere", trimesh.creation.icosphere(subdivisions=2, radius=1.5)
    yield "cylinder", trimesh.creation.cylinder(radius=0.7, height=2.0, sections=20)


def broken(mesh):
    v, f = mesh.vertices.copy(), mesh.faces.copy()
    yield "closed", v, f
    yield "hole", v, f[1:]
    flip = f.copy()
    flip[3] = flip[3][::-1]
    yield "flip", v, flip
    yield "duplicate", v, np.vstack([f, f[5:6]])
    far = np.vstack([v, v[f[0]].mean(axis=0) + 3.0 * mesh.face_normals[0]])
    yield "fin", far, np.vstack([f, [[f[0][1], f[0][0], len(v)]]])
    yield "inside_out", v, f[:, ::-1]


def main():
    folder = json.load(open(sys.argv[1]))["dir"]
    out = []
    for shape, mesh in shapes():
        for kind, v, f in broken(mesh):
            m = trimesh.Trimesh(vertices=v, faces=f, process=False)
            closed = bool(m.is_watertight and m.is_winding_consistent)
            for ext, file_type in (("stl", "stl"), ("ascii.STL", "stl_ascii"), ("obj", "obj")):
                path = os.path.join(folder, f"{shape}_{kind}.{ext}")
                m.export(path, file_type=file_type)
                back = trimesh.load(path, force="mesh", process=False)
                out.append({"name": f"{shape} {kind} {ext}", "path": path,
                            "triangles": back.triangles.tolist(), "closed": closed,
                            "volume": float(m.volume)})
    json.dump(out, open(sys.argv[2], "w"))


main()
