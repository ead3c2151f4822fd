import errno
import gc
import os
import pickle
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

import quellon._native as native
from child_env import child_env
from thread_runner import run_on_thread

testing = native._testing
Probe = testing.Probe
PanicException = testing.PanicException


def test_testing_module_stays_off_all():
    assert "_testing" not in native.__all__
    assert not hasattr(native, "PanicException")
    assert testing.signature.__module__ == "quellon._native._testing"
    assert testing.signature.__name__ == "signature"


PUBLIC_CLASSES = [getattr(native, n) for n in native.__all__ if isinstance(getattr(native, n), type)]


@pytest.mark.parametrize("cls", PUBLIC_CLASSES + [Probe, testing.Sealed], ids=lambda c: c.__name__)
def test_classes_are_immutable(cls):
    for name, value in (("__repr__", lambda self: "x"), ("extra", 1), ("__doc__", "changed")):
        with pytest.raises(TypeError, match="immutable type"):
            setattr(cls, name, value)
    with pytest.raises(TypeError, match="immutable type"):
        del cls.__repr__


def test_class_without_constructor():
    Sealed = testing.Sealed
    assert Sealed.__module__ == "builtins" and Sealed.__doc__ == "A record made only by native code."
    with pytest.raises(TypeError, match="cannot create 'builtins.Sealed' instances"):
        Sealed()
    with pytest.raises(TypeError):

        class More(Sealed):
            pass

    s = testing.sealed(-4)
    assert type(s) is Sealed and repr(s) == "Sealed(-4)"
    # Immutable classes are not bound to a thread.
    assert run_on_thread(lambda: repr(s)) == {"value": "Sealed(-4)"}
    assert "value" in run_on_thread(lambda: testing.sealed(1))


# --- borrows ---------------------------------------------------------------------


def test_borrow_conflicts_are_refused_and_undone():
    p = Probe(1.5)
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.modify_with(lambda: p.get())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.modify_with(lambda: p.value)
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.read_with(lambda: p.set(2.0))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        p.modify_with(lambda: p.set(2.0))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        p.modify_with(lambda: repr(p))
    # Shared borrows stack; the flag counts them and is given back on every path.
    assert p.read_with(lambda: p.read_with(lambda: p.borrow_flag)) == 2
    assert p.modify_with(lambda: p.borrow_flag) == -1
    with pytest.raises(KeyError):
        p.read_with(lambda: {}["missing"])
    assert p.borrow_flag == 0
    p.set(3.0)
    assert p.get() == 3.0 and repr(p) == "Probe(value=3.0)"


def test_property_setter_and_deleter():
    p = Probe()
    p.value = 4
    assert p.value == 4.0
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del p.value
    with pytest.raises(TypeError) as info:
        p.value = "x"
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(AttributeError):
        p.borrow_flag = 1
    assert p.value == 4.0 and p.borrow_flag == 0


# --- thread binding ----------------------------------------------------------------


def test_use_on_another_thread_is_refused():
    p = Probe(1.0)
    for call in (p.get, lambda: p.set(2.0), lambda: p.value, lambda: repr(p)):
        out = run_on_thread(call)
        e = out["error"]
        assert type(e) is RuntimeError
        assert "quellon::testing::PyProbe is unsendable, but sent to another thread" in str(e)
    # Still usable, and unchanged, on its own thread.
    assert p.get() == 1.0 and p.borrow_flag == 0


def test_release_on_another_thread_goes_to_unraisable_hook(monkeypatch):
    gc.collect()  # earlier tests' probes must not be collected under this hook
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_type, str(u.exc_value))))
    box = [Probe(1.0)]
    out = run_on_thread(box.clear)  # the last reference dies on the thread
    assert "error" not in out
    gc.collect()
    assert seen == [(RuntimeError, "quellon::testing::PyProbe is unsendable, but is being dropped on another thread")]
    # A release on the owner thread is silent.
    seen.clear()
    q = Probe(2.0)
    del q
    assert seen == []


def test_foreign_release_keeps_the_exception_in_flight(monkeypatch):
    # sorted() drops its list, and the probe's last reference with it, while the
    # key's TypeError is on its way out; the release report must not replace it.
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    box = run_on_thread(lambda: [Probe(1.0)])["value"]
    with pytest.raises(TypeError, match="^int\\(\\) argument must be"):
        sorted([box.pop()], key=int)
    assert seen == [RuntimeError]


