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
    return out
