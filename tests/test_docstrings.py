"""Every public class, method and function of the package carries a docstring, and
every callable a docstring names exists in Python: `Class.method`, `name(...)` and
"see `name`" references resolve, and no docstring points at native code (`a::b`,
[`link`])."""

import builtins
import inspect
import re

import pytest

import quellon
import quellon._native
import quellon.materials

MODULES = (quellon, quellon._native, quellon.materials)
# Names of mathematics and placeholders that docstrings call without defining them.
MATHS = {"exp", "sqrt", "cos", "sin", "tan", "log", "log10", "ln", "abs", "max", "min", "diag", "Re", "Im"}
SPAN = re.compile(r"``(.+?)``|`([^`]+)`")
CALL = re.compile(r"(?<![\w.])([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)*)\(")
DOTTED = re.compile(r"(?<![\w.])([A-Za-z_]\w*(?:\.[A-Za-z_]\w*)+)(?![\w(])")
NATIVE = re.compile(r"\[`[^`]*`\]|[A-Za-z_][\w.]*::[\w:]+")
SEE = re.compile(r"\bsee\s+(?:the\s+)?`([A-Za-z_][\w.]*)`", re.IGNORECASE)


def public(namespace):
    return [n for n in dir(namespace) if not n.startswith("_")]


def module_names():
    return {n: getattr(m, n) for m in MODULES for n in public(m) if not inspect.ismodule(getattr(m, n))}


def documented():
    """(qualified name, object, owning class or None) of every public callable, and of
    every property (whose docstring may be empty, but may name only what exists)."""
    out, seen = [], set()
    for name, obj in sorted(module_names().items()):
        if id(obj) in seen or not callable(obj):
            continue
        seen.add(id(obj))
        out.append((name, obj, None))
        if inspect.isclass(obj):
            for attr in sorted(vars(obj)):
                if attr.startswith("_"):
                    continue
                member = getattr(obj, attr)
                if callable(member) or inspect.isdatadescriptor(vars(obj)[attr]):
                    out.append((f"{name}.{attr}", vars(obj)[attr] if not callable(member) else member, obj))
    return out


CALLABLES = [(n, o, c) for n, o, c in documented() if callable(o)]


def parameters(obj):
    try:
        return set(inspect.signature(obj).parameters)
    except (TypeError, ValueError):
        return set()


def resolves(path, owner, names):
    head, *rest = path.split(".")
    if head in names:
        obj = names[head]
    elif owner is not None and hasattr(owner, head):
        obj = getattr(owner, head)
    else:
        return False
    for part in rest:
        if not hasattr(obj, part):
            return False
        obj = getattr(obj, part)
    return True


def unresolved(doc, obj, owner, names):
    """The references of `doc` that name nothing in Python."""
    bad = [m.group(0) for m in NATIVE.finditer(doc)]
    allowed = parameters(obj) | MATHS | set(dir(builtins))
    for m in SPAN.finditer(doc):
        code = m.group(1) or m.group(2)
        for call in CALL.finditer(code):
            path = call.group(1)
            if len(path) > 1 and path not in allowed and not resolves(path, owner, names):
                bad.append(path + "(")
        for dotted in DOTTED.finditer(code):
            path = dotted.group(1)
            if path[0].isupper() and not resolves(path, owner, names):
                bad.append(path)
    bad += [m.group(1) for m in SEE.finditer(doc) if not resolves(m.group(1), owner, names)]
    for m in re.finditer(r":(?:meth|func|class):`~?([\w.]+)`", doc):
        if not resolves(m.group(1), owner, names):
            bad.append(m.group(1))
    return list(dict.fromkeys(bad))


@pytest.mark.parametrize("name, obj, owner", CALLABLES, ids=[n for n, _, _ in CALLABLES])
def test_every_public_callable_has_a_docstring(name, obj, owner):
    doc = inspect.getdoc(obj)
    assert doc and doc.strip(), f"{name} has no docstring"


def test_docstrings_name_only_what_exists():
    names = module_names()
    bad = {}
    for name, obj, owner in documented():
        doc = obj.__doc__ or ""
        found = unresolved(doc, obj, owner, names)
        if found:
            bad[name] = found
    assert bad == {}


