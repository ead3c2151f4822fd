"""What the module does to its process: threads at import, the size of the shared pool
and the environment values that set it or the solver's log level, the one setting that
silences standard error, sub-interpreters. Each case runs in a fresh interpreter, since
these are read once per process."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import quellon._native as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
CPUS = sorted(os.sched_getaffinity(0))


def run_python(code, env=None, testing=True):
    full = {k: v for k, v in os.environ.items()
            if k not in ("QUELLON_NUM_THREADS", "KSX_LOG", "TESSARK_LOG", "QUELLON_LOG", "QUELLON_TESTING")}
    full["PYTHONPATH"] = os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))
    if testing:
        full["QUELLON_TESTING"] = "1"
    full.update(env or {})
    out = subprocess.run([sys.executable, "-c", code], env=full, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out


def test_import_starts_no_native_thread():
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import quellon, quellon._native\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    before, after = run_python(code, testing=False).stdout.split()
    assert before == after == "1"


POOL = "import os, sys\n{pin}from quellon._native import _testing\nprint(_testing.pool_threads())\n"


@pytest.mark.parametrize(
    "value, pin, threads, line",
    [
        (None, None, len(CPUS), ""),
        (None, 2, 2, ""),
        ("3 ", None, 3, ""),
        ("  ", None, len(CPUS), ""),
        ("0", None, len(CPUS), 'QUELLON_NUM_THREADS="0" is not a positive integer: ignored, using '
                               "the {n} usable CPUs"),
        ("-1", None, len(CPUS), 'QUELLON_NUM_THREADS="-1" is not a positive integer: ignored, '
                                "using the {n} usable CPUs"),
        ("abc", 2, 2, 'QUELLON_NUM_THREADS="abc" is not a positive integer: ignored, using the 2 '
                      "usable CPUs"),
        ("100000", None, 4 * len(CPUS), "QUELLON_NUM_THREADS=100000 is more than 4 times the {n} "
                                        "usable CPUs: using {cap} threads"),
        ("100000", 2, 8, "QUELLON_NUM_THREADS=100000 is more than 4 times the 2 usable CPUs: using "
                         "8 threads"),
    ],
)
def test_pool_size_from_cpus_and_environment(value, pin, threads, line):
    if pin and len(CPUS) < pin:
        pytest.skip(f"fewer than {pin} usable CPUs")
    # The affinity is set before the module is imported, as `taskset -c 0,1` would.
    set_pin = f"os.sched_setaffinity(0, {CPUS[:pin]!r})\n" if pin else ""
    env = {} if value is None else {"QUELLON_NUM_THREADS": value}
    out = run_python(POOL.format(pin=set_pin), env)
    assert int(out.stdout) == threads
    expected = line.format(n=len(CPUS), cap=4 * len(CPUS))
    assert out.stderr == (expected + "\n" if expected else "")


LOG_LEVEL = "from quellon._native import _testing\nprint(_testing.solver_log_level())\n"
NOT_A_LEVEL = (' is not a log level (debug, info, warn, warning, error, off, none, disabled, 0): '
               "ignored, using warning\n")


@pytest.mark.parametrize(
    "value, level, line",
    [
        (None, "WARNING", ""),
        ("", "WARNING", ""),
        (" Info\n", "INFO", ""),
        ("OFF", "OFF", ""),
        ("0", "OFF", ""),
        ("verbose", "WARNING", 'KSX_LOG="verbose"' + NOT_A_LEVEL),
        ("2", "WARNING", 'KSX_LOG="2"' + NOT_A_LEVEL),
    ],
)
def test_solver_log_level_from_environment(value, level, line):
    out = run_python(LOG_LEVEL, {} if value is None else {"KSX_LOG": value})
    assert out.stdout.strip() == level
    assert out.stderr == line


# A model built, meshed and swept in the frequency domain, then a time-domain run: every
# component that reports on standard error has its say.
WHOLE_RUN = """
from quellon import Geometry, Simulation, TdSession
from quellon.materials import Air, Dielectric
a, b, length = 22.86e-3, 10.16e-3, 30e-3
g = Geometry(maxh=6e-3)
guide = g.add_box((a, b, length))
block = g.add_box((a / 3, b, length / 3), (a / 3, 0, length / 3))
g.set_material([guide], Air())
g.set_material([block], Dielectric(2.2))
g.bring_to_front([block])
faces = g.faces_of(guide)
for (centre, _, _), key in zip(g.extents(faces), faces):
    if min(abs(centre[2]), abs(centre[2] - length)) < 1e-9:
        g.add_rect_port([key], width=a, height=b, mode=(1, 0), er=1.0, power=1.0)
