"""Every example under Ctrl-C, at each of its stages: one line saying which stage it
stopped in and what it wrote before (a sweep cut short: how many frequencies finished,
their files named partial), no traceback, exit status 130, no file cut short, and little
work after the signal. Each case runs the command line in a child whose hook delivers a
real SIGINT at its stage (before or after the stage's own call, after the first
frequency of a sweep, or part-way through a time-domain run)."""

import json
import os
import re
import subprocess
import sys

import pytest

from child_env import child_env
from signalled_child import WORK_SCALE

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")

CHILD = r"""
import atexit, functools, importlib, json, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
module, hook, out_dir, argv = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
signalled = []


def ctrl_c():
    signalled.append(time.process_time())
    signal.raise_signal(signal.SIGINT)


class Proxy:
    # An object with some methods replaced (the native classes take no new attributes).
    def __init__(self, obj, **methods):
        self._obj, self._methods = obj, methods

    def __getattr__(self, name):
        return self._methods[name] if name in self._methods else getattr(self._obj, name)


def before(fn):
    def hooked(*a, **k):
        ctrl_c()
        return fn(*a, **k)
    return hooked


def after(fn):
    def hooked(*a, **k):
        out = fn(*a, **k)
        ctrl_c()
        return out
    return hooked


def returning(fn, method, wrap):
    # fn's result (its first item when it returns a tuple) with `method` wrapped.
    def hooked(*a, **k):
        out = fn(*a, **k)
        first = out[0] if isinstance(out, tuple) else out
        proxy = Proxy(first, **{method: wrap(getattr(first, method))})
        return (proxy, *out[1:]) if isinstance(out, tuple) else proxy
    return hooked


def at_frequency(index):
    # Ctrl-C in the callback of the frequency `index`: the sweep stops after it (at the
    # last one nothing is left to cut, and the run must not go on as if never interrupted).
    def wrap(run_sweep):
        def hooked(*a, **k):
            given = k.pop("callback", a[0] if a else None)

            def callback(i, f, s):
                if given is not None:
                    given(i, f, s)
                if i == index:
                    ctrl_c()
            return run_sweep(callback=callback, **k)
        return hooked
    return wrap


def part_way(run):
    # Ctrl-C 50 ms of processor time into the call (which holds the interpreter lock, so
    # no Python thread could send it): the profiling timer's signal sends it, from the
    # call's first check for signals after it.
    def hooked(*a, **k):
        def send(*_):
            signalled.append(time.process_time())
            os.kill(os.getpid(), signal.SIGINT)
        signal.signal(signal.SIGPROF, send)
        signal.setitimer(signal.ITIMER_PROF, 0.05)
        return run(*a, **k)
    return hooked


def in_gmsh_try(fn):
    # Ctrl-C on the line of gmsh's module that imports NumPy, inside its try block whose
    # bare except would swallow the KeyboardInterrupt (a terminal's Ctrl-C landing there
    # ended the run as if never given).
    def hooked(*a, **k):
        import importlib.util
        path = importlib.util.find_spec("gmsh").origin
        with open(path) as f:
            target = next(i + 1 for i, line in enumerate(f) if line.strip() == "import numpy")

        def tracer(frame, event, arg):
            if frame.f_code.co_filename != path:
                return None
            if event == "line" and frame.f_lineno == target and not signalled:
                ctrl_c()
            return tracer
        sys.settrace(tracer)
        try:
            return fn(*a, **k)
        finally:
            sys.settrace(None)
    return hooked


import quellon
ex = importlib.import_module(module)
exec(hook)


@atexit.register
def report():
    print(json.dumps({"work_after_signal": time.process_time() - signalled[0] if signalled else None}), flush=True)


sys.exit(ex.main([a.replace("{out}", out_dir) for a in argv]))
"""