def test_the_checks_catch_what_they_are_for():
    names = module_names()
    g = quellon.Geometry
    cases = [
        ("See `Geometry::auto_refine`.", ["Geometry::auto_refine"]),
        ("Name in [`Stack::materials`].", ["[`Stack::materials`]"]),
        ("from :meth:`ProblemFD.element_errors`.", ["ProblemFD.element_errors"]),
        ("the default of `Simulation.run_sweep`; see `polygon_sheet`.", ["polygon_sheet"]),
        ("`mesh()` and `make_void([k])`, then `nonesuch(1)`.", ["nonesuch("]),
        ("``g(t) = exp(-t)``, `len(x)`, `target_elements(i)` (a parameter) and `Geometry.mesh`.", []),
    ]
    for doc, want in cases:
        assert unresolved(doc, g.mesh, g, names) == want, doc


def test_version_is_that_of_pyproject():
    # The tree's pyproject.toml is the one source; an installed wheel's metadata is
    # made from it (the wheel command checks that copy).
    import tomllib
    from pathlib import Path

    pyproject = Path(quellon.__file__).resolve().parent.parent / "pyproject.toml"
    if not pyproject.is_file():
        pytest.skip("the package is not in its source tree")
    assert re.fullmatch(r"\d+\.\d+\.\d+\S*", quellon.__version__)
    assert quellon.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]


# Units. Every argument or property that carries a unit has a docstring naming one of
# the words of its kind (SI; micrometres where a document is read in them).
UNITS = {
    "length": r"\bm\b|\bm\^|metres?\b|meters?\b|micrometres?\b|microns?\b|µm|length unit",
    "frequency": r"\bHz\b|hertz",
    "time": r"(?<![\w'])s\b|seconds?\b",
    "power": r"\bW\b|watts?\b",
    "impedance": r"\bohms?\b|Ω",
    "conductivity": r"\bS/m\b",
    "field": r"\bV/m\b|\bV\b",
    "magnetic field": r"\bA/m\b",
    "current density": r"\bA/m(\^2|²)",
    "inductance": r"\bH\b|henr(y|ies)",
    "capacitance": r"\bF\b|farads?\b",
    "angle": r"\bdeg(rees?)?\b|\brad(ians?)?\b|°",
    "speed": r"\bm/s\b|per\s+(second|time unit)",
}
# Argument names and the kind of their unit, wherever they appear...
ARGUMENTS = {
    **dict.fromkeys(["maxh", "base_maxh", "min_maxh", "h", "size", "position", "radius", "height", "width",
                     "corner", "center", "point", "points", "z", "thickness", "margin", "air", "air_top",
                     "pass_t_side", "pass_t_top", "global_h", "wire_radius", "pitch", "ri", "ro", "inner_face",
                     "r1", "r2", "major_radius", "minor_radius", "d", "bbox", "air_height_um",
                     "conductor_maxh_um", "port_maxh_um", "port_tab_um", "port_inset_um", "origin", "u", "v",
                     "top_x", "holes", "span", "at", "footprint_margin", "lx", "ly", "lz"], "length"),
    **dict.fromkeys(["frequencies", "f0", "band", "eigenmode"], "frequency"),
    **dict.fromkeys(["dt", "t0", "tau", "times"], "time"),
    "power": "power",
    **dict.fromkeys(["z0", "zs", "r", "z_ref", "z_old", "z_new", "port_z0"], "impedance"),
    **dict.fromkeys(["conductivity", "sigma", "cond_diag"], "conductivity"),
    "l": "inductance",
    **dict.fromkeys(["angle", "scan_theta_deg", "scan_phi_deg", "crease_deg"], "angle"),
}
# ... and where a name means something else, or a property or a return carries a unit.
QUALIFIED = {
    **dict.fromkeys(["TdSession.step.h", "TdSession.step_explicit.h", "TdSession.step_adaptive.h",
                     "TdSession.cfl_dt"], "time"),
    **dict.fromkeys(["MeshSpec.conductor", "MeshSpec.port", "MeshSpec.global_h", "MeshSpec.slab_default",
                     "MeshSpec.h.value", "PdkLayer.z", "PdkLayer.z_top", "PdkLayer.thickness", "DielectricLayer.z",
                     "DielectricLayer.z_top", "DielectricLayer.thickness", "Stack.top_z", "Stack.bottom_z",
                     "Geometry.mesh_maxh", "Geometry.bbox", "Simulation.mesh_nodes", "ErrorIndicator.h_k"],
                    "length"),
    **dict.fromkeys(["SweepResult.frequencies", "Eigenmode.frequency_hz", "TdSession.resonances"], "frequency"),
    "RadiationPattern.radiated_power": "power",
    **dict.fromkeys(["RadiationPattern.e_theta", "RadiationPattern.e_phi", "Simulation.field_at_nodes"], "field"),
    "Simulation.h_field_at_nodes": "magnetic field",
    "Simulation.current_density_at_nodes": "current density",
    **dict.fromkeys(["Geometry.add_lumped_port.c", "Geometry.add_lumped_element.c"], "capacitance"),
    **dict.fromkeys(["TdSession.from_model.c", "TdSession.box_cavity.c"], "speed"),
}
# Arguments that carry no unit: counts, indices, flags, names, keys, objects, relative
# material values, directions and shapes of other arguments. Every argument of the API
# is in one of the three tables: a new one must be classified before it is documented.
UNITLESS = {
    "self", "a", "b", "adaptive_max_samples", "adaptive_memory", "adaptive_tol", "axis", "boundary", "callback",
    "cells_across", "channel", "color", "component", "conductor_model", "conformal_over", "datatype", "debye",
    "delta_max", "device", "dielectrics", "direction", "doc", "drude", "e_field", "edges", "er", "er_base",
    "er_diag", "exponent", "factors", "field", "fillet", "flux", "fmt", "freq_idx", "gds", "graded", "grading",
    "id", "ids", "index", "key", "keys", "kind", "krylov_dim", "layer", "layer_names", "layers", "marker",
    "material", "materials", "max", "max_frames", "merge", "mesh", "method", "mode", "mode_index", "mode_kind",
    "mode_nr", "model", "mur", "n", "n_phi", "n_theta", "name", "normal", "nx", "ny", "nz", "op", "order", "own",
    "passivation", "path", "pec", "pec_floor", "points_per_turn", "polarisation", "port", "port_idx", "ports",
    "preset", "probe_dof", "probes", "profile", "pulse", "recompute", "resolution", "result", "scale", "segments",
    "sheet", "slabs", "source", "source_dof", "sparams", "stack", "start", "states", "steps", "tags", "tand", "target",
    "target_elements", "target_triangles", "targets", "theta", "thin_conductors", "tol", "tools", "top_cell",
    "turns", "two_sided", "type", "ur", "ur_base", "ur_diag", "verbose", "via_mode", "void", "warmup", "wave",
    "waveform", "y", "y0", "z_axis",
}


