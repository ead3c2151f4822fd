"""Materials to place on a geometry with ``Geometry.set_material``.

A material is a plain object whose attributes the geometry reads: ``maxh`` when it
is placed (the mesh size of the solids it fills, or None), and ``er``, ``ur``,
``tand``, ``conductivity``, ``cond_diag``, ``er_diag``, ``ur_diag``, ``debye`` and
``drude`` when the model is built. The lower-cased class name names the material's
tag group ("air_1", "dielectric_1", ...).
"""

import math

__all__ = ["Air", "Dielectric"]


def _real(name, value, least=None):
    """`value` as a finite float; `least` "positive" or "non-negative" bounds it (er = 0
    leaves no field equation, er < 0 makes every result NaN)."""
    try:
        x = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, got {value!r}") from None
    if not math.isfinite(x):
        raise ValueError(f"{name} must be finite, got {x}")
    if (least == "positive" and not x > 0.0) or (least == "non-negative" and not x >= 0.0):
        raise ValueError(f"{name} must be {least} and finite, got {x}")
    return x


def _diagonal(name, value, least):
    if value is None:
        return None
    if isinstance(value, str):
        raise TypeError(f"{name} must be three real numbers (xx, yy, zz) or None")
    items = tuple(value)
    if len(items) != 3:
        raise ValueError(f"{name} must be three real numbers (xx, yy, zz), got {len(items)}")
    return tuple(_real(name, x, least) for x in items)


class Dielectric:
    """A linear material.

    ``er`` and ``ur`` are the relative permittivity and permeability, ``tand`` the
    loss tangent and ``conductivity`` the conductivity in S/m. ``cond_diag``,
    ``er_diag`` and ``ur_diag`` are optional diagonal tensors (xx, yy, zz) that take
    the place of the matching scalar. ``debye`` and ``drude`` are optional
    dispersions: objects with ``er_inf``, ``er_static``, ``tau_s`` (Debye) or
    ``er_inf``, ``plasma_freq_hz``, ``damping_freq_hz`` (Drude). ``maxh`` is the mesh
    size of the solids the material fills, in metres, or None.
    """

    def __init__(self, er, *, ur=1.0, tand=0.0, conductivity=0.0, cond_diag=None, er_diag=None,
                 ur_diag=None, debye=None, drude=None, maxh=None):
        self.er = _real("er", er, "positive")
        self.ur = _real("ur", ur, "positive")
        self.tand = _real("tand", tand, "non-negative")
        self.conductivity = _real("conductivity", conductivity, "non-negative")
        self.cond_diag = _diagonal("cond_diag", cond_diag, "non-negative")
        self.er_diag = _diagonal("er_diag", er_diag, "positive")
        self.ur_diag = _diagonal("ur_diag", ur_diag, "positive")
        self.debye = debye
        self.drude = drude
        self.maxh = None if maxh is None else _real("maxh", maxh, "positive")

    def __repr__(self):
        fields = [f"{self.er!r}"]
        for name, default in (("ur", 1.0), ("tand", 0.0), ("conductivity", 0.0), ("cond_diag", None),
                              ("er_diag", None), ("ur_diag", None), ("debye", None), ("drude", None),
                              ("maxh", None)):
            value = getattr(self, name)
            if value != default:
                fields.append(f"{name}={value!r}")
        return f"{type(self).__name__}({', '.join(fields)})"


class Air(Dielectric):
    """Vacuum (or dry air): er = ur = 1, lossless. ``maxh`` is the mesh size of the solids
    it fills, in metres, or None."""

    def __init__(self, *, maxh=None):
        super().__init__(1.0, maxh=maxh)

    def __repr__(self):
        return "Air()" if self.maxh is None else f"Air(maxh={self.maxh!r})"
