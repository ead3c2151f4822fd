"""Plain bad input from Python: a ValueError, TypeError or KeyError that names the
argument, raised before anything changes (never a PanicException, never a silent NaN
or zero result), and messages in the user's terms."""

import math

import numpy as np
import pytest

import quellon._native as native
from quellon._native import Geometry, Simulation, TdSession, SweepResult
from quellon.materials import Air, Dielectric
from box_grid import box_grid_msh

PanicException = native._testing.PanicException


@pytest.fixture(scope="module")
def guide_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("bad_input") / "guide.msh"
    path.write_text(box_grid_msh((2, 2, 2), (1.0, 0.5, 1.0),
                                 {"p1": ["zmin"], "p2": ["zmax"], "walls": ["xmin", "xmax", "ymin", "ymax"]}))
    return path


def loaded(path):
    g = Geometry()
    g.load_msh(path)
    return g


def guide(path, port1=None):
    """The geometry of a small guide with air, walls and two TE10 ports (port 1 from
    `port1`, a dict of add_rect_port arguments that replace the good ones)."""
    g = loaded(path)
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    good = dict(width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
    g.add_rect_port(["p1"], **{**good, **(port1 or {})})
    g.add_rect_port(["p2"], **good)
    return g


def state(g):
    """What a refused call must leave alone: the physics records and the materials."""
    return g.physics_since(0), [g.material(k) for k in ("air", "p1")], [n for _, n, _ in g.group_names()]


def names_argument(info, arg):
    """The argument's name appears in the message or in the note the binding attaches."""
    return arg in str(info.value) or f"while processing '{arg}'" in getattr(info.value, "__notes__", [])


PORT = dict(width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
COAX = dict(ri=1e-3, ro=3e-3, er=1.0, power=1.0)
LUMPED = dict(z0=50.0, l=0.0, direction=[1.0, 0.0, 0.0], width=0.0, height=0.0, power=1.0)

# (call on a loaded guide without ports, exception, argument, message start)
GEOMETRY_CASES = [
    (lambda g: g.set_material([1], Air()), KeyError, "keys",
     "keys: object 1 does not exist: a loaded mesh has no objects; name its groups (air, p1, p2, walls)"),
    (lambda g: g.set_material(range(3), Air()), KeyError, "keys", "keys: object 0 does not exist"),
    (lambda g: g.set_material(["air"], Dielectric(2.0, tand=0.01).__class__.__new__(Dielectric)), AttributeError,
     "material", "'Dielectric' object has no attribute"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "width": math.inf}), ValueError, "width",
     "width must be 0 (the port face's own size) or a length from 1e-100 to 1e100 m, got inf"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "width": math.nan}), ValueError, "width", "width must be"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "width": -1.0}), ValueError, "width", "width must be"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "height": 1e308}), ValueError, "height",
     "height must be 0 (the port face's own size) or a length from 1e-100 to 1e100 m, got 1e308"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "power": 1e308}), ValueError, "power",
     "power must be non-negative, finite and at most 1e100 W, got 1e308"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "power": -1.0}), ValueError, "power", "power must be"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "er": 0.0}), ValueError, "er", "er must be positive"),
    (lambda g: g.add_rect_port(["p1"], **{**PORT, "width": "wide"}), TypeError, "width", "must be real number"),
    (lambda g: g.add_coax_port(["p1"], **{**COAX, "ri": 5e-3}), ValueError, "ri",
     "ri must be smaller than ro (the inner conductor lies inside the outer one), got ri=0.005, ro=0.003"),
    (lambda g: g.add_coax_port(["p1"], **{**COAX, "z_axis": (0, 0, 0)}), ValueError, "z_axis",
     "z_axis must be three finite numbers, not all zero, got (0.0, 0.0, 0.0)"),
    (lambda g: g.add_lumped_port(["p1"], **{**LUMPED, "z0": 0.0}), ValueError, "z0", "z0 must be positive"),
    (lambda g: g.add_lumped_port(["p1"], **{**LUMPED, "direction": [0, 0, 0]}), ValueError, "direction",
     "direction must be three finite numbers, not all zero"),
    (lambda g: g.add_lumped_element(["p1"], r=-50.0, l=0.0, direction=[1, 0, 0], width=0.0, height=0.0),
     ValueError, "r", "r must be non-negative"),
    (lambda g: g.add_user_port(["p1"], e_field=(0, math.nan, 0), power=1.0), ValueError, "e_field",
     "e_field must be three finite numbers"),
    (lambda g: g.add_wave_port(["p1"], mode_kind="auto", mode_index=0, power=1.0, f0=-1e9), ValueError, "f0",
     "f0 must be positive"),
    (lambda g: g.add_surface_impedance(["walls"], conductivity=-5.8e7, mur=1.0, er=1.0), ValueError,
     "conductivity", "conductivity must be non-negative"),
    (lambda g: g.add_pml(["air"], direction=(0, 0, 1), inner_face=0.5, thickness=0.0, er_base=1.0, ur_base=1.0,
                         exponent=2.0, delta_max=1.0), ValueError, "thickness", "thickness must be a length"),
    (lambda g: g.add_floquet_port(["p1"], scan_theta_deg=math.inf, scan_phi_deg=0.0, mode_nr=0, power=1.0),
     ValueError, "scan_theta_deg", "scan_theta_deg must be finite"),
]


@pytest.mark.parametrize("call, exc, arg, message", GEOMETRY_CASES)
def test_geometry_refusals_name_the_argument_and_change_nothing(guide_path, call, exc, arg, message):
    g = loaded(guide_path)
    g.set_material(["air"], Air())
    before = state(g)
    with pytest.raises(exc) as info:
        call(g)
    text = info.value.args[0] if exc is KeyError else str(info.value)
    assert text.startswith(message), text
    assert names_argument(info, arg)
    assert state(g) == before


