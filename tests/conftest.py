import os

# Attach the binding layer's hidden test submodule (quellon._native._testing).
os.environ.setdefault("QUELLON_TESTING", "1")
