"""The examples look for matplotlib before their first stage: without it they say so at
once, not after minutes of solving."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
import patch_antenna  # noqa: E402
import spiral_inductor  # noqa: E402
import stl_part  # noqa: E402
import wr90_step_bend  # noqa: E402

MISSING = "matplotlib is not installed: this run writes no plot (pip install matplotlib)"


class FirstStageReached(Exception):
    pass


@pytest.mark.parametrize("example, first_stage", [
    (patch_antenna, "design_patch"),
    (spiral_inductor, "write_spiral_gds"),
    (stl_part, "write_bracket_stl"),
    (wr90_step_bend, "write_bend_step"),
])
def test_a_missing_matplotlib_is_said_before_the_first_stage(example, first_stage, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # `import matplotlib` raises ImportError

    def first(*args, **kwargs):
        print("first stage")
        raise FirstStageReached

    monkeypatch.setattr(example, first_stage, first)
    with pytest.raises(Exception) as failure:
        example.run(str(tmp_path), coarse=True)
    assert isinstance(failure.value, FirstStageReached) or isinstance(failure.value.__cause__, FirstStageReached)
    assert capsys.readouterr().out.splitlines()[:2] == [MISSING, "first stage"]
