"""matplotlib for the examples' plots, looked for before a run starts: a missing
matplotlib is said at once, and the run goes on without its plot."""

from stages import held_interrupt


def pyplot():
    """matplotlib.pyplot drawing into files, or None, with one line saying so, when
    matplotlib is not installed. A Ctrl-C meanwhile acts once it is loaded."""
    try:
        with held_interrupt():
            import matplotlib

            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: this run writes no plot (pip install matplotlib)", flush=True)
        return None
    return plt
