import importlib
import importlib.util

import pytest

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


def test_fresh_module_object_shares_the_type_objects():
    spec = importlib.util.find_spec("quellon._native")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not native
    assert fresh.__all__ == native.__all__
    for name in native.__all__:
        if isinstance(getattr(native, name), type):
            assert getattr(fresh, name) is getattr(native, name)
        elif callable(getattr(native, name)):  # functions are bound to each module object
            assert getattr(fresh, name).__self__ is fresh
            assert getattr(fresh, name).__doc__ == getattr(native, name).__doc__
        else:  # constants: equal values, a list of the module's own
            assert getattr(fresh, name) == getattr(native, name)
    assert fresh.FEM_JSON_SCHEMA_VERSIONS is not native.FEM_JSON_SCHEMA_VERSIONS


def test_execution_fails_on_a_foreign_all():
    spec = importlib.util.find_spec("quellon._native")
    fresh = importlib.util.module_from_spec(spec)
    fresh.__all__ = ("taken",)
    with pytest.raises(TypeError, match="^'tuple' object is not an instance of 'list'$"):
        spec.loader.exec_module(fresh)
