"""The process-stack classes of quellon.rfic: construction, order, copies, lookups,
representations, argument refusals, the presets and the module frame around them."""

import inspect
import json
import math
import re

import pytest

import quellon
import quellon._native as native
from quellon._native import DielectricLayer, PdkLayer, Stack, StackMaterial

testing = native._testing


def notes(info):
    return getattr(info.value, "__notes__", [])


def layer(name="m1", z=0.0, thickness=1e-6, **kw):
    return PdkLayer(name, 68, 20, z, thickness, **kw)


# --- the module frame ---------------------------------------------------------------

def test_classes_follow_the_module_entries_in_order():
    names = native.__all__
    i = names.index("Stack")
    assert names[i:i + 4] == ["Stack", "PdkLayer", "DielectricLayer", "StackMaterial"]
    assert names.index("renormalize_sparams") < i
    for name in names[i:i + 4]:
        cls = getattr(native, name)
        assert cls.__module__ == "quellon.rfic" and cls.__qualname__ == name
        assert getattr(quellon, name) is cls


def test_class_documentation():
    assert Stack.__doc__.startswith("A complete process stack: patterned layers and background dielectrics,\n"
                                    "both sorted bottom to top, and the materials table in file order.\n")
    assert Stack.__text_signature__ == "(name, layers, dielectrics=(), materials=None)"
    assert str(inspect.signature(PdkLayer)) == (
        '(name, gds, datatype, z, thickness, color=\'#888\', type=\'metal\', er=1.0, ur=1.0, '
        'tand=0.0, sigma=0.0, material=None)')
    assert "Mirrors the\ncoilsmith `PdkLayer`, so one JSON describes a stack on both sides.\n" in PdkLayer.__doc__
    assert DielectricLayer.__doc__.startswith("One unpatterned background slab, `z` its bottom. ")
    assert StackMaterial.__doc__.startswith("One named material of the process. ")
    assert StackMaterial.kind.__doc__ == '"conductor", "dielectric" or "semiconductor".'
    assert PdkLayer.type.__doc__ == ('"metal", "via", "poly", "diffusion", "substrate", "oxide",\n'
                                     '"dielectric" or "other".')
    assert PdkLayer.sigma.__doc__ == "Bulk conductivity (S/m); 1e10 and above is PEC."
    # What the text says is what the layer does.
    assert [PdkLayer("m", 1, 0, 0.0, 1e-6, sigma=s).is_pec for s in (1e10, 0.999e10)] == [True, False]
    assert PdkLayer.name.__doc__ == "The layer's name."
    assert Stack.bottom_z.__doc__.startswith("z of the lowest patterned layer. ")
    assert Stack.material_of.__text_signature__ == "($self, layer)"
    assert Stack.from_xml.__doc__ == "A gds2palace / ADS stackup XML, from a path or as markup."
    assert Stack.from_pdk.__doc__ == 'A preset by PDK name: "sky130" or "sg13g2".'
    assert Stack.sky130.__text_signature__ == "()"
    assert [p for p in vars(PdkLayer) if not p.startswith("__")] == [
        "name", "gds", "datatype", "z", "thickness", "color", "type", "er", "ur", "tand", "sigma",
        "material", "z_top", "gds_key", "is_pec"]


VALUES = [
    {"a": [1, 2.0, 2.5, True, False, None, "µ\"\\\n"], "b": {"z": -0, "y": 1e300}},
    [[[]], {}, "", 0, -0.0, 2 ** 63 - 1, -(2 ** 63), 2 ** 64 - 1],
    ("tuple", 1), 3, 1.0, "text", None,
]


@pytest.mark.parametrize("value", VALUES)
def test_json_value_of_matches_the_standard_round_trip(value):
    native_text = testing.json_value_of(value)
    want = json.loads(json.dumps(value))
    got = json.loads(native_text)
    assert got == want
    # ints stay ints and floats floats, all the way down
    def kinds(v):
        if isinstance(v, dict):
            return {k: kinds(x) for k, x in v.items()}
        if isinstance(v, list):
            return [kinds(x) for x in v]
        return type(v)
    assert kinds(got) == kinds(want)


