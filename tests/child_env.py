"""The environment of a child interpreter that must import the module the tests run
on, wherever it was built (the sanitizer build's package is not on the default path)."""

import os

import quellon._native as native


def child_env(**extra):
    env = dict(os.environ, **extra)
    root = os.path.dirname(os.path.dirname(os.path.abspath(native.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    return env
