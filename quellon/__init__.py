"""quellon: frequency- and time-domain electromagnetic FEM solver."""

from . import _native
from .via_port import ViaPort

__doc__ = _native.__doc__
# The module's names; the package adds ViaPort beside them.
__all__ = list(getattr(_native, "__all__", []))
globals().update({name: getattr(_native, name) for name in __all__})


def _version():
    """The version of pyproject.toml, read from the source tree the package lies in,
    else from the installed package's metadata (which the build took from it)."""
    import tomllib
    from importlib import metadata
    from pathlib import Path

    pyproject = Path(__file__).resolve().parent.parent / "pyproject.toml"
    if pyproject.is_file():
        project = tomllib.loads(pyproject.read_text(encoding="utf-8")).get("project", {})
        if project.get("name") == "quellon" and "version" in project:
            return project["version"]
    return metadata.version("quellon")


__version__ = _version()
