"""quellon: frequency- and time-domain electromagnetic FEM solver."""

from . import _native

__doc__ = _native.__doc__
__all__ = list(getattr(_native, "__all__", []))
globals().update({name: getattr(_native, name) for name in __all__})
