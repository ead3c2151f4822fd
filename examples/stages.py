"""The stages of the examples' runs: timed, a failure named by its stage, and Ctrl-C.
A run cut short ends as an interrupted program ends: one line saying which stage it
stopped in and what it leaves behind, no traceback, exit status 130. A file is written
under a temporary name and renamed once whole, so that no file is left cut short; a
file of a sweep cut short carries "_partial" in its name."""

import contextlib
import os
import time

STATUS = 130  # what a shell reports for a program that SIGINT ended


class Interrupted(KeyboardInterrupt):
    """Ctrl-C inside the stage `stage`, after the files `written` were done; `detail`
    says what of the stage had finished, when anything had."""

    def __init__(self, stage, written=(), detail=""):
        super().__init__(stage)
        self.stage, self.written, self.detail = stage, list(written), detail

    def line(self):
        detail = f" ({self.detail})" if self.detail else ""
        left = "wrote " + ", ".join(self.written) + " before it" if self.written else "no file written"
        return f"{self.stage} interrupted{detail}: {left}"


@contextlib.contextmanager
def stage(name, written=()):
    """Names the stage that a Ctrl-C inside the block lands in; `written` (a list the
    run keeps) holds the names of the files done so far."""
    try:
        yield
    except Interrupted:
        raise
    except KeyboardInterrupt:
        raise Interrupted(name, written) from None


def interrupted_status(err, written=()):
    """Prints the one line of a run that Ctrl-C stopped (err: the KeyboardInterrupt) and
    returns the exit status."""
    if not isinstance(err, Interrupted):
        err = Interrupted("run", written)
    print(err.line(), flush=True)
    return STATUS


@contextlib.contextmanager
def whole_file(path):
    """Yields a temporary path beside `path` (same extension, which writers read the
    format from) that becomes `path` when the block ends; on Ctrl-C or a failure the
    temporary file is removed and `path` is left as it was."""
    stem, ext = os.path.splitext(path)
    tmp = f"{stem}.tmp{ext}"
    try:
        yield tmp
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise


def write_whole(path, write, written):
    """write(tmp) through whole_file(path), its result returned; then the file's name
    joins `written`."""
    with whole_file(path) as tmp:
        result = write(tmp)
    written.append(os.path.basename(path))
    return result


def partial_name(name, partial):
    """`name` with "_partial" before its extension when the sweep behind it was cut short."""
    if not partial:
        return name
    stem, ext = os.path.splitext(name)
    return f"{stem}_partial{ext}"


class StageError(RuntimeError):
    """A stage of the run failed: names the stage, the object and what to change."""


class Stages:
    """Runs the stages of an example, times them and names the failing one, or the one
    that Ctrl-C stopped (Interrupted, with the files `written` before it)."""

    def __init__(self):
        self.times = {}
        self.written = []

    def run(self, stage, obj, hint, fn, *args, **kwargs):
        start = time.perf_counter()
        try:
            result = fn(*args, **kwargs)
        except Interrupted:
            raise
        except KeyboardInterrupt:
            raise Interrupted(stage, self.written) from None
        except Exception as e:
            raise StageError(f"{stage}: {obj} failed: {e} -- {hint}") from e
        took = time.perf_counter() - start
        self.times[stage] = self.times.get(stage, 0.0) + took
        print(f"stage {stage:<12} {took:8.2f} s  ({obj})", flush=True)
        return result
