"""Memory: runs under an address-space limit (ulimit -v) in fresh interpreters, the
refusal of a run whose estimated peak does not fit, the forecast of the factor, and the
texts of MemoryError."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import quellon._native as native
from quellon._native import TdSession

pytest.importorskip("gmsh")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
sys.path.insert(0, EXAMPLES)
import wr90  # noqa: E402
from wr90_mesh import write_wr90_msh  # noqa: E402
from bspline_cylinder import bspline_cylinder  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
testing = native._testing

# AddressSanitizer reserves terabytes of shadow memory: no address-space limit fits it.
under_limit = pytest.mark.unsanitized(reason="AddressSanitizer cannot run under an address-space limit")


def run_limited(code, megabytes, args=(), timeout=600):
    """Runs `code` in a fresh interpreter under `ulimit -v`; the timeout catches a hang.
    numpy's OpenBLAS and gmsh's OpenMP start a thread per CPU at import, each with its
    own reservations, which on a many-core machine alone could exceed the limit: they
    are kept to one thread (quellon opens its own OpenBLAS single-threaded anyway)."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUELLON_NUM_THREADS", "QUELLON_TESTING")}
    env["PYTHONPATH"] = os.pathsep.join([ROOT, EXAMPLES] + [p for p in sys.path if p])
    env["OMP_NUM_THREADS"] = env["OPENBLAS_NUM_THREADS"] = "1"
    command = f"ulimit -v {megabytes * 1024} && exec \"$0\" -c \"$1\" \"${{@:2}}\""
    return run_child(["bash", "-c", command, sys.executable, code, *args], env, timeout)


def run_child(argv, env, timeout):
    """Runs `argv` to its end, its output captured as text. A child still running after
    `timeout` seconds fails the test with where it stood, which tells a hang from a slow
    machine: the stage its log reached and, where gdb is at hand, its threads' stacks."""
    with subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        try:
            out, err = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(child.pid)
            child.kill()
            out, err = child.communicate()
            pytest.fail(f"the child did not end in {timeout} s; its output:\n{out[-2000:]}\n"
                        f"its standard error ends:\n{err[-6000:]}\nits threads:\n{stacks}", pytrace=False)
    return subprocess.CompletedProcess(argv, child.returncode, out, err)