def test_probe_created_on_a_thread_belongs_to_it(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append(u.exc_type))
    out = run_on_thread(lambda: (lambda p: (p.get(), p))(Probe(5.0)))
    value, p = out["value"]
    assert value == 5.0
    with pytest.raises(RuntimeError, match="unsendable, but sent to another thread"):
        p.get()
    del out, p  # released here, away from its thread
    gc.collect()
    assert seen == [RuntimeError]


# --- panics and error mapping ----------------------------------------------------


def test_internal_error_surfaces_as_panic_exception():
    assert issubclass(PanicException, BaseException) and not issubclass(PanicException, Exception)
    assert PanicException.__bases__ == (BaseException,)
    with pytest.raises(PanicException) as info:
        try:
            testing.panic("index 7 out of range")
        except Exception:  # must not catch it
            pytest.fail("PanicException caught as Exception")
    assert info.value.args == ("index 7 out of range",)


def test_panic_raised_in_a_callback_resumes_as_panic():
    p = Probe()
    with pytest.raises(PanicException) as info:
        p.modify_with(lambda: testing.panic("inner invariant"))
    assert info.value.args == ("inner invariant",)
    assert p.borrow_flag == 0


def test_panic_exception_lives_in_a_module_and_pickles():
    assert PanicException.__module__ == "quellon._runtime"
    import quellon._runtime

    assert quellon._runtime.PanicException is PanicException
    with pytest.raises(PanicException) as info:
        testing.panic("kept across pickling")
    again = pickle.loads(pickle.dumps(info.value))
    assert type(again) is PanicException and again.args == ("kept across pickling",)


def test_panic_report_names_thread_and_source_location(capfd):
    with pytest.raises(PanicException):
        testing.panic("index 3 out of range")
    err = capfd.readouterr().err
    assert re.fullmatch(r"thread '[^']*' panicked at python/testing\.cpp:\d+:\d+:\n"
                        r"index 3 out of range\n", err), err


def test_exhausted_allocation_is_memory_error():
    # An allocation of unknown size still says what the process had and what bound it.
    with pytest.raises(MemoryError, match=r"^out of memory: a native allocation failed \((MemAvailable|the|no known).* MB resident\)$"):
        testing.allocation_failure()
    p = Probe(1.0)
    with pytest.raises(MemoryError):
        p.read_with(testing.allocation_failure)
    assert p.borrow_flag == 0


@pytest.mark.unsanitized(reason="AddressSanitizer ends the process on an allocation it cannot meet")
def test_huge_broadcast_array_is_memory_error():
    # A broadcast array has no memory of its own; its result would need 2^48 bytes, more
    # than the address space, so the native allocation fails whatever the overcommit rule.
    times = np.broadcast_to(np.float64(0.5), (1 << 45,))
    with pytest.raises(MemoryError):
        native.GaussianPulse(t0=0.0, tau=1.0)(times)


@pytest.mark.parametrize(
    "kind, exc",
    [
        ("value", ValueError),
        ("runtime", RuntimeError),
        ("key", KeyError),
        ("index", IndexError),
        ("type", TypeError),
        ("not_implemented", NotImplementedError),
        ("memory", MemoryError),
    ],
)
def test_error_kinds_map_to_builtin_exceptions(kind, exc):
    with pytest.raises(exc) as info:
        testing.raise_error(kind, "the text")
    assert type(info.value) is exc
    assert info.value.args == ("the text",)


@pytest.mark.parametrize(
    "err, exc",
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EACCES, PermissionError),
        (errno.EPERM, PermissionError),
        (errno.EEXIST, FileExistsError),
        (errno.EISDIR, IsADirectoryError),
        (errno.ENOTDIR, NotADirectoryError),
        (errno.EINTR, InterruptedError),
        (errno.EAGAIN, BlockingIOError),
        (errno.ETIMEDOUT, TimeoutError),
        (errno.EPIPE, BrokenPipeError),
        (errno.ECONNREFUSED, ConnectionRefusedError),
        (errno.ECONNABORTED, ConnectionAbortedError),
        (errno.ECONNRESET, ConnectionResetError),
        (errno.ENOMEM, MemoryError),
        (errno.ENOSPC, OSError),
    ],
)
def test_os_errors_pick_the_subclass(err, exc):
    with pytest.raises(exc) as info:
        testing.raise_error("os", "", err)
    assert type(info.value) is exc
    assert str(info.value) == f"{os.strerror(err)} (os error {err})"


