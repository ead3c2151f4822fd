"""Ports checked against the faces they sit on when a Simulation is built: a size that
is not the face's (a 20 mm port on a 22.86 mm guide, a guide drawn in millimetres with
sizes in metres, wrong coax radii or an axis off the centre) is a ValueError naming
the port and both sizes; an absorbing boundary inside the model is refused; a lumped
port that a conductor shorts gets a warning. Two records on one face, a port declared
for another filling than its face's, a Floquet wave that the cell's side walls short, a
coaxial port off the line's cross-section and a matched layer that does not fit its
solid or the medium it ends are refused (a layer whose loss the mesh cannot follow
warned). A port or boundary whose key names no face is refused by the model and by both
domains' set-ups."""

import inspect
import re
import warnings

import pytest

from quellon import Geometry, Simulation, TdSession
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh

A, B = 22.86e-3, 10.16e-3
RI, RO, LC = 0.65e-3, 1.5e-3, 5e-3


def guide_box(tmp_path, scale=1.0, sides=("pec", "pec"), filling=None, layer=False):
    """A 2 x 2 x 4 grid of the box a x b x 20 mm (times `scale`), ports on both ends;
    the x and y side walls are perfect electric or magnetic walls. With `layer` the
    first two cells along z (z < 10 mm) are the volume "pml"."""
    path = tmp_path / "box.msh"
    path.write_text(box_grid_msh((2, 2, 4), (A * scale, B * scale, 20e-3 * scale),
                                 {"p1": ["zmin"], "p2": ["zmax"], "xw": ["xmin", "xmax"], "yw": ["ymin", "ymax"]},
                                 slab=("pml", 2) if layer else None))
    g = Geometry()
    g.load_msh(str(path))
    g.set_material(["air"], filling or Air())
    for name, kind in zip(("xw", "yw"), sides):
        (g.add_pec if kind == "pec" else g.add_pmc)([name])
    return g


def rect(width=A, height=B, scale=1.0):
    def build(tmp_path):
        g = guide_box(tmp_path, scale)
        for p in ("p1", "p2"):
            g.add_rect_port([p], width=width, height=height, mode=(1, 0), er=1.0, power=1.0)
        return g
    return build


def rect_in(filling, er, sides=("pec", "pec")):
    def build(tmp_path):
        g = guide_box(tmp_path, sides=sides, filling=filling)
        for p in ("p1", "p2"):
            g.add_rect_port([p], width=A, height=B, mode=(1, 0), er=er, power=1.0)
        return g
    return build


def two_on_one_face(second):
    """TE10 ports on both ends, and `second(g)` adding a record on the face "p1"."""
    def build(tmp_path):
        g = rect()(tmp_path)
        second(g)
        return g
    return build


def floquet(sides, mode_nr=1, phi=0.0):
    def build(tmp_path):
        g = guide_box(tmp_path, sides=sides)
        for p in ("p1", "p2"):
            g.add_floquet_port([p], scan_theta_deg=0.0, scan_phi_deg=phi, mode_nr=mode_nr, power=1.0)
        return g
    return build


