"""Writes the seed files of the input fuzz tests (tests/fuzz_inputs.py) into
tests/fuzz_seeds/<format>/: STEP solids written by gmsh (OpenCASCADE), GDSII libraries
written by gdstk, STL and OBJ surfaces written by gmsh and by hand, a FEM JSON scene, a
stack JSON dictionary and a stackup XML document. The files are kept in the tree; run
this again only to change them:

    python tools/fuzz/input_seeds.py
"""

import json
import math
import struct
import sys
from pathlib import Path

import gdstk
import gmsh

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "tests" / "fuzz_seeds"


def step_seeds(out):
    def write(name, build):
        gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
        try:
            gmsh.option.setNumber("General.Terminal", 0)
            gmsh.model.add(name)
            build(gmsh.model.occ)
            gmsh.model.occ.synchronize()
            gmsh.write(str(out / f"{name}.step"))
        finally:
            gmsh.finalize()

    write("box", lambda occ: occ.addBox(0, 0, 0, 1, 2, 3))
    write("cylinder", lambda occ: occ.addCylinder(0, 0, 0, 0, 0, 2, 0.5))
    write("sphere", lambda occ: occ.addSphere(0, 0, 0, 1))
    write("cone", lambda occ: occ.addCone(0, 0, 0, 0, 0, 1, 0.6, 0.3))
    write("torus", lambda occ: occ.addTorus(0, 0, 0, 1, 0.3))

    def holed(occ):
        box = occ.addBox(0, 0, 0, 2, 2, 1)
        hole = occ.addCylinder(1, 1, -1, 0, 0, 3, 0.4)
        occ.cut([(3, box)], [(3, hole)])

    write("holed_box", holed)

    def two(occ):
        occ.addBox(0, 0, 0, 1, 1, 1)
        occ.addSphere(3, 0, 0, 0.5)

    write("two_solids", two)


def gds_seeds(out):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    leaf = lib.new_cell("LEAF")
    leaf.add(gdstk.rectangle((0, 0), (2, 1), layer=1), gdstk.Label("x", (0, 0), layer=1))
    leaf.add(gdstk.Polygon([(0, 2), (3, 2), (3, 3), (1, 4)], layer=2))
    leaf.add(gdstk.FlexPath([(0, 0), (5, 0)], 0.2, layer=1, simple_path=True))
    mid = lib.new_cell("MID")
    mid.add(gdstk.Reference(leaf, (1, 2), rotation=math.pi / 3, magnification=2, x_reflection=True))
    mid.add(gdstk.Reference(leaf, (0, 10), columns=3, rows=2, spacing=(4, 5)))
    top = lib.new_cell("TOP")
    top.add(gdstk.Reference(mid, (10, 10)), gdstk.Reference(mid, (40, 0), columns=2, rows=1, spacing=(30, 0)))
    top.add(gdstk.rectangle((-5, -5), (60, -2), layer=1), gdstk.Polygon([(0, 0), (1, 0), (0, 1)], layer=3))
    lib.write_gds(str(out / "hierarchy.gds"))

    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = lib.new_cell("SPIRAL")
    points = [(10 * math.cos(t / 8) * (1 + t / 40), 10 * math.sin(t / 8) * (1 + t / 40)) for t in range(60)]
    cell.add(gdstk.FlexPath(points, 1.0, layer=1).to_polygons()[0])
    cell.add(gdstk.rectangle((-3, -3), (3, 3), layer=2), gdstk.rectangle((-30, -30), (-20, -20), layer=3))
    lib.write_gds(str(out / "spiral.gds"))


def binary_stl(triangles):
    data = b"quellon fuzz seed".ljust(80, b" ") + struct.pack("<I", len(triangles))
    for tri in triangles:
        data += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *p) for p in tri) + b"\0\0"
    return data


def surface_seeds(out):
    # A tetrahedron and an octahedron by hand; a sphere and a cylinder meshed by gmsh.
    p = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
    tet = [(p[0], p[2], p[1]), (p[0], p[1], p[3]), (p[0], p[3], p[2]), (p[1], p[2], p[3])]
    (out / "tet.stl").write_bytes(binary_stl(tet))
    o = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    faces = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    lines = [f"v {x} {y} {z}" for x, y, z in o] + [f"f {a + 1} {b + 1} {c + 1}" for a, b, c in faces]
    (out / "octahedron.obj").write_text("# octahedron\n" + "\n".join(lines) + "\n")
    for name, build in (("sphere", lambda occ: occ.addSphere(0, 0, 0, 1)),
                        ("cylinder", lambda occ: occ.addCylinder(0, 0, 0, 0, 0, 1, 0.4))):
        gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
        try:
            gmsh.option.setNumber("General.Terminal", 0)
            gmsh.option.setNumber("Mesh.MeshSizeMax", 0.8)
            gmsh.option.setNumber("Mesh.MeshSizeFromCurvature", 0)
            gmsh.model.add(name)
            build(gmsh.model.occ)
            gmsh.model.occ.synchronize()
            gmsh.model.mesh.generate(2)
            gmsh.option.setNumber("Mesh.Binary", int(name == "cylinder"))
            gmsh.write(str(out / f"{name}.stl"))
        finally:
            gmsh.finalize()