def test_real_file_error(tmp_path):
    missing = tmp_path / "absent.msh"
    with pytest.raises(FileNotFoundError) as info:
        testing.open_file(str(missing))
    assert str(info.value) == f"No such file or directory (os error {errno.ENOENT})"
    with pytest.raises(NotADirectoryError, match=r"\(os error 20\)$"):
        testing.open_file(__file__ + "/inside")
    assert testing.open_file(__file__) is True
    # An OS error with its own text keeps it.
    with pytest.raises(FileNotFoundError, match="^cannot open mesh$"):
        testing.raise_error("os", "cannot open mesh", errno.ENOENT)


# --- argument binding and converters ------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "signature() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        ((1,), {}, "signature() missing 2 required positional arguments: 'b' and 'c'"),
        ((1, 2), {"e": 0}, "signature() missing 1 required positional argument: 'c'"),
        ((1, 2, 3), {}, "signature() missing 1 required keyword argument: 'e'"),
        ((1, 2, 3, 4, 5), {}, "signature() takes from 3 to 4 positional arguments but 5 were given"),
        ((1, 2, 3), {"e": 0, "a": 1}, "signature() got multiple values for argument 'a'"),
        ((1, 2, 3), {"e": 0, "g": 1}, "signature() got an unexpected keyword argument 'g'"),
    ],
)
def test_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        testing.signature(*args, **kwargs)
    assert str(info.value) == message


def test_binding_places_values():
    assert testing.signature(1, c=3, b=2, e=5) == (1, 2, 3, None, 5, None)
    assert testing.signature(1, 2, 3, 4, f=6, e=5) == (1, 2, 3, 4, 5, 6)
    p = Probe()
    with pytest.raises(TypeError, match=r"^Probe\.set\(\) missing 1 required positional argument: 'value'$"):
        p.set()
    with pytest.raises(TypeError, match=r"^Probe\.set\(\) takes 1 positional arguments but 2 were given$"):
        p.set(1, 2)


class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("f64", 2, 2.0),
        ("f64", Index(), 7.0),
        ("usize", Index(), 7),
        ("usize", 2**64 - 1, 2**64 - 1),
        ("port", None, None),
        ("port", -(2**31), -(2**31)),
        ("u8", 255, 255),
        ("bool", True, True),
        ("bool", np.bool_(False), False),
        ("string", "héllo", "héllo"),
        ("string", None, None),
        ("band", (1, 2.5), (1.0, 2.5)),
        ("band", None, None),
        ("pec", [3, 1, 2], [3, 1, 2]),
        ("pec", range(3), [0, 1, 2]),
        ("probes", None, None),
        ("probes", (4,), [4]),
        ("zs", [50, -1], (50.0, -1.0)),
        ("zs", None, None),
    ],
)
def test_converters_accept(kind, value, expected):
    assert testing.extract(kind, value) == expected


def test_converters_with_nothing_given():
    assert testing.extract("pec") == []
    assert testing.extract("probes") is None
    assert testing.extract("zs") is None