def layered(direction=(0, 0, -1), inner_face=10e-3, thickness=10e-3, er_base=1.0, delta_max=3.0):
    """A TE10 port at z = 20 mm and a perfectly matched layer ending the guide over
    z < 10 mm: by default one that grows along -z from the air it ends."""
    def build(tmp_path):
        g = guide_box(tmp_path, layer=True)
        g.add_rect_port(["p2"], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
        g.add_pml(["pml"], direction=direction, inner_face=inner_face, thickness=thickness, er_base=er_base,
                  ur_base=1.0, exponent=2.0, delta_max=delta_max)
        return g
    return build


def lumped(width=A, height=B, sides=("pmc", "pec")):
    # The current runs along y between the conducting y walls; magnetic x walls leave
    # the sheet's sides free.
    def build(tmp_path):
        g = guide_box(tmp_path, sides=sides)
        for p in ("p1", "p2"):
            g.add_lumped_port([p], z0=50.0, l=0.0, direction=(0, 1, 0), width=width, height=height, power=1.0)
        return g
    return build


def faces_at(g, obj, axis, value, outer=False):
    keys = [k for k in g.faces_of(obj) if not outer or k[3] == -2]
    return [k for k, (c, _, _) in zip(keys, g.extents(keys)) if abs(c[axis] - value) < 1e-9]


def coax(ri=RI, ro=RO, origin=(0.0, 0.0, 0.0), centre=(0.0, 0.0), on_wall=False):
    """A 5 mm air coax whose bottom end (z = 0) is the port (with `on_wall` its outer
    wall), the top end absorbing."""
    def build(tmp_path):
        g = Geometry()
        line = g.add_cylinder(RO, LC, (centre[0], centre[1], 0.0), maxh=0.5e-3)
        pin = g.add_cylinder(RI, LC, (centre[0], centre[1], 0.0), maxh=0.5e-3)
        g.make_void([pin])
        g.set_material([line], Air())
        port = faces_at(g, line, 2, LC / 2, outer=True)[:1] if on_wall else faces_at(g, line, 2, 0.0)
        g.add_coax_port(port, ri=ri, ro=ro, er=1.0, power=1.0, origin=origin, z_axis=(0, 0, -1))
        g.add_abc(faces_at(g, line, 2, LC))
        return g
    return build


def absorbing_air(outer_only):
    """Air over a substrate slab, the absorbing boundary on the air box's outer faces or
    on every face of it, the air/substrate interface included."""
    def build(tmp_path):
        g = Geometry()
        air = g.add_box((0.04, 0.04, 0.02), (-0.02, -0.02, 0.0), maxh=8e-3)
        sub = g.add_box((0.02, 0.02, 1.6e-3), (-0.01, -0.01, 0.0), maxh=4e-3)
        g.set_material([air], Air())
        g.set_material([sub], Dielectric(4.4))
        g.add_abc([k for k in g.faces_of(air) if k[3] == -2 or not outer_only])
        return g
    return build


REFUSED = [
    ("rectangular port narrower than its face", rect(width=20e-3),
     r"rectangular port on tag \d+ \(port 1\): width 0\.02 m does not match its face, whose extent across its "
     r"wider side is 0\.02286 m; give the face's size, or 0 to take it from the face$"),
    ("rectangular port of the wrong height", rect(height=9e-3),
     r"rectangular port on tag \d+ \(port 1\): height 0\.009 m does not match its face, whose extent across its "
     r"narrower side is 0\.01016 m"),
    ("guide in millimetres, port in metres", rect(scale=1e3),
     r"rectangular port on tag \d+ \(port 1\): width 0\.02286 m does not match its face, whose extent across its "
     r"wider side is 22\.86 m \(they differ by a factor of 1000: are the model and the port given in the same "
     r"unit, metres\?\)"),
    ("lumped sheet of another width", lumped(width=20e-3),
     r"lumped port on tag \d+ \(port 1\): width 0\.02 m does not match its face, whose width across the current "
     r"is 0\.02286 m"),
    ("lumped gap of another length", lumped(height=1e-3),
     r"lumped port on tag \d+ \(port 1\): height 0\.001 m does not match its face, whose length along the current "
     r"is 0\.01016 m"),
    ("coax inner radius", coax(ri=0.5e-3),
     r"coaxial port on tag \d+ \(port 1\): ri 0\.0005 m does not match its face, whose inner radius about the "
     r"port's axis is 0\.00065 m"),
    ("coax outer radius", coax(ro=1.6e-3),
     r"coaxial port on tag \d+ \(port 1\): ro 0\.0016 m does not match its face, whose outer radius about the "
     r"port's axis is 0\.0015"),
    ("coax radii in millimetres", coax(ri=0.65, ro=1.5),
     r"coaxial port on tag \d+ \(port 1\): ro 1\.5 m does not match its face, .* \(they differ by a factor of "
     r"1000: are the model and the port given in the same unit, metres\?\)"),
    ("coax axis off the centre", coax(origin=(0.2e-3, 0.0, 0.0)),
     r"coaxial port on tag \d+ \(port 1\): ro 0\.0015 m does not match its face, whose outer radius about the "
     r"port's axis is 0\.00169\d* m"),
    ("coax port on the line's wall", coax(on_wall=True),
     r"coaxial port on tag \d+ \(port 1\): its face is not a flat cross-section of the line: its nodes lie up to "
     r"5\.000e-3 m off the plane through its centre across the port's axis \(0\.000, 0\.000, -1\.000\), as on a wall "
     r"along the line"),
    ("two ports on one face", two_on_one_face(
        lambda g: g.add_rect_port(["p1"], width=A, height=B, mode=(2, 0), er=1.0, power=1.0)),
     r"rectangular port on tag (\d+) \(port 1\) and rectangular port on tag (?!\1)\d+ \(port 3\) lie on the same "
     r"face: 8 of their triangles coincide, the first near \(.*\) m; a face carries one port, in one mode: put each "
     r"port on a face of its own$"),
    ("a port face also a conductor", two_on_one_face(lambda g: g.add_pec(["p1"])),
     r"rectangular port on tag \d+ \(port 1\) and PEC on tag \d+ lie on the same face: 8 of their triangles "
     r"coincide, .*; a face takes one port or boundary condition, as two act there together as neither: keep one of "
     r"them$"),
    ("a surface impedance on a port face", two_on_one_face(
        lambda g: g.add_surface_impedance(["p1"], conductivity=5.8e7, mur=1.0, er=1.0)),
     r"rectangular port on tag \d+ \(port 1\) and surface impedance on tag \d+ lie on the same face"),
    ("port of an empty guide in a filled one", rect_in(Dielectric(2.2), er=1.0),
     r"rectangular port on tag \d+ \(port 1\): its mode is that of a guide filled with er 1 \(ur 1\), but the "
     r"material at its face has er 2\.2 and ur 1 \(volume tag \d+\), near \(.*\) m; give the port the er of its "
     r"filling"),
    ("port of an unmagnetic guide in a magnetic one", rect_in(Dielectric(2.2, ur=3.0), er=2.2),
     r"rectangular port on tag \d+ \(port 1\): .* has er 2\.2 and ur 3 \(volume tag \d+\)"),
    ("floquet wave along conducting side walls", floquet(("pec", "pec")),
     r"floquet port on tag \d+ \(port 1\): its TE/S plane wave \(mode_nr 1, scan_phi_deg 0\) has its electric "
     r"field along the conducting side walls \(tag \d+\), which short it out"),
    ("floquet wave turned against its walls", floquet(("pmc", "pec"), mode_nr=2),
     r"floquet port on tag \d+ \(port 1\): its TM/P plane wave \(mode_nr 2, scan_phi_deg 0\) has its electric "
     r"field along the conducting side walls \(tag \d+\) and its magnetic field along the magnetic side walls "
     r"\(tag \d+\)"),
    ("layer growing away from its solid", layered(direction=(0, 0, 1)),
     r"perfectly matched layer on volume tag \d+: its solid spans z = 0 to 0\.01 m and meets the model at z = 0\.01 "
     r"m, so it grows along -z from there; given direction \(0, 0, 1\) and inner_face 0\.01 m it grows along \+z "
     r"from z = 0\.01 m, so no part of its solid has loss: give inner_face=0\.01 and a direction along -z$"),
    ("layer starting at its far end", layered(inner_face=0.0),
     r"perfectly matched layer on volume tag \d+: .* given direction \(0, 0, -1\) and inner_face 0 m it grows "
     r"along -z from z = 0 m, so no part of its solid has loss"),
    ("layer thicker than its solid", layered(thickness=20e-3),
     r"perfectly matched layer on volume tag \d+: thickness 0\.02 m is not its solid's 0\.01 m along z: the loss "
     r"would stop short of delta_max at its outer face; give thickness=0\.01$"),
    ("layer of another medium than it ends", layered(er_base=4.0),
     r"perfectly matched layer on volume tag \d+: er_base 4 and ur_base 1 are not the medium it ends: across its "
     r"inner face it meets er 1 and ur 1 \(volume tag \d+\), so the layer would add a step of material there"),
    ("absorbing boundary inside the model", absorbing_air(outer_only=False),
     r"absorbing boundary on tag \d+: \d+ of its \d+ triangles lie inside the model, between volume tag \d+ and "
     r"volume tag \d+ \(the first near \(.*\) m\), where it would be a lossy sheet; an absorbing boundary belongs on "
     r"the model's outer faces: select only those$"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_port_that_does_not_fit_its_face_is_refused(tmp_path, build, message):
    g = build(tmp_path)
    mesh, _ = g.mesh()
    with pytest.raises(ValueError, match="^" + message):
        Simulation(mesh, g.model(), [10e9])


ACCEPTED = [
    ("rectangular port of its face's size", rect()),
    ("rectangular port measured on its face", rect(width=0.0, height=0.0)),
    ("lumped sheet of its face's size", lumped()),
    ("lumped sheet measured on its face", lumped(width=0.0, height=0.0)),
    ("coax on its axis", coax()),
    ("coax off the origin, the axis taken from the face", coax(origin=None, centre=(3e-3, -1e-3))),
    ("absorbing boundary on the outer faces", absorbing_air(outer_only=True)),
    ("port of a filled guide", rect_in(Dielectric(2.2), er=2.2)),
    ("floquet wave across its conducting walls", floquet(("pmc", "pec"))),
    ("floquet wave turned with its walls", floquet(("pec", "pmc"), phi=90.0)),
    ("layer that ends its guide", layered()),
]


@pytest.mark.parametrize("build", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_ports_that_fit_their_faces_set_up_quietly(tmp_path, build):
    g = build(tmp_path)
    mesh, _ = g.mesh()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        Simulation(mesh, g.model(), [8e9])


def test_a_layer_whose_loss_the_mesh_cannot_follow_gets_a_warning(tmp_path):
    # k delta_max h at 10 GHz with 5 mm cells: about 2e6, where 3 absorbs.
    g = layered(delta_max=1e6)(tmp_path)
    mesh, _ = g.mesh()
    with pytest.warns(RuntimeWarning, match=r"^perfectly matched layer on volume tag \d+: its loss rises to delta_max "
                                            r"1000000, so at 10\.000 GHz the field falls by a factor e\^\d+ across one "
                                            r"of its elements \(about \d\.\d\de-3 m\): the mesh cannot follow that decay"):
        Simulation(mesh, g.model(), [10e9])


def test_a_lumped_port_shorted_along_its_sheet_gets_a_warning(tmp_path):
    # Conducting x walls run along both sides of each sheet, from one end of the gap
    # to the other.
    g = lumped(sides=("pec", "pec"))(tmp_path)
    mesh, _ = g.mesh()
    with pytest.warns(RuntimeWarning) as record:
        Simulation(mesh, g.model(), [10e9])
    texts = [str(w.message) for w in record]
    assert len(texts) == 2
    for n, text in enumerate(texts, start=1):
        assert re.fullmatch(rf"lumped port on tag \d+ \(port {n}\): a perfect conductor runs along its sheet from one "
                            r"end of the gap to the other, so the port is shorted", text), text


# A port, boundary, conductor or far-field surface given a key that can never name a
# face (a solid's id, a void, a volume group or an object of a loaded mesh) is refused
# by the call that places it, naming the key, and nothing is placed: it used to mesh as
# a group of tetrahedra (a conductor's and the far-field surface's until the model, or
# until compute_farfield returned None).
def solid_id(kind):
    def place(g):
        box = g.add_box((A, B, 20e-3), maxh=8e-3)
        g.set_material([box], Air())
        add, label = {
            "port": (lambda: g.add_rect_port([box], width=A, height=B, mode=(1, 0), er=1.0, power=1.0),
                     "rectangular port"),
            "conductor": (lambda: g.add_pec([box]), "PEC"),
            "far field": (lambda: g.add_far_field([box]), "far-field surface"),
        }[kind]
        return add, label, rf"object {box}", rf"object {box} is a solid, whose faces have keys of their own " \
            rf"\(Geometry\.faces_of\({box}\)\)"
    return place


def on_a_void(kind):
    def place(g):
        box = g.add_box((A, B, 20e-3), maxh=8e-3)
        pin = g.add_cylinder(1e-3, 20e-3, (A / 2, B / 2, 0.0))
        g.make_void([pin])
        g.set_material([box], Air())
        add, label = {"boundary": (lambda: g.add_abc([pin]), "ABC"), "conductor": (lambda: g.add_pec([pin]), "PEC"),
                      "far field": (lambda: g.add_far_field([pin]), "far-field surface")}[kind]
        return add, label, rf"object {pin}", rf"object {pin} is a void"
    return place


NEVER_A_FACE = [("a port on a solid's id", solid_id("port")), ("a conductor on a solid's id", solid_id("conductor")),
                ("a far-field surface on a solid's id", solid_id("far field")),
                ("an absorbing boundary on a void", on_a_void("boundary")),
                ("a conductor on a void", on_a_void("conductor")),
                ("a far-field surface on a void", on_a_void("far field"))]


@pytest.mark.parametrize("place", [c[1] for c in NEVER_A_FACE], ids=[c[0] for c in NEVER_A_FACE])
def test_a_key_that_is_never_a_face_is_refused_where_it_is_placed(place):
    g = Geometry()
    add, label, key, why = place(g)
    with pytest.raises(ValueError, match=rf"^{label} on {key} lies on no face: {why}; a port or boundary takes face "
                                         r"keys, or a sheet$"):
        add()
    # Nothing was placed: the mesh has no group for it and its model is sound.
    mesh, stats = g.mesh()
    assert list(stats.groups) == ["air_1"]
    assert "faces: [], pec_tags: []" in repr(g.model())


# A face key that matches no face of the built model is known only once it is built:
# the model of its mesh refuses it naming the record and the key; a model made before
# the mesh is refused by both set-ups naming the record and the tag, where it used to
# sweep with the port left out.
def role_the_solid_lacks(kind):
    def place(g):
        box = g.add_box((A, B, 20e-3), maxh=8e-3)
        g.set_material([box], Air())
        (g.add_abc if kind == "ABC" else g.add_pec)([(box, 6, box, -2)])
        return kind, rf"face key \({box}, 6, {box}, -2\)", "the key matches no face of the meshed model"
    return place


FACELESS = [("a conductor on a role the box lacks", role_the_solid_lacks("PEC")),
            ("an absorbing boundary on a role the box lacks", role_the_solid_lacks("ABC"))]


@pytest.mark.parametrize("place", [c[1] for c in FACELESS], ids=[c[0] for c in FACELESS])
def test_a_key_that_names_no_face_is_refused_in_both_domains(place):
    g = Geometry()
    label, key, why = place(g)
    before = g.model()  # the tags the mesh will give, not yet checked against faces
    mesh, _ = g.mesh()
    with pytest.raises(ValueError, match=rf"^{label} \(physics object \d+\) on {key} lies on no face: {why}; a port "
                                         r"or boundary takes face keys, or a sheet$"):
        g.model()
    no_face = (rf"^{label} face tag \d+ has no triangles: its key names no face of the mesh \(a solid's id or a "
               r"volume group where face keys are wanted\?\)$")
    with pytest.raises(ValueError, match=no_face):
        Simulation(mesh, before, [10e9])
    with pytest.raises(ValueError, match=no_face):
        TdSession.from_model(mesh, before, 1)


@pytest.mark.parametrize("add, key, why", [
    (lambda g: g.add_abc(["air"]), "group 'air'", "group 'air' of the loaded mesh holds 3-D elements, not faces"),
    (lambda g: g.add_pmc([0]), "object 0", "a loaded mesh has no objects: name its face groups"),
    (lambda g: g.add_far_field(["air"]), "group 'air'",
     "group 'air' of the loaded mesh holds 3-D elements, not faces"),
    (lambda g: g.add_lumped_port([(0, 1, 0, -2)], z0=50.0, l=0.0, direction=(0, 1, 0), width=0.0, height=0.0,
                                 power=1.0),
     r"face key \(0, 1, 0, -2\)", "a loaded mesh has no objects: name its face groups"),
])
def test_a_loaded_mesh_refuses_keys_that_name_no_face_group(tmp_path, add, key, why):
    g = guide_box(tmp_path)
    g.add_rect_port(["p1"], width=A, height=B, mode=(1, 0), er=1.0, power=1.0)
    with pytest.raises(ValueError, match=rf" on {key} lies on no face: {re.escape(why)};"):
        add(g)
    g.mesh()
    assert repr(g.model()).count("Rectangular") == 1


def test_the_package_warns_as_quellon_at_the_calling_line(tmp_path):
    # A filter on the module "quellon" selects the package's own warnings, whoever calls
    # it (the test configuration turns them into errors so); the warning still points
    # at the caller's line.
    g = lumped(sides=("pec", "pec"))(tmp_path)
    mesh, _ = g.mesh()
    model = g.model()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warnings.filterwarnings("error", module="quellon")
        with pytest.raises(RuntimeWarning, match="so the port is shorted$"):
            Simulation(mesh, model, [10e9])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        Simulation(mesh, model, [10e9])
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)] * 2
