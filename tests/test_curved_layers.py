"""Thin curved layers (a tube's wall, a coating, a coax gap) thinner than the elements
around them: each region keeps its drawn volume, its surface nodes lie on its drawn
surfaces, whether built in Python or read from a STEP file, at a given maxh and at the
default size. The chords of a layer's two surfaces once sagged into it independently,
and a tube 5e-3 thick meshed some 40 % too thick with no word."""
import math
import warnings

import numpy as np
import pytest

from quellon import Geometry
from quellon.materials import Dielectric

R, L = 0.5, 0.2


def region_volumes(mesh):
    """Each volume tag's volume, by tag."""
    nodes, _, _, tets, tags = mesh.viewer()
    p = np.asarray(nodes).reshape(-1, 3)
    t = np.asarray(tets).reshape(-1, 4)
    a, b, c, d = (p[t[:, k]] for k in range(4))
    v = np.abs(np.einsum("ij,ij->i", np.cross(b - a, c - a), d - a)) / 6
    tags = np.asarray(tags)
    return {int(k): float(v[tags == k].sum()) for k in np.unique(tags)}


def surface_points(mesh):
    nodes, tris, _, _, _ = mesh.viewer()
    p = np.asarray(nodes).reshape(-1, 3)
    return p[np.unique(np.asarray(tris))]


def tube(w, how):
    """A round tube of outer radius R, wall w and length L: a cylinder with a void core,
    a revolved thin rectangle, or a cylinder around a core of its own region."""
    g = Geometry()
    if how == "revolved":
        t = g.revolve(g.add_polygon([(R - w, 0, 0), (R, 0, 0), (R, 0, L), (R - w, 0, L)]), (0, 0, 0), (0, 0, 1),
                      2 * math.pi)
    else:
        t = g.add_cylinder(R, L)
        core = g.add_cylinder(R - w, L)
        if how == "void":
            g.make_void([core])
        else:
            g.set_material([core], Dielectric(3.0))
    g.set_material([t], Dielectric(2.0))
    exact = {"wall": math.pi * (R**2 - (R - w) ** 2) * L}
    if how == "core":
        exact["core"] = math.pi * (R - w) ** 2 * L

    def distance(p):  # from the drawn surfaces
        r = np.hypot(p[:, 0], p[:, 1])
        return np.minimum.reduce([abs(r - R), abs(r - (R - w)), abs(p[:, 2]), abs(p[:, 2] - L)])
    return g, exact, distance


def tube_in_box(w):
    """The void-cored tube inside a box of air (its outside meshed coarser)."""
    g, exact, on_tube = tube(w, "void")
    g.set_material([g.add_box((1.4, 1.4, 0.6), (-0.7, -0.7, -0.2))], Dielectric(1.0))
    g.bring_to_front([0, 1])

    def distance(p):
        box = np.minimum.reduce([abs(abs(p[:, 0]) - 0.7), abs(abs(p[:, 1]) - 0.7), abs(p[:, 2] + 0.2),
                                 abs(p[:, 2] - 0.4)])
        return np.minimum(on_tube(p), box)
    return g, exact, distance


def coated_sphere(w):
    g = Geometry()
    g.set_material([g.add_sphere(R)], Dielectric(2.0))
    g.set_material([g.add_sphere(R - w)], Dielectric(3.0))
    exact = {"coating": 4 / 3 * math.pi * (R**3 - (R - w) ** 3), "core": 4 / 3 * math.pi * (R - w) ** 3}
    return g, exact, lambda p: np.minimum(abs(np.linalg.norm(p, axis=1) - R), abs(np.linalg.norm(p, axis=1) - (R - w)))


def coax(gap):
    """A cylinder of radius 0.5 with one of radius 0.5 - gap in front of it, its inner
    conductor of radius 0.15 voided: the gap a region of its own."""
    g = Geometry()
    outer, fill, inner = g.add_cylinder(R, L), g.add_cylinder(R - gap, L), g.add_cylinder(0.15, L)
    g.set_material([outer], Dielectric(2.0))
    g.set_material([fill], Dielectric(3.0))
    g.make_void([inner])
    exact = {"gap": math.pi * (R**2 - (R - gap) ** 2) * L, "fill": math.pi * ((R - gap) ** 2 - 0.15**2) * L}

    def distance(p):
        r = np.hypot(p[:, 0], p[:, 1])
        return np.minimum.reduce([abs(r - R), abs(r - (R - gap)), abs(r - 0.15), abs(p[:, 2]), abs(p[:, 2] - L)])
    return g, exact, distance


