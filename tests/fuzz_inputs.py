"""Mutation fuzzing of the input readers: STEP, GDSII, STL and OBJ, FEM JSON, stack JSON,
stackup XML and Gmsh MSH. Every case is a seed file of tests/fuzz_seeds/ changed by one to three
mutations drawn from a random generator seeded with the format, the run's seed and the
case number, so a case is rebuilt from those three alone. A server process imports the
module once and forks one child per case; each child runs the format's pipeline (read,
then build and mesh where the format makes a model) under an address-space limit
(RLIMIT_AS) and a time limit. A case ends as

  ok        the pipeline ran through, or raised one of the documented exceptions;
  panic     PanicException or another BaseException leaked, or the child died;
  hang      the child was still running at the time limit (killed);
  blowup    the child reached the address-space limit (a native allocation failed,
            or its peak address space came within 1/8 of the limit).

Run by tests/test_fuzz_inputs.py with a small budget; longer from the command line:

    python tests/fuzz_inputs.py step --cases 2000 --jobs 6 --seconds 20 --gb 4 --save DIR

prints one line per case that did not end ok, and the counts at the end (a JSON
object on the last line).
"""

import argparse
import json
import os
import random
import re
import resource
import select
import signal
import struct
import sys
import tempfile
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent
SEEDS = TESTS / "fuzz_seeds"
FORMATS = ("step", "gds", "surface", "fem_json", "stack_json", "xml", "msh")

# --- mutations ---------------------------------------------------------------------

EXTREME_REALS = ["1.E300", "-1.E300", "1.E-300", "0.", "-0.", "1.2E29", "1.E308", "1.7976931348623157E308",
                 "5.E-324", "1.E77", "1.E-77", "6.E76", "1.E30", "1.E-30", "123456789.", "-1.", "1.E12", "1.E-12"]
EXTREME_NUMBERS = [1e300, -1e300, 1e-300, 0.0, -0.0, 1.2e29, 1e308, 1.7976931348623157e308, 5e-324, 1e77, 1e-77,
                   6e76, 1e30, 1e-30, -1.0, 1e12, 1e-12, 2 ** 31, -2 ** 63, 10 ** 40]
SCALES = [1e-300, 1e-100, 1e-30, 1e-12, 1e-6, 1e3, 1e12, 1e30, 1e100, 1e300, -1.0]
REPEATS = [2, 3, 10, 1000, 100000]

NUMBER = re.compile(rb"(?<![#\w.])[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[Ee][-+]?\d+)?")


def _span_replace(data, start, end, new):
    return data[:start] + new + data[end:]


def _pick(rng, pattern, data):
    matches = list(pattern.finditer(data))
    return rng.choice(matches) if matches else None


def mutate_bytes(rng, data):
    """Format-blind changes: flip, insert, delete, truncate or repeat a stretch."""
    if not data:
        return bytes([rng.randrange(256)])
    kind = rng.randrange(5)
    at = rng.randrange(len(data))
    if kind == 0:
        return _span_replace(data, at, at + 1, bytes([rng.randrange(256)]))
    if kind == 1:
        return _span_replace(data, at, at, bytes(rng.randrange(256) for _ in range(rng.randint(1, 8))))
    if kind == 2:
        return _span_replace(data, at, min(len(data), at + rng.randint(1, 64)), b"")
    if kind == 3:
        return data[:at]
    end = min(len(data), at + rng.randint(1, 200))
    return _span_replace(data, at, end, data[at:end] * rng.choice([2, 10, 100]))


def mutate_text_numbers(rng, data, extremes):
    """A number of the text turned extreme or scaled."""
    m = _pick(rng, NUMBER, data)
    if not m:
        return mutate_bytes(rng, data)
    if rng.random() < 0.6:
        new = rng.choice(extremes).encode()
    else:
        try:
            value = float(m.group(0)) * rng.choice(SCALES)
        except (OverflowError, ValueError):
            value = 0.0
        new = repr(value).upper().encode() if b"." in m.group(0) or b"E" in m.group(0).upper() else \
            str(int(value) if abs(value) < 1e18 else 0).encode()
    return _span_replace(data, m.start(), m.end(), new)


