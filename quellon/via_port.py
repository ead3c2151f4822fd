"""The port request that `rfic_build` reads from each item of its `ports` list."""

from dataclasses import dataclass
from typing import Optional, Tuple, Union

# A height in metres or the name of a stack layer.
ZRef = Union[float, str]


@dataclass
class ViaPort:
    """A vertical port sheet from z[0] to z[1] (heights in metres or layer names), either
    on the rectangles of GDS layer `marker` or spanning `span` along `axis` at `at` across
    it (metres; `rfic_build` puts them on the layout's grid), with reference impedance `z0`
    in ohms."""

    z: Tuple[ZRef, ZRef]
    axis: str = "x"
    span: Optional[Tuple[float, float]] = None
    at: Optional[float] = None
    marker: Optional[int] = None
    z0: float = 50.0
