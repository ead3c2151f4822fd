"""Stacks as coilsmith `Pdk` JSON dictionaries: Stack.to_dict and Stack.from_dict."""

import copy
import json
import math
import os
import tempfile

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from quellon._native import DielectricLayer, PdkLayer, Stack, StackMaterial

UM = 1e-6


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-14, abs_tol=0.0)


def layer_fields(l):
    return (l.name, l.gds, l.datatype, l.color, l.type, l.er, l.ur, l.tand, l.sigma, l.material)


def material_fields(m):
    return (m.name, m.kind, m.er, m.tand, m.sigma, m.color)


def assert_same_stack(got, want):
    assert got.name == want.name
    assert [layer_fields(l) for l in got.layers] == [layer_fields(l) for l in want.layers]
    for g, w in zip(got.layers, want.layers):
        assert close(g.z, w.z) and close(g.thickness, w.thickness)
    assert [(d.name, d.material) for d in got.dielectrics] == [(d.name, d.material) for d in want.dielectrics]
    for g, w in zip(got.dielectrics, want.dielectrics):
        assert close(g.z, w.z) and close(g.thickness, w.thickness)
    assert {k: material_fields(m) for k, m in got.materials.items()} == {
        k: material_fields(m) for k, m in want.materials.items()}


def two_layers():
    m1 = PdkLayer("m1", 68, 20, 1.0e-6, 0.35e-6, color="#f00", sigma=5.8e7, material="cu")
    via = PdkLayer("via", 67, 44, 1.35e-6, 0.2e-6, type="via", er=1.5, ur=1.01, tand=1e-3)
    return [via, m1]


# --- round trips ----------------------------------------------------------------------

def test_round_trip_with_slabs_keeps_layers_slabs_and_a_sorted_table():
    materials = {"si": StackMaterial("si", "semiconductor", 11.9, sigma=10.0, color="#444"),
                 "cu": StackMaterial("cu", "conductor", sigma=5.8e7),
                 "ox": StackMaterial("ox", er=3.9, tand=2e-4)}
    slabs = [DielectricLayer("ox", "ox", 0.0, 7.3e-6), DielectricLayer("sub", "si", -2.5e-4, 2.5e-4)]
    s = Stack("Proc-A", two_layers(), slabs, materials)
    d = s.to_dict()
    back = Stack.from_dict(d)
    assert_same_stack(back, s)
    assert list(back.materials) == ["cu", "ox", "si"]
    assert back.to_dict() == d


def test_round_trip_without_slabs_gives_the_default_background():
    d = Stack("bare", two_layers()).to_dict()
    assert d["dielectrics"] == [] and d["materials"] == {}
    assert "substrate" not in d and "oxide" not in d
    back = Stack.from_dict(d)
    assert [layer_fields(l) for l in back.layers] == [layer_fields(l) for l in Stack("bare", two_layers()).layers]
    sub, ox = back.dielectrics
    assert (sub.name, sub.material, ox.name, ox.material) == ("substrate", "substrate", "oxide", "oxide")
    assert close(sub.z, 1.0e-6 - 3e-4) and close(sub.thickness, 3e-4)
    assert close(ox.z, 1.0e-6) and close(ox.z_top, 1.55e-6)
    assert {k: material_fields(m) for k, m in back.materials.items()} == {
        "substrate": ("substrate", "semiconductor", 11.9, 0.0, 10.0, "#888"),
        "oxide": ("oxide", "dielectric", 4.2, 0.0, 0.0, "#888")}


def test_empty_dielectrics_ignore_materials_and_read_the_summary():
    d = Stack("bare", two_layers()).to_dict()
    d["materials"] = {"x": {"er": 7.0}}
    assert set(Stack.from_dict(d).materials) == {"substrate", "oxide"}
    d["substrate"] = {"thickness_um": 100, "er": 11.7}
    d["oxide"] = {"tand": 0.01}
    back = Stack.from_dict(d)
    assert close(back.dielectrics[0].thickness, 1e-4)
    assert material_fields(back.materials["substrate"])[2:5] == (11.7, 0.0, 10.0)
    assert material_fields(back.materials["oxide"])[2:4] == (4.2, 0.01)
    # A summary value of another kind was once replaced by its default without a word.
    for key, value, message in (("substrate", {"sigma": "high"}, "sigma is not a number"),
                                ("substrate", {"thickness_um": None}, "thickness_um is not a number"),
                                ("oxide", [4.0], "oxide is not an object")):
        with pytest.raises(ValueError) as info:
            Stack.from_dict(dict(d, **{key: value}))
        assert info.value.args == ("stack JSON: " + message,)