@pytest.mark.parametrize(
    "kind, value, exc, message, note",
    [
        ("f64", "2", TypeError, "must be real number, not str", "value"),
        ("usize", -1, OverflowError, None, "value"),
        ("usize", 1.5, TypeError, None, "value"),
        ("port", 2**31, OverflowError, "number too large to fit in target type", "port"),
        ("port", -(2**31) - 1, OverflowError, "number too small to fit in target type", "port"),
        ("u8", 256, OverflowError, "number too large to fit in target type", "value"),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'", "value"),
        ("string", b"x", TypeError, "'bytes' object is not an instance of 'str'", "value"),
        ("band", [1.0, 2.0], TypeError, "'list' object is not an instance of 'tuple'", "band"),
        ("band", (1.0,), ValueError, "expected tuple of length 2, but got tuple of length 1", "band"),
        ("pec", "12", TypeError, "Can't extract `str` to a list", "pec"),
        ("pec", None, TypeError, "'None' is not an instance of 'Sequence'", "pec"),
        ("pec", 5, TypeError, "'int' object is not an instance of 'Sequence'", "pec"),
        ("pec", [1, -2], OverflowError, None, "pec"),
        ("zs", (1.0,), ValueError, "expected a sequence of length 2 (got 1)", "zs"),
        ("zs", "ab", TypeError, "must be real number, not str", "zs"),
        ("zs", 3.0, TypeError, "'float' object is not an instance of 'Sequence'", "zs"),
    ],
)
def test_converters_refuse(kind, value, exc, message, note):
    with pytest.raises(exc) as info:
        testing.extract(kind, value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_sequence_length_is_only_a_hint():
    class Claims:  # says it is huge, holds two items
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return i + 1
            raise IndexError(i)

    assert testing.extract("probes", Claims()) == [1, 2]
    g = native.GaussianPulse(t0=0.0, tau=1.0)(Claims())
    assert g.shape == (2,) and g[0] == pytest.approx(np.exp(-1.0), rel=1e-15)


def test_native_class_arguments():
    p = Probe(2.5)
    assert testing.read_probe(p) == 2.5
    # The argument is lent under a shared borrow for the call.
    assert testing.read_probe(p, lambda: p.borrow_flag) == 2.5
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        testing.read_probe(p, lambda: p.set(1.0))
    with pytest.raises(RuntimeError) as info:
        p.modify_with(lambda: testing.read_probe(p))
    assert str(info.value) == "Already mutably borrowed"
    assert info.value.__notes__ == ["while processing 'probe'"]
    assert p.borrow_flag == 0
    for bad, text in (
        (native.GaussianPulse(t0=0.0, tau=1.0), "'GaussianPulse' object is not an instance of 'Probe'"),
        (None, "'None' is not an instance of 'Probe'"),
    ):
        with pytest.raises(TypeError) as info:
            testing.read_probe(bad)
        assert str(info.value) == text
        assert info.value.__notes__ == ["while processing 'probe'"]
    out = run_on_thread(lambda: testing.read_probe(p))
    assert type(out["error"]) is RuntimeError


def test_choice_rule():
    assert testing.extract("choice", "fine") == "name:fine"
    assert testing.extract("choice", Probe(3.0)) == "probe:3.0"
    with pytest.raises(TypeError) as info:
        testing.extract("choice", 5)
    assert str(info.value) == (
        "expected a name (str) or a Probe, got 'int'\n"
        "- as a name (str): TypeError: 'int' object is not an instance of 'str'\n"
        "- as a Probe: TypeError: 'int' object is not an instance of 'Probe'"
    )
    assert info.value.__notes__ == ["while processing 'value'"]


def test_reference_dropped_without_the_lock_is_released_at_next_entry():
    obj = object()
    before = sys.getrefcount(obj)
    testing.release_without_lock(obj)
    assert sys.getrefcount(obj) == before + 1  # still pending
    testing.signature(1, 2, 3, e=4)  # any entry into the module releases it
    assert sys.getrefcount(obj) == before


# --- result conversion ------------------------------------------------------------------


def test_result_converters():
    assert testing.conversions() == {
        "f64": -0.5,
        "opt_f64": None,
        "bool": True,
        "u64": 2**64 - 1,
        "usize": 7,
        "vec3": [1.0, 2.0, 3.0],
        "usize_list": [3, 0, 2**64 - 1],
        "usize_vec": [],
        "frames_e": [[1, -2], [], [32767]],
        "footprint": [0.0, 1.0, 2.0, 3.0],
        "cond_diag": [5.8e7, 5.8e7, 1.0],
        "warnings": ["first", "zweite ü"],
        "i32": [-(2**31), 5],
        "i16": [-32768],
        "bbox": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0],
        "records": [10, 20],
    }


def test_call_converters():
    seen = []

    def fn(*args, **kwargs):
        seen.append((args, kwargs))
        return "ok"

    assert testing.call_with(fn, 2, None) == "ok"
    assert testing.call_with(fn, 1.5, {"unit": "m"}) == "ok"
    assert testing.call_with(fn, None, {"a": 1}) == "ok"
    assert seen == [((2.0,), {}), ((1.5,), {"unit": "m"}), ((), {"a": 1})]

    class Boom(Exception):
        pass

    def raiser(*args):
        raise Boom("from the callable")

    with pytest.raises(Boom, match="^from the callable$"):
        testing.call_with(raiser, 1.0, None)


# --- NumPy boundary ---------------------------------------------------------------------


