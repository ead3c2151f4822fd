import importlib

import quellon
import quellon._native as native


def test_module_documentation_line():
    assert native.__doc__ == "quellon, frequency- and time-domain EM FEM solver."
    assert native.__name__ == "quellon._native"


def test_package_reexports_public_names():
    assert isinstance(native.__all__, list)
    for name in native.__all__:
        assert getattr(quellon, name) is getattr(native, name)


def test_import_starts_no_thread():
    import threading

    before = threading.active_count()
    importlib.reload(quellon)
    assert threading.active_count() == before
