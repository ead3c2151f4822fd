"""Memory of the binding layer's entry frames over long call loops.

Runs 100000 calls of each frame kind and prints, per kind, the growth of the
interpreter's allocated blocks and of the process's resident set size.
Run with QUELLON_TESTING=1 (the loop uses the hidden test submodule).
"""

import contextlib
import gc
import os
import sys

import numpy as np

os.environ.setdefault("QUELLON_TESTING", "1")
import quellon._native as native  # noqa: E402

testing = native._testing


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def raises(fn):
    try:
        fn()
    except BaseException:  # noqa: B036
        pass


@contextlib.contextmanager
def quiet_stderr():
    # Panics print their report on file descriptor 2; keep the table readable.
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def main(n=100_000):
    pulse = native.GaussianPulse(t0=1.0, tau=0.5, f0=2.0)
    p = testing.Probe(1.0)
    t = np.linspace(0, 2, 8)
    frames = {
        "fast call": lambda: p.set(2.0),
        "module function": lambda: testing.signature(1, 2, 3, e=4),
        "argument error with note": lambda: raises(lambda: p.set("x")),
        "no arguments": p.get,
        "__repr__": lambda: repr(pulse),
        "constructor + release": lambda: native.GaussianPulse(t0=0.0, tau=1.0, f0=3.0),
        "constructor error": lambda: raises(lambda: native.GaussianPulse(t0=0.0)),
        "__call__ float": lambda: pulse(0.25),
        "__call__ array": lambda: pulse(t),
        "property": lambda: pulse.f0,
        "setter": lambda: setattr(p, "value", 3.0),
        "borrow refusal": lambda: raises(lambda: p.modify_with(p.get)),
        "panic": lambda: raises(lambda: testing.panic("x")),
        "returned array": lambda: p.samples(16),
    }
    print(f"{'frame kind':28} {'calls':>8} {'blocks':>8} {'RSS KiB':>8}")
    for name, fn in frames.items():
        with quiet_stderr():
            for _ in range(1000):  # warm caches and free lists
                fn()
            gc.collect()
            blocks, rss = sys.getallocatedblocks(), rss_kib()
            for _ in range(n):
                fn()
        gc.collect()
        print(f"{name:28} {n:>8} {sys.getallocatedblocks() - blocks:>8} {rss_kib() - rss:>8}")


if __name__ == "__main__":
    main()