def thread_stacks(pid):
    """The backtrace of every thread of process `pid`, by gdb, or why there is none."""
    gdb = shutil.which("gdb")
    if not gdb:
        return "(no gdb on this machine)"
    try:
        traced = subprocess.run([gdb, "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                                capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired:
        return "(gdb did not end in 180 s)"
    return traced.stdout[-40000:] + traced.stderr[-2000:]


@pytest.fixture(scope="module")
def meshes(tmp_path_factory):
    folder = tmp_path_factory.mktemp("memory_limits")
    paths = {}
    for h in (0.002, 0.0015):
        paths[h] = str(folder / f"wr90_{h}.msh")
        write_wr90_msh(paths[h], h=h)
    return paths


# Child code: cpu(), the processor time of every thread of the process so far. A bound
# on it tells a refusal from work that runs on, whatever the load on the machine.
CPU = """
import resource
def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime
"""


def timed_call(call, label):
    """Child code that runs `call` and prints "{label} took {seconds} s of processor time"
    however it ends."""
    return (CPU + f"start = cpu()\ntry:\n    {call}\nfinally:\n"
            f"    print(f'{label} took {{cpu() - start:.3f}} s of processor time', flush=True)\n")


def processor_time(out, label):
    """The seconds of processor time that the child's timed_call printed for `label`."""
    return float(re.search(rf"^{label} took ([0-9.]+) s of processor time$", out.stdout, re.M).group(1))


SWEEP = """
import sys
import numpy as np
from quellon import Simulation
from wr90 import guide_geometry
g = guide_geometry(sys.argv[1])
mesh, stats = g.mesh()
sim = Simulation(mesh, g.model(), np.linspace(8e9, 12e9, 9), order=2)
""" + timed_call("sim.run_sweep()", "run_sweep")


@under_limit
def test_readme_example_runs_twice_in_one_process_under_1_gb(tmp_path):
    code = (
        "import sys, numpy as np, wr90\n"
        "runs = [wr90.run(sys.argv[1])[0].sparams for _ in range(2)]\n"
        "print(float(np.abs(runs[0][:, 1, 0]).min()), float(np.abs(runs[0] - runs[1]).max()))\n"
    )
    out = run_limited(code, 1024, [str(tmp_path)])
    assert out.returncode == 0, out.stderr[-3000:]
    s21_min, difference = map(float, out.stdout.split()[-2:])
    assert s21_min > 0.99
    assert difference < 1e-6
    assert os.path.getsize(tmp_path / "wr90.s2p") > 0


# A guide whose volume entity gmsh tagged 1e8 (the largest tag gmsh writes, 2^31 - 1,
# in an MSH 2.2 file too) took 2.4 GB in mesh() (a table over the tags); it meshes, sets
# up and solves in the memory of the guide tagged 1, to the same S-parameters.
LARGE_TAGS = """
import sys
from quellon import Simulation
from wr90 import guide_geometry
for path in sys.argv[1:]:
    g = guide_geometry(path)
    mesh, stats = g.mesh()
    s = Simulation(mesh, g.model(), [10e9], order=1).run_sweep().sparams[0]
    print(stats.n_tets, abs(s[1, 0]), abs(s[0, 0]))
"""


@under_limit
def test_a_large_entity_tag_meshes_in_the_memory_of_a_small_one(tmp_path):
    from guide_models import write_tagged_guide_msh
    paths = []
    for tag, version in ((1, 4.1), (10 ** 8, 4.1), (2 ** 31 - 1, 4.1), (2 ** 31 - 1, 2.2)):
        paths.append(str(tmp_path / f"guide_{tag}_{version}.msh"))
        write_tagged_guide_msh(paths[-1], tag, version=version)
    out = run_limited(LARGE_TAGS, 1024, paths, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    results = out.stdout.split("\n")[-len(paths) - 1:-1]
    assert len(set(results)) == 1 and float(results[0].split()[1]) > 0.95, out.stdout


@under_limit
def test_a_limit_too_small_is_a_clear_memory_error(meshes):
    # The example's guide at h = 2 mm needs about 0.7 GB at its peak.
    out = run_limited(SWEEP, 512, [meshes[0.002]], timeout=300)
    assert out.returncode == 1, out.stderr[-3000:]
    last = out.stderr.strip().splitlines()[-1]
    assert re.fullmatch(r"MemoryError: (run_sweep \(\d+ unknowns, \d+ tetrahedra\): estimated peak \d+ MB .*"
                        r"|could not allocate \d+ MB for .*) \(.*the address-space limit \(ulimit -v\) of 537 MB.*",
                        last), last


@under_limit
def test_an_over_large_guide_is_refused_before_assembly(meshes):
    out = run_limited(SWEEP, 1024, [meshes[0.0015]], timeout=300)
    assert out.returncode == 1, out.stderr[-3000:]
    last = out.stderr.strip().splitlines()[-1]
    m = re.fullmatch(r"MemoryError: run_sweep \((\d+) unknowns, (\d+) tetrahedra\): estimated peak (\d+) MB "
                     r"\(\d+ MB now \+ assembled system \d+ MB \+ factorisation \d+ MB.*\) exceeds the (\d+) MB this "
                     r"process can reach \(the address-space limit \(ulimit -v\) of 1074 MB, \d+ MB of it in use\); "
                     r"use a coarser mesh \(fewer tetrahedra\), order 1, fewer frequencies or driven ports, or raise "
                     r"the limit", last)
    assert m, last
    assert int(m.group(3)) > int(m.group(4))
    # Refused before the assembly (which reports its time), within a second of processor time.
    assert "Assembled E,B" not in out.stderr and "kestrix" not in out.stderr
    assert processor_time(out, "run_sweep") < 1.0


@under_limit
def test_a_mesh_beyond_the_address_space_limit_is_refused_before_it_is_built():
    # A 1 m box at 5 mm needs at least 4.8e7 tetrahedra (gigabytes): under a 1 GB limit
    # the mesh call refuses it at once, naming the limit and the model's size, as a
    # sweep's set-up does.
    code = ("from quellon import Geometry\n"
            "g = Geometry()\n"
            "g.add_box((1.0, 1.0, 1.0))\n") + timed_call("g.mesh(maxh=0.005)", "mesh")
    out = run_limited(code, 1024, timeout=300)
    assert out.returncode == 1, out.stderr[-3000:]
    last = out.stderr.strip().splitlines()[-1]
    m = re.fullmatch(r"MemoryError: mesh \(at least 4\.8e\+07 tetrahedra and 4\.8e\+05 surface triangles; the model "
                     r"spans 1\.0 × 1\.0 × 1\.0 m\): "
                     r"estimated peak (\d+) MB \(.*\) exceeds the (\d+) MB this process can reach \(the "
                     r"address-space limit \(ulimit -v\) of 1074 MB, \d+ MB of it in use\); use a larger maxh.*", last)
    assert m, last
    assert int(m.group(1)) > int(m.group(2))
    # Refused before the surfaces and the volume are meshed.
    assert processor_time(out, "mesh") < 5.0


def refused(code, args):
    """Runs `code` under a 4000 MB limit, which it must end with an error: the run and the
    last line of its error output."""
    out = run_limited(code, 4000, args, timeout=300)
    assert out.returncode == 1, out.stderr[-3000:]
    return out, out.stderr.strip().splitlines()[-1]


LAYOUT = """
import sys, gdstk
from quellon._native import PdkLayer, Stack, rfic_from_gds
n, path = int(sys.argv[1]), sys.argv[2]
lib = gdstk.Library(unit=1e-6, precision=1e-9)
disc = lib.new_cell("DISC")
disc.add(gdstk.ellipse((0, 0), 1.0, tolerance=1e-3, layer=1))
lib.new_cell("TOP").add(gdstk.Reference(disc, (0, 0), columns=n, rows=n, spacing=(3, 3)))
lib.write_gds(path)
g, _ = rfic_from_gds(path, Stack("s", [PdkLayer("M1", 1, 0, 1e-6, 0.5e-6, type="metal")]))
""" + timed_call('print("box", g.bbox()[3], flush=True)', "bbox")


@under_limit
def test_a_layout_beyond_the_address_space_limit_is_refused_before_its_build(tmp_path):
    # 99 x 99 discs of 71 vertices, under the 10000 polygons a layout takes: their exact
    # assembly needs some 8 GB (it reached a 4 GB limit in a minute). Refused at once,
    # naming the count; 20 x 20 of them are built under the same limit.
    pytest.importorskip("gdstk")
    out, last = refused(LAYOUT, ["99", str(tmp_path / "discs.gds")])
    m = re.fullmatch(r"MemoryError: the model build \(9801 solids and 0 sheets of 2744280 triangles, the largest "
                     r"solid 280 triangles\): estimated peak (\d+) MB \(\d+ MB now \+ assembly \d+ MB\) exceeds the "
                     r"(\d+) MB this process can reach \(the address-space limit \(ulimit -v\) of 4194 MB, \d+ MB of it "
                     r"in use\); crop the layout, place fewer shapes or shapes of fewer vertices, or raise the limit", last)
    assert m, last
    assert int(m.group(1)) > int(m.group(2))
    # About 2 s of processor time; the bound only tells a refusal from a build that runs on.
    assert processor_time(out, "bbox") < 20.0
    out = run_limited(LAYOUT, 4000, ["20", str(tmp_path / "fits.gds")], timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert float(re.search(r"^box ([0-9.e-]+)$", out.stdout, re.M).group(1)) == pytest.approx(58e-6)


SPIKY_STEP = """
import sys
from quellon._native import Geometry
g = Geometry()
g.add_step(sys.argv[1])
""" + timed_call('print("box", g.bbox(), flush=True)', "bbox")


@under_limit
def test_a_scene_of_too_many_overlapping_triangle_pairs_is_refused_early(tmp_path):
    # A cylinder capped by a spiky B-spline of 10^5 control points: the cap's thin
    # triangles overlap in billions of box pairs, whose list filled a 4 GB address space
    # in 7 s and ended in an anonymous failed allocation. The walk counts its pairs against
    # the limit, stops soon after they pass it, and names the scene's size.
    path = tmp_path / "spiky.step"
    path.write_text(bspline_cylinder(100000, "spiky"))
    out, last = refused(SPIKY_STEP, [str(path)])
    m = re.fullmatch(r"MemoryError: the planar arrangement \((\d+) triangles whose boxes overlap in more than (\d+) "
                     r"pairs\): estimated peak \d+ MB \(\d+ MB now \+ candidate pairs \d+ MB\) exceeds the \d+ MB this "
                     r"process can reach \(the address-space limit \(ulimit -v\) of 4194 MB, \d+ MB of it in use\); give "
                     r"the model fewer or finer faces \(a spline of fewer control points\), or raise the limit", last)
    assert m, last
    assert int(m.group(1)) > 100000 and int(m.group(2)) > 10**6
    # About 2 s of processor time; the bound only tells a refusal from a walk that runs on.
    assert processor_time(out, "bbox") < 20.0


FAR_TAB = """
import json, sys
from quellon._native import rfic_from_fem_json
doc = json.load(open(sys.argv[1]))
g, _ = rfic_from_fem_json(doc, stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0,
                          conductor_maxh_um=5.0, port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None, port_z0=50.0)
g.add_plate((0.3, 20e-6, 2e-6), (0.0, 2e-6, 0.0), (0.0, 0.0, 3e-6), maxh=2e-6)
""" + timed_call("g.mesh()", "mesh")


@under_limit
def test_a_size_field_beyond_the_address_space_limit_is_named():
    # A port's tab 0.3 m from the conductors (a sheet there: the reader now refuses a port
    # that far) makes the model that long: the mesh's size field grew by some 250 MB/s to
    # the limit and ended in an anonymous failed allocation. The field's growth is held
    # against the limit, and the refusal names it. (At 1 m the metal, 1e-6 thick, is
    # below the kernel's resolution and refused at once.)
    seed = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_seeds", "fem_json", "two_port.json")
    out = run_limited(FAR_TAB, 4000, [seed], timeout=300)
    assert out.returncode == 1, out.stderr[-3000:]
    last = out.stderr.strip().splitlines()[-1]
    # With the unit and the model's extent per axis.
    assert re.fullmatch(r"MemoryError: could not allocate \d+ MB for the mesh's size field \(\d+ cells so far; the model "
                        r"spans [0-9.e-]+ m × [0-9.e-]+ m × [0-9.e-]+ m, sizes down to [0-9.e-]+ m\) \(the address-space "
                        r"limit \(ulimit -v\) of 4194 MB.*", last), last
    assert processor_time(out, "mesh") < 20.0


ROOM = CPU + """
import re, sys
from quellon import Geometry
def room(megabytes):
    # The limit leaves `megabytes` beyond what the process holds now, whatever its
    # threads and libraries took: set once the pool and the model are built.
    size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + megabytes * 10**6, resource.getrlimit(resource.RLIMIT_AS)[1]))
def unlimited():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
warm = Geometry()
warm.add_box((1.0, 1.0, 1.0))
warm.mesh(maxh=0.5)
"""


def run_with_room(code, args=()):
    """Runs ROOM + `code` in a fresh interpreter on one thread (its address space then
    does not depend on the CPU count); the limit is set from inside with room()."""
    env = {k: v for k, v in os.environ.items() if k != "QUELLON_TESTING"}
    env["PYTHONPATH"] = os.pathsep.join([ROOT, EXAMPLES] + [p for p in sys.path if p])
    env["OMP_NUM_THREADS"] = env["OPENBLAS_NUM_THREADS"] = env["QUELLON_NUM_THREADS"] = "1"
    return run_child([sys.executable, "-c", ROOM + code, *args], env, 300)


THIN = """
t, megabytes = float(sys.argv[2]), int(sys.argv[3])
if sys.argv[1] == "plate":
    g = Geometry(maxh=0.2)
    g.set_name(g.add_box((1.0, 1.0, t)), "plate")
else:
    g = Geometry()
    g.add_box((1.0, 1.0, 0.3))
    g.set_name(g.add_box((1.0, 1.0, t), (0.0, 0.0, 0.3)), "film")
    g.add_box((1.0, 1.0, 0.3), (0.0, 0.0, 0.3 + t))
g.bbox()
room(megabytes)
start = cpu()
try:
    g.mesh()
    print("meshed unasked", flush=True)
except MemoryError as refused:
    print(f"refused after {cpu() - start:.3f} s", flush=True)
    print(refused, flush=True)
    named = re.search(r"Give cells_across=(\\S+) ", str(refused))
    if named:
        start = cpu()
        _, stats = g.mesh(cells_across=float(named.group(1)))
        print(f"meshed {stats.n_tets} {stats.quality_min} after {cpu() - start:.3f} s", flush=True)
"""


@under_limit
@pytest.mark.parametrize("model, t, room, region, thickness, meshed_at", [
    ("plate", 1e-5, 800, "region 1 (object 0 'plate')", "1e-5 m", "0.0003 m"),
    ("film", 5e-4, 30, "region 2 (object 1 'film')", "0.0005 m", "0.015 m"),
])
def test_a_thin_region_beyond_the_limit_is_refused_at_once_and_meshes_at_the_size_it_names(model, t, room, region,
                                                                                           thickness, meshed_at):
    # At 30 thicknesses the 1e-5 plate needs some 7e7 tetrahedra (27 GB), and 2.4e7 at 50,
    # past which its elements would be flatter than a degree: refused before meshing with
    # no size to try (a suggested 300 thicknesses ran past 400 s and ended refused for
    # flat elements). The 5e-4 film between two blocks takes some 50 MB at 30 thicknesses:
    # with 30 MB of room it is refused naming a size no flatter than 50 thicknesses, and
    # meshed there (given as cells_across) it fits the same limit, in a few seconds.
    out = run_with_room(THIN, [model, str(t), str(room)])
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert float(re.fullmatch(r"refused after ([0-9.]+) s", lines[0]).group(1)) < 5.0, lines
    m = re.fullmatch(r"mesh \(at least \S+ tetrahedra and \S+ surface triangles; the model spans [^)]+ m\): estimated "
                     r"peak (\d+) MB \(.*\) exceeds the (\d+) MB this process can reach \(the address-space limit "
                     r"\(ulimit -v\) of \d+ MB, \d+ MB of it in use\); " + re.escape(region) +
                     f" is {thickness} thick and meshed at {meshed_at} " + r"\(30 times its thickness\): (.*)", lines[1])
    assert m, lines[1]
    assert int(m.group(1)) > int(m.group(2))
    advice = m.group(3)
    if model == "plate":
        assert advice == ("up to 50 times its thickness, past which its elements go flatter than a degree, it would not "
                          "fit. Draw it as a sheet, make it thicker, or raise the limit")
        assert len(lines) == 2
        return
    m = re.fullmatch(r"at (\S+) m \((\d+) times\) it would fit\. Give cells_across=(\S+) \(sizes of at most (\d+) "
                     r"thicknesses\), or raise the limit", advice)
    assert m, advice
    size, times, across = float(m.group(1)), int(m.group(2)), float(m.group(3))
    assert 30 < times <= 50 and int(m.group(4)) == times
    assert size == pytest.approx(times * t, rel=0.05)
    assert 1 / across == pytest.approx(times, rel=0.05) and 1 / across >= times
    # Meshed at the named size under the same limit, its elements across the film not
    # flat (0.89 deg at the worst: the finish moves a point on a layer one element thick
    # only for a share of its angle), in some 5 s of processor time (the bound only tells
    # it from a mesh of flat elements, which took minutes).
    m = re.fullmatch(r"meshed (\d+) (\S+) after ([0-9.]+) s", lines[2])
    assert m, lines
    assert int(m.group(1)) > 0 and float(m.group(2)) > 0.5
    assert float(m.group(3)) < 60.0


RETRIED = """
import json, math
from quellon._native import rfic_from_fem_json
case, path, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
g = Geometry()
if case == "box":
    # A 1 m box at 3 cm: 2.3e5 tetrahedra, some 100 MB.
    g.add_box((1.0, 1.0, 1.0))
    g.bbox()
    call = lambda: g.mesh(maxh=0.03)[1].n_tets
elif case == "polygon":
    # A prism on a 1000-gon read from OBJ: the fans of its caps overlap the side in some
    # 5e6 triangle box pairs, 200 MB.
    n = 1000
    with open(path, "w") as f:
        for z in (0.0, 1.0):
            f.writelines(f"v {math.cos(2 * math.pi * k / n)} {math.sin(2 * math.pi * k / n)} {z}\\n" for k in range(n))
        f.write("f " + " ".join(str(k) for k in range(n, 0, -1)) + "\\n")
        f.write("f " + " ".join(str(n + k) for k in range(1, n + 1)) + "\\n")
        f.writelines(f"f {k + 1} {(k + 1) % n + 1} {n + (k + 1) % n + 1} {n + k + 1}\\n" for k in range(n))
    g.add_import(path)
    call = lambda: g.bbox()[5]
else:
    # A FEM JSON layout with 2000 ports on one conductor: their tabs overlap in the same
    # way, and the same refusal is the same MemoryError.
    doc = json.load(open(path))
    doc["ports"] = [{"name": f"P{i}", "layer": "M2", "x_um": 1 + (i % 50) * 0.01, "y_um": 20 + (i // 50) * 0.005}
                    for i in range(2000)]
    call = lambda: rfic_from_fem_json(doc, stack=None, via_mode="merged", footprint_margin=0.2, air_height_um=80.0,
                                      conductor_maxh_um=5.0, port_maxh_um=2.0, port_tab_um=2.0, port_inset_um=None,
                                      port_z0=50.0)[0] and 1
room(megabytes)
start = cpu()
try:
    call()
    print("not refused", flush=True)
except Exception as refused:
    print(f"refused after {cpu() - start:.3f} s", flush=True)
    print(type(refused).__name__, refused, flush=True)
if case != "fem_json":  # its whole build takes minutes: it shows the refusal's type
    unlimited()
    print("after the limit was raised", call(), flush=True)
"""


@under_limit
@pytest.mark.parametrize("case, room, what, parts", [
    ("box", 40, r"mesh \(at least 2\.22e\+05 tetrahedra and 1\.33e\+04 surface triangles; the model spans 1\.0 × 1\.0 × "
            r"1\.0 m\)", r"volume mesh (\d+) MB \+ surface mesh \d+ MB"),
    ("polygon", 40, r"the planar arrangement \(3996 triangles whose boxes overlap in more than \d+ pairs\)",
     r"candidate pairs (\d+) MB"),
    ("fem_json", 40, r"the planar arrangement \(\d+ triangles whose boxes overlap in more than \d+ pairs\)",
     r"candidate pairs (\d+) MB"),
], ids=["box", "polygon", "fem_json"])
def test_a_memory_refusal_is_made_before_the_work_says_its_size_and_is_not_kept(tmp_path, case, room, what, parts):
    # With 40 MB of room each of these is refused at once, as MemoryError, with the memory
    # the whole would take (not capped at what the process can reach) and, for a mesh,
    # the model's size. Once the limit is raised (the refusal's own advice), the same
    # geometry builds or meshes: the refusal, true only for the limit at the time, is
    # kept in no cache.
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_seeds", "fem_json", "two_port.json")
    out = run_with_room(RETRIED, [case, str(tmp_path / "prism.obj") if case == "polygon" else path, str(room)])
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert float(re.fullmatch(r"refused after ([0-9.]+) s", lines[0]).group(1)) < 5.0, lines
    m = re.fullmatch(r"MemoryError " + what + r": estimated peak (\d+) MB \(\d+ MB now \+ " + parts + r"\) exceeds the "
                     r"(\d+) MB this process can reach \(the address-space limit \(ulimit -v\) of \d+ MB, \d+ MB of it "
                     r"in use\); .*, or raise the limit", lines[1])
    assert m, lines[1]
    peak, part, reach = int(m.group(1)), int(m.group(2)), int(m.group(3))
    # The box's estimate is some 2.3e5 tetrahedra of 400 bytes; the pairs' about 5e6 of
    # some 40 bytes.
    assert peak > reach and part > 80, lines[1]
    if case == "fem_json":
        return
    assert re.fullmatch(r"after the limit was raised \S+", lines[2]), lines
    assert float(lines[2].split()[-1]) > 0
    if case == "box":
        # The least count the refusal names lies within 10 % of the mesh made afterwards
        # (233 903 tetrahedra).
        least, made = float(re.search(r"at least (\S+) tetrahedra", lines[1])[1]), int(lines[2].split()[-1])
        assert 0.9 * made <= least <= made, (least, made)


@under_limit
def test_workers_that_cannot_start_at_exit_do_not_end_the_process(meshes):
    # The child leaves itself 90 MB of address space (ulimit -v set from inside), so the
    # pool starts with fewer threads than CPUs; at exit nothing may ask for the workers
    # that cannot start (it used to end in "terminate called after throwing ...
    # pthread_create has failed", in some runs). A few runs, since it hit only some.
    code = ("import resource, sys\n"
            "import numpy\n"
            "from wr90 import guide_geometry\n"
            "size = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:'))\n"
            "limit = size * 1024 + 90 * 2**20\n"
            "resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))\n"
            "g = guide_geometry(sys.argv[1])\n"
            "print(g.mesh()[1].n_tets, flush=True)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, EXAMPLES] + [p for p in sys.path if p]))
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code, meshes[0.0015]], env=env, capture_output=True, text=True,
                             timeout=300)
        assert out.returncode == 0 and "terminate" not in out.stderr, out.stderr[-3000:]
        assert int(out.stdout.split()[-1]) > 0


@pytest.mark.parametrize("h, order", [(0.003, 2), (0.002, 1)])
def test_factor_forecast_against_the_solver(tmp_path, capfd, h, order):
    from quellon import Simulation

    msh = str(tmp_path / "wr90.msh")
    write_wr90_msh(msh, h=h)
    g = wr90.guide_geometry(msh)
    mesh, _ = g.mesh()
    sim = Simulation(mesh, g.model(), [10e9], order=order)
    forecast = testing.factor_forecast(sim)
    capfd.readouterr()
    sim.run_sweep()
    actual = float(re.search(r"kestrix: \w+, factor nnz ([0-9.e]+),", capfd.readouterr().err).group(1))
    # The solver's own ordering (the best of four) against the dissection's model of it.
    assert 0.7 < actual / forecast < 1.4, (actual, forecast)


def test_krylov_dimensions_beyond_memory_are_memory_errors():
    s = TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 1)
    y = np.ones(s.n_dofs())
    # 2^33 would wrap the basis size in 64 bits: still refused with its size.
    for m in (10**9, 2**33):
        with pytest.raises(MemoryError, match=rf"^could not allocate more than the 64-bit address space for the "
                                              rf"Krylov basis and blocks of krylov_dim = {m} on 144 unknowns \("):
            s.step(y, 0.05, krylov_dim=m)
    with pytest.raises(MemoryError, match=r"^could not allocate \d+ MB for the Krylov basis and blocks of "
                                          r"krylov_dim = 100000000 on 144 unknowns \(.* MB resident\)$"):
        s.step(y, 0.05, krylov_dim=10**8)
    with pytest.raises(MemoryError, match=r"^transient \(2 steps of 144 values\): estimated peak more than the "
                                          r"64-bit address space \(\d+ MB now \+ Krylov basis \d+ MB \+ Krylov blocks "
                                          r"more than the 64-bit address space\) exceeds"):
        s.transient(dt=0.1, steps=2, krylov_dim=10**9, verbose=False)
    # The session stays usable.
    assert s.step(y, 0.05, krylov_dim=40).shape == y.shape


def test_transient_estimate_counts_frames_and_work_vectors():
    parts = dict(testing.transient_estimate(1000, 99, 10, True, "exponential", 40, 0))
    # Driven: the basis vectors carry a drive piece's clock of up to 33 values; the run
    # keeps the drive's pattern and three values a frame for the check of a cut run, and
    # the spectrum of one of them in fewer than 4 x 100 bins.
    assert parts == {"frames": 100 * 10 * 8, "state vectors": 3 * 1000 * 8, "Krylov basis": 42 * 1033 * 8,
                     "augmented vectors": 2 * 1033 * 8, "Krylov blocks": 40 * 40 * 64, "drive pattern": 1000 * 8,
                     "end-of-run records": 100 * 3 * 8 + 100 * 4 * 48, "small buffers": 900 * 1000}
    parts = dict(testing.transient_estimate(1000, 99, 1000, False, "explicit", 40, 0))
    assert parts == {"frames": 100 * 1000 * 8, "state vectors": 3 * 1000 * 8, "stepper vectors": 2 * 1000 * 8,
                     "small buffers": 900 * 1000}
    # Exponential warm-up frames before explicit ones need the Krylov basis too.
    assert "Krylov basis" in dict(testing.transient_estimate(1000, 99, 10, False, "explicit", 40, 1))


MICROSTRIP = """
import sys, pathlib, tempfile, numpy as np
from quellon._native import MeshSpec, Simulation
from test_rfic_microstrip import microstrip
um = 1e-6
g, _ = microstrip(pathlib.Path(tempfile.mkdtemp()), gnd_half=40 * um, air=40 * um, top=80 * um,
                  mesh=MeshSpec(conductor=3 * um, port=3 * um, global_h=60 * um), length=50 * um)
mesh, _ = g.mesh()
def address_space(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith(field + ":"))
if sys.argv[1] == "run_sweep":
    sim = Simulation(mesh, g.model(), [1e10], order=2)
    print("set-up", address_space("VmSize"), address_space("VmPeak"), flush=True)
    s = np.asarray(sim.run_sweep().sparams)
    print("peak", address_space("VmPeak"))
    print("passive", bool((np.linalg.svd(s, compute_uv=False) < 1 + 1e-3).all()))
else:
    # The line's first resonance between the (magnetic-wall) ends of the box, near 1.2 THz.
    sim = Simulation(mesh, g.model(), [1e10], order=2, eigenmode=(1.2e12, 1))
    print("set-up", address_space("VmSize"), address_space("VmPeak"), flush=True)
    modes = sim.run_eigenmode()
    print("peak", address_space("VmPeak"))
    print("resonance", len(modes) == 1 and abs(modes[0].frequency_hz / 1.2e12 - 1) < 0.05
          and modes[0].q_factor == float("inf"))
"""


@under_limit
@pytest.mark.heavy
@pytest.mark.parametrize("run, result", [("run_sweep", "passive"), ("run_eigenmode", "resonance")])
def test_a_graded_microstrip_that_fits_is_run_and_one_that_does_not_is_refused(run, result):
    # Fine conductors in a coarse shell: the dissection forecasts a factor four times the
    # solver's (a peak of about 4.8 GB against 1.7 GB measured for the sweep and 1.5 GB for
    # the eigenmodes), so the refusal rests on the solver's own analysis of the pattern.
    pytest.importorskip("gdstk")
    pytest.importorskip("skrf")
    tests = os.path.dirname(os.path.abspath(__file__))
    code = f"import sys; sys.path.insert(0, {tests!r})\n" + MICROSTRIP
    out = run_limited(code, 3500, [run])
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split()[-2:] == [result, "True"]
    # With three quarters of the address space that the run took beyond its set-up it
    # does not fit, and the refusal names the analysed figure (about 2 GB), before the
    # assembly; the run without its factor and the analysis still fit there. The limit
    # follows from the first run: what the process holds depends on the threads it runs
    # (each with its stack and its allocator's arena).
    set_up = re.search(r"^set-up (\d+) (\d+)$", out.stdout, re.M)
    in_use, set_up_peak = int(set_up.group(1)), int(set_up.group(2))
    peak = int(re.search(r"^peak (\d+)$", out.stdout, re.M).group(1))
    limit = in_use + 3 * (peak - in_use) // 4
    assert limit > set_up_peak + 100, (in_use, set_up_peak, peak)
    out = run_limited(code, limit, [run])
    assert out.returncode == 1, out.stderr[-3000:]
    last = out.stderr.strip().splitlines()[-1]
    m = re.fullmatch(rf"MemoryError: {run} \(\d+ unknowns, \d+ tetrahedra\): estimated peak (\d+) MB .* exceeds "
                     rf"the \d+ MB this process can reach \(the address-space limit \(ulimit -v\) of "
                     rf"{round(limit * 1024 * 1024 / 1e6)} MB.*", last)
    assert m, last
    assert int(m.group(1)) < 3000
    assert "kestrix:" not in out.stderr and "assembled E,B" not in out.stderr.replace("Assembled", "assembled")


RAISED = """
from quellon import Simulation
from wr90 import guide_geometry
g = guide_geometry(sys.argv[1])
mesh, _ = g.mesh()
model = g.model()
room(40)
try:
    Simulation(mesh, model, [9e9, 11e9]).run_sweep()
    print("not refused", flush=True)
except MemoryError as refused:
    print("refused:", refused, flush=True)
for again in (lambda: room(3000), unlimited):
    again()
    print("solved", *abs(Simulation(mesh, model, [9e9, 11e9]).run_sweep().sparams[:, 1, 0]), flush=True)
"""


@under_limit
def test_a_refusal_under_a_low_limit_is_not_kept_once_the_limit_is_raised(tmp_path):
    # The dense products kept the limit they saw first: after a sweep refused under a
    # low limit, every solve in the process, under a raised limit or none, was refused as
    # "could not allocate 134 MB for OpenBLAS's work buffer".
    path = str(tmp_path / "wr90.msh")
    write_wr90_msh(path, h=6e-3)
    out = run_with_room(RAISED, [path])
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.splitlines()
    assert lines[0].startswith("refused: run_sweep") and lines[0].endswith("or raise the limit"), lines
    solved = [[float(x) for x in line.split()[1:]] for line in lines[1:]]
    assert len(solved) == 2 and min(min(s) for s in solved) > 0.95, lines


BOX_RUN = """
import os, resource, sys
os.environ["QUELLON_NUM_THREADS"], os.environ["KSX_LOG"] = "2", "debug"
size = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:'))
resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + 1500 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
sys.path.insert(0, sys.argv[1])
from box_grid import box_guide_simulation
kind, path = sys.argv[2], sys.argv[3]
sim = box_guide_simulation(path, (5, 5, 14), kind, [250e6])
if kind == "sweep":
    print("result", abs(sim.run_sweep().sparams[0, 1, 0]), flush=True)
else:
    print("result", len(sim.run_eigenmode()), flush=True)
"""


@under_limit
@pytest.mark.parametrize("kind", ["sweep", "eigenmode"])
def test_a_factorisation_under_a_limit_takes_its_products_through_the_counted_buffers(tmp_path, kind):
    # Under an address-space limit OpenBLAS must be entered only with one of the buffers
    # mapped up front (it retries a failed mapping for ever); the solver logs their count
    # when its first product maps them. A run that ends without that line made its dense
    # products some other way, or never found OpenBLAS's buffer calls.
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT] + [p for p in sys.path if p]), OMP_NUM_THREADS="1",
               OPENBLAS_NUM_THREADS="1")
    out = run_child([sys.executable, "-c", BOX_RUN, tests, kind, str(tmp_path / "box.msh")], env, 300)
    assert out.returncode == 0, out.stderr[-3000:]
    counted = re.findall(r"dense products: (\d+) OpenBLAS work buffers under the address-space limit", out.stderr)
    assert counted and int(counted[0]) >= 1, out.stderr[-3000:]
    result = float(out.stdout.split("result")[-1])
    assert (result > 0.99) if kind == "sweep" else (result == 4), out.stdout
