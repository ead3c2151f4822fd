"""The build's check of batched source files: two files of one batch that define a
function of one name at file scope stop the build, where a call could pick the other
file's overload."""

import pathlib
import subprocess
import sys

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[1] / "tools" / "batch_names.py"

ANON = "namespace q {\nnamespace {\ndouble dot(const A& a) { return a.x; }\n}  // namespace\n}\n"
ANON_OTHER = "namespace q {\nnamespace {\ndouble dot(const B& b) { return b.y; }\n}\n}\n"
STATIC = "static int dot(int a) { return a; }\n"
PUBLIC = "namespace q {\ndouble dot(const C& c) { return c.z; }\n}\n"
PUBLIC_OTHER = "namespace q::r {\ndouble dot(const D& d) { return d.w; }\n}\n"
MEMBER = "namespace q {\nstruct S {\n  double dot(const S& s) const { return 0; }\n};\n}\n"
OUT_OF_CLASS = "namespace q {\ndouble S::dot(const S& s) const { return 0; }\n}\n"
IN_COMMENT = "// double dot(int) { }\nconst char* text = \"int dot(int) {\";\nint other(int a) { return a; }\n"


@pytest.mark.parametrize("first, second, internal, clash", [
    (ANON, ANON_OTHER, False, True),
    (ANON, ANON_OTHER, True, True),
    (STATIC, PUBLIC, True, True),
    (PUBLIC, ANON, True, True),
    (PUBLIC, PUBLIC_OTHER, False, True),
    # Public functions of one name are overloads the headers declare: not a clash of
    # library sources.
    (PUBLIC, PUBLIC_OTHER, True, False),
    (ANON, MEMBER, False, False),
    (ANON, OUT_OF_CLASS, True, False),
    (ANON, IN_COMMENT, False, False),
])
def test_clashes_stop_the_build(tmp_path, first, second, internal, clash):
    a, b = tmp_path / "a.cpp", tmp_path / "b.cpp"
    a.write_text(first)
    b.write_text(second)
    stamp = tmp_path / "stamp"
    args = [sys.executable, str(TOOL)] + (["--internal"] if internal else []) + [str(stamp), str(a), str(b)]
    run = subprocess.run(args, capture_output=True, text=True, cwd=tmp_path)
    assert (run.returncode != 0) == clash, run.stderr
    assert stamp.exists() == (not clash)
    if clash:
        assert "a.cpp and b.cpp are compiled in one batch and both define `dot` at file scope" in run.stderr