SWEEP = "quellon.Simulation = returning(quellon.Simulation, 'run_sweep', at_frequency(0))"
# Ctrl-C 50 ms of processor time into the sweep: in its set-up or its first frequency,
# which takes some tenths of a second (the WR-90 guide at 3 mm).
SWEEP_FIRST = "quellon.Simulation = returning(quellon.Simulation, 'run_sweep', part_way)"
SET_UP = "quellon.Simulation = before(quellon.Simulation)"
WR90 = ["{out}", "--h", "8e-3"]
BEND = ["{out}", "--coarse", "--h", "8e-3"]
# The patch antenna's sweep cut to four of its frequencies about the resonance, for the
# stages after it: what happens there does not depend on the sweep's length.
PATCH_SHORT_SWEEP = "ex.run = functools.partial(ex.run, freqs=[2.30e9, 2.35e9, 2.40e9, 2.45e9])\n"
# The same for the spiral inductor's plot: two of its three frequencies.
SPIRAL_SHORT_SWEEP = "ex.run = functools.partial(ex.run, freqs=[0.1e9, 1e9])\n"
TD = ("quellon.TdSession = Proxy(quellon.TdSession, from_model=returning(quellon.TdSession.from_model, "
      "'transient', part_way))")

# (example, its arguments, the hook, the line it must print, the files it leaves)
CASES = [
    ("wr90_mesh", ["{out}/guide.msh", "--h", "8e-3"], "ex.write_wr90_msh = after(ex.write_wr90_msh)",
     "gmsh meshing interrupted: no file written", set()),
    ("wr90", WR90, "ex.write_wr90_msh = after(ex.write_wr90_msh)", "gmsh meshing interrupted: no file written",
     set()),
    ("wr90", WR90, "ex.guide_geometry = returning(ex.guide_geometry, 'mesh', before)",
     "mesh interrupted: wrote wr90.msh before it", {"wr90.msh"}),
    ("wr90", WR90, SET_UP, "set-up interrupted: wrote wr90.msh before it", {"wr90.msh"}),
    ("wr90", WR90, SWEEP, "sweep interrupted: 1 of 9 frequencies finished; what follows is from those alone",
     {"wr90.msh", "wr90_partial.s2p"}),
    ("wr90_step_bend", BEND, "ex.write_bend_step = after(ex.write_bend_step)",
     "model build interrupted: no file written", set()),
    ("wr90_step_bend", BEND, "ex.bend_geometry = returning(ex.bend_geometry, 'mesh', before)",
     "mesh interrupted: wrote wr90_bend.step before it", {"wr90_bend.step"}),
    ("wr90_step_bend", BEND, SET_UP, "set-up interrupted: wrote wr90_bend.step before it", {"wr90_bend.step"}),
    # The sweep's file, and no time domain (it ran 9 s of it, then failed on the table).
    ("wr90_step_bend", BEND, SWEEP, "sweep interrupted: 1 of 5 frequencies finished; wrote wr90_bend_partial.s2p "
     "with them; the time-domain runs and the plot are skipped", {"wr90_bend.step", "wr90_bend_partial.s2p"}),
    # It said "solve TD: ... failed: matmul: ... -- try a larger --h".
    ("wr90_step_bend", BEND, TD, r"solve TD interrupted \(the run driving port 1 stopped after frame \d+ of 150\): "
     "wrote wr90_bend.step, wr90_bend.s2p before it", {"wr90_bend.step", "wr90_bend.s2p"}),
    ("stl_part", ["{out}", "--coarse"], "ex.write_bracket_stl = after(ex.write_bracket_stl)",
     "model build interrupted: no file written", set()),
    ("stl_part", ["{out}", "--coarse"], "ex.guide_with_part = returning(ex.guide_with_part, 'mesh', before)",
     "mesh interrupted: wrote bracket.stl before it", {"bracket.stl"}),
    ("stl_part", ["{out}", "--coarse"], SET_UP, "set-up interrupted: wrote bracket.stl before it", {"bracket.stl"}),
    ("stl_part", ["{out}", "--coarse"], SWEEP, "sweep interrupted: 1 of 5 frequencies finished; what follows is "
     "from those alone", {"bracket.stl", "bracket_partial.s2p", "bracket_partial.png?"}),
    ("stl_part", ["{out}", "--coarse"], "ex.plot = after(ex.plot)",
     "plot interrupted: wrote bracket.stl, bracket.s2p before it", {"bracket.stl", "bracket.s2p"}),
    ("spiral_inductor", ["{out}", "--coarse"], "ex.write_spiral_gds = after(ex.write_spiral_gds)",
     "model build interrupted: no file written", set()),
    ("spiral_inductor", ["{out}", "--coarse"], "ex.build_model = returning(ex.build_model, 'mesh', before)",
     "mesh interrupted: wrote spiral.gds before it", {"spiral.gds"}),
    ("spiral_inductor", ["{out}", "--coarse"], SET_UP, "set-up interrupted: wrote spiral.gds before it",
     {"spiral.gds"}),
    ("patch_antenna", ["{out}", "--coarse"], "ex.build_model = after(ex.build_model)",
     "model interrupted: no file written", set()),
    ("patch_antenna", ["{out}", "--coarse"], "ex.build_model = returning(ex.build_model, 'mesh', before)",
     "mesh interrupted: no file written", set()),
    ("patch_antenna", ["{out}", "--coarse"], SET_UP, "set-up interrupted: no file written", set()),
    # Ctrl-C before a sweep's first frequency ends: that line alone, and no stage time.
    ("patch_antenna", ["{out}", "--coarse"], SWEEP_FIRST, "sweep interrupted: 0 of 11 frequencies finished; no file "
     "written", set()),
    ("wr90", ["{out}", "--h", "3e-3"], SWEEP_FIRST, "sweep interrupted: 0 of 9 frequencies finished; wrote wr90.msh "
     "before it", {"wr90.msh"}),
    ("stl_part", ["{out}", "--coarse"], SWEEP_FIRST, "sweep interrupted: 0 of 5 frequencies finished; wrote "
     "bracket.stl before it", {"bracket.stl"}),
    # Ctrl-C in the last frequency's callback: no file of a sweep taken for whole.
    ("wr90", WR90, "quellon.Simulation = returning(quellon.Simulation, 'run_sweep', at_frequency(8))",
     "sweep interrupted: wrote wr90.msh before it", {"wr90.msh"}),
    ("patch_antenna", ["{out}", "--coarse"], PATCH_SHORT_SWEEP + "quellon.Simulation = returning(quellon.Simulation, "
     "'run_sweep', at_frequency(3))", "solve interrupted: no file written", set()),
    # Between two stages: named by the stage before.
    ("stl_part", ["{out}", "--coarse"], "ex.part_volume = after(ex.part_volume)",
     "run interrupted after the mesh stage: wrote bracket.stl before it", {"bracket.stl"}),
    ("wr90_step_bend", BEND, "ex.tet_volume = after(ex.tet_volume)",
     "run interrupted after the mesh stage: wrote wr90_bend.step before it", {"wr90_bend.step"}),
    # Inside gmsh's own try block while it is imported.
    ("wr90_mesh", ["{out}/guide.msh", "--h", "8e-3"], "ex.write_wr90_msh = in_gmsh_try(ex.write_wr90_msh)",
     "gmsh meshing interrupted: no file written", set()),
    ("wr90", WR90, "ex.write_wr90_msh = in_gmsh_try(ex.write_wr90_msh)", "gmsh meshing interrupted: no file written",
     set()),
]
# The spiral's sweep and the stages after a whole sweep (the longest stage of each).
HEAVY = [
    ("spiral_inductor", ["{out}", "--coarse"], SWEEP, "sweep interrupted: 1 of 3 frequencies finished; what "
     "follows is from those alone", {"spiral.gds", "spiral_partial.s2p", "spiral_partial.png?"}),
    ("spiral_inductor", ["{out}", "--coarse"], SPIRAL_SHORT_SWEEP + "ex.plot = after(ex.plot)",
     "plot interrupted: wrote spiral.gds, spiral.s2p before it", {"spiral.gds", "spiral.s2p"}),
    ("wr90_step_bend", BEND, "ex.plot_s21 = after(ex.plot_s21)",
     "plot interrupted: wrote wr90_bend.step, wr90_bend.s2p before it", {"wr90_bend.step", "wr90_bend.s2p"}),
    ("patch_antenna", ["{out}", "--coarse"],
     PATCH_SHORT_SWEEP + "quellon.Simulation = returning(quellon.Simulation, 'compute_farfield', before)",
     "far field interrupted: wrote patch_antenna.s1p before it", {"patch_antenna.s1p"}),
    ("patch_antenna", ["{out}", "--coarse"], PATCH_SHORT_SWEEP + "ex.plot = after(ex.plot)",
     "plot interrupted: wrote patch_antenna.s1p before it", {"patch_antenna.s1p"}),
]


