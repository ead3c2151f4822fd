"""Geometry from Python: its settings, materials and physics on keys, mesh mode (a
.msh file as the whole geometry), the solver mesh with its report, and the model."""

import math
import os
import re
import sys

import numpy as np
import pytest

import quellon._native as native
from quellon._native import FemMesh, Geometry, MeshStats, Model, Simulation
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh
from guide_models import (write_split_guide_msh, write_tagged_guide_msh, write_two_box_msh,
                          write_unjoined_msh)
from thread_runner import run_on_thread

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from wr90 import guide_geometry  # noqa: E402
from wr90_mesh import write_wr90_msh  # noqa: E402

MESH_MODE = ("the geometry is in mesh mode (a .msh file was loaded): it takes materials and "
             "physics on the file's groups, not new objects")
CHANGED = "materials or physics changed after g.mesh(), re-run g.mesh() before solving"


# --- MSH fixtures: MSH 2.2 text on a 3 x 3 x 3 grid of nodes numbered from 1 ---------


def at(x, y, z):
    return 1 + x + 3 * y + 9 * z


def msh22(names, elements):
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat"]
    if names:
        lines += ["$PhysicalNames", str(len(names))]
        lines += [f'{dim} {tag} "{name}"' for dim, tag, name in names]
        lines += ["$EndPhysicalNames"]
    lines += ["$Nodes", "27"]
    n = 1
    for z in range(3):
        for y in range(3):
            for x in range(3):
                lines.append(f"{n} {x} {y} {z}")
                n += 1
    lines += ["$EndNodes", "$Elements", str(len(elements))]
    for i, (kind, physical, entity, nodes) in enumerate(elements, 1):
        etype = {"tet": 4, "tri": 2}[kind]
        lines.append(f"{i} {etype} 2 {physical} {entity} " + " ".join(map(str, nodes)))
    lines += ["$EndElements"]
    return "\n".join(lines) + "\n"


def four_regions():
    """Entities 1 and 3 named air, 2 metal, 4 unnamed; one triangle of boundary group 7."""
    return msh22([(3, 1, "air"), (3, 2, "metal")], [
        ("tet", 1, 1, [at(0, 0, 0), at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)]),
        ("tet", 2, 2, [at(2, 0, 0), at(2, 1, 0), at(1, 0, 0), at(2, 0, 1)]),
        ("tet", 1, 3, [at(0, 2, 0), at(0, 1, 0), at(1, 2, 0), at(0, 2, 1)]),
        ("tet", 9, 4, [at(2, 2, 2), at(1, 2, 2), at(2, 1, 2), at(2, 2, 1)]),
        ("tri", 7, 5, [at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)]),
    ])


def two_regions():
    """Regions a and b share the triangle p q r; "port" is a's outer face in z = 0 and
    "mid" the shared triangle itself."""
    p, q, r = at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)
    return msh22([(3, 1, "a"), (3, 2, "b"), (2, 5, "port"), (2, 6, "mid")], [
        ("tet", 1, 1, [at(0, 0, 0), p, q, r]),
        ("tet", 2, 2, [at(1, 1, 1), p, q, r]),
        ("tri", 5, 3, [at(0, 0, 0), p, q]),
        ("tri", 6, 4, [p, q, r]),
    ])


def one_tet():
    return msh22([(3, 1, "air")], [("tet", 1, 1, [at(0, 0, 0), at(1, 0, 0), at(0, 1, 0), at(0, 0, 1)])])


@pytest.fixture
def write(tmp_path):
    def write_file(text, name="mesh.msh"):
        path = tmp_path / name
        path.write_text(text)
        return str(path)
    return write_file


@pytest.fixture
def loaded(write):
    g = Geometry()
    g.load_msh(write(two_regions()))
    return g


# --- the class and its settings --------------------------------------------------------


def test_classes_as_registered():
    assert native.__all__[:4] == ["Model", "Geometry", "FemMesh", "MeshStats"]
    for cls in (Model, FemMesh, MeshStats):
        assert cls.__module__ == "quellon._native"
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(TypeError):
        class G(Geometry):
            pass
    assert str(__import__("inspect").signature(Geometry)) == "(maxh=None, grading=True)"
    assert Geometry.__doc__.startswith("The quellon geometry")
    assert FemMesh.__doc__ == "The solver mesh (nodes, tets, derived edges and faces, tag groups)."
    assert MeshStats.__doc__.startswith("Size and quality report of the last generated mesh.\n\n")


def test_defaults_and_size_properties():
    g = Geometry()
    assert (g.mesh_maxh, g.cells_across, g.size_scale, g.mesh_mode, g.objects()) == (None, None, 1.0, False, [])
    assert g.bbox() == [math.inf] * 3 + [-math.inf] * 3 and isinstance(g.bbox(), list)
    g = Geometry(maxh=0.002, grading=False)
    assert g.mesh_maxh == 0.002
    g.mesh_maxh = None
    assert g.mesh_maxh is None
    g.mesh_maxh = -1.0  # not checked
    g.cells_across = 4
    assert (g.mesh_maxh, g.cells_across) == (-1.0, 4.0)
    g.size_scale = 5e-324  # the smallest subnormal is positive
    assert g.size_scale == 5e-324
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del g.mesh_maxh
    with pytest.raises(AttributeError):
        g.mesh_mode = True


@pytest.mark.parametrize("value, text", [(0.0, "0"), (-2.5, "-2.5"), (math.inf, "inf"), (math.nan, "NaN")])
def test_size_scale_must_be_positive(value, text):
    g = Geometry()
    with pytest.raises(ValueError, match=f"^size_scale must be a positive number, got {text}$"):
        g.size_scale = value
    assert g.size_scale == 1.0


@pytest.mark.parametrize("call, arg", [
    (lambda: Geometry(maxh="a"), "maxh"),
    (lambda: Geometry(grading=1), "grading"),
    (lambda: setattr(Geometry(), "mesh_maxh", "x"), "mesh_maxh"),
    (lambda: setattr(Geometry(), "cells_across", []), "cells_across"),
    (lambda: setattr(Geometry(), "size_scale", None), "scale"),
    (lambda: Geometry().is_sheet(-1), "id"),
    (lambda: Geometry().physics_since("0"), "start"),
])
def test_argument_errors_name_the_argument(call, arg):
    with pytest.raises((TypeError, OverflowError)) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{arg}'"]


