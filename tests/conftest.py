import fcntl
import gc
import os
import signal
import tempfile
import time

import pytest

# Under CI a peer that cannot be imported fails its tests instead of skipping them.
pytest_plugins = ["peers"]

# Attach the binding layer's hidden test submodule (quellon._native._testing).
os.environ["QUELLON_TESTING"] = "1"

# Tests read the standard-error lines: a silencing setting of the caller's shell stays out.
os.environ.pop("QUELLON_LOG", None)

# A background job of a non-interactive shell (a CI runner's) starts with SIGINT
# ignored, which its children inherit, and a program that finds Ctrl-C ignored keeps it
# so. The tests that signal a child need it answered: a handled SIGINT is reset to the
# default in every child started from here.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_modifyitems(config, items):
    # What the sanitizers cannot run (an address-space limit beside their shadow memory,
    # a library binding their run-time refuses) is skipped under them, with the reason.
    if not os.environ.get("QUELLON_SANITIZE"):
        return
    for item in items:
        marker = item.get_closest_marker("unsanitized")
        if marker is not None:
            item.add_marker(pytest.mark.skip(reason=marker.kwargs.get("reason", "not under the sanitizers")))


def pytest_collection_finish(session):
    # What the test modules made at import is not garbage: kept out of the collections
    # below, which then take microseconds.
    gc.freeze()


@pytest.fixture(autouse=True)
def _collect_on_the_test_thread():
    # Thread-bound objects (Geometry, Simulation, ...) that a test leaves in reference
    # cycles (`pytest.raises(...) as info` ties the test's frame to its traceback) are
    # released here, on the thread that made them; left to the collector, they may be
    # dropped on pytest-xdist's own thread, which they refuse.
    yield
    gc.collect()


@pytest.fixture(autouse=True)
def _big_memory_tests_take_turns(request):
    # A few solves each peak near 10 GB: two at once on separate workers exceed a
    # 16-32 GB machine and the second is refused for memory. One lock file shared by
    # every worker (and any other run of these tests on the machine) lets one in at a time.
    if request.node.get_closest_marker("big_memory") is None:
        yield
        return
    path = os.path.join(tempfile.gettempdir(), f"quellon-big-memory-{os.getuid()}.lock")
    with open(path, "a") as lock:
        # Polled, so that Ctrl-C ends a waiting worker at once.
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                time.sleep(0.5)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)
