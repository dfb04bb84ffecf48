import inspect
import math
import signal
import warnings

import numpy as np
import pytest

import vostrel._vostrel as V
from conftest import in_fork_child

F = np.float64


def arr(*v):
    return np.array(v, dtype=F)


def rank(rate, y, mass, **kw):
    return V._report_ranking(arr(*rate), arr(*y), arr(*mass), **kw)


# ---------------------------------------------------------------- surface

SIGNATURES = {
    "_report_ranking": "(rate, y_rate, mass, bands=10, points=101, variance=None)",
    "_report_cell_sums": "(cells, n_cells, y, pred, weight, exposure, variance=None)",
    "_report_cell_quantiles": "(cells, n_cells, values, weight, qs)",
}

DOCS = {
    "_report_ranking": (
        "Lorenz Gini, perfect-ranking Gini, equal-mass lift bands and the sampled Lorenz curve of\n"
        "predicted `rate` against actual `y_rate` under `mass` (`vostrel_core::report::ranking`).\n"
        "`lift` holds `(rows, mass, actual, predicted, rate_min, rate_max, variance)` per band;\n"
        "`variance` (per row, of the actual total) is summed per band when given."
    ),
    "_report_cell_sums": (
        "Per-cell actual-versus-expected sums for every raw feature (`vostrel_core::report::cell_sums`):\n"
        "`cells` is the `(n_rows, n_raw)` array `cell_indices` returns. One `(actual, expected, mass,\n"
        "rows, variance)` tuple of arrays per feature."
    ),
    "_report_cell_quantiles": (
        "Per-cell weighted mean and quantiles of a per-row value for every raw feature\n"
        "(`vostrel_core::report::cell_quantiles`): `cells` and `values` are `(n_rows, n_raw)`, `weight`\n"
        "one value per row. One `(weight, mean, quantiles)` tuple of arrays per feature."
    ),
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signature_and_docstring(name):
    fn = getattr(V, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__doc__ == DOCS[name]
    assert fn.__name__ == name


def test_functions_follow_the_classes_in_all():
    classes = [n for n in V.__all__ if n.startswith("_") and n[1:2].isupper()]
    i = V.__all__.index(classes[-1])
    assert V.__all__[i + 1 : i + 4] == ["_report_cell_sums", "_report_cell_quantiles", "_report_ranking"]
    assert V.__all__[-1] == "BUILD_PROFILE"


# ---------------------------------------------------------------- ranking


def test_ranking_four_rows():
    r = rank([1, 2, 3, 4], [1, 2, 3, 4], [1, 1, 1, 1], bands=4, points=5)
    assert list(r) == ["rows", "gini", "gini_perfect", "lift", "lorenz"]
    assert r["rows"] == 4 and type(r["rows"]) is int
    assert r["gini"] == pytest.approx(0.25, abs=1e-15)
    assert r["gini_perfect"] == pytest.approx(0.25, abs=1e-15)
    assert r["lift"] == [(1, 1.0, k, k, k, k, 0.0) for k in (1.0, 2.0, 3.0, 4.0)]
    assert all(type(b) is tuple and type(b[0]) is int for b in r["lift"])
    assert r["lorenz"] == pytest.approx([0.0, 0.4, 0.7, 0.9, 1.0], abs=1e-15)
    two = rank([1, 2, 3, 4], [1, 2, 3, 4], [1, 1, 1, 1], bands=2, points=5)["lift"]
    assert [(b[0], b[4], b[5], b[2]) for b in two] == [(2, 1.0, 2.0, 3.0), (2, 3.0, 4.0, 7.0)]


@pytest.mark.parametrize(
    "rate,y,mass,kw,rows,gini,gini_perfect,n_lift,lorenz",
    [
        ([4, 3, 2, 1], [1, 2, 3, 4], [1, 1, 1, 1], {}, 4, -0.25, 0.25, 4, None),
        ([5, 5, 5], [1, 2, 3], [1, 1, 1], {"points": 5}, 3, 0.0, None, 1, [0, 0.25, 0.5, 0.75, 1.0]),
        ([5, 5, 5], [1, 2, 3], [1, 1, 1], {"bands": 0, "points": 2}, 3, 0.0, None, 1, [0, 1.0]),
        ([1, 2, 3], [1, 2, 3], [0, 0, 0], {}, 0, 0.0, 0.0, 0, []),
        ([1, 2, 3], [0, -1, -2], [1, 1, 1], {}, 3, 0.0, 0.0, 3, []),
        ([1, 2, 3], [1, 2, 3], [1, 1, 1], {"points": 0}, 3, None, None, 3, []),
        ([1, 2, 3], [1, 2, 3], [1, 1, 1], {"points": 1}, 3, None, None, 3, [0.0]),
        ([-0.0, 0.0], [1, 2], [1, 1], {}, 2, None, None, 2, None),
    ],
    ids=["reversed", "tied", "tied_no_bands", "no_mass", "no_positive_actual", "no_points", "one_point",
         "signed_zeros"],
)
def test_ranking_cases(rate, y, mass, kw, rows, gini, gini_perfect, n_lift, lorenz):
    r = rank(rate, y, mass, **kw)
    assert r["rows"] == rows
    if gini is not None:
        assert r["gini"] == pytest.approx(gini, abs=1e-15)
    if gini_perfect is not None:
        assert r["gini_perfect"] == pytest.approx(gini_perfect, abs=1e-15)
    assert len(r["lift"]) == n_lift
    if lorenz is not None:
        assert r["lorenz"] == pytest.approx(lorenz, abs=1e-15)


def test_ranking_tied_rates_give_exact_zero_and_one_band():
    r = rank([5, 5, 5], [1, 2, 3], [1, 1, 1], points=5)
    assert r["gini"] == 0.0
    (band,) = r["lift"]
    assert band[4] == band[5] == 5.0


def test_ranking_signed_zeros_are_two_runs():
    lift = rank([-0.0, 0.0], [1, 2], [1, 1])["lift"]
    assert [math.copysign(1.0, b[4]) for b in lift] == [-1.0, 1.0]


def test_ranking_variance_none_is_omitted():
    rate, y, mass = arr(1, 2, 3), arr(1, 0, 2), arr(1, 2, 1)
    assert V._report_ranking(rate, y, mass, variance=None) == V._report_ranking(rate, y, mass)
    with_var = V._report_ranking(rate, y, mass, 1, 3, arr(0.5, 0.25, 2))
    assert with_var["lift"][0][6] == 2.75


def test_ranking_errors():
    with pytest.raises(V.VostrelValueError) as info:
        V._report_ranking(np.ones(5), np.ones(4), np.ones(5))
    assert str(info.value) == "shape mismatch: ranking: 5 rates, 4 actual rates, 5 masses, 5 variances"
    with pytest.raises(ValueError) as info:
        V._report_ranking(np.arange(10.0)[::2], np.ones(5), np.ones(5))
    assert type(info.value) is ValueError
    assert str(info.value) == "rate must be contiguous float64: The given array is not contiguous or is misaligned."
    with pytest.raises(ValueError, match=r"^mass must be contiguous float64: "):
        V._report_ranking(np.ones(5), np.ones(5), np.arange(10.0)[::2])
    with pytest.raises(ValueError, match=r"^variance must be contiguous float64: "):
        V._report_ranking(np.ones(5), np.ones(5), np.ones(5), variance=np.arange(10.0)[::2])
    with pytest.raises((OverflowError, TypeError)) as info:
        V._report_ranking(np.ones(2), np.ones(2), np.ones(2), bands=-1)
    assert "while processing 'bands'" in info.value.__notes__
    with pytest.raises(OverflowError) as info:
        V._report_ranking(np.ones(2), np.ones(2), np.ones(2), points=2**64)
    assert info.value.__notes__ == ["while processing 'points'"]


@pytest.mark.parametrize(
    "value,note",
    [
        ([1.0, 2.0], "while processing 'rate'"),
        (np.ones(2, np.float32), "while processing 'rate'"),
        (np.ones((2, 1)), "while processing 'rate'"),
        (np.ones(2, ">f8"), "while processing 'rate'"),
    ],
    ids=["list", "float32", "two_dims", "big_endian"],
)
def test_array_kind_is_a_type_error(value, note):
    with pytest.raises(TypeError) as info:
        V._report_ranking(value, np.ones(2), np.ones(2))
    assert info.value.__notes__ == [note]
    assert str(info.value).startswith("argument 'rate': must ")


def test_equivalent_and_read_only_inputs_are_read_in_place():
    rate = np.array([1, 2, 3], dtype="=d")
    rate.flags.writeable = False
    r = V._report_ranking(rate, np.array([1, 2, 3], np.dtype("f8")), np.ones(3))
    assert r["rows"] == 3
    cells = np.zeros((2, 1), dtype=np.uintc)
    cells.flags.writeable = False
    out = V._report_cell_sums(cells, [1], *(np.ones(2) for _ in range(4)))
    assert out[0][3].tolist() == [2]


def test_empty_arrays_pass_the_layout_checks():
    e = np.empty(0)
    r = V._report_ranking(e, e, e, variance=e)
    assert r == {"rows": 0, "gini": 0.0, "gini_perfect": 0.0, "lift": [], "lorenz": []}


# ---------------------------------------------------------------- cell sums

ROWS2 = dict(y=arr(1, 2), pred=arr(0, 0), weight=arr(2, 3), exposure=arr(1, 1))


def test_cell_sums_values_and_types():
    cells = np.zeros((2, 1), np.uint32)
    (feature,) = V._report_cell_sums(cells, [1], **ROWS2, variance=arr(1, 4))
    actual, expected, mass, rows, variance = feature
    assert type(feature) is tuple
    assert actual.tolist() == [8.0] and expected.tolist() == [0.0] and mass.tolist() == [5.0]
    assert rows.dtype == np.uint64 and rows.tolist() == [2]
    assert variance.tolist() == [14.0]
    for a in feature:
        assert a.ndim == 1 and a.flags.writeable and a.flags.c_contiguous
        # The array adopted the engine's buffer: its base is the owning capsule, not a copy.
        assert type(a.base).__name__ == "PyCapsule"
    assert [a.dtype for a in feature] == [np.float64] * 3 + [np.uint64, np.float64]
    (plain,) = V._report_cell_sums(cells, [1], **ROWS2)
    assert plain[4].tolist() == [0.0]
    (none,) = V._report_cell_sums(cells, [1], **ROWS2, variance=None)
    assert none[4].tolist() == [0.0]


def test_cell_sums_shapes_without_rows_or_features():
    assert V._report_cell_sums(np.zeros((3, 0), np.uint32), [], *(np.ones(3) for _ in range(4))) == []
    out = V._report_cell_sums(np.zeros((0, 2), np.uint32), [3, 0], *(np.empty(0) for _ in range(4)))
    assert [f[0].tolist() for f in out] == [[0.0, 0.0, 0.0], []]
    assert out[0][3].tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "cells,n_cells,rows,exc,text",
    [
        (
            np.array([[0, 3, 0]], np.uint32),
            [4, 3, 5],
            1,
            V.VostrelValueError,
            "invalid input: cell 3 of feature 1 is outside its 3-cell grid",
        ),
        (
            np.zeros((5, 3), np.uint32),
            [1, 1, 1],
            (5, 5, 5, 4),
            V.VostrelValueError,
            "shape mismatch: cell_sums: 15 cell indices for 5 rows x 3 features, and per-row arrays of 5/5/4/5 values",
        ),
        (np.zeros((2, 3), np.uint32), [1, 2], 2, ValueError, "cells must have one column per entry of n_cells"),
        (np.zeros((3, 2), np.uint32, order="F"), [1, 1], 3, ValueError, "cells must be a C-contiguous uint32 array"),
        (np.zeros((3, 4), np.uint32)[:, ::2], [1, 1], 3, ValueError, "cells must be a C-contiguous uint32 array"),
    ],
    ids=["out_of_range", "lengths", "columns", "fortran", "strided"],
)
def test_cell_sums_errors(cells, n_cells, rows, exc, text):
    lengths = rows if isinstance(rows, tuple) else (rows,) * 4
    with pytest.raises(exc) as info:
        V._report_cell_sums(cells, n_cells, *(np.ones(n) for n in lengths))
    assert str(info.value) == text
    if exc is ValueError:
        assert type(info.value) is ValueError


def test_cell_sums_conversion_notes():
    cells = np.zeros((1, 1), np.uint32)
    one = [np.ones(1)] * 4
    with pytest.raises(TypeError) as info:
        V._report_cell_sums(cells, "a", *one)
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert info.value.__notes__ == ["while processing 'n_cells'"]
    with pytest.raises(OverflowError) as info:
        V._report_cell_sums(cells, [2**32], *one)
    assert info.value.__notes__ == ["while processing 'n_cells'"]
    with pytest.raises(TypeError) as info:
        V._report_cell_sums(cells.astype(np.int32), [1], *one)
    assert info.value.__notes__ == ["while processing 'cells'"]
    with pytest.raises(TypeError) as info:
        V._report_cell_sums(cells, [1], *one[:3], np.ones(1, np.float32))
    assert info.value.__notes__ == ["while processing 'exposure'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'exposure'"):
        V._report_cell_sums(cells, [1], *one[:3])


# ---------------------------------------------------------------- cell quantiles


def quantiles(values, weight, qs, cells=None, n_cells=(1,)):
    values = np.asarray(values, F).reshape(-1, 1)
    if cells is None:
        cells = np.zeros(values.shape, np.uint32)
    return V._report_cell_quantiles(cells, list(n_cells), values, np.asarray(weight, F), qs)


def test_cell_quantiles_values_and_shapes():
    ((w, mean, q),) = quantiles([2.0, 1.0], [1, 1], [0, 0.5, 0.75, 1])
    assert w.tolist() == [2.0] and mean.tolist() == [1.5]
    assert q.shape == (1, 4) and q.tolist() == [[1.0, 1.0, 2.0, 2.0]]
    assert q.flags.writeable and q.flags.c_contiguous and q.dtype == np.float64
    assert type(q.base.base).__name__ == "PyCapsule"  # a reshaped view of the adopted flat buffer
    ((_, _, q),) = quantiles([1.0, 2.0], [3, 1], [0.75, 0.76])
    assert q.tolist() == [[1.0, 2.0]]
    ((w, mean, q),) = quantiles([1.0, 5.0], [1, 0], [0.5], cells=np.array([[0], [1]], np.uint32), n_cells=[3])
    assert w.tolist() == [1.0, 0.0, 0.0]
    assert np.isnan(mean[1:]).all() and np.isnan(q[1:]).all() and q.shape == (3, 1)
    ((_, _, q),) = quantiles([1.0, 2.0], [1, 1], [], n_cells=[2])
    assert q.shape == (2, 0)
    assert quantiles([1.0], [1], (0.5,))[0][2].tolist() == [[1.0]]


@pytest.mark.parametrize(
    "qs,text",
    [([0.5, 1.5], "1.5"), ([np.nan], "NaN"), ([-0.1, 2.0], "-0.1"), ([2.0], "2")],
)
def test_cell_quantiles_level_error(qs, text):
    with pytest.raises(V.VostrelValueError) as info:
        quantiles([1.0], [1], qs)
    assert str(info.value) == f"invalid input: cell_quantiles: quantile {text} is outside [0, 1]"


def test_cell_quantiles_layout_errors():
    cells = np.zeros((3, 2), np.uint32)
    w = np.ones(3)
    for values, n_cells in [(np.zeros((3, 1)), [1, 1]), (np.zeros((2, 2)), [1, 1]), (np.zeros((3, 2)), [1])]:
        with pytest.raises(ValueError) as info:
            V._report_cell_quantiles(cells, n_cells, values, w, [0.5])
        assert type(info.value) is ValueError
        assert str(info.value) == "cells and values must both be (n_rows, len(n_cells)) arrays"
    with pytest.raises(ValueError, match="^cells must be a C-contiguous uint32 array$"):
        V._report_cell_quantiles(np.asfortranarray(cells), [1, 1], np.zeros((3, 2)), w, [0.5])
    with pytest.raises(ValueError, match="^values must be a C-contiguous float64 array$"):
        V._report_cell_quantiles(cells, [1, 1], np.zeros((3, 2), order="F"), w, [0.5])
    with pytest.raises(ValueError, match="^weight must be contiguous float64: "):
        V._report_cell_quantiles(cells, [1, 1], np.zeros((3, 2)), np.ones(6)[::2], [0.5])
    with pytest.raises(V.VostrelValueError, match="^shape mismatch: cell_quantiles: 6 cell indices and 6 values "
                       "for 4 rows x 2 features$"):
        V._report_cell_quantiles(cells, [1, 1], np.zeros((3, 2)), np.ones(4), [0.5])
    with pytest.raises(TypeError) as info:
        V._report_cell_quantiles(cells, [1, 1], np.zeros((3, 2)), w, "0.5")
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert info.value.__notes__ == ["while processing 'qs'"]
    with pytest.raises(TypeError) as info:
        V._report_cell_quantiles(cells, [1, 1], np.zeros((3, 2)), w, [0.5, "x"])
    assert info.value.__notes__ == ["while processing 'qs'"]


# ---------------------------------------------------------------- pools, sizes, fork

DETERMINISM = """
import hashlib, numpy as np, vostrel._vostrel as V
rng = np.random.default_rng(3)
n, k = 20000, 6
n_cells = [int(c) for c in rng.integers(1, 60, k)]
cells = np.stack([rng.integers(0, c, n) for c in n_cells], axis=1).astype(np.uint32)
y, pred, w, e, var = (rng.gamma(1.0, 1.0, n) for _ in range(5))
values = rng.normal(size=(n, k)) * 1e3
h = hashlib.sha256()
for f in V._report_cell_sums(cells, n_cells, y, pred, w, e, var):
    for a in f: h.update(a.tobytes())
for f in V._report_cell_quantiles(cells, n_cells, values, w, [0.0, 0.1, 0.5, 0.9, 1.0]):
    for a in f: h.update(a.tobytes())
print(h.hexdigest())
"""


def test_cell_reports_are_bitwise_equal_at_pool_widths_1_and_8(fresh):
    assert fresh(DETERMINISM, env_threads="1") == fresh(DETERMINISM, env_threads="8")


SIZES = """
import resource, numpy as np, vostrel._vostrel as V
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
e = np.empty(0)
for call in (
    lambda: V._report_ranking(np.array([1., 2.]), np.array([1., 2.]), np.ones(2), points=2**62),
    lambda: V._report_cell_sums(np.zeros((0, 1), np.uint32), [4294967295], e, e, e, e),
    lambda: V._report_cell_quantiles(np.zeros((0, 1), np.uint32), [4294967295], np.zeros((0, 1)), e, [0.5] * 8),
):
    try:
        call()
        print("no error")
    except V.VostrelValueError as err:
        print(err)
"""


def test_caller_sizes_beyond_the_ceilings_are_refused_before_allocating(fresh):
    # Under a 4 GB address-space limit: the sizes are refused as the caller's
    # mistake, never tried as allocations.
    assert fresh(SIZES).splitlines() == [
        "invalid input: points 4611686018427387904 exceeds the largest Lorenz sample count 1048576",
        "invalid input: n_cells total 4294967295 exceeds the largest cell count 4194304",
        "invalid input: n_cells total 4294967295 exceeds the largest cell count 4194304",
    ]


def test_cell_reports_work_in_a_forked_child():
    rng = np.random.default_rng(11)
    n = 5000
    cells = np.stack([rng.integers(0, 7, n), rng.integers(0, 3, n)], axis=1).astype(np.uint32)
    rows = [rng.normal(size=n) for _ in range(4)]
    values = rng.normal(size=(n, 2))
    sums = V._report_cell_sums(cells, [7, 3], *rows)
    quants = V._report_cell_quantiles(cells, [7, 3], values, np.abs(rows[2]), [0.25, 0.75])

    def same(a, b):
        return all(x.tobytes() == y.tobytes() for fa, fb in zip(a, b) for x, y in zip(fa, fb))

    def child():
        s = V._report_cell_sums(cells, [7, 3], *rows)
        q = V._report_cell_quantiles(cells, [7, 3], values, np.abs(rows[2]), [0.25, 0.75])
        return 0 if same(s, sums) and same(q, quants) else 1

    def too_slow(signum, frame):
        raise TimeoutError("the forked child did not finish within 60 s")

    previous = signal.signal(signal.SIGALRM, too_slow)
    signal.alarm(60)
    try:
        # Python 3.12 warns about forking a process with threads; the case is wanted here.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            assert in_fork_child(child) == 0
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