def test_object_index_past_the_list_is_an_index_error():
    with pytest.raises(IndexError, match=r"^id: object 7 does not exist \(the geometry has 0 objects\)$"):
        Geometry().is_sheet(7)
    with pytest.raises(IndexError):
        Geometry().is_void(0)


def test_bound_to_its_thread():
    g = Geometry()
    out = run_on_thread(lambda: g.add_pec([]))
    assert type(out["error"]) is RuntimeError
    assert "quellon::geometry::PyGeometry is unsendable" in str(out["error"])
    assert g.add_pec([]) == 0  # nothing was appended on the other thread


# --- keys and physics records -------------------------------------------------------


def test_key_forms_and_their_refusal():
    g = Geometry()
    assert g.add_pec([(3, -1, -1, -1), (3, 2, 3, -2), 5, 0]) == 0
    assert g.physics_since(0) == [("PEC", {}, [(3, -1, -1, -1), (3, 2, 3, -2), 5, 0])]
    # Negative roles and solids are absent, a role keeps its low 32 bits.
    g.add_pec([(1, -7, -9, -5), (1, 2**32 + 6, 0, -1)])
    assert g.physics_since(1)[0][2] == [(1, -1, -1, -5), (1, 6, 0, -1)]

    with pytest.raises(TypeError) as info:
        g.add_pec([[3, -1, -1, -1]])  # a list is no face key
    text = str(info.value)
    assert text.startswith("expected a face (object, role, solid, other), an edge (object, (role_a, role_b)), "
                           "an object id (int) or a group name (str), got 'list'\n")
    lines = text.splitlines()[1:]
    assert [line.split(":")[0] for line in lines] == [
        "- as a face (object, role, solid, other)", "- as an edge (object, (role_a, role_b))",
        "- as an object id (int)", "- as a group name (str)"]
    assert info.value.__notes__ == ["while processing 'targets'"]

    with pytest.raises(TypeError) as info:
        g.add_pec([(3, "x", -1, -1)])
    assert "- as a face (object, role, solid, other): TypeError: item 1, caused by TypeError" in str(info.value)
    with pytest.raises(TypeError) as info:
        g.add_pec([(3, (1, "x"))])
    assert "- as an edge (object, (role_a, role_b)): TypeError: item 1, caused by TypeError" in str(info.value)
    with pytest.raises(TypeError) as info:
        g.add_pec("top")
    assert info.value.args == ("Can't extract `str` to a list",)
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'Sequence'"):
        g.add_abc(4)
    assert len(g.physics_since(0)) == 2


def test_record_refusals_append_nothing():
    g = Geometry()
    with pytest.raises(ValueError, match=r"^the edge \(1, 2\) of object 0 takes no material or physics$"):
        g.add_abc([(0, (1, 2))])
    with pytest.raises(KeyError) as info:
        g.add_pec(["top"])
    assert info.value.args == ("no loaded mesh for group 'top'",)
    # Side a's error wins over side b's.
    with pytest.raises(KeyError):
        g.add_periodic(["a"], [(0, (1, 1))])
    with pytest.raises(ValueError) as info:
        g.add_rect_port([], width=1, height=1, mode=[1, 0, 0], er=1, power=1)
    assert info.value.args == ("expected a sequence of length 2 (got 3)",)
    assert info.value.__notes__ == ["while processing 'mode'"]
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)"):
        g.add_pml([], direction=[0, 1], inner_face=0, thickness=1, er_base=1, ur_base=1, exponent=2,
                  delta_max=1)
    with pytest.raises(ValueError, match=r"^WavePort mode_kind must be one of \('auto', 'te', 'tm'\), got 'TE'$"):
        g.add_wave_port([], mode_kind="TE", mode_index=0, power=1.0)
    # Refused before the (bad) targets are looked at.
    with pytest.raises(ValueError, match="^SurfaceImpedance: sheet and two_sided exclude each other$"):
        g.add_surface_impedance([(0, (1, 2))], conductivity=5.8e7, mur=1.0, er=1.0, two_sided=True, sheet=True)
    assert g.physics_since(0) == []
    assert g.add_pec([5]) == 0  # object ids are checked when the mesh step resolves them


def test_physics_since_reports_python_objects():
    g = Geometry()
    assert g.add_pec([]) == 0
    assert g.add_pmc([1]) == 1
    assert g.add_abc([2]) == 2
    assert g.add_far_field([(0, 1, 0, -2)]) == 3
    g.add_pml([4], direction=(0, 0, 1), inner_face=0.5, thickness=0.1, er_base=1.0, ur_base=1.0,
              exponent=3, delta_max=2.0)
    g.add_lumped_port([(0, 2, -1, -1)], z0=50, l=1e-9, direction=[1, 0, 0], width=1e-3, height=2e-3,
                      power=1)
    g.add_surface_impedance([(0, 3, 0, -1)], conductivity=5.8e7, mur=1, er=1, zs=(0.1, -0.2))
    assert g.physics_since(7) == [] and g.physics_since(100) == []
    got = g.physics_since(0)
    assert [kind for kind, _, _ in got] == ["PEC", "PMC", "ABC", "FarFieldSurface", "PML", "LumpedPort",
                                           "SurfaceImpedance"]
    assert got[4][1] == {"direction": [0.0, 0.0, 1.0], "inner_face": 0.5, "thickness": 0.1, "er_base": 1.0,
                         "ur_base": 1.0, "exponent": 3.0, "delta_max": 2.0}
    assert list(got[5][1].items()) == [("direction", [1.0, 0.0, 0.0]), ("z0", 50.0), ("l", 1e-9), ("c", None),
                                       ("power", 1.0), ("width", 1e-3), ("height", 2e-3)]
    assert list(got[6][1].items()) == [("conductivity", 5.8e7), ("mur", 1.0), ("er", 1.0), ("thickness", None),
                                       ("two_sided", False), ("sheet", False), ("zs", [0.1, -0.2])]
    assert got[3][2] == [(0, 1, 0, -2)] and got[5][2] == [(0, 2, -1, -1)]

    g.add_rect_port([], width=1, height=1, mode=(1, 0), er=1, power=1)
    with pytest.raises(NotImplementedError,
                       match=r"^no Python object for the native physics Face\(Rectangular \{ tag: 0, "):
        g.physics_since(0)
    g2 = Geometry()
    g2.add_periodic([(0, 1, -1, -1)], [(0, 2, -1, -1)])
    with pytest.raises(NotImplementedError, match="^no Python object for the native physics Periodic$"):
        g2.physics_since(0)