mesh, _ = g.mesh()
result = Simulation(mesh, g.model(), [9e9, 10e9], order=2).run_sweep()
print(abs(result.sparams[0, 1, 0]))
TdSession.box_cavity(1, 1, 1, 1.0, 1.0, 1.0, 1).transient(dt=0.01, steps=3, verbose=True)
"""
# Every log at its most talkative, and a thread count that earns a note.
TALKATIVE = {"KSX_LOG": "debug", "TESSARK_LOG": "debug", "QUELLON_NUM_THREADS": "many"}


def test_quellon_log_off_silences_every_standard_error_line():
    loud = run_python(WHOLE_RUN, TALKATIVE)
    # Each component's lines, so that the silence below is not the silence of a quiet run.
    for line in ("QUELLON_NUM_THREADS=\"many\"", "Quellon - ", "kestrix: ", "DEBUG", "[quellon-td]"):
        assert line in loud.stderr
    quiet = run_python(WHOLE_RUN, dict(TALKATIVE, QUELLON_LOG=" Off"))
    assert quiet.stderr == ""
    assert quiet.stdout == loud.stdout  # the results are untouched


FD_SWEEP = WHOLE_RUN.split("TdSession.box_cavity")[0]


def test_the_solver_line_names_the_threads_its_factorisation_runs_on():
    # QUELLON_NUM_THREADS caps the shared pool, and with it every factorisation: the
    # line with the estimated peak says the threads it is estimated for and run on (it
    # said the affinity mask's CPUs, 6 on a 6-CPU machine).
    out = run_python(FD_SWEEP, {"QUELLON_NUM_THREADS": "1"})
    said = re.findall(r"est\. peak \d+ MB at (\d+) threads", out.stderr)
    assert said and set(said) == {"1"}, out.stderr


@pytest.mark.parametrize("value, attached", [("1", True), ("0", False), ("yes", False), ("", False),
                                             (None, False)])
def test_testing_hooks_attach_only_when_asked(value, attached):
    env = {} if value is None else {"QUELLON_TESTING": value}
    code = "import quellon._native as n; print(hasattr(n, '_testing'))"
    assert run_python(code, env, testing=False).stdout.strip() == str(attached)


SUB_INTERPRETER = r"""
import sys
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
import quellon._native as native

sub = interpreters.create()
try:
    # Older interpreters raise the failure from run_string; newer ones return it.
    failure = interpreters.run_string(sub, "import sys; sys.path.insert(0, %r); "
                                           "import quellon._native" % sys.argv[1])
except Exception as e:
    failure = e
print(failure)
print(native.GaussianPulse(t0=0.0, tau=1.0)(0.0))  # the first interpreter's module still works
"""


def test_sub_interpreter_import_is_refused():
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
    out = run_python(SUB_INTERPRETER.replace("sys.argv[1]", repr(ROOT)))
    failure, value = out.stdout.strip().rsplit("\n", 1)
    assert "ImportError" in failure and "cannot be loaded in a sub-interpreter" in failure, failure
    assert value == "1.0"


ANOTHER_BLAS_SWEEP = """
import sys
if sys.argv[2] == "after":
    import ngsolve_openblas  # opens its OpenBLAS RTLD_GLOBAL, as NGSolve's wheel does
import numpy as np
from quellon import Simulation
from wr90 import guide_geometry
g = guide_geometry(sys.argv[1])
mesh, _ = g.mesh()
s = Simulation(mesh, g.model(), [9e9, 11e9]).run_sweep().sparams
print(" ".join(repr(float(x)) for x in np.concatenate([s.real.ravel(), s.imag.ravel()])))
"""


# NGSolve's wheel opens its own OpenBLAS with RTLD_GLOBAL at import. quellon's
# OpenBLAS, opened later, had its internal calls bound to that library's kernels and
# tables, and the first dense product of a sweep died with SIGSEGV. The sanitizers'
# run-time refuses the binding that keeps ours to itself, so the sanitizer pass skips it.
@pytest.mark.unsanitized(reason="deep binding is off under the sanitizers")
def test_a_sweep_after_another_openblas_was_opened_globally(tmp_path):
    import importlib.util
    if importlib.util.find_spec("ngsolve_openblas") is None:
        pytest.skip("could not import 'ngsolve_openblas'")
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
    sys.path.insert(0, examples)
    from wr90_mesh import write_wr90_msh  # noqa: E402
    path = str(tmp_path / "wr90.msh")
    write_wr90_msh(path, h=3e-3)  # big enough for its factorisation to reach OpenBLAS's kernels
    env = {"PYTHONPATH": os.pathsep.join([ROOT, examples] + [p for p in sys.path if p])}
    s = {when: np.array(run_python(ANOTHER_BLAS_SWEEP.replace("sys.argv[1]", repr(path)).replace(
        "sys.argv[2]", repr(when)), env=env).stdout.split(), dtype=float) for when in ("alone", "after")}
    assert s["after"].size == s["alone"].size == 16
    np.testing.assert_allclose(s["after"], s["alone"], rtol=0, atol=1e-9)