def missing_units(name, doc, params):
    """The arguments of `params` (and the object `name` itself) whose kind of unit `doc`
    does not name."""
    wanted = [(p, QUALIFIED.get(f"{name}.{p}", ARGUMENTS.get(p))) for p in sorted(params)]
    wanted.append(("", QUALIFIED.get(name)))
    return [f"{p or name}: {kind}" for p, kind in wanted if kind and not re.search(UNITS[kind], doc)]


def ellipsis_defaults(obj):
    """The parameters whose rendered default is `...`, or the unreadable text signature."""
    text = getattr(obj, "__text_signature__", None) or ""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return [text] if text else []
    bad = [p.name for p in signature.parameters.values() if p.default is Ellipsis]
    return bad + ([text] if "..." in text and not bad else [])


def test_every_argument_with_a_unit_names_it():
    bad = []
    for name, obj, owner in documented():
        doc = inspect.getdoc(obj) or ""
        bad += missing_units(name, doc, parameters(obj) if callable(obj) else set())
    assert bad == []


def unclassified(name, params):
    """The arguments of `name` that none of the tables classifies."""
    return [f"{name}.{p}" for p in sorted(params)
            if p not in ARGUMENTS and p not in UNITLESS and f"{name}.{p}" not in QUALIFIED]


def test_every_argument_is_classified_with_a_unit_or_as_unitless():
    bad = []
    for name, obj, owner in CALLABLES:
        bad += unclassified(name, parameters(obj))
    assert bad == []


def test_every_data_property_has_a_docstring():
    bare = [name for name, obj, owner in documented()
            if not callable(obj) and not (inspect.getdoc(obj) or "").strip()]
    assert bare == []


def test_signatures_read_as_python():
    bad = {name: found for name, obj, _ in CALLABLES if (found := ellipsis_defaults(obj))}
    assert bad == {}


