import importlib
import sys

import pytest

import vostrel._vostrel as native

EXCEPTIONS = [
    "VostrelError",
    "InvariantError",
    "ExactnessError",
    "SerializationError",
    "InternalError",
    "VostrelValueError",
    "VostrelTypeError",
]

# The classes built so far, in registration order.
CLASSES = ["_Booster", "_Model", "_MultiClassModel", "_TableBank", "_TableModel", "_MultiClassTableModel"]

# The module functions, after the classes.
FUNCTIONS = ["_report_cell_sums", "_report_cell_quantiles", "_report_ranking"]

DOCS = {
    "VostrelError": "Base vostrel exception.",
    "InvariantError": "A lossless decomposability invariant failed.",
    "ExactnessError": "An exact-only operation was attempted on an approximate model.",
    "SerializationError": "Model serialization or deserialization failed.",
    "InternalError": "An internal vostrel implementation invariant failed.",
    "VostrelValueError": "Invalid input, shape mismatch, or invalid config. Both a ValueError (catch with "
    "`except ValueError`) and a vostrel.VostrelError (catch with `except vostrel.VostrelError`).",
    "VostrelTypeError": "A dtype mismatch. Both a TypeError and a vostrel.VostrelError.",
}


def test_build_profile():
    assert native.BUILD_PROFILE == "release"


def test_module_surface():
    assert native.__all__ == EXCEPTIONS + CLASSES + FUNCTIONS + ["BUILD_PROFILE"]
    assert type(native.BUILD_PROFILE) is str
    assert native.__doc__ == "The compiled extension module `vostrel._vostrel`."
    assert native.__name__ == "vostrel._vostrel"
    # Nothing beyond __all__ is exported besides the module's own dunders.
    public = {n for n in dir(native) if not n.startswith("__")}
    assert public == set(native.__all__)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_docstrings(name):
    assert getattr(native, name).__doc__ == DOCS[name]


def test_mro():
    e = native
    assert e.VostrelError.__mro__ == (e.VostrelError, Exception, BaseException, object)
    assert e.VostrelValueError.__mro__ == (
        e.VostrelValueError, e.VostrelError, ValueError, Exception, BaseException, object)
    assert e.VostrelTypeError.__mro__ == (
        e.VostrelTypeError, e.VostrelError, TypeError, Exception, BaseException, object)
    assert e.VostrelValueError.__bases__ == (e.VostrelError, ValueError)
    assert e.VostrelTypeError.__bases__ == (e.VostrelError, TypeError)


@pytest.mark.parametrize("name", ["InvariantError", "ExactnessError", "SerializationError", "InternalError"])
def test_single_base_classes(name):
    cls = getattr(native, name)
    assert cls.__bases__ == (native.VostrelError,)
    assert not issubclass(cls, ValueError)
    assert not issubclass(cls, TypeError)
    assert cls.__module__ == "_vostrel"
    assert cls.__qualname__ == name


def test_import_is_warning_free_and_classes_name_their_module(fresh):
    out = fresh("""
        import warnings
        warnings.simplefilter("error")
        import vostrel._vostrel as native
        print(*[(c.__module__, c.__qualname__) for c in (native._Booster, native._Model, native._MultiClassModel)])
    """)
    assert out.split() == ["('_vostrel',", "'_Booster')", "('_vostrel',", "'_Model')", "('_vostrel',",
                           "'_MultiClassModel')"]


@pytest.mark.parametrize("name", ["VostrelError", "VostrelValueError", "VostrelTypeError"])
def test_module_of_classes(name):
    # The two classes made by calling `type` name the module too, so a
    # traceback reads "_vostrel.VostrelValueError", not "importlib._bootstrap...".
    cls = getattr(native, name)
    assert cls.__module__ == "_vostrel"
    assert cls.__qualname__ == cls.__name__ == name


# Which built-in handler catches which class: (class, ValueError, TypeError, Exception)
CATCHES = [
    ("VostrelError", False, False),
    ("InvariantError", False, False),
    ("ExactnessError", False, False),
    ("SerializationError", False, False),
    ("InternalError", False, False),
    ("VostrelValueError", True, False),
    ("VostrelTypeError", False, True),
]


@pytest.mark.parametrize("name,by_value,by_type", CATCHES)
def test_builtin_handlers(name, by_value, by_type):
    cls = getattr(native, name)
    caught = []
    for handler in (ValueError, TypeError, native.VostrelError, Exception):
        try:
            raise cls("m")
        except handler:
            caught.append(handler)
        except BaseException:
            pass
    assert (ValueError in caught) == by_value
    assert (TypeError in caught) == by_type
    assert native.VostrelError in caught and Exception in caught


def test_reimport_gives_same_classes():
    before = {n: getattr(native, n) for n in EXCEPTIONS}
    old_module = sys.modules.pop("vostrel._vostrel")
    try:
        again = importlib.import_module("vostrel._vostrel")
        assert again is not old_module
        for n in EXCEPTIONS:
            assert getattr(again, n) is before[n], n
        assert again.__all__ == EXCEPTIONS + CLASSES + FUNCTIONS + ["BUILD_PROFILE"]
        for n in CLASSES:
            assert getattr(again, n) is getattr(old_module, n), n
    finally:
        sys.modules["vostrel._vostrel"] = old_module
        sys.modules["vostrel"]._vostrel = old_module


def test_package_import():
    import vostrel

    assert vostrel._vostrel is sys.modules["vostrel._vostrel"]


def test_import_starts_no_threads(fresh):
    out = fresh(
        """
        import threading, os
        import vostrel._vostrel
        print(len(os.listdir('/proc/self/task')))
        """
    )
    assert int(out) == 1
