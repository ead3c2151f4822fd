"""STEP files read by gmsh (OpenCASCADE), the independent check of the STEP topology
reader: per volume its face count and its vertices, with every assembly placement
applied.

Reads a JSON object from argv[1] and writes the answer to argv[2]:
  {"files": [path], "models": [name]} -> {"files": [answer per path], "models": [answer
      per model]}. A model ("fused", "grid" of tests/gmsh_step.py) is written by gmsh
      first and its answer carries the text as "step". An answer is {"size": the
      diagonal of the model's box, "volumes": [{"faces": count, "points": [[x, y, z]]}]}.
"""
import json
import os
import sys
import tempfile

import gmsh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import gmsh_step  # noqa: E402


def read(path):
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        # The file as written: no healing that could merge or split faces.
        gmsh.option.setNumber("Geometry.OCCAutoFix", 0)
        gmsh.model.occ.importShapes(path)
        gmsh.model.occ.synchronize()
        box = gmsh.model.getBoundingBox(-1, -1)
        size = sum((box[k + 3] - box[k]) ** 2 for k in range(3)) ** 0.5
        volumes = []
        for _, v in gmsh.model.getEntities(3):
            faces = gmsh.model.getBoundary([(3, v)], combined=False, oriented=False)
            # Curve by curve: a boundary taken at once drops the seams (used twice by
            # one face) and the poles only they reach.
            curves = sorted({c for f in faces for c in gmsh.model.getBoundary([f], combined=False, oriented=False)})
            points = sorted({p for c in curves for p in gmsh.model.getBoundary([c], combined=False, oriented=False)})
            volumes.append({"faces": len(faces),
                            "points": [list(gmsh.model.getValue(0, t, [])) for d, t in points if d == 0]})
        return {"size": size, "volumes": volumes}
    finally:
        gmsh.finalize()


def main():
    data = json.load(open(sys.argv[1]))
    # OpenCASCADE reports its STEP transfers on standard output: keep it off the test log.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    answer = {"files": [read(path) for path in data.get("files", [])], "models": []}
    with tempfile.TemporaryDirectory() as folder:
        for name in data.get("models", []):
            path = os.path.join(folder, name + ".step")
            gmsh_step.write_step(path, name, 3)
            item = read(path)
            item["step"] = open(path, encoding="utf-8").read()
            answer["models"].append(item)
    json.dump(answer, open(sys.argv[2], "w"))


if __name__ == "__main__":
    main()