def test_the_unit_checks_catch_what_they_are_for():
    def placeholder(a, b=..., *, c=None):
        pass

    cases = [
        ("Geometry.add_box", "A box of `size`; `maxh` its mesh size (m).", {"size", "maxh"}, []),
        ("Geometry.add_box", "A box of `size` = (dx, dy, dz).", {"size", "maxh"}, ["maxh: length", "size: length"]),
        ("Geometry.add_size_points", "a size `h` at each of `points`, in metres", {"points", "h"}, []),
        ("TdSession.step", "`exp(h A) y`, `h` in metres", {"y", "h"}, ["h: time"]),
        ("TdSession.port_signals", "frames `dt` apart; their spectra's ratios", {"dt"}, ["dt: time"]),
        ("Geometry.add_wave_port", "`power` in W and `f0` in Hz", {"power", "f0"}, []),
        ("Geometry.add_lumped_port", "`z0` the reference impedance", {"z0"}, ["z0: impedance"]),
        ("Stack.top_z", "Height of the highest layer's top.", set(), ["Stack.top_z: length"]),
        ("Simulation.field_at_nodes", "The E-field, in A/m.", {"result"}, ["Simulation.field_at_nodes: field"]),
    ]
    for name, doc, params, want in cases:
        assert missing_units(name, doc, params) == want, (name, doc)
    assert ellipsis_defaults(placeholder) == ["b"]
    assert unclassified("Geometry.add_box", {"size", "maxh", "wobble"}) == ["Geometry.add_box.wobble"]
    assert missing_units("Geometry.add_lumped_port", "inductance `l` and capacitance `c`", {"l", "c"}) == \
        ["c: capacitance", "l: inductance"]
    assert ellipsis_defaults(quellon.Geometry.add_box) == []


# The defaults the signatures show are those a call without them takes: passing them
# explicitly builds the same thing.
def box_faces(g):
    box = g.add_box((1e-3, 2e-3, 3e-3))
    return [g.faces_of(box)[0]]


DEFAULT_CALLS = [
    ("add_box", lambda g: ((1e-3, 2e-3, 3e-3),)),
    ("add_cylinder", lambda g: (1e-3, 2e-3)),
    ("add_sphere", lambda g: (1e-3,)),
    ("add_cone", lambda g: (1e-3, 0.5e-3, 2e-3)),
    ("add_wedge", lambda g: ((1e-3, 2e-3, 3e-3), 0.5e-3)),
    ("add_torus", lambda g: (2e-3, 0.5e-3)),
    ("add_disc", lambda g: (1e-3, (1e-3, 0.0, 0.0))),
    ("add_polygon", lambda g: ([(0.0, 0.0), (1e-3, 0.0), (0.0, 2e-3)],)),
    ("add_helix", lambda g: (2e-3, 1e-3, 1.5, 0.2e-3)),
]


@pytest.mark.parametrize("method, args", DEFAULT_CALLS, ids=[m for m, _ in DEFAULT_CALLS])
def test_a_shown_default_is_the_one_the_call_takes(method, args):
    plain, explicit = quellon.Geometry(), quellon.Geometry()
    given = args(plain)
    call = inspect.signature(getattr(explicit, method)).bind(*args(explicit))
    call.apply_defaults()
    getattr(plain, method)(*given)
    getattr(explicit, method)(*call.args, **call.kwargs)
    assert explicit.bbox() == pytest.approx(plain.bbox(), abs=1e-12)


def test_the_shown_defaults_of_the_other_classes_are_taken():
    models = []
    for given in ({}, defaults(quellon.Geometry.add_wave_port)):
        g = quellon.Geometry()
        g.add_wave_port(box_faces(g), **{**given, "mode_kind": "te", "mode_index": 0, "power": 1.0})
        models.append(repr(g.model()))
    assert models[0] == models[1] and "WaveNumerical" in models[0]
    layer = quellon._native.PdkLayer("M1", 1, 0, 0.0, 1e-6)
    stack = quellon._native.Stack("s", [layer])
    assert repr(quellon._native.Stack("s", [layer], **defaults(quellon._native.Stack))) == repr(stack)
    spec = quellon._native.MeshSpec(**defaults(quellon._native.MeshSpec))
    assert (spec.slabs, spec.graded, repr(spec)) == ({}, {}, repr(quellon._native.MeshSpec()))


def defaults(obj):
    return {p.name: p.default for p in inspect.signature(obj).parameters.values()
            if p.default is not inspect.Parameter.empty}