def test_json_value_of_refusals():
    with pytest.raises(TypeError, match="not JSON serializable"):
        testing.json_value_of({1, 2})
    with pytest.raises(TypeError, match="keys must be"):
        testing.json_value_of({(1, 2): 3})
    # Python writes NaN and the infinities as words JSON does not have: said so, naming
    # the key and the column of the word.
    allows = "which is not a number JSON allows (give a finite number) at line 1 column"
    for value, said in [([math.nan], f"[0] is NaN, {allows} 2"), (math.inf, f"the value is Infinity, {allows} 1"),
                        ({"a": [1, {"b": -math.inf}]}, f"a[1].b is -Infinity, {allows} 17"),
                        ({"x": "NaN", "l": [[1, 2], [3, math.nan]]}, f"l[1][1] is NaN, {allows} 32")]:
        with pytest.raises(ValueError, match="^" + re.escape(said) + "$"):
            testing.json_value_of(value)


def test_call_module_attr_and_downcast():
    assert testing.call_module_attr(json, "loads", ("[1]",)) == [1]
    with pytest.raises(AttributeError):
        testing.call_module_attr(json, "nope", ())
    with pytest.raises(json.JSONDecodeError):
        testing.call_module_attr(json, "loads", ("[",))
    assert testing.downcast_stack(Stack.sky130()) == "SKY130"
    with pytest.raises(TypeError, match="'int' object is not an instance of 'Stack'") as info:
        testing.downcast_stack(3)
    assert notes(info) == ["while processing 'stack'"]


# --- the model through the classes ----------------------------------------------------

def test_empty_stack():
    s = Stack("s", [])
    assert (s.name, s.layers, s.dielectrics, s.materials, s.top_z, s.bottom_z) == ("s", [], [], {}, 0.0, 0.0)
    assert repr(s) == 'Stack("s", 0 layers, 0 dielectrics)'
    with pytest.raises(KeyError) as info:
        s.by_name("x")
    assert info.value.args == ('layer "x" not in stack "s"; available: []',)
    assert s.dielectric_at(0.0) is None and s.by_gds(1) is None and s.metals() == []


def test_layers_come_back_sorted_and_as_copies():
    given = [layer("a", 2e-6, 1e-7), layer("b", 1e-6, 3e-7), layer("c", 1e-6, 1e-7)]
    s = Stack("s", given, (DielectricLayer("ox", "SiO2", 0.0, 1e-6),))
    assert [(l.z, l.thickness) for l in s.layers] == [(1e-6, 1e-7), (1e-6, 3e-7), (2e-6, 1e-7)]
    assert repr(s) == 'Stack("s", 3 layers, 1 dielectrics)'
    given[0].z = 9.0
    s.layers[0].z = 9.0
    s.by_name("a").thickness = 9.0
    s.by_gds(68, 20).name = "changed"
    s.dielectrics[0].z = 9.0
    assert [l.name for l in s.layers] == ["c", "b", "a"]
    assert s.by_name("a").z == 2e-6 and s.by_name("a").thickness == 1e-7
    assert s.dielectrics[0].z == 0.0
    assert s.layers[0] is not s.layers[0]


def test_materials_table_order_and_lookup():
    m1 = StackMaterial("m1", "conductor", sigma=5e7)
    m2 = StackMaterial("m2", er=4.1)
    s = Stack("s", [layer(material="m1"), layer("poly", 1e-6, type="poly", er=3.0, color="#c4725e")],
              materials={"b": m1, "a": m2})
    assert list(s.materials) == ["m2", "m1"]
    m1.sigma = 0.0
    assert s.material_of(s.layers[0]).sigma == 5e7
    synth = s.material_of(s.by_name("poly"))
    assert repr(synth) == 'StackMaterial("poly", "dielectric", er=3, tand=0, sigma=0)'
    assert synth.color == "#c4725e"
    assert s.material_of(DielectricLayer("fill", "", 0.0, 1.0)).name == "fill"
    with pytest.raises(TypeError) as info:
        s.material_of(m1)
    assert notes(info) == ["while processing 'layer'"]
    # two rows of one name: the dict shows the later, lookups take the first
    twice = Stack("s", [layer(material="Cu")],
                  materials={"a": StackMaterial("Cu", sigma=1.0), "b": StackMaterial("Cu", sigma=2.0)})
    assert twice.materials["Cu"].sigma == 2.0
    assert twice.material_of(twice.layers[0]).sigma == 1.0


