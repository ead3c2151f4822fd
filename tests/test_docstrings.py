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