def test_wave_port_kinds_and_conductors_in_the_model():
    g = Geometry()
    g.add_pec([])                                            # 0
    g.add_periodic([], [])                                   # 1
    g.add_wave_port([], mode_kind="auto", mode_index=0, power=1.0)                 # 2: Te
    g.add_wave_port([], mode_kind="auto", mode_index=1, power=1.0, f0=1e10, pec=[0, 1, 9, 2])  # 3
    g.add_wave_port([], mode_kind="tm", mode_index=0, power=1.0)                   # 4
    text = repr(g.model())
    assert "kind: Te" in text and "kind: Vector" in text and "kind: Tm" in text
    tags = [g.physics_tag(i) for i in range(5)]
    # The conductors of port 3: the PEC and port 2; not the periodic pair nor index 9.
    assert f"pec_tags: [{tags[0]}, {tags[2]}]" in text
    assert text.count("pec_tags: []") == 2


# --- materials -------------------------------------------------------------------------


def test_materials_register_once_per_object(loaded):
    air, other = Air(), Air(maxh=0.5)
    loaded.set_material(["a"], air)
    loaded.set_material(["b"], air)
    assert loaded.material("a") is air and loaded.material("b") is air
    assert [n for _, n, _ in loaded.group_names()] == ["air_1"]
    loaded.set_material(["b"], other)
    assert [n for _, n, _ in loaded.group_names()] == ["air_1", "air_2"]
    loaded.set_material(["b"], None)
    assert loaded.material("b") is None
    # Faces, face groups and edges take no material.
    loaded.set_material(["port", (0, 1, 0, -2), (0, (1, 2))], Dielectric(2.2))
    assert loaded.material("port") is None and loaded.material((0, 1, 0, -2)) is None
    assert loaded.material((0, (1, 2))) is None
    with pytest.raises(KeyError) as info:
        loaded.material("nothing")
    assert info.value.args == ("no group 'nothing' in the loaded mesh",)


def test_material_objects_must_carry_their_attributes(loaded, write):
    class NoSize:
        pass

    class BadSize:
        maxh = "fine"

    with pytest.raises(AttributeError):
        loaded.set_material(["a"], NoSize())
    with pytest.raises(TypeError):
        loaded.set_material(["a"], BadSize())

    class Partial:  # no drude
        maxh = None
        debye = None
        er = ur = 1.0
        tand = conductivity = 0.0

    # Every attribute is read when the material is placed, so a missing one is found
    # before anything changes.
    with pytest.raises(AttributeError):
        loaded.set_material(["a"], Partial())
    assert loaded.material("a") is None

    # Every registered material is read, also one placed nowhere.
    g = Geometry()
    g.load_msh(write(two_regions(), "fresh.msh"))
    g.set_material(["a"], Dielectric(2.0))
    d = Dielectric(2.0)
    g.set_material(["port"], d)  # registered, though a face group takes nothing
    d.er_diag = (1.0, 2.0)       # and spoilt afterwards
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)$"):
        g.model()


def test_materials_in_the_model_follow_the_map(loaded):
    eps = Dielectric(2.2, tand=1e-3, er_diag=(2.0, 2.2, 2.4))
    loaded.set_material(["b"], eps)
    loaded.set_material(["a"], Air())
    text = repr(loaded.model())
    assert text.startswith("Model { materials: [MaterialSpec { volume_tag: ")
    # Group "a" comes before "b" in the material map, so Air is listed first.
    assert text.index("er: 1.0") < text.index("er: 2.2")
    assert "er_diag: Some([2.0, 2.2, 2.4])" in text and "tand: 0.001" in text


# --- mesh mode ---------------------------------------------------------------------------


def test_load_msh_names_groups_in_file_order(write):
    g = Geometry()
    assert g.load_msh(write(four_regions())) == [("air", 3), ("metal", 3), ("region_4", 3), ("group_2_7", 2)]
    assert g.mesh_mode and g.objects() == []
    with pytest.raises(RuntimeError, match=r"^load\(\.msh\): a loaded mesh is the whole geometry; load it into a "
                                           r"fresh Geometry\(\)$"):
        g.load_msh(write(one_tet(), "other.msh"))
    # The group records its dimension.
    g.add_pec(["group_2_7"])
    g.add_pec(["metal"])
    with pytest.raises(KeyError):
        g.add_pec(["Metal"])


def test_failed_load_leaves_the_geometry_usable(write, tmp_path):
    g = Geometry()
    missing = str(tmp_path / "none.msh")
    with pytest.raises(FileNotFoundError, match=f"^{missing}: No such file or directory"):
        g.load_msh(missing)
    with pytest.raises(ValueError):
        g.load_msh(write("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n2\n1 0 0", "cut.msh"))
    assert not g.mesh_mode
    assert g.load_msh(write(one_tet())) == [("air", 3)]


def test_mesh_mode_refuses_object_edits(loaded):
    with pytest.raises(RuntimeError, match=f"^{MESH_MODE}$".replace("(", r"\(").replace(")", r"\)")):
        loaded.add_size_points([(0, 0, 0)], 0.1)
    g = Geometry()
    g.add_size_points([], 0.1)
    g.add_size_points([(0, 0, 0), (1, 2, 3)], 0.1)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 3 \(got 2\)"):
        g.add_size_points([(0, 0)], 0.1)


def test_bbox_of_a_loaded_mesh_spans_its_nodes(loaded):
    assert loaded.bbox() == [0.0, 0.0, 0.0, 2.0, 2.0, 2.0]  # every node of the 3x3x3 grid is in the file


def test_mesh_needs_something_on_the_groups(loaded):
    message = "^mesh\\(\\): no materials or physics are bound to the loaded mesh's groups$"
    with pytest.raises(RuntimeError, match=message):
        loaded.mesh()
    loaded.set_material(["port"], Air())  # a face group takes no material
    with pytest.raises(RuntimeError, match=message):
        loaded.mesh()