def test_queries():
    s = Stack("s", [layer("m1", 0.0, sigma=1e10), layer("m2", 1e-6, sigma=math.nextafter(1e10, 0)),
                    layer("v1", 2e-6, type="via")],
              [DielectricLayer("low", "", 0.0, 1e-6), DielectricLayer("high", "", 1e-6, 2e-6)])
    assert s.by_name("m1").z == 0.0
    assert [l.is_pec for l in s.layers] == [True, False, False]
    assert [l.name for l in s.vias()] == ["v1"] and len(s.metals()) == 2
    assert s.dielectric_at(1e-6).name == "high"
    assert s.dielectric_at(3e-6) is None and s.dielectric_at(math.nan) is None
    assert s.by_gds(68, 20).name == "m1" and s.by_gds(68) is None
    assert s.layers[2].gds_key == (68, 20) and s.layers[2].z_top == 2e-6 + 1e-6
    assert s.dielectrics[1].z_top == 3e-6
    assert (s.bottom_z, s.top_z) == (0.0, 3e-6)


@pytest.mark.parametrize("layers, slabs, message", [
    ([layer("ok"), layer("bad", math.nan)], [], 'layer "bad": z is not a number'),
    ([], [DielectricLayer("sub", "", 0.0, 1.0), DielectricLayer("ox", "", math.nan, 1.0)],
     'dielectric "ox": z is not a number'),
    # A layer of no thickness passed here and failed only at bbox(), as a frame that
    # "must be right-handed".
    ([layer("m1", 0.0, 0.0)], [], 'layer "m1": thickness must be positive and finite, got 0'),
    ([layer("m1", 1e-6, -1e-7)], [], 'layer "m1": thickness must be positive and finite, got -0.0000001'),
    ([layer("a", 0.0), layer("b", 0.0, math.nan)], [], 'layer "b": thickness must be positive and finite, got NaN'),
    ([], [DielectricLayer("ox", "", 0.0, math.inf)], 'dielectric "ox": thickness must be positive and finite, got inf'),
    ([layer("m1", 0.0), layer("m2", 1e-6), layer("m1", 2e-6)], [], 'two layers are named "m1"'),
    ([], [DielectricLayer("sub", "Si", -3e-4, 3e-4), DielectricLayer("ox", "SiO2", -1e-6, 1e-5)],
     'dielectrics "sub" and "ox" overlap: "sub" spans z -0.0003 to 0 m, "ox" starts at -0.000001 m'),
])
def test_what_the_stack_cannot_hold_is_refused_when_it_is_made(layers, slabs, message):
    with pytest.raises(ValueError) as info:
        Stack("s", layers, slabs)
    assert str(info.value) == "quellon stack: " + message


# A material value no material has was taken when the stack was made: a layer or slab
# material of conductivity -1 was solved, one of er or tan d 1e308 failed in the solver
# ("triplet ... non-finite"), one of er -1 was refused by the material class without
# naming the material. Refused when the stack is made, naming it.
@pytest.mark.parametrize("layer_values, material_values, message", [
    ({"sigma": -1.0}, {}, 'layer "m1": sigma must be from 0 to 1e20 S/m, got -1'),
    ({"er": 0.5}, {}, 'layer "m1": er must be from 1 to 1e6, got 0.5'),
    ({"ur": 0.0}, {}, 'layer "m1": ur must be above 0 and at most 1e6, got 0'),
    ({}, {"sigma": -1.0}, 'stack material "si": sigma must be from 0 to 1e20 S/m, got -1'),
    ({}, {"er": -1.0}, 'stack material "si": er must be from 1 to 1e6, got -1'),
    ({}, {"er": 1e308}, 'stack material "si": er must be from 1 to 1e6, got 1e308'),
    ({}, {"tand": 1e308}, 'stack material "si": tand must be from 0 to 1e6, got 1e308'),
    ({}, {"tand": math.nan}, 'stack material "si": tand must be from 0 to 1e6, got NaN'),
])
def test_material_values_no_material_has_are_refused_naming_it(layer_values, material_values, message):
    values = {"er": 11.9, "tand": 0.0, "sigma": 10.0, **material_values}
    with pytest.raises(ValueError) as info:
        Stack("s", [PdkLayer("m1", 68, 20, 0.0, 1e-6, **{"sigma": 5.8e7, **layer_values})],
              [DielectricLayer("sub", "si", -1e-4, 1e-4)],
              {"si": StackMaterial("si", "semiconductor", **values)})
    assert str(info.value) == "quellon stack: " + message


