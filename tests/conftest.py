import os

# Attach the binding layer's hidden test submodule (quellon._native._testing).
os.environ["QUELLON_TESTING"] = "1"