def test_mesh_gives_tags_report_and_model(loaded):
    loaded.set_material(["a"], Air())
    loaded.add_pec(["port", "port"])  # named twice, listed once
    loaded.add_abc(["mid"])
    mesh, stats = loaded.mesh()
    assert isinstance(mesh, FemMesh) and isinstance(stats, MeshStats)
    assert (mesh.n_nodes, mesh.n_tets, mesh.n_tris, mesh.n_edges) == (5, 2, 7, 9)
    assert (stats.n_nodes, stats.n_tets, stats.n_tris, stats.n_edges) == (5, 2, 7, 9)
    assert (stats.dofs_min, stats.dofs_max, stats.n_slivers) == (9, 32, 0)
    assert stats.groups == {"air_1": 1, "pec_1": 1, "abc_1": 1}
    assert repr(stats) == (f"MeshStats(5 nodes, 2 tets, 9 edges, dofs 9..32, min dihedral "
                           f"{stats.quality_min:.1f} deg, 0 slivers)")
    assert loaded.group_names() == [(1, "air_1", 3), (2, "pec_1", 2), (3, "abc_1", 2)]

    # The viewer: the boundary triangles and the tagged interface, tets with their tags.
    nodes, tris, tri_tags, tets, tet_tags = mesh.viewer()
    assert len(nodes) == 15 and len(tets) == 8
    assert len(tris) == 3 * 7 and sorted(tri_tags) == [0, 0, 0, 0, 0, 2, 3]
    assert sorted(tet_tags) == [0, 1]

    model = loaded.model()
    assert "pec_tags: [2]" in repr(model) and "Abc { tag: 3 }" in repr(model)
    loaded.add_pec(["mid"])
    with pytest.raises(RuntimeError, match=f"^{CHANGED}$".replace("(", r"\(").replace(")", r"\)")):
        loaded.model()
    # The names stay those of the last mesh; the tag of the new record comes from now.
    assert len(loaded.group_names()) == 3
    assert loaded.physics_tag(2) == 4
    with pytest.raises(IndexError, match="^no physics object 3$"):
        loaded.physics_tag(3)
    loaded.mesh()
    assert "pec_tags: [2, 4]" in repr(loaded.model())


def test_model_before_a_mesh_uses_the_tags_to_come(loaded):
    loaded.set_material(["b"], Air())
    loaded.add_far_field(["port"])
    assert "far_field_tag: Some(2)" in repr(loaded.model())
    assert loaded.group_names() == [(1, "air_1", 3), (2, "farfieldsurface_1", 2)]
    loaded.add_far_field(["mid"])
    with pytest.raises(ValueError, match=r"^multiple FarFieldSurface objects, but only one near-field-to-far-field "
                                         r"surface is supported\. Pass every face to a single "
                                         r"Geometry\.add_far_field\(\.\.\.\) call \(e\.g\. "
                                         r"g\.add_far_field\(sides \+ lid\)\)\.$"):
        loaded.model()


def test_wrong_group_dimension_at_the_mesh_step(loaded):
    loaded.add_pml(["a"], direction=(0, 0, 1), inner_face=0, thickness=1, er_base=1, ur_base=1, exponent=2,
                   delta_max=1)
    loaded.set_material(["a"], Air())
    mesh, stats = loaded.mesh()
    # A material on the layer's own volume gives no material record.
    assert "materials: []" in repr(loaded.model())
    assert stats.groups == {"air_1": 1, "pml_1": 1}


def test_one_tet_viewer_without_face_groups(write):
    g = Geometry()
    g.load_msh(write(one_tet()))
    g.set_material(["air"], Air())
    mesh, _ = g.mesh()
    nodes, tris, tri_tags, tets, tet_tags = mesh.viewer()
    assert sorted(nodes) == sorted([0.0] * 9 + [1.0] * 3)
    assert len(tris) == 12 and tri_tags == [0, 0, 0, 0]
    assert sorted(tets) == [0, 1, 2, 3]
    assert tet_tags == [1]


# --- a gmsh mesh ----------------------------------------------------------------------------


def test_wr90_mesh_from_gmsh(tmp_path):
    gmsh = pytest.importorskip("gmsh")
    path = str(tmp_path / "wr90.msh")
    n_nodes, n_tets = write_wr90_msh(path, h=4e-3)
    # gmsh's own count of the port and wall triangles, read back from the file.
    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(path)
        counts = {}
        for dim, tag in gmsh.model.getPhysicalGroups(2):
            name = gmsh.model.getPhysicalName(dim, tag)
            counts[name] = sum(len(gmsh.model.mesh.getElements(2, e)[1][0])
                               for e in gmsh.model.getEntitiesForPhysicalGroup(dim, tag))
    finally:
        gmsh.finalize()

    g = Geometry()
    assert g.load_msh(path) == [("air", 3), ("port1", 2), ("port2", 2), ("walls", 2)]
    bbox = g.bbox()
    assert bbox == pytest.approx([0, 0, 0, 22.86e-3, 10.16e-3, 50e-3], abs=1e-15)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=22.86e-3, height=10.16e-3, mode=(1, 0), er=1.0, power=1.0)
    mesh, stats = g.mesh()
    assert (stats.n_nodes, stats.n_tets) == (n_nodes, n_tets)
    assert stats.groups == {"air_1": n_tets, "pec_1": counts["walls"], "port_1": counts["port1"],
                            "port_2": counts["port2"]}
    # Euler's formula of a ball: V - E + F - T = 1.
    assert stats.n_nodes - stats.n_edges + stats.n_tris - stats.n_tets == 1
    text = repr(g.model())
    assert "Rectangular { tag: 3, width: 0.02286, height: 0.01016, mode: [1, 0], er: 1.0, power: 1.0 }" in text


def guide_sparams(path):
    """S at 10 GHz of the WR-90 guide of a mesh file (walls conducting, TE10 ports at its
    ends, order 1) and its MeshStats."""
    g = guide_geometry(path)
    mesh, stats = g.mesh()
    return Simulation(mesh, g.model(), [10e9], order=1).run_sweep().sparams[0], stats


