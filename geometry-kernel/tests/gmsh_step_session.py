"""The frame the gmsh STEP reference scripts share: the JSON request of argv[1], a quiet
gmsh session, one scratch STEP file, and the answers written to argv[2] at the end."""
import contextlib
import json
import os
import sys
import tempfile

import gmsh


@contextlib.contextmanager
def session(file_name):
    """Yields (request, path, answers): `path` is a scratch file for each item's STEP text,
    `answers` the list written to argv[2] when the block ends."""
    request = json.load(open(sys.argv[1]))
    # OpenCASCADE reports its STEP transfers on standard output: keep it off the test log.
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    gmsh.initialize(interruptible=False)
    gmsh.option.setNumber("General.Terminal", 0)
    answers = []
    with tempfile.TemporaryDirectory() as folder:
        yield request, os.path.join(folder, file_name), answers
    gmsh.finalize()
    json.dump(answers, open(sys.argv[2], "w"))
