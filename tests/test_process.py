"""What the module does to its process: threads at import, the size of the shared pool
and the environment values that set it or the solver's log level, sub-interpreters.
Each case runs in a fresh interpreter, since these are read once per process."""

import os
import subprocess
import sys

import pytest

import quellon._native as native

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
CPUS = sorted(os.sched_getaffinity(0))


def run_python(code, env=None, testing=True):
    full = {k: v for k, v in os.environ.items()
            if k not in ("QUELLON_NUM_THREADS", "KSX_LOG", "QUELLON_TESTING")}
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