# A Ctrl-C while an example's own modules load, the example run as a program: the
# child runs it with the load of argparse signalling.
START_UP_CHILD = r"""
import importlib.abc, runpy, signal, sys
sys.path.insert(0, sys.argv[1])
name = sys.argv[2]


class Signalling(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname, path, target=None):
        if fullname == "argparse":
            sys.meta_path.remove(self)
            signal.raise_signal(signal.SIGINT)
        return None


sys.meta_path.insert(0, Signalling())
sys.argv = [name, *sys.argv[3:]]
runpy.run_path(f"{sys.argv[0]}", run_name="__main__")
"""


@pytest.mark.parametrize("example", ["wr90_mesh", "wr90", "patch_antenna", "stl_part", "spiral_inductor",
                                     "wr90_step_bend"])
def test_an_example_stopped_while_its_modules_load_says_so(tmp_path, example):
    argv = [str(tmp_path / "guide.msh")] if example == "wr90_mesh" else [str(tmp_path)]
    child = subprocess.run([sys.executable, "-c", START_UP_CHILD, EXAMPLES, os.path.join(EXAMPLES, example + ".py"),
                            *argv], env=child_env(), capture_output=True, text=True, timeout=300)
    assert child.returncode == 130, child.stdout[-2000:] + child.stderr[-3000:]
    assert child.stdout == "start-up interrupted: no file written\n", child.stdout[-2000:]
    assert "Traceback" not in child.stderr, child.stderr[-3000:]
    assert os.listdir(tmp_path) == []


