"""MeshSpec of quellon.rfic: the record through Python, its scaled readers, the mesh
policy of the presets, and the module attributes registered after the stack classes."""

import math
import struct
import subprocess
import sys

import pytest

import quellon
import quellon._native as native
from child_env import child_env
from quellon._native import DielectricLayer, MeshSpec, PdkLayer, Stack, StackMaterial


def notes(info):
    return getattr(info.value, "__notes__", [])


def bits(x):
    return struct.pack("<d", x)


def chip():
    """m1 0.5 µm and m2 0.3 µm thick (m2 not always drawn), a 100 µm and a 20 µm
    semiconductor slab and an oxide."""
    return Stack(
        "chip",
        [PdkLayer("m1", 1, 0, 0.0, 0.5e-6), PdkLayer("m2", 2, 0, 1e-6, 0.3e-6)],
        [DielectricLayer("sub", "si", -100e-6, 100e-6), DielectricLayer("epi", "si", -120e-6, 20e-6),
         DielectricLayer("ox", "sio2", 0.0, 5e-6)],
        {"si": StackMaterial("si", "semiconductor", 11.9), "sio2": StackMaterial("sio2", er=4.0)})


# --- the module frame ---------------------------------------------------------------

TAIL = ["Stack", "PdkLayer", "DielectricLayer", "StackMaterial", "MeshSpec", "VIA_LATERAL_FACTOR",
        "FEM_JSON_SCHEMA_VERSIONS"]


def test_registration_ends_the_module_and_package_names():
    assert native.__all__[-len(TAIL):] == TAIL
    assert quellon.__all__[-len(TAIL):] == TAIL
    assert MeshSpec.__module__ == "quellon.rfic" and MeshSpec.__qualname__ == "MeshSpec"
    assert quellon.MeshSpec is MeshSpec
    assert type(native.VIA_LATERAL_FACTOR) is float and native.VIA_LATERAL_FACTOR == 0.1
    versions = native.FEM_JSON_SCHEMA_VERSIONS
    assert type(versions) is list and versions == [1] and type(versions[0]) is int
    assert native.FEM_JSON_SCHEMA_VERSIONS is versions


def test_a_fresh_interpreter_gets_a_fresh_version_list():
    script = ("import quellon._native as n; v = n.FEM_JSON_SCHEMA_VERSIONS; "
              "print(v, v is n.FEM_JSON_SCHEMA_VERSIONS); v.append(2)")
    env = child_env()
    for _ in range(2):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True, env=env)
        assert out.stdout.strip() == "[1] True"


def test_documentation():
    assert MeshSpec.__text_signature__ == (
        "(scale=1.0, conductor=5e-6, port=3e-6, global_h=40e-6, slab_default=None, "
        "slabs={}, graded={})")
    assert MeshSpec.__doc__.startswith(
        "Mesh sizing of `rfic_build`, lengths in metres. `scale` multiplies every\n"
        "size; `slabs` overrides the size of a background slab by name; `graded`\n"
        "splits a slab into stacked zones, listed top-down as (thickness, h), the\n"
        "last one padded to the slab's remaining thickness. ")
    assert MeshSpec.derive.__text_signature__ == '(stack, layer_names, preset="balanced")'
    assert MeshSpec.derive.__doc__.startswith("The mesh policy from the stack and the layers drawn in the layout,\n")
    assert MeshSpec.h.__text_signature__ == "($self, value)"
    assert MeshSpec.slab_h.__text_signature__ == "($self, name)"
    assert [p for p in vars(MeshSpec) if not p.startswith("__")] == [
        "h", "slab_h", "derive", "scale", "conductor", "port", "global_h", "slab_default", "slabs",
        "graded"]


# --- the record -----------------------------------------------------------------------

def test_defaults_and_repr():
    m = MeshSpec()
    assert (m.scale, m.conductor, m.port, m.global_h) == (1.0, 5e-6, 3e-6, 4e-5)
    assert m.slab_default is None and m.slabs == {} and m.graded == {}
    assert repr(m) == "MeshSpec(scale=1, conductor=0.000005, port=0.000003, global_h=0.00004)"
    assert repr(MeshSpec(0.1, 1e-300, -2.5, 1e21)) == (
        "MeshSpec(scale=0.1, conductor=0." + "0" * 299 + "1, port=-2.5, global_h=1" + "0" * 21 + ")")


def test_scaled_readers():
    m = MeshSpec(scale=2.0, graded={"oxide": [(1.0, 1.0)]})
    assert m.h(1e-6) == 2e-6
    assert m.slab_h("oxide") == 2 * 4e-5  # graded is not consulted
    m.slab_default = 3e-6
    assert m.slab_h("oxide") == 6e-6
    m.slabs = {"oxide": 1e-6}
    assert m.slab_h("oxide") == 2e-6 and m.slab_h(name="other") == 6e-6
    m.slab_default = None
    assert m.slab_default is None and m.slab_h("other") == 8e-5


ODD_FLOATS = [0.1 + 0.2, -0.0, 5e-324, 1.7976931348623157e308, math.inf, -math.inf, math.nan, -7.0]


@pytest.mark.parametrize("prop", ["scale", "conductor", "port", "global_h", "slab_default"])
def test_float_properties_round_trip_bit_for_bit(prop):
    m = MeshSpec()
    for x in ODD_FLOATS:
        setattr(m, prop, x)
        assert bits(getattr(m, prop)) == bits(x)