def step_tube(w, folder):
    """The void-cored tube as gmsh's OpenCASCADE writes it: one solid with a hole."""
    gmsh = pytest.importorskip("gmsh")
    path = str(folder / "tube.step")
    gmsh.initialize(["-noenv"], readConfigFiles=False, interruptible=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.model.add("tube")
        occ = gmsh.model.occ
        occ.cut([(3, occ.addCylinder(0, 0, 0, 0, 0, L, R))], [(3, occ.addCylinder(0, 0, 0, 0, 0, L, R - w))])
        occ.synchronize()
        gmsh.write(path)
    finally:
        gmsh.finalize()
    g = Geometry()
    # The file's numbers are taken as metres.
    (solid,), _ = g.add_step(path)
    g.set_material([solid], Dielectric(2.0))
    _, exact, distance = tube(w, "void")
    return g, exact, distance


# (name, model, maxh or None for the default size); the cases of several seconds run in
# the plain pass only (the sanitizers' pass meshes the others).
CASES = [
    ("void tube 1e-3", lambda _: tube(1e-3, "void"), 0.1),
    ("void tube 5e-3", lambda _: tube(5e-3, "void"), 0.1),
    ("void tube 5e-3 default size", lambda _: tube(5e-3, "void"), None),
    ("tube 1e-2 around a core", lambda _: tube(1e-2, "core"), 0.1),
    ("revolved tube 2.45e-3", lambda _: tube(2.45e-3, "revolved"), 0.1),
    ("tube 5e-3 in a box", lambda _: tube_in_box(5e-3), 0.1),
    ("coated sphere 5e-3", lambda _: coated_sphere(5e-3), 0.1),
    ("coated sphere 5e-3 default size", lambda _: coated_sphere(5e-3), None),
    ("coax gap 3e-3", lambda _: coax(3e-3), 0.1),
    ("coax gap 1e-2", lambda _: coax(1e-2), 0.05),
    ("STEP tube 5e-3", lambda folder: step_tube(5e-3, folder), 0.1),
]


HEAVY = {"void tube 1e-3", "tube 1e-2 around a core", "revolved tube 2.45e-3", "tube 5e-3 in a box", "coated sphere 5e-3",
         "coated sphere 5e-3 default size", "coax gap 3e-3", "void tube 5e-3 default size"}


# The cases whose mesh the face group test reads too: made once, with that test's group
# on the ring (a group only tags triangles; the mesh is the same without it).
RINGED = {"void tube 5e-3", "void tube 1e-3", "coax gap 3e-3"}


@pytest.fixture(scope="module")
def ringed():
    """mesh(case): (mesh, stats, the ring group's tag) of the case at its maxh of 0.1
    with the ring at z = 0 of its thin region (object 0) a face group of its own."""
    made = {}

    def mesh(case):
        if case not in made:
            (make, maxh), = [c[1:] for c in CASES if c[0] == case]
            g = make(None)[0]
            keys = g.faces_of(0)
            (ring,) = [keys[i] for i in g.select_extreme(keys, "z", False)]
            pec = g.add_pec([ring])
            with warnings.catch_warnings():
                # A warning about its thinness is fine; the volume must hold all the same.
                warnings.simplefilter("ignore")
                made[case] = (*g.mesh(maxh), g.physics_tag(pec))
        return made[case]
    return mesh


@pytest.mark.parametrize("case, make, maxh", [pytest.param(*c, id=c[0], marks=[pytest.mark.heavy] if c[0] in HEAVY
                                                           else []) for c in CASES])
def test_a_thin_curved_layer_keeps_its_volume_and_its_surfaces(case, make, maxh, tmp_path, ringed):
    g, exact, distance = make(tmp_path)
    if case in RINGED:
        mesh, stats, _ = ringed(case)
    else:
        with warnings.catch_warnings():
            # A warning about its thinness is fine; the volume must hold all the same.
            warnings.simplefilter("ignore")
            mesh, stats = g.mesh(maxh) if maxh else g.mesh()
    assert stats.quality_min > 1.0
    volumes = region_volumes(mesh)
    for name, v in exact.items():
        # The region of that volume: the nearest of the mesh's (the others differ by far more).
        got = min(volumes.values(), key=lambda x: abs(x / v - 1))
        assert got == pytest.approx(v, rel=0.01), (name, got / v - 1)
    # Every surface node on a drawn surface (within the kernel's resolution).
    p = surface_points(mesh)
    extent = np.linalg.norm(p.max(axis=0) - p.min(axis=0))
    assert distance(p).max() < 1e-6 * extent


def group_area(mesh, tag):
    nodes, tris, tri_tags, _, _ = mesh.viewer()
    p = np.asarray(nodes).reshape(-1, 3)
    t = np.asarray(tris).reshape(-1, 3)[np.asarray(tri_tags) == tag]
    return 0.5 * np.linalg.norm(np.cross(p[t[:, 1]] - p[t[:, 0]], p[t[:, 2]] - p[t[:, 0]]), axis=1).sum()


@pytest.mark.parametrize("case, inner", [
    pytest.param("void tube 5e-3", R - 5e-3, id="tube 5e-3"),
    pytest.param("coax gap 3e-3", R - 3e-3, id="coax gap 3e-3", marks=pytest.mark.heavy),
    pytest.param("void tube 1e-3", R - 1e-3, id="tube 1e-3", marks=pytest.mark.heavy),
])
def test_a_face_group_on_a_thin_end_ring_keeps_its_area(case, inner, ringed):
    # The ring at z = 0 of the thin region (object 0): a face of its own, its area that
    # of the drawn ring. It once lay 36 % too large, or was no face at all below 1.5e-2.
    mesh, _, tag = ringed(case)
    assert group_area(mesh, tag) == pytest.approx(math.pi * (R**2 - inner**2), rel=0.01)