# Order 1 on a coarse mesh: its accuracy is not what this tests.
@pytest.mark.filterwarnings("ignore:order 1 is inaccurate:RuntimeWarning")
def test_a_guide_whose_far_half_sits_on_copies_of_the_seam_nodes_is_one_guide(write):
    # The copies were a wall across the guide: |S21| 0, |S11| 1. Merged into the nodes
    # they lie on, the mesh is the one without copies, and so are its S-parameters.
    def grid(seam=None):
        return box_grid_msh((4, 2, 8), (22.86e-3, 10.16e-3, 30e-3),
                            {"port1": ["zmin"], "port2": ["zmax"], "walls": ["xmin", "xmax", "ymin", "ymax"]},
                            seam=seam)
    whole, whole_stats = guide_sparams(write(grid(), "whole.msh"))
    assert abs(whole[1, 0]) > 0.9 and abs(whole[0, 0]) < 0.3  # the reference is a guide at all
    seamed = write(grid(seam=4), "seam.msh")
    with pytest.warns(UserWarning, match=r"^load_msh: " + re.escape(seamed) + r": 15 nodes lay within 3e-11 m of "
                                         r"another node \(1e-9 of the mesh's extent\) and were merged into it$"):
        s, stats = guide_sparams(seamed)
    assert (stats.n_nodes, stats.n_tets, stats.groups) == (whole_stats.n_nodes, whole_stats.n_tets,
                                                           whole_stats.groups)
    np.testing.assert_allclose(s, whole, rtol=1e-9, atol=1e-12)


# --- files that are not what they seem ------------------------------------------------


def gmsh_guide(tmp_path, name, version=4.1):
    """gmsh's mesh of a 30 mm WR-90 section (groups port1, port2, walls, air) as MSH
    `version`: the path and the file's lines."""
    pytest.importorskip("gmsh")
    path = str(tmp_path / name)
    write_tagged_guide_msh(path, 1, version=version)
    with open(path) as f:
        return path, f.read().split("\n")


def rewrite(path, lines):
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return path


def meshio_copy(src, dst):
    """The mesh of `src` as meshio reads it and writes it again (MSH 2.2 ASCII)."""
    meshio = pytest.importorskip("meshio")
    meshio.write(dst, meshio.read(src), file_format="gmsh22", binary=False)


TOUCHING = (r'''^{path}: volume entity 1 \("air"\) and volume entity 2 \("air"\) touch without sharing nodes: '''
            r'''the tets' hull lies on itself there \(\d+ pairs of its triangles within 3e-8 m of each other '''
            r'''overlap, (?P<area>[0-9.e-]+) m\^2 in all, near \([^)]*\){more}\), and each side would be a wall '''
            r'''to the solver \(faces that cross or lie within 3e-8 m of each other, 1e-6 of the mesh's size, '''
            r'''touch\)\. Mesh the pieces so that they share their nodes where they meet \(in gmsh, fragment '''
            r'''the volumes before meshing\), or write them as conformal pieces$''')


# The guide of two boxes without gmsh's fragment (the shared face meshed twice, at two
# sizes), the guide of 9 pieces each on its own copies of its nodes 1e-9 m apart, and
# the two boxes as meshio writes them again: each was read as two guides with a wall
# between them, |S21| 0. Refused, naming the pieces, the area where they touch (the
# guide's cross-section) and the way out.
@pytest.mark.parametrize("make, more", [
    (lambda path: write_two_box_msh(path, h=6e-3, h_far=4e-3), ""),
    (lambda path: write_two_box_msh(path, h=4e-3, h_far=3e-3), ""),
    (lambda path: write_split_guide_msh(path, pieces=9, shift=1e-9), "; 7 more pairs of volume entities touch so"),
    (lambda path: (write_two_box_msh(path[:-4] + "_gmsh.msh"), meshio_copy(path[:-4] + "_gmsh.msh", path)), ""),
])
def test_pieces_that_touch_without_sharing_nodes_are_refused(make, more, tmp_path):
    pytest.importorskip("gmsh")
    path = str(tmp_path / "guide.msh")
    make(path)
    with pytest.raises(ValueError) as refused:
        Geometry().load_msh(path)
    match = re.match(TOUCHING.format(path=re.escape(path), more=re.escape(more)), str(refused.value))
    assert match, str(refused.value)
    assert float(match["area"]) == pytest.approx(22.86e-3 * 10.16e-3, rel=5e-3)


# The same guides made conformal (gmsh's fragment, meshio's copy of that file, the pieces
# on copies of their nodes at the same places, which are merged) are one guide: read as
# they are and solved to a through line (order 1 on a coarse mesh: its accuracy is not
# what this tests).
@pytest.mark.filterwarnings("ignore:order 1 is inaccurate:RuntimeWarning")
@pytest.mark.parametrize("make, merged", [
    (lambda path: write_two_box_msh(path, h=4e-3, h_far=3e-3, fragment=True), None),
    (lambda path: (write_two_box_msh(path[:-4] + "_gmsh.msh", h=4e-3, h_far=3e-3, fragment=True),
                   meshio_copy(path[:-4] + "_gmsh.msh", path)), None),
    (lambda path: write_split_guide_msh(path, pieces=9, shift=0.0), r"\d+ nodes lay within 3e-11 m of another node"),
])
def test_the_same_pieces_meshed_together_are_one_guide(make, merged, tmp_path):
    pytest.importorskip("gmsh")
    path = str(tmp_path / "guide.msh")
    make(path)
    if merged:
        with pytest.warns(UserWarning, match=merged):
            s, _ = guide_sparams(path)
    else:
        s, _ = guide_sparams(path)
    assert abs(s[1, 0]) > 0.95 and abs(s[0, 0]) < 0.3, s


