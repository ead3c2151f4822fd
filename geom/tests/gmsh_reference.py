"""gmsh as the independent reference of the MSH tests.

Usage:
  gmsh_reference.py OUTDIR      meshes a box of two volumes and writes box22.msh and
                                box41.msh (the same mesh in MSH 2.2 and 4.1),
                                box41_part3.msh and box22_part3.msh (the mesh cut
                                into 3 partitions, with ghost cells) and
                                reference.json with gmsh's own counts
  gmsh_reference.py check FILE  opens FILE with gmsh and prints, as JSON, its node
                                count, tetrahedra per physical volume and the names
                                of its physical groups
"""
import json
import os
import sys

import gmsh


def check(path):
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    gmsh.open(path)
    node_tags, _, _ = gmsh.model.mesh.getNodes()
    info = {"nodes": len(node_tags), "tets": {}, "names": {}}
    for dim, tag in gmsh.model.getPhysicalGroups():
        info["names"][f"{dim}:{tag}"] = gmsh.model.getPhysicalName(dim, tag)
        if dim == 3:
            n = 0
            for v in gmsh.model.getEntitiesForPhysicalGroup(dim, tag):
                types, tags, _ = gmsh.model.mesh.getElements(3, v)
                n += sum(len(t) for ty, t in zip(types, tags) if ty == 4)
            info["tets"][str(tag)] = n
    gmsh.finalize()
    print(json.dumps(info))


def two_box_model(name, max_size):
    """The unit cube split at z = 0.5 into two volumes (gmsh must be initialised)."""
    gmsh.model.add(name)
    lower = gmsh.model.occ.addBox(0, 0, 0, 1, 1, 0.5)
    upper = gmsh.model.occ.addBox(0, 0, 0.5, 1, 1, 0.5)
    gmsh.model.occ.fragment([(3, lower)], [(3, upper)])
    gmsh.model.occ.synchronize()
    gmsh.option.setNumber("Mesh.MeshSizeMax", max_size)


def reference(out):
    os.makedirs(out, exist_ok=True)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    two_box_model("box", 0.25)

    vols = [t for _, t in gmsh.model.getEntities(3)]
    gmsh.model.addPhysicalGroup(3, [vols[0]], 1, "substrate")
    gmsh.model.addPhysicalGroup(3, [vols[1]], 2, "air")
    # The x = 0 face of the lower box is a port.
    port = None
    for _, s in gmsh.model.getEntities(2):
        x0, y0, z0, x1, y1, z1 = gmsh.model.getBoundingBox(2, s)
        if abs(x0) < 1e-6 and abs(x1) < 1e-6 and z1 < 0.5 + 1e-6:
            port = s
    gmsh.model.addPhysicalGroup(2, [port], 7, "port one")
    gmsh.model.mesh.generate(3)

    ref = {"port_surface": port, "volumes": {}, "surfaces": {}}
    node_tags, _, _ = gmsh.model.mesh.getNodes()
    ref["nodes"] = len(node_tags)
    for v in vols:
        types, tags, _ = gmsh.model.mesh.getElements(3, v)
        ref["volumes"][str(v)] = sum(len(t) for ty, t in zip(types, tags) if ty == 4)
    for _, s in gmsh.model.getEntities(2):
        types, tags, _ = gmsh.model.mesh.getElements(2, s)
        up, _ = gmsh.model.getAdjacencies(2, s)
        ref["surfaces"][str(s)] = {"triangles": sum(len(t) for t in tags), "volumes": len(up)}
    ref["volume_names"] = {str(vols[0]): "substrate", str(vols[1]): "air"}

    for version, name in ((2.2, "box22.msh"), (4.1, "box41.msh")):
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(os.path.join(out, name))
    gmsh.option.setNumber("Mesh.PartitionCreateGhostCells", 1)
    gmsh.model.mesh.partition(3)
    for version, name in ((2.2, "box22_part3.msh"), (4.1, "box41_part3.msh")):
        gmsh.option.setNumber("Mesh.MshFileVersion", version)
        gmsh.write(os.path.join(out, name))
    gmsh.finalize()
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(ref, f)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        reference(sys.argv[1])
