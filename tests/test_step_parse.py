"""The STEP reader's exchange structure against independent counts: gmsh-written files
counted by plain regular expressions, text repair against Python's UTF-8 decoder,
upper case against str.upper, and the memory a parse takes at its peak."""
import os
import random
import re
import subprocess
import sys
from collections import Counter

import pytest

from gmsh_step import write_step

gmsh = pytest.importorskip("gmsh")

import quellon._native as native  # noqa: E402

testing = native._testing

STRING = re.compile(rb"'(?:[^']|'')*'")
# Parameter bytes of a STEP file written without comments: every keyword followed by
# '(' is an entity record or a typed value.
KEYWORD = re.compile(rb"([A-Za-z][A-Za-z0-9_]*)\s*\(")
INSTANCE = re.compile(rb"#[0-9]+\s*=")
SCHEMA = re.compile(rb"FILE_SCHEMA\s*\(\s*\(\s*'([^']*)'")
PREFIX = {b".MILLI.": 0.001, b".CENTI.": 0.01, b"$": 1.0, b".KILO.": 1000.0, b".DECI.": 0.1}


@pytest.fixture(scope="module")
def gmsh_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gmsh_step")
    paths = [str(folder / "fused.step"), str(folder / "grid.step")]
    write_step(paths[0], "fused")
    write_step(paths[1], "grid", 4)
    return [open(p, "rb").read() for p in paths]


def regex_counts(data):
    """Instance count, keyword counts, schema and length factor of a file, by regular
    expressions over its text."""
    section = data[data.index(b"DATA;") + 5 : data.index(b"ENDSEC;", data.index(b"DATA;"))]
    section = STRING.sub(b"''", section)
    keywords = Counter(k.decode() for k in KEYWORD.findall(section))
    prefix = re.search(rb"SI_UNIT\(\s*(\.[A-Z]+\.|\$)\s*,\s*\.METRE\.\s*\)", data).group(1)
    return {
        "instances": len(INSTANCE.findall(section)),
        "keywords": dict(keywords),
        "schema": SCHEMA.search(data).group(1).decode(),
        "length_unit": PREFIX[prefix],
    }


def test_gmsh_files_match_regex_counts(gmsh_files):
    for data in gmsh_files:
        parsed = testing.step_parse(data)
        assert isinstance(parsed, dict), parsed
        expected = regex_counts(data)
        for key in ("instances", "keywords", "schema", "length_unit"):
            assert parsed[key] == expected[key], key
        assert parsed["angle_unit"] == 1.0
        assert parsed["keywords"]["MANIFOLD_SOLID_BREP"] >= 1
        assert parsed["records"] > parsed["instances"]  # the unit and context instances are complex


@pytest.mark.parametrize("prefix", [b".CENTI.", b"$", b".KILO.", b".DECI."])
def test_length_prefix_rewritten(gmsh_files, prefix):
    data = gmsh_files[0]
    assert data.count(b"SI_UNIT(.MILLI.,.METRE.)") == 1
    changed = data.replace(b"SI_UNIT(.MILLI.,.METRE.)", b"SI_UNIT(" + prefix + b",.METRE.)")
    parsed = testing.step_parse(changed)
    assert parsed["length_unit"] == PREFIX[prefix] == regex_counts(changed)["length_unit"]


def test_unknown_prefix_names_its_unit(gmsh_files):
    data = gmsh_files[0]
    unit = re.search(rb"#([0-9]+)\s*=\s*\(\s*LENGTH_UNIT", data).group(1).decode()
    changed = data.replace(b"SI_UNIT(.MILLI.,.METRE.)", b"SI_UNIT(.MYRIA.,.METRE.)")
    assert testing.step_parse(changed) == f"#{unit}: unknown SI prefix MYRIA"


def test_syntax_errors_are_positioned(gmsh_files):
    data = gmsh_files[0]
    cut = data[: data.index(b"ENDSEC;", data.index(b"DATA;"))]
    assert testing.step_parse(cut) == f"at byte {len(cut)}: the DATA section does not end"
    point = b"CARTESIAN_POINT('',(0.,"
    at = data.index(point) + len(point)
    changed = data[:at] + b"1E999" + data[at + 2 :]
    assert testing.step_parse(changed) == f"at byte {at + 5}: bad number 1E999"


def test_utf8_repair_matches_python():
    rng = random.Random(59)
    pieces = [b"\x80", b"\xbf", b"\xc0", b"\xc2", b"\xdf", b"\xe0", b"\xe0\xa0", b"\xed", b"\xed\x9f", b"\xed\xa0",
              b"\xef\xbf", b"\xf0", b"\xf0\x90", b"\xf4", b"\xf4\x8f", b"\xf4\x90", b"\xf5", b"\xff", b"a", b"\xc3\xa9",
              "€".encode(), "😀".encode()]
    for _ in range(3000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 12)))
        assert testing.utf8_replace(data) == data.decode("utf-8", "replace"), data
    for _ in range(300):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        assert testing.utf8_replace(data) == data.decode("utf-8", "replace"), data


def test_upper_case_matches_python():
    text = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)
    assert testing.unicode_upper(text) == text.upper()
    assert testing.unicode_upper("ınch ß ŉ") == "INCH SS ʼN"


MEMORY_PROBE = r"""
import resource, sys
import quellon._native as native
body = {body!r} * {count}
data = b"DATA;\n#1=A((" + body + b"0));\nENDSEC;\n"
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
out = native._testing.step_parse(data)
assert isinstance(out, dict), out
print(len(data), status("VmHWM:") - before)
"""


@pytest.mark.unsanitized(reason="the sanitizers' own memory would count")
@pytest.mark.parametrize("body", [b"0,", b"(),"])
def test_peak_memory_of_a_large_list(body):
    count = (4 << 20) // len(body)
    env = dict(os.environ, QUELLON_TESTING="1")
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE.format(body=body, count=count)], env=env,
                         capture_output=True, text=True, check=True).stdout.split()
    size, peak = int(out[0]), int(out[1])
    assert peak < 64 * size, (size, peak)