def json_seeds(out):
    def rect(x0, y0, x1, y1):
        return [[x0, y0], [x1, y0], [x1, y1], [x0, y1]]

    doc = {
        "schema_version": 1,
        "stack": {"layers": [{"id": "M1", "z_um": 2.0, "thickness_um": 1.0, "type": "metal"},
                             {"id": "V1", "z_um": 3.0, "thickness_um": 2.0, "type": "via"},
                             {"id": "M2", "z_um": 5.0, "thickness_um": 2.0, "type": "metal"}],
                  "substrate": {"thickness_um": 50, "er": 11.9, "rho_ohm_cm": 20},
                  "oxide": {"er": 3.9, "tand": 0.001}},
        "conductors": [
            {"layer": "M1", "polygon": rect(-10, 0, 80, 50), "holes": [rect(65, 5, 75, 15)]},
            {"layer": "V1", "polygon": rect(30, 20, 34, 24)},
            {"layer": "M2", "polygon": [[0, 10], [60, 10], [60, 40], [40, 40], [40, 30], [0, 30]]},
        ],
        "ports": [{"name": "P1", "layer": "M2", "x_um": 1, "y_um": 20},
                  {"name": "P2", "layer": "M2", "x_um": 50, "y_um": 39}],
    }
    (out / "fem_json").mkdir(exist_ok=True)
    (out / "fem_json" / "two_port.json").write_text(json.dumps(doc, indent=1))

    sys.path.insert(0, str(ROOT))
    from quellon._native import Stack  # noqa: E402
    (out / "stack_json").mkdir(exist_ok=True)
    for name in ("sky130", "sg13g2"):
        (out / "stack_json" / f"{name}.json").write_text(json.dumps(Stack.from_pdk(name).to_dict(), indent=1))

    (out / "xml").mkdir(exist_ok=True)
    (out / "xml" / "stackup.xml").write_text("""<?xml version="1.0" encoding="UTF-8"?>
<Stackup schemaVersion="2.0">
  <Materials>
    <Material Name="Metal1" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="21640000.0"/>
    <Material Name="Via1" Type="Conductor" Permittivity="1" DielectricLossTangent="0" Conductivity="1660000.0"/>
    <Material Name="SiO2" Type="Dielectric" Permittivity="4.1" DielectricLossTangent="0.0" Conductivity="0"/>
    <Material Name="Substrate" Type="Semiconductor" Permittivity="11.9" DielectricLossTangent="0" Conductivity="2.0"/>
    <Material Name="AIR" Type="Dielectric" Permittivity="1.0" DielectricLossTangent="0.0" Conductivity="0"/>
  </Materials>
  <ELayers LengthUnit="um">
    <Dielectrics>
      <Dielectric Name="AIR" Material="AIR" Thickness="200.0000"/>
      <Dielectric Name="SiO2" Material="SiO2" Thickness="15.7303"/>
      <Dielectric Name="Substrate" Material="Substrate" Thickness="180.0000"/>
    </Dielectrics>
    <Layers>
      <Substrate Offset="180.0"/>
      <Layer Name="Metal1" Type="conductor" Zmin="1.0400" Zmax="1.4600" Material="Metal1" Layer="8"/>
      <Layer Name="Via1" Type="via" Zmin="1.4600" Zmax="2.0000" Material="Via1" Layer="19"/>
      <Layer Name="Metal2" Type="conductor" Zmin="2.0000" Zmax="2.4900" Material="Metal1" Layer="10"/>
    </Layers>
  </ELayers>
</Stackup>
""")


def main():
    for sub in ("step", "gds", "surface"):
        (OUT / sub).mkdir(parents=True, exist_ok=True)
    step_seeds(OUT / "step")
    gds_seeds(OUT / "gds")
    surface_seeds(OUT / "surface")
    json_seeds(OUT)


if __name__ == "__main__":
    main()