def unjoined_sparams(path):
    """S at 10 GHz (order 1) of a guide of write_unjoined_msh: air, an er 10 post where
    there is one, walls conducting, TE10 ports at both ends."""
    g = Geometry()
    names = [name for name, _ in g.load_msh(path)]
    g.set_material(["air"], Air())
    if "post" in names:
        g.set_material(["post"], Dielectric(10.0))
    g.add_pec(["walls"])
    for port in ("port1", "port2"):
        g.add_rect_port([port], width=22.86e-3, height=10.16e-3, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    return Simulation(mesh, g.model(), [10e9], order=1).run_sweep().sparams[0]


MESH_TOGETHER = (r" Mesh the pieces so that they share their nodes where they meet \(in gmsh, fragment the volumes "
                 r"before meshing\), or write them as conformal pieces$")
OVERLAP = (r'^{path}: volume entity \d+ \("air"\) and volume entity \d+ \("{other}"\) overlap without sharing nodes: '
           r"(?P<nodes>\d+) nodes of one's hull lie inside the other's tets, the first (?P<depth>[0-9.e-]+) m deep at "
           r"\([^)]*\): that space is meshed twice, and would hold two materials at once\." + MESH_TOGETHER)
CURVED_CONTACT = (r'^{path}: volume entity \d+ \("air"\) and volume entity \d+ \("{other}"\) touch without sharing '
                  r"nodes: the tets' hull lies on itself there \(\d+ pairs of its triangles within "
                  r"(?P<gap>[0-9.e-]+) m of each other overlap, (?P<area>[0-9.e-]+) m\^2 in all, near \([^)]*\)\), "
                  r"and each side would be a wall to the solver \(faces that cross or lie within [0-9.e-]+ m of each other, 1e-6 "
                  r"of the mesh's size, touch\)\." + MESH_TOGETHER)


# Pieces drawn into one another without gmsh's fragment were read as they were: an er 10
# post inside the guide's volume gave the empty guide's |S21| 0.9890 and |S11| 0.0220
# whatever its er (each place meshed twice, one material taken), two halves overlapping
# by 2 mm |S21| 0.0000, and a rod in the hole cut for it, whose surface the two sides
# mesh as chords through different nodes (apart by the chords' sag, far beyond a fixed
# tolerance), |S21| 0.19 for 0.93. Each is refused naming the pieces and the way out;
# with fragment each solves as the guide it is. Meshed alike, the rod and its hole have
# their rims' nodes in common, which joins them into one piece, while their sides'
# chords go through different nodes: read with only "21 nodes ... were merged", |S21|
# 0.07 for 0.63.
@pytest.mark.parametrize("case, sizes, refusal", [
    ("post", {}, OVERLAP),
    ("halves", {}, OVERLAP),
    ("rod", {"h": 3e-3, "part_h": 1e-3}, CURVED_CONTACT),  # the rod finer than its hole
    ("rod", {"h": 3e-3, "hole_h": 1e-3}, CURVED_CONTACT),  # the hole finer than its rod
    ("rod", {"h": 3e-3}, CURVED_CONTACT),  # both alike
], ids=["post", "halves", "rod finer", "hole finer", "rod like its hole"])
@pytest.mark.filterwarnings("ignore:order 1 is inaccurate:RuntimeWarning")  # coarse on purpose: solves, not accuracy
def test_pieces_drawn_into_one_another_are_refused_and_fragmented_they_solve(case, sizes, refusal, tmp_path):
    pytest.importorskip("gmsh")
    path = str(tmp_path / "unjoined.msh")
    write_unjoined_msh(path, case, **sizes)
    with pytest.raises(ValueError) as refused:
        Geometry().load_msh(path)
    match = re.match(refusal.format(path=re.escape(path), other="air" if case == "halves" else "post"),
                     str(refused.value))
    assert match, str(refused.value)
    side = 2 * math.pi * 3e-3 * 10.16e-3
    if case == "rod":  # within a few chords' sag, over the pairs that cross (where the hole is finer, those
        # near the rod's nodes: between them the hole's chords lie outside the rod's)
        assert 0.0 < float(match["gap"]) < 0.5e-3
        assert 0.15 * side < float(match["area"]) < 1.1 * side
    else:  # the post's nodes lie millimetres inside the guide, the halves' 2 mm
        assert int(match["nodes"]) > 4 and float(match["depth"]) >= 1e-3

    joined = str(tmp_path / "joined.msh")
    write_unjoined_msh(joined, case, fragment=True, h=sizes.get("h", 4e-3), part_h=1e-3 if case == "rod" else None)
    s = unjoined_sparams(joined)
    assert abs(s[0, 0]) ** 2 + abs(s[1, 0]) ** 2 == pytest.approx(1.0, abs=0.05)  # lossless, up to order 1's error
    if case == "halves":
        assert abs(s[1, 0]) > 0.95
    else:  # the post reflects
        assert abs(s[0, 0]) > 0.1



# A rod standing in a hole 0.3 mm wider than it, each meshed on its own: the hole's chords
# (sag 0.04 mm at 1 mm) stay clear of the rod's, a real gap, and were refused as touching
# (a corner of one side beyond the other's plane, extended far past the triangle). Read;
# with the hole only 0.2 mm wider at 3 mm, its chords' sag (0.37 mm) takes them into the
# rod, and the crossing sides are refused.
@pytest.mark.parametrize("hole_r, sizes, refused", [
    (3.3e-3, {"h": 1e-3}, False),
    (3.3e-3, {"h": 3e-3, "hole_h": 1e-3}, False),
    (3.2e-3, {"h": 3e-3}, True),
])
def test_a_rod_in_a_wider_hole_is_read_while_its_mesh_stays_clear(hole_r, sizes, refused, tmp_path):
    pytest.importorskip("gmsh")
    path = str(tmp_path / "gap.msh")
    write_unjoined_msh(path, "rod", hole_r=hole_r, **sizes)
    if not refused:
        assert sorted(name for name, _ in Geometry().load_msh(path)) == ["air", "port1", "port2", "post", "walls"]
        return
    with pytest.raises(ValueError) as error:
        Geometry().load_msh(path)
    assert re.match(CURVED_CONTACT.format(path=re.escape(path), other="post"), str(error.value)), str(error.value)


def write_split_fin_msh(path, h):
    """A knife edge (a 10 mm long, 3 mm wide triangular prism) of two volumes, "lo" and
    "hi", split along its bisector and fragmented, meshed at size `h`."""
    import gmsh

    gmsh.initialize(["-noenv"], interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ

        def prism(corners):
            points = [occ.addPoint(x, y, 0) for x, y in corners]
            lines = [occ.addLine(points[k], points[(k + 1) % 3]) for k in range(3)]
            face = occ.addPlaneSurface([occ.addCurveLoop(lines)])
            return [t for d, t in occ.extrude([(2, face)], 0, 0, 5) if d == 3][0]

        _, parts = occ.fragment([(3, prism([(0, 0), (10, 0), (10, 1.5)]))], [(3, prism([(0, 0), (10, 1.5), (10, 3)]))])
        occ.synchronize()
        for name, part in zip(("lo", "hi"), parts):
            gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, [t for _, t in part]), name)
        gmsh.option.setNumber("Mesh.MeshSizeMax", h)
        gmsh.model.mesh.generate(3)
        gmsh.write(str(path))
    finally:
        gmsh.finalize()