def test_returned_arrays_own_no_data_and_outlive_their_producer():
    p = Probe(10.0)
    a = p.samples(4)
    del p
    gc.collect()
    assert a.dtype == np.float64 and a.shape == (4,)
    assert not a.flags.owndata and a.flags.writeable and a.base is not None
    a[0] = -1.0
    assert a.tolist() == [-1.0, 11.0, 12.0, 13.0]
    empty = Probe().samples(0)
    assert empty.shape == (0,) and empty.dtype == np.float64


def test_input_arrays_need_float64_and_one_block_where_asked():
    a = np.arange(10.0)
    assert testing.contiguous_sum(a) == 45.0
    assert testing.contiguous_sum(a.reshape(2, 5)) == 45.0
    with pytest.raises(RuntimeError, match=r"^The given array is not contiguous or is misaligned\.$"):
        testing.contiguous_sum(a[::2])
    misaligned = np.frombuffer(bytearray(8 * 4 + 1), dtype=np.float64, count=4, offset=1)
    assert not misaligned.flags.aligned
    with pytest.raises(RuntimeError, match="misaligned"):
        testing.contiguous_sum(misaligned)
    for bad, got in ((a.astype(np.float32), "an array of float32"), (a.astype(">f8"), "an array of >f8"),
                     (a.astype(np.int32), "an array of int32"), ([1.0], "'list'")):
        with pytest.raises(TypeError) as info:
            testing.contiguous_sum(bad)
        assert str(info.value) == f"expected a NumPy float64 array, got {got}"
        assert info.value.__notes__ == ["while processing 'array'"]


def test_result_array_shape_must_match_its_buffer():
    a = testing.array_of(6, [2, 3])
    assert a.shape == (2, 3) and a.tolist() == [[1.0] * 3] * 2
    assert testing.array_of(0, [0, 5]).shape == (0, 5)
    for n, shape, count in ((4, [2, 3], 6), (6, [7], 7), (1, [], 1)):
        if count == n:
            continue
        with pytest.raises(PanicException, match=f"^array shape of {count} elements over a buffer of {n}$"):
            testing.array_of(n, shape)
    with pytest.raises(PanicException, match="^array shape of 1 elements over a buffer of 2$"):
        testing.array_of(2, [])


@pytest.mark.parametrize(
    "abi, feature, endian, message",
    [
        (0x2000001, 0x13, 1, "module compiled against ABI version 0x2000000 but this version of numpy is 0x2000001"),
        (0x1000009, 0xB, 1, "module was compiled against NumPy C-API version 0xc (NumPy 1.15) but the running NumPy has C-API version 0xb"),
        (0x2000000, 0x13, 2, "module compiled as little endian, but detected different endianness at runtime"),
    ],
)
def test_numpy_version_checks(abi, feature, endian, message):
    with pytest.raises(RuntimeError) as info:
        testing.numpy_check(abi, feature, endian)
    assert str(info.value) == message
    assert testing.numpy_check(0x1000009, 0xC, 1) is None


# --- references -------------------------------------------------------------------------


def _swallow(fn):
    try:
        fn()
    except BaseException:  # noqa: B036 - panics included
        pass


def frame_calls():
    """One call per entry-frame kind and outcome, keyed by a readable name, and the
    long-lived objects the calls use."""
    pulse = native.GaussianPulse(t0=1.0, tau=0.5, f0=2.0)
    p = Probe(1.0)
    t = np.linspace(0, 2, 8)
    calls = {
        "fast call": lambda: p.set(2.0),
        "fast call, module function": lambda: testing.signature(1, 2, 3, e=4),
        "fast call, error with note": lambda: _swallow(lambda: p.set("x")),
        "no arguments": p.get,
        "repr": lambda: repr(pulse),
        "constructor and release": lambda: native.GaussianPulse(t0=0.0, tau=1.0, f0=3.0),
        "constructor error": lambda: _swallow(lambda: native.GaussianPulse(t0=0.0)),
        "call slot, float": lambda: pulse(0.25),
        "call slot, array": lambda: pulse(t),
        "call slot, list": lambda: pulse([0.0, 1.0]),
        "property": lambda: pulse.f0,
        "setter": lambda: setattr(p, "value", 3.0),
        "borrow refusal": lambda: _swallow(lambda: p.modify_with(p.get)),
        "panic": lambda: _swallow(lambda: testing.panic("x")),
        "returned array": lambda: p.samples(16),
    }
    return calls, (pulse, p, t, native.GaussianPulse, Probe)


