"""Memory of the binding layer's entry frames over long call loops.

Runs 100000 calls of each frame kind and prints, per kind, the growth of the
interpreter's allocated blocks and of the process's resident set size.
Run from the repository root: PYTHONPATH=. python3 benchmarks/binding_leaks.py
(the calls use the hidden test submodule, attached through QUELLON_TESTING).
"""

import contextlib
import gc
import os
import sys

os.environ["QUELLON_TESTING"] = "1"
from tests.test_binding_layer import frame_calls  # noqa: E402


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
    frames, _ = frame_calls()
    print(f"{'frame kind':30} {'calls':>8} {'blocks':>8} {'RSS KiB':>8}")
    for name, fn in frames.items():
        with quiet_stderr():
            for _ in range(1000):  # warm caches and free lists
                fn()
            gc.collect()
            blocks, rss = sys.getallocatedblocks(), rss_kib()
            for _ in range(n):
                fn()
        gc.collect()
        print(f"{name:30} {n:>8} {sys.getallocatedblocks() - blocks:>8} {rss_kib() - rss:>8}")


if __name__ == "__main__":
    main()