STEP_REF_LIST = re.compile(rb"\((#\d+(?:\s*,\s*#\d+)*)\)")
STEP_RECORD = re.compile(rb"^#\d+\s*=[^;]*;\s*$", re.M | re.S)
STEP_REF = re.compile(rb"#(\d+)")
STEP_KEYWORDS = [b"PLANE", b"CYLINDRICAL_SURFACE", b"SPHERICAL_SURFACE", b"CONICAL_SURFACE", b"TOROIDAL_SURFACE",
                 b"LINE", b"CIRCLE", b"ELLIPSE", b"CARTESIAN_POINT", b"DIRECTION", b"VECTOR", b"EDGE_LOOP",
                 b"FACE_BOUND", b"ADVANCED_FACE", b"CLOSED_SHELL", b"MANIFOLD_SOLID_BREP", b"VERTEX_POINT",
                 b"ORIENTED_EDGE", b"EDGE_CURVE", b"B_SPLINE_CURVE_WITH_KNOTS", b"AXIS2_PLACEMENT_3D"]


def mutate_step(rng, data):
    kind = rng.randrange(10)
    if kind <= 2:
        return mutate_text_numbers(rng, data, EXTREME_REALS)
    if kind == 3:  # one reference of a list repeated
        m = _pick(rng, STEP_REF_LIST, data)
        if m:
            refs = m.group(1).split(b",")
            i = rng.randrange(len(refs))
            refs[i:i + 1] = [refs[i]] * rng.choice(REPEATS)
            return _span_replace(data, m.start(1), m.end(1), b",".join(refs))
    if kind == 4:  # a reference sent elsewhere: another instance, itself, or nowhere
        m = _pick(rng, STEP_REF, data)
        if m:
            ids = STEP_REF.findall(data)
            new = rng.choice([rng.choice(ids), b"999999", b"0", m.group(1)])
            return _span_replace(data, m.start(1), m.end(1), new)
    if kind == 5:  # a record dropped or repeated under new ids
        records = list(STEP_RECORD.finditer(data))
        if records:
            m = rng.choice(records)
            if rng.random() < 0.5:
                return _span_replace(data, m.start(), m.end(), b"")
            top = max(int(x) for x in STEP_REF.findall(data)) + 1
            copies = b"".join(re.sub(rb"^#\d+", b"#%d" % (top + k), m.group(0).strip()) + b"\n"
                              for k in range(rng.choice([1, 10, 1000])))
            return _span_replace(data, m.end(), m.end(), copies)
    if kind == 6:  # a keyword swapped for another
        m = _pick(rng, re.compile(rb"= ([A-Z_0-9]+)\("), data)
        if m:
            return _span_replace(data, m.start(1), m.end(1), rng.choice(STEP_KEYWORDS))
    if kind == 7:  # an orientation turned
        m = _pick(rng, re.compile(rb"\.[TF]\."), data)
        if m:
            return _span_replace(data, m.start(), m.end(), b".F." if m.group(0) == b".T." else b".T.")
    if kind == 8:  # every number of the file scaled
        factor = rng.choice(SCALES)

        def scaled(m):
            try:
                return repr(float(m.group(0)) * factor).upper().encode()
            except (OverflowError, ValueError):
                return m.group(0)
        body = data.find(b"DATA;")
        return data[:body] + re.sub(rb"(?<![#\w.])[-+]?\d+\.\d*(?:E[-+]?\d+)?", scaled, data[body:])
    return mutate_bytes(rng, data)


# GDSII: records of a big-endian length (header included), a type and a data type.
GDS_INT16, GDS_INT32, GDS_REAL8 = 2, 3, 5
GDS_COLROW, GDS_XY, GDS_UNITS, GDS_MAG, GDS_ANGLE = 0x13, 0x10, 0x03, 0x1B, 0x1C


def gds_records(data):
    out, at = [], 0
    while at + 4 <= len(data):
        length = struct.unpack(">H", data[at:at + 2])[0]
        if length < 4 or at + length > len(data):
            break
        out.append((at, length, data[at + 2], data[at + 3]))
        at += length
    return out


