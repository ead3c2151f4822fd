"""Stack.from_xml: markup and files, and stackups written by an independent XML writer
(lxml) with namespaces, a byte-order mark, comments, CDATA and character references,
which must read exactly like the plain document; hostile documents are refused as
XML faults in bounded memory."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest
from lxml import etree

import quellon._native as native
from child_env import child_env
from quellon._native import Stack

testing = native._testing

# The SG13G2 kit's stackup as its tables give it, written here with lxml.
MATERIALS = [
    ("Activ", "Conductor", "1", "0", "357141.0", "00ff00"),
    ("Metal1", "Conductor", "1", "0", "21640000.0", "39bfff"),
    ("Metal2", "Conductor", "1", "0", "23190000.0", "ccccd9"),
    ("Metal3", "Conductor", "1", "0", "23190000.0", "d80000"),
    ("Metal4", "Conductor", "1", "0", "23190000.0", "93e837"),
    ("Metal5", "Conductor", "1", "0", "23190000.0", "dcd146"),
    ("TopMetal1", "Conductor", "1", "0", "27800000.0", "ffe6bf"),
    ("TopMetal2", "Conductor", "1", "0", "30300000.0", "ff8000"),
    ("TopVia2", "Conductor", "1", "0", "3143000.0", "ff8000"),
    ("TopVia1", "Conductor", "1", "0", "2191000.0", "ffe6bf"),
    ("Via4", "Conductor", "1", "0", "1660000.0", "deac5e"),
    ("Via3", "Conductor", "1", "0", "1660000.0", "9ba940"),
    ("Via2", "Conductor", "1", "0", "1660000.0", "ff3736"),
    ("Via1", "Conductor", "1", "0", "1660000.0", "ccccff"),
    ("Cont", "Conductor", "1", "0", "2390000.0", "00ffff"),
    ("Passive", "Dielectric", "6.6", "0.0", "0", "a0a0f0"),
    ("SiO2", "Dielectric", "4.1", "0.0", "0", "fffcad"),
    ("Substrate", "Semiconductor", "11.9", "0", "2.0", "01e0ff"),
    ("EPI", "Semiconductor", "11.9", "0", "5.0", "294fff"),
    ("AIR", "Dielectric", "1.0", "0.0", "0", "d0d0d0"),
    ("Vmim", "Conductor", "1", "0", "2191000.0", "ffe6bf"),
    ("MIM", "Conductor", "1", "0", "500000.0", "e6ffbf"),
    ("LOWLOSS", "Conductor", "1", "0", "1E10", "ff0000"),
]
DIELECTRICS = [("AIR", "200.0000"), ("Passive", "0.4000"), ("SiO2", "15.7303"), ("EPI", "3.7500"),
               ("Substrate", "180.0000")]
LAYERS = [
    ("Activ", "conductor", "0.0000", "0.4000", "Activ", "1"),
    ("Metal1", "conductor", "1.0400", "1.4600", "Metal1", "8"),
    ("Metal2", "conductor", "2.0000", "2.4900", "Metal2", "10"),
    ("Metal3", "conductor", "3.0300", "3.5200", "Metal3", "30"),
    ("Metal4", "conductor", "4.0600", "4.5500", "Metal4", "50"),
    ("Metal5", "conductor", "5.0900", "5.5800", "Metal5", "67"),
    ("TopMetal1", "conductor", "6.4303", "8.4303", "TopMetal1", "126"),
    ("TopMetal2", "conductor", "11.2303", "14.2303", "TopMetal2", "134"),
    ("TopVia2", "via", "8.4303", "11.2303", "TopVia2", "133"),
    ("TopVia1", "via", "5.5800", "6.4303", "TopVia1", "125"),
    ("Via4", "via", "4.5500", "5.0900", "Via4", "66"),
    ("Via3", "via", "3.5200", "4.0600", "Via3", "49"),
    ("Via2", "via", "2.4900", "3.0300", "Via2", "29"),
    ("Via1", "via", "1.4600", "2.0000", "Via1", "19"),
    ("Cont", "via", "0.4000", "1.0400", "Cont", "6"),
    ("SUBGND", "conductor", "-3.75", "0", "LOWLOSS", "250"),
    ("BACKSIDEGND", "conductor", "-190", "-183.75", "LOWLOSS", "251"),
    ("MIM", "conductor", "5.6043", "5.7540", "MIM", "36"),
    ("Vmim", "via", "5.7540", "6.4303", "Vmim", "129"),
    ("LBE", "dielectric", "-183.75", "0", "AIR", "157"),
]


def sg13g2_tree(ns=None, prefix=None, dressed=False):
    """The document as an lxml tree; `ns` puts every element in a namespace (with
    `prefix`, or as the default one); `dressed` adds comments, CDATA text, a foreign
    element and non-ASCII names that the ASCII writer turns into character references."""
    tag = (lambda t: f"{{{ns}}}{t}") if ns else (lambda t: t)
    nsmap = {prefix: ns} if ns else None
    root = etree.Element(tag("Stackup"), nsmap=nsmap, schemaVersion="2.0")
    if dressed:
        root.append(etree.Comment(" IHP SG13G2, written by lxml "))
        note = etree.SubElement(root, tag("Note"))
        note.text = etree.CDATA('<Material Name="NotAMaterial"/> & more')
    materials = etree.SubElement(root, tag("Materials"))
    for name, kind, er, tand, sigma, color in MATERIALS:
        etree.SubElement(materials, tag("Material"), Name=name, Type=kind, Permittivity=er,
                         DielectricLossTangent=tand, Conductivity=sigma, Color=color)
    if dressed:
        etree.SubElement(materials, tag("Material"), Name="Oxyd\u00e9 \u00b5 <&>\"", Type="DI\u00c9LECTRIQUE",
                         Permittivity="\u20033.9\u2003")
    elayers = etree.SubElement(root, tag("ELayers"), LengthUnit="um")
    diel = etree.SubElement(elayers, tag("Dielectrics"))
    for name, t in DIELECTRICS:
        if dressed:
            diel.append(etree.Comment(f" {name} "))
        etree.SubElement(diel, tag("Dielectric"), Name=name, Material=name, Thickness=t)
    layers = etree.SubElement(elayers, tag("Layers"))
    etree.SubElement(layers, tag("Substrate"), Offset="183.75")
    for name, kind, zmin, zmax, material, gds in LAYERS:
        etree.SubElement(layers, tag("Layer"), Name=name, Type=kind, Zmin=zmin, Zmax=zmax,
                         Material=material, Layer=gds)
    return etree.ElementTree(root)


def records(stack):
    """Everything a stack holds, as plain values."""
    return (stack.name,
            [(l.name, l.gds, l.datatype, l.z, l.thickness, l.color, l.type, l.er, l.ur, l.tand, l.sigma,
              l.material) for l in stack.layers],
            [(d.name, d.material, d.z, d.thickness) for d in stack.dielectrics],
            [(m.name, m.kind, m.er, m.tand, m.sigma, m.color) for m in stack.materials.values()])


def test_the_embedded_kit_matches_its_tables():
    plain = etree.tostring(sg13g2_tree(), xml_declaration=True, encoding="UTF-8").decode()
    assert records(Stack.from_xml(plain, name="SG13G2")) == records(Stack.sg13g2())


@pytest.mark.parametrize("ns, prefix", [("urn:ihp:stackup", None), ("urn:ihp:stackup", "ihp")])
@pytest.mark.parametrize("encoding, bom", [("UTF-8", True), ("ascii", False)])
def test_documents_written_by_lxml_read_like_plain_ones(tmp_path, ns, prefix, encoding, bom):
    tree = sg13g2_tree(ns, prefix, dressed=True)
    data = etree.tostring(tree, xml_declaration=True, encoding=encoding, pretty_print=True)
    if encoding == "ascii":
        assert b"&#956;" in data or b"&#181;" in data  # non-ASCII as character references
    if bom:
        data = b"\xef\xbb\xbf" + data
    path = tmp_path / "ihp.stack.xml"
    path.write_bytes(data)
    got = Stack.from_xml(path)
    assert got.name == "ihp.stack"
    want = Stack.sg13g2()
    _, layers, slabs, materials = records(got)
    assert materials.pop() == ("Oxyd\u00e9 \u00b5 <&>\"", "di\u00e9lectrique", 3.9, 0.0, 0.0, "#888888")
    assert (layers, slabs, materials) == records(want)[1:]
    assert records(Stack.from_xml(data.decode("utf-8-sig"), name="SG13G2"))[1] == records(want)[1]


def test_sources_and_names(tmp_path, monkeypatch):
    text = etree.tostring(sg13g2_tree(), encoding="unicode")
    (tmp_path / "stacks").mkdir()
    (tmp_path / "stacks" / "sg.xml").write_text(text)
    (tmp_path / ".hidden").write_text(text)
    monkeypatch.chdir(tmp_path)
    assert Stack.from_xml(" \n\t\u2003" + text).name == "stack"
    assert Stack.from_xml("stacks/sg.xml").name == "sg"
    assert Stack.from_xml(pathlib.Path("stacks/sg.xml"), name="mine").name == "mine"
    assert Stack.from_xml(b"stacks/sg.xml").name == "sg"
    assert Stack.from_xml(text, name="kit").name == "kit"
    assert Stack.from_xml(".hidden").name == ".hidden"
    with pytest.raises(ValueError) as info:
        Stack.from_xml("stacks/none.xml")
    assert str(info.value) == "stacks/none.xml: No such file or directory (os error 2)"
    (tmp_path / "bad.xml").write_bytes(text.encode()[:50] + b"\xff" + text.encode()[50:])
    with pytest.raises(ValueError, match=r"^bad.xml: stream did not contain valid UTF-8$"):
        Stack.from_xml("bad.xml")
    with pytest.raises(ValueError, match=r"^stacks: "):
        Stack.from_xml("stacks")
    with pytest.raises(TypeError) as info:
        Stack.from_xml(3)
    assert info.value.__notes__ == ["while processing 'source'"]
    with pytest.raises(TypeError) as info:
        Stack.from_xml(text, name=b"x")
    assert info.value.__notes__ == ["while processing 'name'"]


def test_a_file_name_that_is_no_utf8_is_read_as_the_other_readers_read_it(tmp_path):
    # os.listdir gives such a name as a str with surrogate escapes, which has no UTF-8
    # form: it raised UnicodeEncodeError where every other reader opens the file.
    text = "<Stackup><ELayers><Layers><Layer Name='M1' Zmin='0' Zmax='1' Layer='1'/></Layers></ELayers></Stackup>"
    (tmp_path / os.fsdecode(b"st\xffck.xml")).write_text(text)
    (name,) = os.listdir(tmp_path)
    for source in (str(tmp_path / name), tmp_path / name, os.fsencode(tmp_path / name)):
        s = Stack.from_xml(source)
        assert [l.name for l in s.layers] == ["M1"] and s.name == "st\ufffdck"
    with pytest.raises(ValueError, match=r"^.*/\ufffd\.xml: No such file or directory \(os error 2\)$"):
        Stack.from_xml(str(tmp_path / os.fsdecode(b"\xff.xml")))


@pytest.mark.parametrize("markup, message", [
    ("<s:Stackup xmlns:s='urn:x'><ELayers LengthUnit='MM'/></s:Stackup>", None),
    ("<StackUp/>", 'not a stackup XML: root element is "StackUp"'),
    ("<Stackup><ELayers LengthUnit='\u00b5m'/></Stackup>", 'stackup XML: unknown LengthUnit "\u00b5m"'),
    ("<Stackup><Material Permittivity='4,1'/><ELayers/></Stackup>",
     'stackup XML: Permittivity="4,1" is not a number'),
    ("<Stackup><ELayers><Layers><Layer Zmin='0' Zmax='1' Layer='99999999999'/></Layers></ELayers></Stackup>",
     "stackup XML: a <Layer> without a numeric Layer"),
    ("<Stackup><ELayers><Dielectrics><Dielectric Thickness='NaN'/></Dielectrics></ELayers></Stackup>",
     'stackup XML: Thickness="NaN" is not a number'),
    # What the stack cannot hold: reversed heights, a slab without thickness, one name twice.
    ("<Stackup><ELayers><Layers><Layer Name='M1' Zmin='2' Zmax='1' Layer='1'/></Layers></ELayers></Stackup>",
     'stackup XML: layer "M1": thickness must be positive and finite, got -0.000001'),
    ("<Stackup><ELayers><Dielectrics><Dielectric Name='ox' Thickness='0'/></Dielectrics></ELayers></Stackup>",
     'stackup XML: dielectric "ox": thickness must be positive and finite, got 0'),
    ("<Stackup><ELayers><Layers><Layer Zmin='0' Zmax='1' Layer='1'/><Layer Zmin='1' Zmax='2' Layer='2'/>"
     "</Layers></ELayers></Stackup>", 'stackup XML: two layers are named ""'),
])
def test_markup_refusals(markup, message):
    if message is None:
        assert Stack.from_xml(markup).layers == []
        return
    with pytest.raises(ValueError) as info:
        Stack.from_xml(markup)
    assert str(info.value) == message


HOSTILE = {
    "truncated": "doc = sg[: len(sg) // 2]",
    "deep": "doc = '<Stackup><ELayers/>' + '<a>' * 10**6 + '</a>' * 10**6 + '</Stackup>'",
    "bomb": ("doc = ('<!DOCTYPE Stackup [<!ENTITY a \"' + 'a' * 1000 + '\">' + ''.join("
             "f'<!ENTITY {chr(98 + i)} \"' + ('&' + chr(97 + i) + ';') * 10 + '\">' for i in range(9)) + "
             "']><Stackup><ELayers LengthUnit=\"&j;\"/></Stackup>')"),
    "utf8": "doc = sg.encode()[:300] + b'\\xc3\\x28' + sg.encode()[300:]",
    "attribute": "doc = '<Stackup><Material Name=\"' + 'x' * (100 << 20) + '\"/><ELayers/></Stackup>'",
}


# The bound is checked in the plain pass only: the sanitizers' own memory would count.
@pytest.mark.parametrize("bound_mb", [None, pytest.param(300, marks=pytest.mark.unsanitized(
    reason="the sanitizers' own memory would count"))])
@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_documents_are_refused_in_bounded_memory(case, bound_mb, tmp_path):
    """Each document in a fresh interpreter, by markup, by file and as bytes: an XML
    fault, and a peak memory within 300 MB of what the document itself takes (the
    10^6-deep nesting takes about 70 MB, the others next to nothing)."""
    script = textwrap.dedent(f"""
        import resource, sys
        import quellon._native as native
        from quellon._native import Stack
        sg = open(sys.argv[1]).read()
        {HOSTILE[case]}
        data = doc if isinstance(doc, bytes) else doc.encode()
        with open(sys.argv[2], "wb") as f:
            f.write(data)
        del sg
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        messages = []
        for source in ((doc,) if isinstance(doc, str) else ()) + (sys.argv[2],):
            try:
                Stack.from_xml(source)
            except ValueError as e:
                messages.append(str(e)[:200])
        try:
            native._testing.read_stackup(data, "t")
        except ValueError as e:
            messages.append(str(e)[:200])
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown // 1024)
        for m in messages:
            print(m)
    """)
    sg_path = tmp_path / "sg.xml"
    sg_path.write_text(etree.tostring(sg13g2_tree(), encoding="unicode"))
    env = child_env(QUELLON_TESTING="1")
    out = subprocess.run([sys.executable, "-c", script, str(sg_path), str(tmp_path / "hostile.xml")],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    grown_mb, *messages = out.stdout.splitlines()
    if bound_mb is not None:
        assert int(grown_mb) < bound_mb, (case, grown_mb)
    assert messages, case
    for m in messages:
        if case == "utf8" and m.startswith(str(tmp_path)):
            assert m.endswith(": stream did not contain valid UTF-8")
        else:
            assert m.startswith("stackup XML: "), (case, m)
