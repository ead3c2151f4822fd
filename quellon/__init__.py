"""quellon: frequency- and time-domain electromagnetic FEM solver."""

from . import _native
from .via_port import ViaPort

__doc__ = _native.__doc__
__all__ = list(getattr(_native, "__all__", [])) + ["ViaPort"]
globals().update({name: getattr(_native, name) for name in __all__ if name != "ViaPort"})