def test_port_width_zero_still_takes_the_face_size(guide_path):
    # 0 is the documented "measure it on the face", not a bad width.
    g = guide(guide_path, dict(width=0.0, height=0.0))
    mesh, _ = g.mesh()
    s = Simulation(mesh, g.model(), [200e6]).run_sweep().sparams
    assert np.all(np.isfinite(s)) and abs(s[0, 1, 0]) > 0.5


# (constructor call, exception, argument, message)
MATERIAL_CASES = [
    (lambda: Dielectric(-1.0), ValueError, "er", "er must be positive and finite, got -1.0"),
    (lambda: Dielectric(0.0), ValueError, "er", "er must be positive and finite, got 0.0"),
    (lambda: Dielectric(2.0, ur=0.0), ValueError, "ur", "ur must be positive and finite, got 0.0"),
    (lambda: Dielectric(2.0, tand=-0.1), ValueError, "tand", "tand must be non-negative and finite, got -0.1"),
    (lambda: Dielectric(2.0, conductivity=-1.0), ValueError, "conductivity", "conductivity must be non-negative"),
    (lambda: Dielectric(2.0, er_diag=(1.0, -2.0, 1.0)), ValueError, "er_diag", "er_diag must be positive"),
    (lambda: Dielectric(math.inf), ValueError, "er", "er must be finite, got inf"),
    (lambda: Dielectric("x"), TypeError, "er", "er must be a real number"),
]


@pytest.mark.parametrize("make, exc, arg, message", MATERIAL_CASES)
def test_material_refusals(make, exc, arg, message):
    with pytest.raises(exc, match="^" + message.replace("(", r"\(").replace(")", r"\)")) as info:
        make()
    assert names_argument(info, arg)


def test_materials_spoilt_after_construction_are_refused_natively(guide_path):
    # The geometry reads material objects itself: a duck-typed one, or one changed after
    # it was made, meets the same check when it is placed and when the model is built.
    class Slab:
        maxh = None
        er, ur, tand, conductivity = -4.0, 1.0, 0.0, 0.0
        cond_diag = er_diag = ur_diag = debye = drude = None

    g = loaded(guide_path)
    with pytest.raises(ValueError, match=r"^er must be positive and finite, got -4\.0") as info:
        g.set_material(["air"], Slab())
    assert names_argument(info, "material") and g.group_names() == []
    d = Dielectric(2.0)
    g.set_material(["air"], d)
    d.ur = 0.0
    with pytest.raises(ValueError, match=r"^ur must be positive and finite, got 0\.0$"):
        g.model()


@pytest.fixture(scope="module")
def guide_model(guide_path):
    g = guide(guide_path)
    mesh, _ = g.mesh()
    return mesh, g.model()


# (call, exception, argument, message)
def td_and_fd_cases():
    return [
        (lambda m: TdSession.box_cavity(0, 2, 2, 1.0, 1.0, 1.0, 1), ValueError, "nx",
         "nx, ny and nz must be at least 1 cell each, got nx=0, ny=2, nz=2"),
        (lambda m: TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 0), ValueError, "order",
         "order must be at least 1 (the DG polynomial degree), got 0"),
        (lambda m: TdSession.from_model(*m, 0), ValueError, "order",
         "order must be at least 1 (the DG polynomial degree), got 0"),
        (lambda m: Simulation(*m, [1e9], order=[1]), TypeError, "order",
         "expected an int (1 or 2) or a str ('adaptive'), got 'list'"),
        (lambda m: Simulation(*m, [1e9], order=3), ValueError, "order", "order must be 1, 2 or 'adaptive', got 3"),
        (lambda m: TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 1).transient(
            np.zeros(144, dtype=np.int32), dt=0.1, steps=1), TypeError, "y0",
         "expected a NumPy float64 array, got an array of int32"),
        (lambda m: native.renormalize_sparams(np.zeros((1, 1, 1), dtype=np.complex64), [50.0], 50.0), TypeError,
         "sparams", "expected a NumPy complex128 array, got an array of complex64"),
        (lambda m: native.renormalize_sparams(np.zeros((1, 1, 1), dtype=np.complex128), "50", 50.0), TypeError,
         "z_old", "expected a NumPy float64 array, got 'str'"),
    ]


@pytest.mark.parametrize("case", range(len(td_and_fd_cases())))
def test_solver_refusals_name_the_argument(guide_model, case):
    call, exc, arg, message = td_and_fd_cases()[case]
    with pytest.raises(exc) as info:
        call(guide_model)
    assert str(info.value).startswith(message), str(info.value)
    assert names_argument(info, arg)
    assert not isinstance(info.value, PanicException)


def test_a_rectangular_port_on_a_turned_face_is_refused():
    # The analytic port takes its guide along the model's axes: a guide turned 45 degrees
    # in its plane would be solved as its bounding box, with no word.
    g = Geometry()
    box = g.add_box((20e-3, 19.5e-3, 30e-3), position=(-10e-3, -9.75e-3, 0))
    g.rotate(box, math.pi / 4, (0, 0, 1), (0, 0, 0))
    g.set_material([box], Air())
    faces = list(g.faces_of(box))
    for top in (False, True):
        g.add_rect_port([faces[i] for i in g.select_extreme(faces, "z", top)], width=0, height=0, mode=(1, 0),
                        er=1.0, power=1.0)
    mesh, _ = g.mesh(maxh=4e-3)
    with pytest.raises(ValueError, match=r"rectangular port on tag .*fills 50\.\d % .*use add_wave_port"):
        Simulation(mesh, g.model(), [9e9]).run_sweep()