def test_sky130_dictionary():
    d = Stack.sky130().to_dict()
    assert list(d) == ["description", "dielectrics", "id", "layers", "materials", "name", "oxide", "substrate"]
    assert (d["id"], d["name"], d["description"]) == ("sky130", "SKY130", "quellon stack: SKY130")
    assert d["substrate"] == {"er": 11.9, "sigma": 10.0, "thickness_um": 300.0}
    assert d["oxide"] == {"er": 4.2, "tand": 0.0}
    first = d["layers"][0]
    assert first["z_um"] == -0.18
    assert list(first) == ["color", "datatype", "er", "gds", "name", "sigma", "tand", "thickness_um", "type", "ur", "z_um"]
    assert type(first["gds"]) is int and type(first["sigma"]) is float and type(first["er"]) is float
    assert list(d["dielectrics"][0]) == ["material", "name", "thickness_um", "z_um"]
    assert list(d["materials"]["oxide"]) == ["color", "er", "kind", "sigma", "tand"]
    assert_same_stack(Stack.from_dict(d), Stack.sky130())


def test_sg13g2_round_trips():
    s = Stack.sg13g2()
    d = s.to_dict()
    assert d["id"] == "sg13g2" and len(d["materials"]) == len(s.materials)
    assert any("material" in l for l in d["layers"])
    assert_same_stack(Stack.from_dict(d), Stack.from_dict(json.loads(json.dumps(d))))


def test_summary_keys_follow_the_slab_kinds():
    air = {"air": StackMaterial("air", "dielectric", 1.0)}
    d = Stack("a", two_layers(), [DielectricLayer("air", "air", 0.0, 1e-5)], air).to_dict()
    assert "oxide" not in d and "substrate" not in d
    mixed = {"air": StackMaterial("air", "dielectric", 1.0), "Si": StackMaterial("Si", "semiconductor", 11.9)}
    d = Stack("Ärger", [], [DielectricLayer("air", "air", 0.0, 1e-5), DielectricLayer("si", "Si", -1e-4, 1e-4)],
              mixed).to_dict()
    assert "oxide" not in d and close(d["substrate"]["thickness_um"], 100.0)
    assert d["id"] == "ärger"


def test_duplicate_material_rows_give_the_later():
    s = Stack("s", two_layers(), [DielectricLayer("ox", "ox", 0.0, 1e-6)],
              {"a": StackMaterial("ox", er=3.9), "b": StackMaterial("ox", er=4.1)})
    d = s.to_dict()
    assert d["materials"] == {"ox": {"color": "#888", "er": 4.1, "kind": "dielectric", "sigma": 0.0, "tand": 0.0}}
    assert Stack.from_dict(d).materials["ox"].er == 4.1


def test_non_finite_values_are_written_as_null_and_not_read_back():
    # A stack refuses a NaN bottom, and an er of NaN, which no material has; an infinite
    # bottom is kept and cannot be written.
    with pytest.raises(ValueError, match='^quellon stack: layer "m": er must be from 1 to 1e6, got NaN$'):
        Stack("s", [PdkLayer("m", 1, 0, 0.0, 1e-6, er=math.nan)])
    s = Stack("s", [PdkLayer("m", 1, 0, -math.inf, 1e-6)])
    d = s.to_dict()
    layer = d["layers"][0]
    assert layer["z_um"] is None and layer["thickness_um"] == 1.0
    with pytest.raises(ValueError, match=r'^stack JSON: z_um is not a number$'):
        Stack.from_dict(d)
    for value in (math.nan, math.inf):
        with pytest.raises(ValueError, match=r" at line 1 column \d+$"):
            Stack.from_dict(dict(d, description=value))


# --- reading --------------------------------------------------------------------------

BASE = {"name": "t", "layers": [{"name": "m1", "gds": 66, "datatype": 20, "z_um": 1.0, "thickness_um": 0.5}]}


def with_root(**kw):
    d = copy.deepcopy(BASE)
    for k, v in kw.items():
        if v is KeyError:
            del d[k]
        else:
            d[k] = v
    return d


def with_layer(**kw):
    d = copy.deepcopy(BASE)
    for k, v in kw.items():
        if v is KeyError:
            del d["layers"][0][k]
        else:
            d["layers"][0][k] = v
    return d