def test_overlapping_layers_and_touching_slabs_are_taken():
    # A via inside its metal's height range is drawn elsewhere; slabs that meet only up
    # to the rounding of a round trip through micrometres touch.
    s = Stack("s", [layer("poly", -1.8e-7, 1.8e-7), layer("licon", -1e-7, 1e-7)],
              [DielectricLayer("sub", "Si", -183.75e-6, 180e-6), DielectricLayer("epi", "Si", -3.75e-6, 3.75e-6)])
    back = Stack.from_dict(s.to_dict())
    assert [d.name for d in back.dielectrics] == ["sub", "epi"]
    assert len(back.layers) == 2


def test_representations():
    assert repr(layer(z=1.5e-6)) == 'PdkLayer("m1", 68/20, z=0.0000015, thickness=0.000001, "metal")'
    assert repr(StackMaterial("SiO2", er=4.1)) == 'StackMaterial("SiO2", "dielectric", er=4.1, tand=0, sigma=0)'
    assert repr(StackMaterial("q\"", "k", sigma=1e10, er=math.nan, tand=-math.inf)) == (
        'StackMaterial("q\\"", "k", er=NaN, tand=-inf, sigma=10000000000)')
    assert repr(DielectricLayer("ox", "SiO2", -1e-6, 2.0)) == 'DielectricLayer("ox", "SiO2", z=-0.000001, thickness=2)'


def test_properties_read_and_write():
    l = layer()
    assert l.material is None and l.color == "#888" and l.type == "metal" and l.ur == 1.0
    l.material = "Cu"
    l.gds = -5
    l.er = 3  # an int converts as a float
    assert (l.material, l.gds, l.er) == ("Cu", -5, 3.0) and type(l.er) is float
    l.material = None
    assert l.material is None
    m = StackMaterial("x")
    m.kind = "semiconductor"
    assert m.kind == "semiconductor"
    with pytest.raises(AttributeError):
        del m.kind


@pytest.mark.parametrize("make, exc, arg", [
    (lambda: PdkLayer("m", 2 ** 31, 0, 0.0, 1.0), OverflowError, "gds"),
    (lambda: PdkLayer("m", 1, -2 ** 31 - 1, 0.0, 1.0), OverflowError, "datatype"),
    (lambda: PdkLayer("m", 1.0, 0, 0.0, 1.0), TypeError, "gds"),
    (lambda: PdkLayer("m", 1, 0, "0", 1.0), TypeError, "z"),
    (lambda: PdkLayer("m", 1, 0, 0.0, 1.0, material=3), TypeError, "material"),
    (lambda: PdkLayer(b"m", 1, 0, 0.0, 1.0), TypeError, "name"),
    (lambda: StackMaterial("m", er=None), TypeError, "er"),
    (lambda: DielectricLayer("d", None, 0.0, 1.0), TypeError, "material"),
    (lambda: Stack("s", "abc"), TypeError, "layers"),
    (lambda: Stack("s", 3), TypeError, "layers"),
    (lambda: Stack("s", [StackMaterial("m")]), TypeError, "layers"),
    (lambda: Stack("s", [], [layer()]), TypeError, "dielectrics"),
    (lambda: Stack("s", [], materials=[]), TypeError, "materials"),
    (lambda: Stack("s", [], materials={1: StackMaterial("m")}), TypeError, "materials"),
    (lambda: Stack("s", [], materials={"m": "m"}), TypeError, "materials"),
    (lambda: Stack.sky130().by_gds(2 ** 40), OverflowError, "gds"),
    (lambda: Stack.sky130().dielectric_at("0"), TypeError, "z"),
    (lambda: Stack.from_pdk(130), TypeError, "name"),
])
def test_wrong_argument_types_name_the_argument(make, exc, arg):
    with pytest.raises(exc) as info:
        make()
    assert notes(info) == [f"while processing '{arg}'"]


