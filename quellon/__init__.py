"""quellon: frequency- and time-domain electromagnetic FEM solver."""

from . import _native
from .via_port import ViaPort

__doc__ = _native.__doc__
# The module's names; the package adds ViaPort beside them.
__all__ = list(getattr(_native, "__all__", []))
globals().update({name: getattr(_native, name) for name in __all__})