REFUSED = [
    (with_root(name=KeyError), 'missing "name"'),
    (with_root(layers=KeyError), 'missing "layers"'),
    ([BASE], 'missing "name"'),
    ("t", 'missing "name"'),
    (with_root(name=5), "name is not a string"),
    (with_root(name=None), "name is not a string"),
    (with_root(layers={}), "layers is not a list"),
    (with_root(layers="m1"), "layers is not a list"),
    (with_root(layers=[3]), 'missing "gds"'),
    (with_layer(gds=KeyError), 'missing "gds"'),
    (with_layer(datatype=KeyError), 'missing "datatype"'),
    (with_layer(z_um=KeyError), 'missing "z_um"'),
    (with_layer(thickness_um=KeyError), 'missing "thickness_um"'),
    (with_layer(gds=66.0), "gds is not an integer"),
    (with_layer(gds="66"), "gds is not an integer"),
    (with_layer(gds=2 ** 32 + 66), "gds is not an integer"),
    (with_layer(datatype=-(2 ** 31) - 1), "datatype is not an integer"),
    (with_layer(datatype=2 ** 64), "datatype is not an integer"),
    (with_layer(datatype=True), "datatype is not an integer"),
    (with_layer(z_um="1.0"), "z_um is not a number"),
    (with_layer(thickness_um=False), "thickness_um is not a number"),
    (with_layer(gds=1.5, z_um=KeyError), "gds is not an integer"),
    (with_root(layers=[]), "no layers to place the background on"),
    (with_root(layers=[], dielectrics=[], materials={"a": {}}), "no layers to place the background on"),
    # Optional numbers of another kind were once taken as their defaults.
    (with_layer(er="4.2"), "er is not a number"),
    (with_layer(er=True), "er is not a number"),
    (with_layer(ur=None), "ur is not a number"),
    (with_layer(tand=[1]), "tand is not a number"),
    (with_layer(sigma={"v": 1}), "sigma is not a number"),
    (with_root(dielectrics={"ox": 1}), "dielectrics is not a list"),
    (with_root(dielectrics=[5]), "a dielectrics entry is not an object"),
    (with_root(dielectrics=[{"name": "ox", "z_um": "0", "thickness_um": 2}]), "z_um is not a number"),
    (with_root(dielectrics=[{"name": "ox", "z_um": 0}]), 'missing "thickness_um"'),
    (with_root(dielectrics=[{"name": "ox", "thickness_um": 2}], materials={"a": 7}), 'material "a" is not an object'),
    (with_root(dielectrics=[{"name": "ox", "thickness_um": 2}], materials={"a": {"er": "3.9"}}), "er is not a number"),
    (with_root(dielectrics=[{"name": "ox", "thickness_um": 2}], materials=[1]), "materials is not an object"),
    # What the stack cannot hold, refused when it is made.
    (with_layer(thickness_um=0), 'layer "m1": thickness must be positive and finite, got 0'),
    (with_root(layers=BASE["layers"] * 2), 'two layers are named "m1"'),
    (with_root(dielectrics=[{"name": "a", "z_um": 0, "thickness_um": 2}, {"name": "b", "z_um": 1, "thickness_um": 2}]),
     'dielectrics "a" and "b" overlap: "a" spans z 0 to 0.000002 m, "b" starts at 0.000001 m'),
    (with_root(substrate={"thickness_um": -300}), 'dielectric "substrate": thickness must be positive and finite, '
                                                  'got -0.0003'),
    # Values no material has were taken: a conductivity of -1 was solved.
    (with_layer(sigma=-1), 'layer "m1": sigma must be from 0 to 1e20 S/m, got -1'),
    (with_layer(tand=1e308), 'layer "m1": tand must be from 0 to 1e6, got 1e308'),
    (with_root(dielectrics=[{"name": "ox", "thickness_um": 2}], materials={"a": {"er": 1e-300}}),
     'stack material "a": er must be from 1 to 1e6, got 1e-300'),
    (with_root(substrate={"thickness_um": 300, "sigma": -1}), 'stack material "substrate": sigma must be from 0 to '
                                                             '1e20 S/m, got -1'),
]


@pytest.mark.parametrize("d, message", REFUSED)
def test_refusals(d, message):
    with pytest.raises(ValueError) as info:
        Stack.from_dict(d)
    assert info.value.args == ("stack JSON: " + message,)


