"""The stages of the examples' runs: timed, a failure named by its stage, and Ctrl-C.
A run cut short ends as an interrupted program ends: one line saying which stage it
stopped in (or which it came after, or its start-up) and what it leaves behind, no
traceback, exit status 130. A file is written under a temporary name and renamed once
whole, so that no file is left cut short; a file of a sweep cut short carries
"_partial" in its name."""

import contextlib
import os
import signal
import threading
import time
import warnings

STATUS = 130  # what a shell reports for a program that SIGINT ended

# The stage entered last and the run's list of files written: what a Ctrl-C that lands
# outside every stage (between two, after the last) is told.
_progress = {"stage": None, "written": []}


class Interrupted(KeyboardInterrupt):
    """Ctrl-C inside the stage `stage`, after the files `written` were done; `detail`
    says what of the stage had finished, when anything had."""

    def __init__(self, stage, written=(), detail="", after=False):
        super().__init__(stage)
        self.stage, self.written, self.detail, self.after = stage, list(written), detail, after

    def line(self):
        detail = f" ({self.detail})" if self.detail else ""
        left = "wrote " + ", ".join(self.written) + " before it" if self.written else "no file written"
        if self.after:
            return f"run interrupted after the {self.stage} stage{detail}: {left}"
        return f"{self.stage} interrupted{detail}: {left}"


def entered(name, written=()):
    """Notes that the stage `name` began, `written` being the run's list of files done."""
    _progress["stage"] = name
    _progress["written"] = written


@contextlib.contextmanager
def stage(name, written=()):
    """Names the stage that a Ctrl-C inside the block lands in; `written` (a list the
    run keeps) holds the names of the files done so far."""
    entered(name, written)
    try:
        yield
    except Interrupted:
        raise
    except KeyboardInterrupt:
        raise Interrupted(name, written) from None


def interrupted_status(err, written=None):
    """Prints the one line of a run that Ctrl-C stopped (err: the KeyboardInterrupt) and
    returns the exit status. One that came outside every stage names the stage it came
    after, or the run's start-up."""
    if not isinstance(err, Interrupted):
        written = _progress["written"] if written is None else written
        stage_before = _progress["stage"]
        err = Interrupted("start-up", written) if stage_before is None else Interrupted(stage_before, written,
                                                                                         after=True)
    print(err.line(), flush=True)
    return STATUS


@contextlib.contextmanager
def start_up(module_name):
    """The block of an example's imports: a Ctrl-C meanwhile ends the example run as a
    program with the start-up's line and status 130 (imported as a module, it raises
    the KeyboardInterrupt on)."""
    try:
        yield
    except KeyboardInterrupt:
        if module_name != "__main__":
            raise
        print(Interrupted("start-up").line(), flush=True)
        raise SystemExit(STATUS) from None


def guarded(main, argv=None):
    """main(argv)'s exit status, a Ctrl-C that main lets through (outside its stages)
    ended as interrupted_status ends it."""
    _progress.update(stage=None, written=[])
    try:
        return main(argv)
    except KeyboardInterrupt as err:
        return interrupted_status(err)


@contextlib.contextmanager
def held_interrupt():
    """Holds a Ctrl-C back until the block ends, then lets it act: for imports of
    libraries that would swallow one landing in their own code (gmsh's and trimesh's
    catch-all excepts around their optional imports), after which the run would go on
    as if never interrupted. Only the main thread holds it, and only where Python
    handles the signal."""
    previous = signal.getsignal(signal.SIGINT)
    if threading.current_thread() is not threading.main_thread() or not callable(previous):
        yield
        return
    caught = []
    signal.signal(signal.SIGINT, lambda signum, frame: caught.append((signum, frame)))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if caught:
        previous(*caught[0])


def run_sweep(sim, callback=None):
    """sim.run_sweep(callback), without the warning of a sweep cut short: the examples
    say that in a line of their own (sweep_line)."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message="run_sweep: interrupted after", category=UserWarning)
        return sim.run_sweep(callback)


def sweep_line(done, asked, written=()):
    """The line of a sweep that Ctrl-C cut short after `done` of `asked` frequencies:
    with none done, the run ends with it (the files `written` before it named)."""
    if done == 0:
        left = "wrote " + ", ".join(written) + " before it" if written else "no file written"
        return f"sweep interrupted: 0 of {asked} frequencies finished; {left}"
    return f"sweep interrupted: {done} of {asked} frequencies finished; what follows is from those alone"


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


def file_status(path, done, asked):
    """Prints what the sweep's file at `path` holds and returns the run's exit status: 0
    after all `asked` frequencies, 130 after `done` of them (a sweep cut short)."""
    if done == asked:
        print(f"{path}: {done} frequencies")
        return 0
    print(f"{path}: the {done} of {asked} frequencies that finished (partial sweep)")
    return STATUS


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

    def run(self, stage, obj, hint, fn, *args, cut=None, **kwargs):
        """fn(*args, **kwargs) as the stage `stage`, timed; `cut` (a test of the result)
        tells a result that Ctrl-C cut short, whose time is not printed as a finished
        stage's."""
        entered(stage, self.written)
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
        if cut is None or not cut(result):
            print(f"stage {stage:<12} {took:8.2f} s  ({obj})", flush=True)
        return result