@pytest.mark.unsanitized(reason="the interpreter allocates through malloc there: it counts no blocks")
def test_no_reference_leaks_over_many_calls():
    # A new object kept per call would leave at least one block per call behind; a
    # reference kept to a long-lived object shows in its reference count.
    assert sys.getallocatedblocks() > 0, "the interpreter counts no blocks (PYTHONMALLOC=malloc?)"
    calls, objects = frame_calls()
    for name, fn in calls.items():
        for _ in range(1000):  # warm caches and free lists
            fn()
        gc.collect()
        blocks = sys.getallocatedblocks()
        refs = [sys.getrefcount(o) for o in objects]
        for _ in range(100_000):
            fn()
        gc.collect()
        grown = sys.getallocatedblocks() - blocks
        assert grown < 100, f"{name}: {grown} blocks kept after the loop"
        assert [sys.getrefcount(o) for o in objects] == refs, name


# --- once-per-process objects -------------------------------------------------------------

FIRST_USE_RACE = r"""
import gc, sys, threading
sys.modules["numpy"] = None  # every array conversion now panics
# The native side makes the class itself when the package's runtime module is missing
# (the module's own import lock already serialises first users of the module's class).
sys.modules["quellon._runtime"] = None
from quellon._native import GaussianPulse

a_thread = None
inside = False
staged = False
b_may_run = threading.Event()
b_done = threading.Event()
seen = {}

class Failing:
    def __float__(self):
        global inside
        inside = True
        raise ValueError("not a number")

def on_gc(phase, info):
    global inside, staged
    if phase != "start" or not inside or threading.current_thread() is not a_thread:
        return
    # A is building the panic class (its bases tuple is young): let B in.
    if any(type(o) is tuple and len(o) == 1 and o[0] is BaseException for o in gc.get_objects(0)):
        inside = False
        staged = True
        b_may_run.set()
        b_done.wait(10)

def panic_class():
    try:
        GaussianPulse(t0=0.0, tau=1.0)(1.0)
    except BaseException as e:
        return type(e)

def run_a():
    try:
        GaussianPulse(t0=Failing(), tau=1.0)  # the first error fetched makes the class
    except ValueError:
        pass
    seen["a"] = panic_class()
    b_may_run.set()  # B goes last when the race could not be lined up

def run_b():
    b_may_run.wait(10)
    seen["b"] = panic_class()
    b_done.set()

gc.callbacks.append(on_gc)
gc.set_threshold(1)
a_thread = threading.Thread(target=run_a)
b = threading.Thread(target=run_b)
b.start(); a_thread.start(); a_thread.join(); b.join()
print(staged, seen["a"].__name__, seen["a"] is seen["b"])
"""


def test_panic_class_made_once_when_first_users_race():
    # The interpreter lock changes hands while the first user builds the class; a
    # second first user must end up with the same class, or a panic coming back
    # through a callback would no longer be recognised.
    env = {k: v for k, v in os.environ.items() if k != "QUELLON_TESTING"}
    root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, "-c", FIRST_USE_RACE], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    staged, name, same = out.stdout.split()
    assert name == "PanicException" and same == "True"
    if staged != "True":
        pytest.skip("this interpreter gives no collection inside the class creation")


CAUSE_CYCLE = r"""
import os, resource
# A runaway text stops at the address-space limit (not under ASan, whose shadow
# memory needs far more address space; the timeout bounds that run).
if not os.environ.get("QUELLON_SANITIZE"):
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import quellon._native as native

class SelfCaused:
    def __float__(self):
        e = ValueError("loops")
        raise e from e

class MutuallyCaused:
    def __float__(self):
        a, b = ValueError("a"), ValueError("b")
        b.__cause__ = a
        raise a from b

for value in (SelfCaused(), MutuallyCaused()):
    try:
        native._testing.extract("choice_number", value)
    except TypeError as e:
        print(str(e).splitlines()[-1])
"""


def test_choice_failure_text_survives_a_cause_cycle():
    # A converter that runs user code can bring back an exception whose cause chain
    # loops; the failure text lists each cause once instead of growing forever.
    assert testing.extract("choice_number", 2) == "number:2.0"
    env = child_env(QUELLON_TESTING="1")
    out = subprocess.run([sys.executable, "-c", CAUSE_CYCLE], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines() == [
        "- as a number: ValueError: loops",
        "- as a number: ValueError: a, caused by ValueError: b",
    ]
