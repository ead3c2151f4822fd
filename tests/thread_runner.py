"""Running a call on a thread of its own, for the thread-binding tests."""

import threading


def run_on_thread(fn):
    """Runs fn on a new thread; returns {"value": result} or {"error": the BaseException it raised}."""
    out = {}

    def target():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: B036 - the panic exception is the point
            out["error"] = e

    t = threading.Thread(target=target)
    t.start()
    t.join()
    if "error" in out:
        # Its traceback holds the thread's frame, which holds `out`: a cycle that the
        # collector could break on another thread, dropping a thread-bound object there.
        out["error"].__traceback__ = None
    return out
