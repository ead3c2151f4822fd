import os

# Attach the binding layer's hidden test submodule (quellon._native._testing).
os.environ["QUELLON_TESTING"] = "1"

# Tests read the standard-error lines: a silencing setting of the caller's shell stays out.
os.environ.pop("QUELLON_LOG", None)
