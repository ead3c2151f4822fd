"""Hostile paths and files: the MSH reader takes only regular files (a FIFO or a device
neither hangs nor fills memory), refuses NUL bytes and tets it cannot measure, and
reports file-system failures as OSError with the path; every file the system writes
appears whole or not at all, so a full disk or a size limit leaves the old file and the
error names the file, and the temporary file a killed write left goes at the next write
to its target; a dump tag cannot leave the dump folder."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quellon._native as native
from child_env import child_env
from quellon._native import Geometry
from box_grid import box_grid_msh

TESTS = os.path.dirname(os.path.abspath(__file__))
GUIDE = box_grid_msh((2, 2, 2), (1.0, 0.5, 1.0), {"p1": ["zmin"], "p2": ["zmax"],
                                                   "walls": ["xmin", "xmax", "ymin", "ymax"]})


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("hostile")
    (d / "guide.msh").write_text(GUIDE)
    # One node far out: the tets around it cannot be measured in double precision.
    (d / "huge.msh").write_text(GUIDE.replace("\n1 0.0 0.0 0.0\n", "\n1 1.797e308 0.0 0.0\n", 1))
    os.mkfifo(d / "pipe.msh")
    (d / "pipe_link.msh").symlink_to(d / "pipe.msh")
    (d / "zero_link.msh").symlink_to("/dev/zero")
    return d


# (path given, exception, message after "{path}: ")
def reader_cases(d):
    return [
        (str(d / "absent.msh"), FileNotFoundError, f"{d / 'absent.msh'}: No such file or directory (os error 2)"),
        (str(d), IsADirectoryError, f"{d}: Is a directory (os error 21)"),
        ("/dev/zero", ValueError, "/dev/zero: a character device is not a regular file"),
        (str(d / "zero_link.msh"), ValueError, f"{d / 'zero_link.msh'}: a character device is not a regular file"),
        (str(d / "pipe.msh"), ValueError, f"{d / 'pipe.msh'}: a FIFO is not a regular file"),
        (str(d / "pipe_link.msh"), ValueError, f"{d / 'pipe_link.msh'}: a FIFO is not a regular file"),
        (str(d / "guide.msh") + "\0.txt", ValueError, "path: embedded null byte"),
        (str(d / "huge.msh"), ValueError,
         f"{d / 'huge.msh'}: the tet with nodes 1 2 5 14 spans 1.797e308: beyond 2.240e102 its volume overflows "
         "double precision"),
        (7, TypeError, "expected str, bytes or os.PathLike object, not int"),
    ]


@pytest.mark.parametrize("case", range(9))
def test_reader_refusals(files, case):
    path, exc, message = reader_cases(files)[case]
    g = Geometry()
    with pytest.raises(exc) as info:
        g.load_msh(path)
    assert str(info.value) == message
    # The argument is named: by its value (the path leads the message), by its name, or
    # in the binding's note.
    assert (message.startswith(f"{path}: ") or message.startswith("path: ")
            or getattr(info.value, "__notes__", []) == ["while processing 'path'"])
    assert not g.mesh_mode
    # The geometry stays usable; paths are str, bytes or os.PathLike.
    assert g.load_msh(files / "guide.msh")[0] == ("air", 3)
    assert Geometry().load_msh(os.fsencode(files / "guide.msh"))[0] == ("air", 3)


@pytest.mark.parametrize("case", range(7))
def test_add_import_refuses_at_the_call_what_it_could_not_open(files, case):
    # A missing file or a folder once returned quietly and failed only at the next bbox().
    path, exc, message = reader_cases(files)[case]
    g = Geometry()
    with pytest.raises(exc) as info:
        g.add_import(path)
    assert str(info.value) == message
    assert g.objects() == []


# Writes in a child with a file size limit (RLIMIT_FSIZE, SIGXFSZ ignored): a Touchstone
# file over a good one, and a matrix dump, both failing part-way.
LIMITED_CHILD = r"""
import json, os, resource, signal, sys
sys.path.insert(0, sys.argv[1])
from box_grid import box_grid_msh
from quellon._native import Geometry, Simulation
from quellon.materials import Air
out = sys.argv[2]
g = Geometry()
g.load_msh(os.path.join(out, "guide.msh"))
g.set_material(["air"], Air())
g.add_pec(["walls"])
for p in ("p1", "p2"):
    g.add_rect_port([p], width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
mesh, _ = g.mesh()
sim = Simulation(mesh, g.model(), [300e6 + 1e6 * k for k in range(60)])
result = sim.run_sweep()
target = os.path.join(out, "net.s2p")
result.to_touchstone(target)
good = open(target).read()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (len(good) // 2, resource.RLIM_INFINITY))
report = {}
try:
    result.to_touchstone(target, z0=75.0)
except OSError as e:
    report["touchstone"] = [type(e).__name__, str(e)]
report["intact"] = open(target).read() == good
os.environ["QUELLON_DUMP_DIR"] = os.path.join(out, "dumps")
try:
    Simulation(mesh, g.model(), [300e6]).run_sweep()
except RuntimeError as e:
    report["dump"] = str(e)
report["files"] = sorted(os.listdir(out))
report["dumps"] = sorted(os.listdir(os.path.join(out, "dumps")))
print(json.dumps(report))
"""



def test_failed_writes_leave_the_old_file(tmp_path):
    (tmp_path / "guide.msh").write_text(GUIDE)
    run = subprocess.run([sys.executable, "-c", LIMITED_CHILD, TESTS, str(tmp_path)], env=child_env(),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads(run.stdout.splitlines()[-1])
    target = tmp_path / "net.s2p"
    assert report["touchstone"] == ["OSError", f"{target}: File too large (os error 27)"]
    assert report["intact"]
    assert report["dump"] == f"{tmp_path / 'dumps' / 'quellon_f00.veldor'}: File too large (os error 27)"
    # No temporary file is left beside the targets.
    assert report["files"] == ["dumps", "guide.msh", "net.s2p"]
    assert report["dumps"] == []


DUMP_CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from quellon._native import Geometry, Simulation
from quellon.materials import Air
g = Geometry()
g.load_msh(os.path.join(sys.argv[2], "guide.msh"))
g.set_material(["air"], Air())
g.add_pec(["walls"])
for p in ("p1", "p2"):
    g.add_rect_port([p], width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
mesh, _ = g.mesh()
Simulation(mesh, g.model(), [300e6]).run_sweep()
"""


@pytest.mark.parametrize("tag, used", [("../escape", "quellon"), ("a/b", "quellon"), ("..", "quellon"),
                                       ("run 7", "run 7")])
def test_dump_tag_stays_inside_the_dump_folder(tmp_path, tag, used):
    (tmp_path / "guide.msh").write_text(GUIDE)
    dumps = tmp_path / "inner" / "dumps"
    run = subprocess.run([sys.executable, "-c", DUMP_CHILD, TESTS, str(tmp_path)],
                         env=child_env(QUELLON_DUMP_DIR=str(dumps), QUELLON_DUMP_TAG=tag), capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert sorted(p.name for p in dumps.iterdir()) == [f"{used}_f00.veldor"]
    assert sorted(p.name for p in (tmp_path / "inner").iterdir()) == ["dumps"]
    if used != tag:
        assert (f'QUELLON_DUMP_TAG="{tag}" is not a file name prefix (no \'/\', not . or ..): ignored, using '
                f"quellon\n") in run.stderr


def test_touchstone_paths(tmp_path):
    # A result of a tiny sweep, written through str, bytes and os.PathLike paths.
    (tmp_path / "guide.msh").write_text(GUIDE)
    g = Geometry()
    g.load_msh(tmp_path / "guide.msh")
    from quellon.materials import Air
    g.set_material(["air"], Air())
    g.add_pec(["walls"])
    for p in ("p1", "p2"):
        g.add_rect_port([p], width=1.0, height=0.5, mode=(1, 0), er=1.0, power=1.0)
    mesh, _ = g.mesh()
    r = native.Simulation(mesh, g.model(), [200e6]).run_sweep()
    for path in (str(tmp_path / "a.s2p"), os.fsencode(tmp_path / "b.s2p"), pathlib.Path(tmp_path / "c.s2p")):
        r.to_touchstone(path)
    assert sorted(p.name for p in tmp_path.glob("*.s2p")) == ["a.s2p", "b.s2p", "c.s2p"]
    missing = tmp_path / "no" / "x.s2p"
    with pytest.raises(FileNotFoundError, match=f"^{missing}: No such file or directory"):
        r.to_touchstone(missing)
    with pytest.raises(ValueError, match="^path: embedded null byte") as info:
        r.to_touchstone(str(tmp_path / "x\0.s2p"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.s2p", "b.s2p", "c.s2p", "guide.msh"]


VTK_CHILD = r"""
import os, resource, signal, sys
import numpy as np
from quellon._native import TdSession
out = sys.argv[1]
s = TdSession.box_cavity(2, 2, 2, 1.0, 1.0, 1.0, 1)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
try:
    s.export_vtk(np.zeros(s.n_dofs()), os.path.join(out, "run"))
except OSError as e:
    print(type(e).__name__, e)
"""


def test_a_full_disk_names_the_vtk_file(tmp_path):
    run = subprocess.run([sys.executable, "-c", VTK_CHILD, str(tmp_path)], env=child_env(), capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.strip() == f"OSError {tmp_path / 'run_0000.vtu'}: File too large (os error 27)"
    assert list(tmp_path.iterdir()) == []


def test_stale_temporary_files_of_a_killed_write_are_removed(tmp_path):
    # What a write killed part-way leaves: ".{name}.{16 hex digits}.tmp" beside the
    # target. The next write to that target removes ours of that exact pattern, unless a
    # live writer holds it; other names stay (a frame this series does not write too).
    import fcntl
    stale = [".run.pvd.0123456789abcdef.tmp", ".run_0000.vtu.00000000deadbeef.tmp",
             ".run_0001.vtu.0123456789abcdef.tmp"]
    kept = [".run.pvd.0123456789abcdeg.tmp", ".run.pvd.0123.tmp", ".other.pvd.0123456789abcdef.tmp",
            "run.pvd.0123456789abcdef.tmp", ".run.pvd.0123456789abcdef.tmp.x", ".run_0002.vtu.0123456789abcdef.tmp",
            ".run_0001.vtu.0123456789abcdef.tmp.tmp"]
    for name in stale + kept:
        (tmp_path / name).write_text("half a file")
    busy = tmp_path / ".run.pvd.fedcba9876543210.tmp"
    busy.write_text("being written")
    with open(busy) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        s = native.TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 1)
        s.export_vtk(np.zeros((2, s.n_dofs())), str(tmp_path / "run"))
        names = sorted(p.name for p in tmp_path.iterdir())
    assert names == sorted(kept + [busy.name, "run.pvd", "run_0000.vtu", "run_0001.vtu"])