# Two volumes of one piece are checked like two pieces where their hull triangles face
# each other (the rod meshed like its hole); near a fin's edge the two volumes' hull
# triangles lie back to back, within a chord's sag of each other's plane, and are not a
# contact: the fin is read, at sizes coarser than it is thick.
@pytest.mark.parametrize("h", [2.0, 4.0])
def test_a_fin_of_two_volumes_is_read(h, tmp_path):
    pytest.importorskip("gmsh")
    path = tmp_path / "fin.msh"
    write_split_fin_msh(path, h)
    assert Geometry().load_msh(str(path)) == [("lo", 3), ("hi", 3)]

def damaged(version, change):
    """A damage of gmsh's file: (MSH version, change(lines) -> the message it gives)."""
    return pytest.param(version, change, id=change.__name__)


def elements_count_one_short(lines):
    at = lines.index("$Elements") + 1
    n = int(lines[at])
    lines[at] = str(n - 1)
    return f"$Elements: {n - 1} declared, {n} lines before $EndElements"


def elements_count_300_short(lines):
    at = lines.index("$Elements") + 1
    n = int(lines[at])
    lines[at] = str(n - 300)
    return f"$Elements: {n - 300} declared, {n} lines before $EndElements"


def elements_count_one_over(lines):
    at = lines.index("$Elements") + 1
    n = int(lines[at])
    lines[at] = str(n + 1)
    return f"$Elements: {n + 1} declared, {n} lines before $EndElements"


def last_block_one_short(lines):
    begin, end = lines.index("$Elements"), lines.index("$EndElements")
    total = int(lines[begin + 1].split()[1])
    at = begin + 2
    while at + 1 + int(lines[at].split()[3]) < end:  # the next block header
        at += 1 + int(lines[at].split()[3])
    dim, entity, kind, n = lines[at].split()
    lines[at] = f"{dim} {entity} {kind} {int(n) - 1}"
    return f"$Elements: {total - 1} declared, {total} lines before $EndElements"


def negative_node_tag(lines):
    at = lines.index("$Nodes") + 2
    lines[at] = "-" + lines[at]
    return f"$Nodes, line {at + 1}: a node tag (a whole number from 0) expected, not -1"


def block_starts(lines, section):
    """The line indices (from 0) of the block headers of a MSH 4.1 section."""
    at, end, starts = lines.index(section) + 2, lines.index("$End" + section[1:]), []
    while at < end:
        starts.append(at)
        at += 1 + int(lines[at].split()[3]) * (2 if section == "$Nodes" else 1)
    return starts


def one_short(lines, section, which):
    """Lowers the count of a block of `section` by one: its header's line index (from 0),
    the block's number (from 1) and its new count."""
    starts = block_starts(lines, section)
    b = 0 if which == "first" else len(starts) // 2
    dim, entity, kind, n = lines[starts[b]].split()
    lines[starts[b]] = f"{dim} {entity} {kind} {int(n) - 1}"
    return starts[b], b + 1, int(n) - 1


def elements_block_short(which):
    def change(lines):
        at, block, n = one_short(lines, "$Elements", which)
        after = at + 1 + n  # the element line read where the next header belongs
        return (f"$Elements, line {after + 1}: a block header (entity dimension, entity tag, element type, element "
                f"count) expected, not a line of {len(lines[after].split())} numbers, as the elements of block "
                f"{block} hold: that block, at line {at + 1}, declares {n} elements, and its count is short of its "
                f"lines")
    change.__name__ = f"elements_{which}_block_one_short"
    return change


def nodes_block_short(which):
    def change(lines):
        at, block, n = one_short(lines, "$Nodes", which)
        return (f"$Nodes, line {at + 1 + n + 1}: block {block}, at line {at + 1}, declares {n} "
                f"{'node' if n == 1 else 'nodes'}, and its node tags go on past them (the line holds one number): its "
                f"count is short of its lines")
    change.__name__ = f"nodes_{which}_block_one_short"
    return change


def nodes_total_one_over(lines):
    at = lines.index("$Nodes") + 1
    blocks, n, low, high = lines[at].split()
    lines[at] = f"{blocks} {int(n) + 1} {low} {high}"
    return f"$Nodes: its header declares {int(n) + 1} nodes in all, its blocks {n}"


def elements_total_one_short(lines):
    at = lines.index("$Elements") + 1
    blocks, n, low, high = lines[at].split()
    lines[at] = f"{blocks} {int(n) - 1} {low} {high}"
    return f"$Elements: its header declares {int(n) - 1} elements in all, its blocks {n}"


def physical_names_one_short(lines):
    at = lines.index("$PhysicalNames") + 1
    n = int(lines[at])
    lines[at] = str(n - 1)
    return f"$PhysicalNames: {n - 1} declared, {n} lines before $EndPhysicalNames"


# Counts short of the lines dropped elements unread (the last tetrahedron, or a whole
# region); a bad node tag was "-1 is not a number here"; a short count in a first or middle
# block of MSH 4.1 named the field the next line was misread as ("element type 75 is not
# read", "the number of nodes ... expected, not 0.03"), and a short $PhysicalNames count
# dropped the last name (the volume "air" read as region_1); a 4.1 header's totals that
# its blocks do not add up to were passed over.
@pytest.mark.parametrize("version, change", [
    damaged(2.2, elements_count_one_short),
    damaged(2.2, elements_count_300_short),
    damaged(2.2, elements_count_one_over),
    damaged(4.1, last_block_one_short),
    damaged(4.1, elements_block_short("first")),
    damaged(4.1, elements_block_short("middle")),
    damaged(4.1, nodes_block_short("first")),
    damaged(4.1, nodes_block_short("middle")),
    damaged(4.1, nodes_total_one_over),
    damaged(4.1, elements_total_one_short),
    damaged(4.1, physical_names_one_short),
    damaged(2.2, physical_names_one_short),
    damaged(2.2, negative_node_tag),
])
def test_damaged_counts_and_tags_are_refused_where_they_are(version, change, tmp_path):
    path, lines = gmsh_guide(tmp_path, "guide.msh", version)
    want = change(lines)
    rewrite(path, lines)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {want}") + "$"):
        Geometry().load_msh(path)