def test_property_assignment_of_a_wrong_type_names_the_property():
    l = layer()
    for prop, value, exc in (("gds", 2 ** 31, OverflowError), ("z", "1", TypeError),
                             ("material", 1, TypeError), ("name", None, TypeError)):
        with pytest.raises(exc) as info:
            setattr(l, prop, value)
        assert notes(info) == [f"while processing '{prop}'"]
    assert repr(l) == 'PdkLayer("m1", 68/20, z=0, thickness=0.000001, "metal")'


def test_a_sequence_of_any_kind_is_taken():
    class Layers:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            return layer()

    import collections.abc
    collections.abc.Sequence.register(Layers)
    assert len(Stack("s", Layers()).layers) == 1
    assert len(Stack("s", (layer(),)).layers) == 1


# --- presets --------------------------------------------------------------------------

def test_sky130():
    s = Stack.sky130()
    assert s.name == "SKY130" and len(s.layers) == 13
    sub, ox = s.dielectrics
    assert (sub.name, sub.z, sub.thickness) == ("substrate", -0.00030018, 3e-4)
    assert (ox.name, ox.z, ox.thickness) == ("oxide", -1.8e-7, 5.8049999999999995e-6)
    assert [m.kind for m in s.materials.values()] == ["semiconductor", "dielectric"]
    t = Stack.sky130()
    assert t is not s
    t.layers[0].z = 1.0
    assert s.layers[0].z == -1.8e-7


def test_sg13g2():
    s = Stack.sg13g2()
    assert s.name == "SG13G2"
    assert len(s.layers) == 20 and len(s.dielectrics) == 5 and len(s.materials) == 23
    assert (s.layers[0].name, s.layers[0].z) == ("BACKSIDEGND", -0.00018999999999999998)
    assert s.layers[-1].name == "TopMetal2"
    assert s.by_name("SUBGND").is_pec and s.by_name("BACKSIDEGND").is_pec
    lbe = s.by_name("LBE")
    assert (lbe.er, lbe.color, lbe.type, lbe.material) == (1.0, "#d0d0d0", "dielectric", "AIR")
    assert s.materials["Activ"].color == "#00ff00"


@pytest.mark.parametrize("kit, name", [
    ("SKY130", "SKY130"), ("Sky-130", "SKY130"), ("sky_130", "SKY130"), ("SkyWater130", "SKY130"),
    ("SG13G2", "SG13G2"), ("IHP-SG13G2", "SG13G2"), ("ihp_sg13g2", "SG13G2"),
])
def test_from_pdk_spellings(kit, name):
    assert Stack.from_pdk(kit).name == name
    assert Stack.from_pdk(name=kit).name == name


def test_from_pdk_refusal():
    with pytest.raises(ValueError) as info:
        Stack.from_pdk("sky 130")
    assert str(info.value) == 'unknown PDK "sky 130"; available: sky130, sg13g2'


def test_native_lower_casing_matches_python():
    """Every code point alone, and capital sigma before, after and between every code
    point: the native full lower-casing against str.lower."""
    points = [chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
    for i in range(0, len(points), 1 << 16):
        chunk = "\n".join(points[i:i + (1 << 16)])
        assert testing.lower(chunk) == chunk.lower()
        contexts = "\n".join(f"A\u03a3{x}\nA\u03a3{x}B\n{x}\u03a3\nA{x}\u03a3" for x in points[i:i + (1 << 16)])
        assert testing.lower(contexts) == contexts.lower()