ACCEPTED = [
    (with_layer(gds=66), lambda l: l.gds == 66),
    (with_layer(gds=-1), lambda l: l.gds == -1),
    (with_layer(gds=2 ** 31 - 1, datatype=-(2 ** 31)), lambda l: l.gds_key == (2 ** 31 - 1, -(2 ** 31))),
    (with_layer(), lambda l: (l.er, l.ur, l.tand, l.sigma) == (1.0, 1.0, 0.0, 0.0)),
    (with_layer(er=4, sigma=5.8e7), lambda l: (l.er, l.sigma) == (4.0, 5.8e7)),
    (with_layer(name=KeyError), lambda l: l.name == ""),
    (with_layer(name=7, color=None, type=3, material=4), lambda l: (l.name, l.color, l.type, l.material) == ("", "#888", "metal", None)),
    (with_layer(type="via", color="#abc", material="cu"), lambda l: (l.type, l.color, l.material) == ("via", "#abc", "cu")),
    (with_layer(z_um=-2, thickness_um=3), lambda l: (l.z, l.thickness) == (-2e-6, 3e-6)),
]


@pytest.mark.parametrize("d, check", ACCEPTED)
def test_values_and_defaults(d, check):
    (l,) = Stack.from_dict(d).layers
    assert check(l)


def test_slab_entries_and_materials_take_defaults():
    d = with_root(dielectrics=[{"thickness_um": 1}, {"name": "ox", "material": "m", "z_um": 1, "thickness_um": 2}],
                  materials={"m": {"er": 3.9, "kind": None, "color": 1}, "a": {}},
                  substrate={"er": 99.0})
    s = Stack.from_dict(d)
    assert [(x.name, x.material, x.z, x.thickness) for x in s.dielectrics] == [("", "", 0.0, 1e-6),
                                                                               ("ox", "m", 1e-6, 2e-6)]
    assert {k: material_fields(m) for k, m in s.materials.items()} == {
        "a": ("a", "dielectric", 1.0, 0.0, 0.0, "#888"),
        "m": ("m", "dielectric", 3.9, 0.0, 0.0, "#888")}


def test_python_errors_pass_through():
    with pytest.raises(TypeError, match="not JSON serializable"):
        Stack.from_dict({"name": "t", "layers": [object()]})
    with pytest.raises(ValueError, match=r"at line 1 column \d+$"):
        Stack.from_dict(with_layer(er=math.nan))
    with pytest.raises(TypeError):
        Stack.from_dict()


def test_numbers_beyond_a_double_are_refused_where_they_stand():
    d = {"name": "t", "layers": -10 ** 400}
    last_digit = json.dumps(d).index("}")  # columns count from 1
    with pytest.raises(ValueError) as info:
        Stack.from_dict(d)
    assert info.value.args == (f"number overflow parsing '-1{'0' * 400}' at line 1 column {last_digit}",)


def test_documentation():
    assert Stack.to_dict.__doc__ == "The coilsmith `Pdk` JSON dict (lengths in microns)."
    assert Stack.to_dict.__text_signature__ == "($self)"
    assert Stack.from_dict.__doc__ == "The stack of a coilsmith `Pdk` JSON dict. Lengths in microns."
    assert Stack.from_dict.__text_signature__ == "(d)"
    assert isinstance(Stack.__dict__["from_dict"], staticmethod)


# --- independent: dictionaries made by hypothesis, through files of the json module --

# Heights and thicknesses a stack holds: a height anywhere within a metre, a thickness of
# a nanometre or more (no thickness vanishes against a height).
height = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False)
positive = st.floats(min_value=1e-3, max_value=1e6)
int32 = st.integers(min_value=-(2 ** 31), max_value=2 ** 31 - 1)
texts = st.text(max_size=8)
# Values a material can have (others are refused, as the refusal tests check).
er_values = st.floats(min_value=1.0, max_value=1e6)
ur_values = st.floats(min_value=1e-200, max_value=1e6)
loss_values = st.one_of(st.just(0.0), st.floats(min_value=1e-200, max_value=1e6))
sigma_values = st.one_of(st.just(0.0), st.floats(min_value=1e-200, max_value=1e20))
layer_dicts = st.fixed_dictionaries(
    {"name": texts, "gds": int32, "datatype": int32, "z_um": height, "thickness_um": positive},
    optional={"color": texts, "type": st.sampled_from(["metal", "via", "poly", "oxide"]), "er": er_values,
              "ur": ur_values, "tand": loss_values, "sigma": sigma_values, "material": texts})