# gmsh's $Periodic section was dropped without a word; binary files are refused, as the
# README and load_msh's docstring say.
def test_a_periodic_section_is_said_and_a_binary_file_refused(tmp_path):
    path, lines = gmsh_guide(tmp_path, "periodic.msh")
    end = lines.index("$EndElements")
    lines[end + 1:end + 1] = ["$Periodic", "1", "2 1 2", "16 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "0", "$EndPeriodic"]
    rewrite(path, lines)
    with pytest.warns(UserWarning, match="^" + re.escape(
            f"load_msh: {path}: its $Periodic section (the node pairs of periodic faces) is not read: those faces are "
            "taken as any others. Pair them with add_periodic on their groups where the model needs it") + "$"):
        assert Geometry().load_msh(path) == [("air", 3), ("port1", 2), ("port2", 2), ("walls", 2)]
    lines[lines.index("$MeshFormat") + 1] = "4.1 1 8"
    rewrite(path, lines)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: binary MSH files are not read; save as ASCII") + "$"):
        Geometry().load_msh(path)
    assert "a binary file is refused" in Geometry.load_msh.__doc__


def interior_pair(lines):
    """Two nodes of gmsh's MSH 4.1 file inside the volume that are corners of one tet:
    their tags and the lines of their coordinates."""
    at = lines.index("$Nodes") + 2
    interior, where = set(), {}
    while not lines[at].startswith("$"):
        dim, _, _, n = map(int, lines[at].split())
        tags = [int(t) for t in lines[at + 1:at + 1 + n]]
        for k, t in enumerate(tags):
            where[t] = at + 1 + n + k
        if dim == 3:
            interior.update(tags)
        at += 1 + 2 * n
    for line in lines[lines.index("$Elements"):]:
        corners = [int(t) for t in line.split()[1:]]
        inside = [c for c in corners if c in interior]
        if len(corners) == 4 and len(inside) >= 2:
            return inside[0], inside[1], where[inside[0]], where[inside[1]]
    raise AssertionError("no tet with two interior corners")


# Two corners of one tetrahedron 1e-14 m apart were accepted ("min dihedral 0.0 deg"),
# a mesh with every node at one point was refused only by Simulation() as a frequency
# too low; two face groups of one name gave the name to the first alone.
def test_flat_tetrahedra_a_mesh_without_extent_and_a_twice_named_group_are_refused(tmp_path):
    path, lines = gmsh_guide(tmp_path, "flat.msh")
    a, b, line_a, line_b = interior_pair(lines)
    x, y, z = map(float, lines[line_a].split())
    lines[line_b] = f"{x + 1e-14!r} {y!r} {z!r}"
    apart = math.dist((x, y, z), (x + 1e-14, y, z))
    rewrite(path, lines)
    with pytest.raises(ValueError) as refused:
        Geometry().load_msh(path)
    assert re.match(rf'^{re.escape(path)}: the tet with nodes [0-9 ]+ in volume entity 1 \("air"\) is flat: its '
                    rf'corners lie within [0-9.e-]+ m of one plane \(its nodes ({a} and {b}|{b} and {a}) are '
                    rf'{apart:.3g} m apart\), below 3e-11 m, 1e-9 of the mesh\'s extent: it has no volume for the '
                    rf'solver\. Mend the mesh where it was made: merge the nodes that should be one, or remesh '
                    rf'there$', str(refused.value)), str(refused.value)

    path, lines = gmsh_guide(tmp_path, "point.msh", 2.2)
    begin, end = lines.index("$Nodes") + 2, lines.index("$EndNodes")
    lines[begin:end] = [line.split()[0] + " 0.01 0.005 0.015" for line in lines[begin:end]]
    tets = sum(line.split()[1:2] == ["4"] for line in lines[lines.index("$Elements") + 2:])
    rewrite(path, lines)
    with pytest.raises(ValueError, match=rf"^{re.escape(path)}: the corners of its {tets} tets all lie at one point, "
                                         r"\(0\.01, 0\.005, 0\.015\): the mesh has no extent\. Write the file again "
                                         r"with its coordinates$"):
        Geometry().load_msh(path)

    path, lines = gmsh_guide(tmp_path, "names.msh", 2.2)
    begin = lines.index("$PhysicalNames")
    tags = {line.split()[2].strip('"'): int(line.split()[1]) for line in lines[begin + 2:lines.index("$EndPhysicalNames")]}
    lines = [line.replace('"port2"', '"port1"') for line in lines]
    rewrite(path, lines)
    with pytest.raises(ValueError, match="^" + re.escape(
            f'{path}: $PhysicalNames: face groups {min(tags["port1"], tags["port2"])} and '
            f'{max(tags["port1"], tags["port2"])} are both named "port1", and a port or boundary placed on that name '
            f'would take the first alone. Give each group its own name, or make them one group') + "$"):
        Geometry().load_msh(path)


def test_material_classes_take_the_layout_builders_calls(loaded):
    air = Air(maxh=None)
    d = Dielectric(4.4, maxh=2e-4, tand=0.02, conductivity=0.0, cond_diag=[1.0, 2.0, 3.0])
    assert (air.er, air.ur, air.tand, air.conductivity, air.maxh) == (1.0, 1.0, 0.0, 0.0, None)
    assert d.cond_diag == (1.0, 2.0, 3.0) and d.maxh == 2e-4
    assert repr(d) == "Dielectric(4.4, tand=0.02, cond_diag=(1.0, 2.0, 3.0), maxh=0.0002)"
    with pytest.raises(ValueError):
        Dielectric(2.0, cond_diag=[1.0, 2.0])
    with pytest.raises(TypeError):
        Dielectric("high")
    loaded.set_material(["a"], air)
    loaded.set_material(["b"], d)
    text = repr(loaded.model())
    assert "er: 4.4, ur: 1.0, tand: 0.02, conductivity: 0.0, cond_diag: Some([1.0, 2.0, 3.0])" in text
    assert [n for _, n, _ in loaded.group_names()] == ["air_1", "dielectric_1"]