def gds_real(x):
    """An excess-64 GDSII real (x = 0 or 16^-65 < |x| < 16^63)."""
    if x == 0:
        return b"\0" * 8
    sign = 0x80 if x < 0 else 0
    x = abs(x)
    exponent = 64
    while x >= 1:
        x /= 16
        exponent += 1
    while x < 1 / 16:
        x *= 16
        exponent -= 1
    exponent = max(0, min(127, exponent))
    return bytes([sign | exponent]) + int(x * 2 ** 56).to_bytes(7, "big")


def mutate_gds(rng, data):
    records = gds_records(data)
    if not records or rng.random() < 0.15:
        return mutate_bytes(rng, data)
    at, length, rtype, dtype = rng.choice(records)
    kind = rng.randrange(7)
    body = data[at + 4:at + length]
    if kind == 0 and dtype in (GDS_INT16, GDS_INT32) and body:  # one integer extreme
        size = 2 if dtype == GDS_INT16 else 4
        n = len(body) // size
        if n:
            i = rng.randrange(n)
            lo, hi = (-2 ** 15, 2 ** 15 - 1) if size == 2 else (-2 ** 31, 2 ** 31 - 1)
            value = rng.choice([lo, hi, 0, -1, 1, 100, 1000, 32767, rng.randint(lo, hi)])
            fmt = ">h" if size == 2 else ">i"
            body = body[:i * size] + struct.pack(fmt, max(lo, min(hi, value))) + body[(i + 1) * size:]
            return data[:at + 4] + body + data[at + length:]
    if kind == 1:  # array counts raised
        for at2, length2, rtype2, _ in records:
            if rtype2 == GDS_COLROW and rng.random() < 0.7:
                cols = rng.choice([10, 100, 1000, 32767])
                rows = rng.choice([1, 10, 100, 1000, 32767])
                data = data[:at2 + 4] + struct.pack(">hh", cols, rows) + data[at2 + 8:]
        return data
    if kind == 2 and dtype == GDS_REAL8 and body:  # a real (units, magnification, angle) extreme
        i = rng.randrange(len(body) // 8)
        value = rng.choice([0.0, -1.0, 1e-70, 1e70, 1e-30, 1e30, 1e3, 1e-12, 7e75])
        body = body[:8 * i] + gds_real(value) + body[8 * (i + 1):]
        return data[:at + 4] + body + data[at + length:]
    if kind == 3:  # a record repeated
        return data[:at + length] + data[at:at + length] * rng.choice([1, 10, 1000]) + data[at + length:]
    if kind == 4:  # a record dropped
        return data[:at] + data[at + length:]
    if kind == 5 and rtype == GDS_XY and len(body) >= 16:  # a polygon's points on one line
        n = len(body) // 8
        points = [list(struct.unpack(">ii", body[8 * k:8 * k + 8])) for k in range(n)]
        for p in points:
            p[1] = points[0][1]
        body = b"".join(struct.pack(">ii", *p) for p in points)
        return data[:at + 4] + body + data[at + length:]
    return mutate_bytes(rng, data)


def is_binary_stl(data):
    return len(data) >= 84 and len(data) == 84 + 50 * struct.unpack("<I", data[80:84])[0]


SURFACE_VALUES = [1e300, -1e300, 1e-300, 1e77, 1e29, 1e12, 1e-12, 0.0, 3.4e38, 1e-38]


def _moved_everywhere(rng, old, x):
    """New coordinates for a vertex: one coordinate extreme, or all scaled."""
    new = list(x)
    if rng.random() < 0.5:
        new[rng.randrange(3)] = rng.choice(SURFACE_VALUES)
    else:
        factor = rng.choice(SCALES)
        new = [v * factor for v in new]
    return new


def mutate_surface(rng, data, name, binary):
    """Changes that keep the surface closed (a vertex moved wherever it occurs, every
    vertex scaled, a facet repeated), and changes that break it."""
    if binary:
        n = struct.unpack("<I", data[80:84])[0] if len(data) >= 84 else 0
        records = [84 + 50 * i for i in range(min(n, max(len(data) - 84, 0) // 50))]
        kind = rng.randrange(6)
        if kind <= 1 and records:  # one vertex moved in every facet that has it
            at = rng.choice(records) + 12 + 12 * rng.randrange(3)
            old = data[at:at + 12]
            x = _moved_everywhere(rng, old, struct.unpack("<3f", old))
            try:
                new = struct.pack("<3f", *x)
            except (OverflowError, struct.error):
                new = struct.pack("<3f", float("inf"), 0, 0)
            out = bytearray(data)
            for r in records:
                for k in range(3):
                    v = r + 12 + 12 * k
                    if out[v:v + 12] == old:
                        out[v:v + 12] = new
            return bytes(out)
        if kind == 2 and len(data) >= 84:  # the count wrong
            count = rng.choice([0, max(n - 1, 0), n + 1, 2 ** 31, 2 ** 32 - 1])
            return data[:80] + struct.pack("<I", count % 2 ** 32) + data[84:]
        if kind == 3:  # bytes after the last record
            return data + bytes(rng.randrange(256) for _ in range(rng.choice([1, 7, 49, 50, 57])))
        if kind == 4 and records:  # records repeated, the count kept or raised with them
            r = rng.choice(records)
            times = rng.choice([1, 10, 1000])
            out = data + data[r:r + 50] * times
            if rng.random() < 0.7:
                out = out[:80] + struct.pack("<I", (n + times) % 2 ** 32) + out[84:]
            return out
        return mutate_bytes(rng, data)
    kind = rng.randrange(7)
    lines = data.split(b"\n")
    if kind <= 2:  # one vertex moved wherever it occurs
        keyword = b"v" if name.endswith(".obj") else b"vertex"
        found = [i for i, line in enumerate(lines) if line.split()[:1] == [keyword] and len(line.split()) >= 4]
        if found:
            old = lines[rng.choice(found)].split()[1:4]
            try:
                x = _moved_everywhere(rng, old, [float(v) for v in old])
            except ValueError:
                x = [0.0, 0.0, 0.0]
            new = [repr(v).encode() for v in x]
            for i in found:
                parts = lines[i].split()
                if parts[1:4] == old:
                    lines[i] = b" ".join([parts[0]] + new + parts[4:])
            return b"\n".join(lines)
    if kind == 3:  # every vertex scaled
        factor = rng.choice(SCALES)
        for i, line in enumerate(lines):
            parts = line.split()
            if parts[:1] in ([b"v"], [b"vertex"]) and len(parts) >= 4:
                try:
                    lines[i] = b" ".join([parts[0]] + [repr(float(v) * factor).encode() for v in parts[1:4]])
                except ValueError:
                    pass
        return b"\n".join(lines)
    if kind == 4:  # a facet or face repeated
        if name.endswith(".obj"):
            faces = [i for i, line in enumerate(lines) if line.startswith(b"f ")]
            if faces:
                i = rng.choice(faces)
                lines[i:i + 1] = [lines[i]] * rng.choice([2, 10, 1000])
                return b"\n".join(lines)
        else:
            m = _pick(rng, re.compile(rb"\s*facet normal.*?endfacet\n", re.S), data)
            if m:
                return _span_replace(data, m.start(), m.end(), m.group(0) * rng.choice([0, 2, 10, 1000]))
    if kind == 5 and name.endswith(".obj"):  # a face index out of range
        faces = [i for i, line in enumerate(lines) if line.startswith(b"f ")]
        if faces:
            i = rng.choice(faces)
            parts = lines[i].split()
            k = rng.randrange(1, len(parts))
            parts[k] = rng.choice([b"0", b"-1", b"-100", b"99", b"9223372036854775807", b"1/2/3", b"x"])
            lines[i] = b" ".join(parts)
            return b"\n".join(lines)
    if kind == 6:
        return mutate_text_numbers(rng, data, ["1e308", "1.8e308", "-1e300", "1e-300", "nan", "inf", "1e29",
                                               "1e77", "0", "-0", "1e-12", "5e-324"])
    return mutate_bytes(rng, data)


def _json_paths(node, path=()):
    yield path, node
    if isinstance(node, dict):
        for k, v in node.items():
            yield from _json_paths(v, path + (k,))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from _json_paths(v, path + (i,))


def _json_set(root, path, value):
    if not path:
        return value
    node = root
    for k in path[:-1]:
        node = node[k]
    node[path[-1]] = value
    return root


def _json_scaled(node, factor):
    if isinstance(node, bool):
        return node
    if isinstance(node, (int, float)):
        try:
            return node * factor
        except OverflowError:
            return float("inf")
    if isinstance(node, list):
        return [_json_scaled(v, factor) for v in node]
    if isinstance(node, dict):
        return {k: _json_scaled(v, factor) for k, v in node.items()}
    return node


def mutate_json(rng, doc):
    paths = list(_json_paths(doc))
    path, node = rng.choice(paths)
    kind = rng.randrange(7)
    numbers = [(p, n) for p, n in paths if isinstance(n, (int, float)) and not isinstance(n, bool)]
    if kind <= 1 and numbers:
        p, _ = rng.choice(numbers)
        return _json_set(doc, p, rng.choice(EXTREME_NUMBERS + [float("nan"), float("inf"), True]))
    if kind == 2:  # another type
        return _json_set(doc, path, rng.choice(["x", [], {}, None, True, 1, [[0, 0]], {"a": 1}]))
    if kind == 3 and path:  # a key or element dropped
        parent = doc
        for k in path[:-1]:
            parent = parent[k]
        del parent[path[-1]]
        return doc
    if kind == 4:  # a list's element repeated
        lists = [(p, n) for p, n in paths if isinstance(n, list) and n]
        if lists:
            p, n = rng.choice(lists)
            i = rng.randrange(len(n))
            n[i:i + 1] = [json.loads(json.dumps(n[i]))] * rng.choice([2, 3, 10, 50])
            return doc
    if kind == 5:  # a subtree scaled
        return _json_set(doc, path, _json_scaled(node, rng.choice(SCALES)))
    if kind == 6 and isinstance(node, list) and len(node) > 1:  # two elements swapped
        i, j = rng.sample(range(len(node)), 2)
        node[i], node[j] = node[j], node[i]
        return doc
    return _json_set(doc, path, rng.choice(EXTREME_NUMBERS))


XML_ELEMENT = re.compile(rb"<[A-Za-z][^<>]*/>")


def mutate_xml(rng, data):
    kind = rng.randrange(5)
    if kind <= 1:
        return mutate_text_numbers(rng, data, ["1e308", "-1e308", "1e-300", "nan", "inf", "-1", "0", "1e30",
                                               "99999999999", "1e-12"])
    if kind == 2:
        m = _pick(rng, XML_ELEMENT, data)
        if m:
            return _span_replace(data, m.start(), m.end(), m.group(0) * rng.choice([0, 2, 10, 1000]))
    if kind == 3:
        m = _pick(rng, re.compile(rb'="([^"]*)"'), data)
        if m:
            return _span_replace(data, m.start(1), m.end(1), rng.choice([b"", b"x", b"&amp;", b"\xff", b"1" * 400]))
    return mutate_bytes(rng, data)


MSH_EXTREMES = ["-1", "0", "1", "1e308", "-1e308", "1e-300", "nan", "inf", "2147483647", "4294967296",
                "18446744073709551615", "1e-14", "100000000"]
TEXT_LINE = re.compile(rb"^[^\n]*\n", re.M)


def mutate_msh(rng, data):
    kind = rng.randrange(5)
    if kind <= 1:
        return mutate_text_numbers(rng, data, MSH_EXTREMES)
    if kind == 2:
        # A line dropped or repeated: counts that the lines do not match.
        m = _pick(rng, TEXT_LINE, data)
        if m:
            return _span_replace(data, m.start(), m.end(), m.group(0) * rng.choice([0, 2, 3, 100]))
    if kind == 3:
        # One line's numbers in place of another's: coincident nodes, repeated elements.
        lines = data.split(b"\n")
        a, b = rng.randrange(len(lines)), rng.randrange(len(lines))
        lines[a] = lines[b]
        return b"\n".join(lines)
    return mutate_bytes(rng, data)


def seed_files(fmt):
    sub = {"step": "step", "gds": "gds", "surface": "surface", "fem_json": "fem_json", "stack_json": "stack_json",
           "xml": "xml", "msh": "msh"}[fmt]
    return sorted((SEEDS / sub).iterdir())


def make_case(fmt, seed, index):
    """The case's seed file name and its mutated content (bytes)."""
    rng = random.Random(f"{fmt}:{seed}:{index}")
    source = rng.choice(seed_files(fmt))
    data = source.read_bytes()
    times = rng.choice([1, 1, 2, 3])
    binary = is_binary_stl(data)
    if fmt in ("fem_json", "stack_json"):
        doc = json.loads(data)
        for _ in range(times):
            doc = mutate_json(rng, doc)
        return source.name, json.dumps(doc, allow_nan=True).encode()
    for _ in range(times):
        if fmt == "step":
            data = mutate_step(rng, data)
        elif fmt == "gds":
            data = mutate_gds(rng, data)
        elif fmt == "surface":
            data = mutate_surface(rng, data, source.name, binary)
        elif fmt == "msh":
            data = mutate_msh(rng, data)
        else:
            data = mutate_xml(rng, data)
    return source.name, data


# --- pipelines (run in the child) ------------------------------------------------------

FEM_OPTIONS = dict(stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0, conductor_maxh_um=5.0,
                   port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None, port_z0=50.0)


def run_pipeline(fmt, name, path, data):
    import quellon._native as native
    from quellon._native import Geometry, PdkLayer, Stack
    if fmt == "step":
        g = Geometry()
        g.add_step(path)
        g.bbox()
        g.mesh()
    elif fmt == "surface":
        g = Geometry()
        g.add_import(path)
        g.bbox()
        g.mesh()
    elif fmt == "gds":
        stack = Stack("fuzz", [PdkLayer("M1", 1, 0, 1e-6, 0.5e-6, type="metal"),
                               PdkLayer("V1", 2, 0, 1.5e-6, 0.5e-6, type="via"),
                               PdkLayer("M2", 3, 0, 2e-6, 0.5e-6, type="metal")])
        g, _ = native.rfic_from_gds(path, stack)
        g.bbox()
    elif fmt == "fem_json":
        g, _ = native.rfic_from_fem_json(json.loads(data), **FEM_OPTIONS)
        g.bbox()
    elif fmt == "stack_json":
        stack = Stack.from_dict(json.loads(data))
        Stack.from_dict(stack.to_dict())
    elif fmt == "msh":
        from quellon.materials import Air
        g = Geometry()
        volumes = [name for name, dim in g.load_msh(path) if dim == 3]
        if volumes:
            g.set_material(volumes, Air())
            g.mesh()
    else:
        Stack.from_xml(path).to_dict()


# The documented refusals of plain bad input.
REFUSALS = (ValueError, RuntimeError, KeyError, IndexError, TypeError, OSError, NotImplementedError, OverflowError)
NATIVE_OOM = "out of memory: a native allocation failed"


def vm_peak_kb():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmPeak:"):
            return int(line.split()[1])
    return 0


def child(fmt, name, path, data, limit_bytes, out_fd):
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    start = time.monotonic()
    report = {"outcome": "ok"}
    try:
        run_pipeline(fmt, name, path, data)
    except MemoryError as e:
        report = {"outcome": "blowup" if NATIVE_OOM in str(e) or not str(e) else "ok",
                  "exc": "MemoryError", "msg": str(e)[:300]}
    except REFUSALS as e:
        report = {"outcome": "ok", "exc": type(e).__name__, "msg": str(e)[:300]}
    except BaseException as e:  # noqa: B036 - a leak of anything else is the finding
        report = {"outcome": "panic", "exc": type(e).__name__, "msg": str(e)[:300]}
    peak = vm_peak_kb() * 1024
    if report["outcome"] == "ok" and peak > limit_bytes - limit_bytes // 8:
        report["outcome"] = "blowup"
    report["vm_peak_mb"] = peak >> 20
    report["seconds"] = round(time.monotonic() - start, 3)
    os.write(out_fd, json.dumps(report).encode())
    os._exit(0)


def serve(fmt, seed, first, cases, jobs, seconds, limit_bytes, save, on_report=None):
    """Runs the cases first .. first + cases - 1 and returns their reports; each is
    handed to `on_report` as soon as its case ends."""
    import quellon._native  # noqa: F401  (imported once, before the forks)
    work = Path(tempfile.mkdtemp(prefix=f"fuzz-{fmt}-"))
    pending = list(range(first, first + cases))
    running = {}  # pid -> (index, name, path, start, read end)
    reports = []
    try:
        while pending or running:
            while pending and len(running) < jobs:
                index = pending.pop(0)
                name, data = make_case(fmt, seed, index)
                path = work / f"{index}{Path(name).suffix}"
                path.write_bytes(data)
                read_fd, write_fd = os.pipe()
                pid = os.fork()
                if pid == 0:
                    os.close(read_fd)
                    try:
                        child(fmt, name, str(path), data, limit_bytes, write_fd)
                    finally:
                        os._exit(70)
                os.close(write_fd)
                running[pid] = (index, name, path, time.monotonic(), read_fd)
            time.sleep(0.005)
            for pid, (index, name, path, start, read_fd) in list(running.items()):
                done, status = os.waitpid(pid, os.WNOHANG)
                elapsed = time.monotonic() - start
                if not done and elapsed < seconds:
                    continue
                if not done:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    report = {"outcome": "hang", "seconds": round(elapsed, 3)}
                else:
                    text = b""
                    while select.select([read_fd], [], [], 0)[0]:
                        chunk = os.read(read_fd, 65536)
                        if not chunk:
                            break
                        text += chunk
                    if text:
                        report = json.loads(text)
                    else:
                        how = (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
                               else f"exit status {os.WEXITSTATUS(status)}")
                        report = {"outcome": "panic", "exc": "died", "msg": how, "seconds": round(elapsed, 3)}
                os.close(read_fd)
                del running[pid]
                report.update(case=index, seed_file=name)
                if report["outcome"] != "ok" and save:
                    Path(save).mkdir(parents=True, exist_ok=True)
                    (Path(save) / f"{fmt}-{seed}-{index}{Path(name).suffix}").write_bytes(path.read_bytes())
                path.unlink()
                reports.append(report)
                if on_report:
                    on_report(report)
    finally:
        for pid, entry in running.items():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        for p in work.iterdir():
            p.unlink()
        work.rmdir()
    return sorted(reports, key=lambda r: r["case"])


def summary(reports):
    counts = {k: 0 for k in ("ok", "panic", "hang", "blowup")}
    for r in reports:
        counts[r["outcome"]] += 1
    counts["cases"] = len(reports)
    counts["refused"] = sum(1 for r in reports if r["outcome"] == "ok" and "exc" in r)
    counts["slowest_s"] = max((r.get("seconds", 0) for r in reports), default=0)
    counts["peak_mb"] = max((r.get("vm_peak_mb", 0) for r in reports), default=0)
    return counts


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("format", choices=FORMATS)
    parser.add_argument("--cases", type=int, default=50)
    parser.add_argument("--first", type=int, default=0, help="number of the first case")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=20.0, help="time limit of a case")
    parser.add_argument("--gb", type=float, default=4.0, help="address-space limit of a case")
    parser.add_argument("--save", default=None, help="folder for the inputs of cases that did not end ok")
    args = parser.parse_args(argv)
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    # Each case on its share of the cores: the time limit then means the same whatever
    # the number of jobs, and the children do not crowd each other out.
    os.environ.setdefault("QUELLON_NUM_THREADS", str(max(1, len(os.sched_getaffinity(0)) // args.jobs)))
    def show(report):
        if report["outcome"] != "ok":
            print(json.dumps(report), flush=True)

    reports = serve(args.format, args.seed, args.first, args.cases, args.jobs, args.seconds,
                    int(args.gb * (1 << 30)), args.save, show)
    print(json.dumps({"format": args.format, "seed": args.seed, **summary(reports)}), flush=True)


if __name__ == "__main__":
    sys.path.insert(0, str(TESTS.parent))
    main()
