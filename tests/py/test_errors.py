import pytest

import vostrel._vostrel as native

FORK_TEXT = (
    "native worker state was inherited through fork; use multiprocessing's spawn or forkserver start method"
)

# kind, payload, class name, message
MAPPING = [
    ("invalid_input", "x has 3 columns", "VostrelValueError", "invalid input: x has 3 columns"),
    ("invalid_input", FORK_TEXT, "VostrelValueError", "invalid input: " + FORK_TEXT),
    ("dtype_mismatch", "float32", "VostrelTypeError", "dtype mismatch: expected float32"),
    ("shape_mismatch", "y has 4 rows, x has 5", "VostrelValueError", "shape mismatch: y has 4 rows, x has 5"),
    ("invalid_config", "n_trees must be > 0", "VostrelValueError", "invalid config: n_trees must be > 0"),
    ("exactness_firewall", "model is approximate", "ExactnessError", "model is approximate"),
    ("serialization", "bad magic", "SerializationError", "bad magic"),
    ("internal", "axis has no grid", "InternalError", "axis has no grid"),
    ("internal", "", "InternalError", ""),
    # Payloads are passed through unchanged: no quoting, no escaping.
    ("invalid_input", "label 'a\"b' \\ ≤ σ²", "VostrelValueError", "invalid input: label 'a\"b' \\ ≤ σ²"),
]

INVARIANTS = [
    ("FeatureBudget", "FeatureBudget (I1: depth-3, ≤3 distinct raw features)"),
    ("Decomposability", "Decomposability (purity: every table slice has w-mean zero)"),
    ("MassConservation", "MassConservation (signed w-mass conserved)"),
    ("Reconstruction", "Reconstruction (ensemble == intercept + Σ tables)"),
    ("VarianceSum", "VarianceSum (σ²(F) == Σ σ²(f_u))"),
    ("ThreeWayEqual", "ThreeWayEqual (tree == table == Shapley sum)"),
]


def raised(fn, *args):
    with pytest.raises(BaseException) as info:
        fn(*args)
    return info.value


@pytest.mark.parametrize("kind,payload,cls,message", MAPPING)
def test_mapping(hooks, kind, payload, cls, message):
    e = raised(hooks.raise_core_error, kind, payload)
    assert type(e) is getattr(native, cls)
    assert e.args == (message,)
    assert str(e) == message


def test_allocation_failure_is_the_builtin_memory_error(hooks):
    # A buffer this process could not have was asked for by the caller's
    # sizes: the built-in MemoryError with the buffer named, not InternalError.
    e = raised(hooks.raise_core_error, "allocation_failed", "refit solve matrix")
    assert type(e) is MemoryError
    assert e.args == ("refit solve matrix allocation failed",)
    assert not isinstance(e, native.VostrelError)
    e = raised(hooks.raise_lazy, "lazy_memory_error", "m6")
    assert type(e) is MemoryError and e.args == ("m6",)


@pytest.mark.parametrize("name,text", INVARIANTS)
def test_invariant_mapping(hooks, name, text):
    e = raised(hooks.raise_core_error, "invariant_violated", name)
    assert type(e) is native.InvariantError
    assert e.args == (text,)
    assert not isinstance(e, ValueError)


@pytest.mark.parametrize(
    "what,cells,budget,message",
    [
        ("complete decomposition bank", 5000000, 2000000,
         "table budget exceeded: complete decomposition bank would materialize 5000000 cells (budget 2000000)"),
        ("table", 2**64 - 1, 0,
         "table budget exceeded: table would materialize 18446744073709551615 cells (budget 0)"),
    ],
)
def test_table_budget_raises_base_class(hooks, what, cells, budget, message):
    e = raised(hooks.raise_core_error, "table_budget_exceeded", what, cells, budget)
    assert type(e) is native.VostrelError
    assert e.args == (message,)


@pytest.mark.parametrize(
    "kind,payload,handler,caught",
    [
        ("invalid_input", FORK_TEXT, ValueError, True),
        ("dtype_mismatch", "float32", TypeError, True),
        ("invariant_violated", "MassConservation", ValueError, False),
        ("internal", "axis has no grid", ValueError, False),
        ("table_budget_exceeded", "t", ValueError, False),
        ("shape_mismatch", "s", native.VostrelError, True),
    ],
)
def test_handlers(hooks, kind, payload, handler, caught):
    try:
        try:
            hooks.raise_core_error(kind, payload)
        except handler:
            got = True
    except native.VostrelError:
        got = False
    assert got == caught


# constructor, class name, message given, message raised
LAZY = [
    ("lazy_vostrel_error", "VostrelError", "m1", "m1"),
    ("lazy_invariant_error", "InvariantError", "m2", "m2"),
    ("lazy_exactness_error", "ExactnessError", "m3", "m3"),
    ("lazy_serialization_error", "SerializationError", "m4", "m4"),
    ("lazy_internal_error", "InternalError", "m5", "m5"),
    ("lazy_internal_error_static", "InternalError", "ignored", "the fit thread panicked"),
    ("raise_value_error", "VostrelValueError", "m7", "m7"),
]


@pytest.mark.parametrize("ctor,cls,given,message", LAZY)
def test_lazy_constructors(hooks, ctor, cls, given, message):
    # Built with the interpreter lock released, raised after taking it back.
    e = raised(hooks.raise_lazy, ctor, given)
    assert type(e) is getattr(native, cls)
    assert e.args == (message,)


def test_hooks_raise_the_modules_own_classes(hooks):
    e = raised(hooks.raise_core_error, "internal", "x")
    assert type(e) is native.InternalError
    assert "vostrel._vostrel_testing" not in native.__all__


def test_mapping_in_fresh_process_before_import_order(hooks, fresh):
    # The hook module is imported first: it imports the module itself and
    # raises its classes.
    out = fresh(
        """
        import vostrel._vostrel_testing as t
        import vostrel._vostrel as n
        try:
            t.raise_core_error("dtype_mismatch", "uint32")
        except TypeError as e:
            print(type(e) is n.VostrelTypeError, e.args)
        """
    )
    assert out.strip() == "True ('dtype mismatch: expected uint32',)"


def test_message_that_cannot_be_created(hooks, monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u.exc_type))
    with pytest.raises(BaseException) as info:
        hooks.raise_lazy("invalid_utf8", "bad ")
    assert not isinstance(info.value, Exception)
    assert info.value.args == ("exception message could not be created",)
    assert seen == [UnicodeDecodeError]
