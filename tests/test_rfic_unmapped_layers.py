"""What a GDS layout loses on layers its stack does not map: every such layer and
datatype named once, with its own counts of polygons and paths."""

import warnings

import pytest

import quellon
from quellon._native import PdkLayer, Stack

gdstk = pytest.importorskip("gdstk")


def test_every_unmapped_layer_is_named_with_its_counts(tmp_path):
    lib = gdstk.Library(unit=1e-6, precision=1e-9)
    top = lib.new_cell("TOP")
    top.add(gdstk.rectangle((0, 0), (4, 3), layer=1))
    for x in (0, 2, 4):
        top.add(gdstk.rectangle((x, 5), (x + 1, 6), layer=9))
    for y in (8, 9):
        top.add(gdstk.FlexPath([(0, y), (5, y)], 0.5, layer=9, simple_path=True))
    top.add(gdstk.rectangle((0, 0), (1, 1), layer=9, datatype=3))
    for y in (11, 12):
        top.add(gdstk.FlexPath([(0, y), (5, y)], 0.5, layer=11, simple_path=True))
    top.add(gdstk.rectangle((0, 0), (1, 1), layer=1, datatype=5))  # a pin datatype of M1's number
    path = tmp_path / "unmapped.gds"
    lib.write_gds(str(path))
    stack = Stack("s", [PdkLayer("M1", 1, 0, 1e-6, 0.5e-6, type="metal")])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        g, _ = quellon.rfic_from_gds(str(path), stack)
    assert [str(w.message) for w in caught if w.category is UserWarning] == [
        "GDS: 1 polygon on 1/5 left out; no stack layer is drawn on it (on GDS layer 1: M1 1/0)",
        "GDS: 3 polygons and 2 paths on 9/0 left out; no stack layer is drawn on it",
        "GDS: 1 polygon on 9/3 left out; no stack layer is drawn on it",
        "GDS: 2 paths on 11/0 left out; no stack layer is drawn on it",
    ]
    assert [g.name(i) for i in g.objects()] == ["M1"]