def case_id(case):
    example, _, hook, line, _ = case
    return f"{example}: {line.split(' interrupted')[0]}"


def run_interrupted(tmp_path, example, argv, hook, line, files):
    if "plot" in hook:
        pytest.importorskip("matplotlib")
    child = subprocess.run([sys.executable, "-u", "-c", CHILD, EXAMPLES, example, hook, str(tmp_path), *argv],
                           env=child_env(), capture_output=True, text=True, timeout=900)
    out, err = child.stdout, child.stderr
    assert child.returncode == 130, out[-2000:] + err[-3000:]
    assert "Traceback" not in err and "PanicException" not in err, err[-3000:]
    said = [text for text in out.splitlines() if " interrupted" in text]
    assert len(said) == 1 and re.fullmatch(line, said[0]), (said, out[-2000:])
    # The sweep's warning of its interrupt is not added beside the line (with its source
    # lines).
    assert "run_sweep: interrupted" not in err, err[-3000:]
    if "0 of" in line:
        # Nothing follows the line, and the stage cut short prints no time.
        assert out.splitlines()[-2] == said[0], out[-2000:]
        assert not re.search(r"^\[solve( FD)?\]|^stage solve ", out, re.M), out[-2000:]
    # What the run left: the files named, none cut short (a half-written file would keep
    # its temporary name); a plot only where matplotlib is there.
    optional = {name[:-1] for name in files if name.endswith("?")}
    left = set(os.listdir(tmp_path)) - optional
    assert left == {name for name in files if not name.endswith("?")}, (left, out[-2000:])
    report = json.loads(out.splitlines()[-1])
    assert report["work_after_signal"] is not None
    assert report["work_after_signal"] < 10.0 * WORK_SCALE, report
    return out


# What is under test is the examples' own handling of the signal: the plain pass only (the
# native calls they make run under the sanitizers in the other tests).
@pytest.mark.heavy
@pytest.mark.parametrize("example, argv, hook, line, files", CASES, ids=[case_id(c) for c in CASES])
def test_an_example_stopped_at_a_stage_says_so_and_leaves_no_file_cut_short(tmp_path, example, argv, hook, line,
                                                                            files):
    out = run_interrupted(tmp_path, example, argv, hook, line, files)
    if "sweep interrupted: 1 of" in line:
        # The partial Touchstone file holds the one finished frequency.
        (s2p,) = [name for name in os.listdir(tmp_path) if name.endswith(".s2p")]
        rows = [row for row in (tmp_path / s2p).read_text().splitlines() if row.strip() and row.lstrip()[0] not in "!#"]
        assert len(rows) == 1, rows
        assert s2p in out


@pytest.mark.heavy
@pytest.mark.parametrize("example, argv, hook, line, files", HEAVY, ids=[case_id(c) for c in HEAVY])
def test_an_example_stopped_in_a_long_stage_says_so(tmp_path, example, argv, hook, line, files):
    test_an_example_stopped_at_a_stage_says_so_and_leaves_no_file_cut_short(tmp_path, example, argv, hook, line, files)