material_dicts = st.fixed_dictionaries(
    {}, optional={"kind": st.sampled_from(["conductor", "dielectric", "semiconductor"]), "er": er_values,
                  "tand": loss_values, "sigma": sigma_values, "color": texts})


@st.composite
def slab_lists(draw):
    """Slabs one above the other from a random bottom, with gaps, in random order."""
    z = draw(height)
    slabs = []
    for _ in range(draw(st.integers(0, 4))):
        t = draw(positive)
        slabs.append({"name": draw(texts), "material": draw(texts), "z_um": z, "thickness_um": t})
        z = z + t + draw(st.sampled_from([0.0, 1.0, 0.5e3]))
    return draw(st.permutations(slabs))


@st.composite
def stack_dicts(draw):
    slabs = draw(slab_lists())
    d = {"name": draw(texts),
         "layers": draw(st.lists(layer_dicts, min_size=0 if slabs else 1, max_size=5, unique_by=lambda l: l["name"])),
         "dielectrics": slabs, "materials": draw(st.dictionaries(texts, material_dicts, max_size=4))}
    if draw(st.booleans()):
        d["substrate"] = {"thickness_um": draw(positive), "er": draw(er_values), "sigma": draw(sigma_values)}
    return d


json_leaves = st.one_of(st.none(), st.booleans(), st.floats(), texts,
                        st.integers(min_value=-(2 ** 70), max_value=2 ** 70), st.just(10 ** 400), st.just(-(10 ** 400)))
json_values = st.recursive(json_leaves, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                                 st.dictionaries(texts, inner, max_size=4)),
                           max_leaves=20)


def nested(depth):
    v = []
    for _ in range(depth):
        v = [v]
    return v


LAYER_KEYS = ("name", "gds", "datatype", "z_um", "thickness_um", "color", "type", "er", "ur", "tand", "sigma", "material")


@st.composite
def hostile_dicts(draw):
    d = draw(stack_dicts())
    for _ in range(draw(st.integers(1, 3))):
        target, keys = d, ["name", "layers", "dielectrics", "materials", "substrate", "oxide"]
        layers = d.get("layers")
        if isinstance(layers, list) and layers and isinstance(layers[0], dict) and draw(st.booleans()):
            target, keys = layers[0], list(LAYER_KEYS)
        key = draw(st.sampled_from(keys))
        target[key] = draw(st.one_of(json_values, st.builds(nested, st.integers(1, 3000))))
    return d


def through_a_file(d):
    """The dictionary written by the json module to a file and read back."""
    fd, path = tempfile.mkstemp(suffix=".json")
    try:
        with os.fdopen(fd, "w") as f:
            # json.dumps, not json.dump: dump encodes in Python, in time quadratic in the
            # nesting depth of the deep lists these dictionaries hold.
            f.write(json.dumps(d))
        with open(path) as f:
            return json.load(f)
    finally:
        os.unlink(path)


def layer_key(l):
    return (l["z_um"] * UM, l["thickness_um"] * UM)


@settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(stack_dicts())
def test_generated_dictionaries_round_trip(d):
    s = Stack.from_dict(through_a_file(d))
    want = sorted(d["layers"], key=layer_key)
    assert [l.name for l in s.layers] == [l["name"] for l in want]
    for l, w in zip(s.layers, want):
        assert (l.gds, l.datatype, l.material) == (w["gds"], w["datatype"], w.get("material"))
        assert l.z == w["z_um"] * UM and l.thickness == w["thickness_um"] * UM
        assert (l.er, l.sigma, l.color) == (w.get("er", 1.0), w.get("sigma", 0.0), w.get("color", "#888"))
    if d["dielectrics"]:
        assert sorted(s.materials) == sorted(d["materials"])
        assert len(s.dielectrics) == len(d["dielectrics"])
    else:
        assert sorted(s.materials) == ["oxide", "substrate"]
    back = Stack.from_dict(through_a_file(s.to_dict()))
    assert_same_stack(back, s)


@settings(max_examples=300, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])
@given(hostile_dicts())
def test_hostile_dictionaries_raise_python_exceptions_only(d):
    try:
        d = through_a_file(d)
    except (RecursionError, ValueError):
        pass  # the json module could not write it: hand it over as it is
    try:
        s = Stack.from_dict(d)
    except (ValueError, TypeError, RecursionError):
        return
    assert isinstance(s, Stack)
    s.to_dict()