def test_map_properties_round_trip_in_byte_order_of_the_keys():
    m = MeshSpec()
    slabs = {"b": 0.1 + 0.2, "a": -0.0, "é": 1e-9, "Z": math.inf, "": 2.0}
    m.slabs = slabs
    got = m.slabs
    assert list(got) == sorted(slabs, key=lambda k: k.encode())
    assert all(bits(got[k]) == bits(v) for k, v in slabs.items())
    graded = {"sub": [(33e-6, 1.6e-5), (1e-4, 0.1 + 0.2)], "empty": [], "b": ((1, 2),)}
    m.graded = graded
    got = m.graded
    assert list(got) == ["b", "empty", "sub"]
    assert got["b"] == [(1.0, 2.0)] and all(type(x) is float for x in got["b"][0])
    assert all(bits(a) == bits(b) for z, w in zip(got["sub"], graded["sub"]) for a, b in zip(z, w))
    # copies both ways, and a new map replaces the old one entirely
    got["sub"].append((1.0, 1.0))
    graded["sub"].append((1.0, 1.0))
    assert len(m.graded["sub"]) == 2
    m.slabs = {"only": 1.0}
    assert m.slabs == {"only": 1.0}


def test_bad_values_name_the_argument_and_leave_the_record():
    cases = [
        (dict(scale="1"), TypeError, "scale"),
        (dict(port=None), TypeError, "port"),
        (dict(slab_default="x"), TypeError, "slab_default"),
        (dict(slabs=None), TypeError, "slabs"),
        (dict(slabs={1: 1.0}), TypeError, "slabs"),
        (dict(slabs={"a": "1"}), TypeError, "slabs"),
        (dict(graded=None), TypeError, "graded"),
        (dict(graded={"a": "xy"}), TypeError, "graded"),
        (dict(graded={"a": [(1.0,)]}), ValueError, "graded"),
        (dict(graded={"a": [[1.0, 2.0]]}), TypeError, "graded"),
        (dict(scale="x", graded=None), TypeError, "scale"),  # the first failure wins
    ]
    for kw, exc, arg in cases:
        with pytest.raises(exc) as info:
            MeshSpec(**kw)
        assert notes(info) == [f"while processing '{arg}'"], kw
    m = MeshSpec(slabs={"keep": 1.0})
    for kw, exc, arg in cases[:-1]:
        ((prop, value),) = kw.items()
        with pytest.raises(exc) as info:
            setattr(m, prop, value)
        assert notes(info) == [f"while processing '{prop}'"]
    assert m.slabs == {"keep": 1.0} and m.graded == {} and m.port == 3e-6
    with pytest.raises(TypeError):
        MeshSpec(1, 2, 3, 4, None, {}, {}, 8)
    with pytest.raises(TypeError) as info:
        m.h("1")
    assert notes(info) == ["while processing 'value'"]
    with pytest.raises(TypeError) as info:
        m.slab_h(1)
    assert notes(info) == ["while processing 'name'"]
    with pytest.raises(AttributeError):
        del m.slabs


def test_a_value_converted_before_the_borrow_may_read_the_spec():
    m = MeshSpec()

    class Reading:
        def __float__(self):
            return m.conductor * 2

    m.scale = Reading()
    assert m.scale == 1e-5


# --- the mesh policy ------------------------------------------------------------------

def test_derive_follows_the_thinnest_drawn_layer():
    m = MeshSpec.derive(chip(), ["m1", "flat", "absent"], "balanced")
    assert (m.scale, m.conductor, m.port, m.global_h) == (1.5, 2e-6, 1e-6, 1.6e-5)
    assert m.slab_default is None and m.slabs == {}
    # 100 µm is above 1.5 × 16 µm, 20 µm is not; the oxide is no semiconductor.
    assert m.graded == {"sub": [(100e-6 / 3, 1.6e-5), (100e-6, 3.2e-5)]}
    assert all(type(z) is tuple and len(z) == 2 for z in m.graded["sub"])
    d = MeshSpec.derive(stack=chip(), layer_names=(n for n in ["m2", "m1"]), preset="accurate")
    assert (d.scale, d.conductor, d.global_h) == (1.0, 4 * 0.3e-6, 32 * 0.3e-6)
    assert sorted(d.graded) == ["epi", "sub"]
    assert MeshSpec.derive(chip(), {"m1"}).scale == 1.5
    assert MeshSpec.derive(chip(), ["m1"], "fast").scale == 2.0


@pytest.mark.parametrize("preset", ["Balanced", "", "balanced ", "FAST"])
def test_derive_refuses_other_presets(preset):
    with pytest.raises(ValueError) as info:
        MeshSpec.derive(chip(), ["m1"], preset)
    assert str(info.value) == f"preset must be fast|balanced|accurate, got {preset}"


@pytest.mark.parametrize("names", [[], ["flat"], ["M1"], "m1"])
def test_derive_without_a_drawn_layer(names):
    # a str is iterable: "m1" names the layers "m" and "1"
    with pytest.raises(ValueError, match="^no drawn layers to derive a mesh policy from$"):
        MeshSpec.derive(chip(), names)


def test_derive_argument_refusals():
    for call, exc, arg in [
        (lambda: MeshSpec.derive("chip", ["m1"]), TypeError, "stack"),
        (lambda: MeshSpec.derive(MeshSpec(), ["m1"]), TypeError, "stack"),
        (lambda: MeshSpec.derive(chip(), 3), TypeError, "layer_names"),
        (lambda: MeshSpec.derive(chip(), ["m1", 3]), TypeError, "layer_names"),
        (lambda: MeshSpec.derive(chip(), ["m1"], 1.5), TypeError, "preset"),
    ]:
        with pytest.raises(exc) as info:
            call()
        assert notes(info) == [f"while processing '{arg}'"]
    with pytest.raises(TypeError):
        MeshSpec.derive(chip())
