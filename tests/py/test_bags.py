import json

import numpy as np
import pytest

import vostrel._vostrel as native
from conftest import in_fork_child

B = native._Booster
M = native._Model
VVE = native.VostrelValueError

rng = np.random.default_rng(37)
N = 2000
X = rng.normal(size=(N, 4)).astype(np.float32)
Y = rng.poisson(np.exp(0.3 * X[:, 0] + 0.2 * X[:, 1] * X[:, 2])).astype(np.float32)
W = np.ones(N, dtype=np.float32)

NO_PART = "(single fit or deserialized model?)"


def poisson(**kw):
    return B(objective="poisson", n_trees=30, max_depth=3, max_bin=16, seed=3, **kw).fit(X, Y)


@pytest.fixture(scope="module")
def mb():
    return poisson(n_bags=4, bag_subsample=0.7)


@pytest.fixture(scope="module")
def m1():
    return poisson()


@pytest.fixture(scope="module")
def ml(mb):
    return M.from_json(mb.to_json())


def test_models_without_bag_state_refuse(m1, ml):
    for m in (m1, ml, poisson(n_bags=1)):
        with pytest.raises(VVE, match=r"^invalid input: per-bag raw scores need the outer-bag soup's runtime bag partition \(single fit or deserialized model\?\)$"):
            m.bag_raw_scores(X)
        with pytest.raises(VVE, match=r"^invalid input: per-bag banks need the outer-bag soup's runtime bag partition \(single fit or deserialized model\?\)$"):
            m.bag_bank_jsons(X, [])
        with pytest.raises(VVE, match=r"^invalid input: bag noise needs the outer-bag soup's runtime bag partition$"):
            m.bag_score_variance(X)
        with pytest.raises(VVE, match=r"^invalid input: bag membership needs the outer-bag soup's runtime partition \(single fit or deserialized model\?\)$"):
            m.bag_in_bag_mask()
        with pytest.raises(VVE, match=r"^invalid input: out-of-bag evidence needs the outer-bag soup's runtime bag partition"):
            m.bag_oob_group_raw(X, [])
        assert m.bag_oob_available() is False


def test_bag_scores_average_to_the_soup_bank(mb, hooks):
    scores = mb.bag_raw_scores(X)
    assert scores.shape == (4, N) and scores.dtype == np.float64
    soup = native._TableModel.from_bytes(hooks.tables_document(mb, X)).predict_raw(X)
    np.testing.assert_allclose(scores.mean(axis=0), soup, atol=1e-5)
    v, nb = mb.bag_score_variance(X)
    assert nb == 4 and v.shape == (N,)
    assert (v >= 0).all()
    direct = np.maximum(np.var(scores, axis=0, ddof=1), 0)
    np.testing.assert_allclose(v, direct, rtol=1e-12, atol=1e-15)
    assert v.sum() > 0


def test_rows_and_keep(mb):
    few = mb.bag_raw_scores(X, rows=[5, 5, 0])
    assert few.shape == (4, 3)
    np.testing.assert_array_equal(few[:, 0], few[:, 1])
    np.testing.assert_array_equal(few[:, 2], mb.bag_raw_scores(X)[:, 0])
    assert mb.bag_raw_scores(X, rows=[]).shape == (4, 0)
    with pytest.raises(VVE, match=f"^invalid input: bag row {N} out of range for {N} rows$"):
        mb.bag_raw_scores(X, rows=[N])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        mb.bag_raw_scores(X, keep="01")
    texts = mb.bag_bank_jsons(X, [[1, 0, 1], [0]])
    assert len(texts) == 4
    for t in texts:
        d = json.loads(t)
        assert set(d) == {"f0", "tables", "merged_grids", "w", "factored"}
        assert list(d)[:2] == ["f0", "tables"]
    assert texts == mb.bag_bank_jsons(X, [[0, 1], [0]])
    assert mb.bag_bank_jsons(X, [[0]], n_jobs=4) == mb.bag_bank_jsons(X, [[0]], n_jobs=1) == mb.bag_bank_jsons(X, [[0]])


def test_out_of_bag_group_sums(mb):
    supports = mb.table_supports(X)
    groups = [supports[i::3] for i in range(3)]
    full, f0, g, c = mb.bag_oob_group_raw(X, groups)
    mask = mb.bag_in_bag_mask()
    assert mask.dtype == np.bool_ and mask.shape == (4, N) and mask.flags.c_contiguous
    assert c.dtype == np.uint32
    np.testing.assert_array_equal(c, 4 - mask.sum(axis=0))
    assert g.shape == (3, N)
    np.testing.assert_allclose(f0 + g.sum(axis=0), full, rtol=1e-9, atol=1e-12)
    full2, f02, g2, c2 = mb.bag_oob_group_raw(X, groups, with_full=False)
    assert not full2.any()
    assert f02.tobytes() == f0.tobytes() and g2.tobytes() == g.tobytes() and c2.tobytes() == c.tobytes()
    assert mb.bag_oob_group_raw(X, [])[2].shape == (0, 0)
    with pytest.raises(VVE,
                       match=f"^shape mismatch: out-of-bag evidence must be scored on the FIT design: bag 0 membership covers {N} rows but serve has {N + 1}$"):
        mb.bag_oob_group_raw(np.vstack([X, X[:1]]), groups)
    assert mb.bag_oob_available() is True


def test_cell_corrected_soup():
    mc = B(n_trees=5, max_depth=3, max_bin=16, seed=3, n_bags=3, cell_refit_base=1.0).fit(X, (X[:, 0] + 0.3 * rng.normal(size=N)).astype(np.float32))
    with pytest.raises(VVE, match="^invalid input: per-bag banks cannot attribute a cell correction to a bag$"):
        mc.bag_bank_jsons(X, [])
    v, nb = mc.bag_score_variance(X)
    assert nb == 3 and (v >= 0).all()
    assert mc.bag_oob_available() is True


def test_table_variances(m1):
    tv = m1.table_variances(X, W)
    assert [u for u, _ in tv] == m1.table_supports(X)
    assert all(isinstance(v, float) and v >= 0 for _, v in tv)
    with pytest.raises(VVE, match="Joint reference measure"):
        m1.table_variances(X, W, ref_measure="joint")
    e = np.ones(N, dtype=np.float32)
    assert m1.table_variances(X, W, ref_measure="exposure", exposure=e) == m1.table_variances(X, W, ref_measure="exposure")
    e[9] = 0.0
    m1.table_variances(X, W, ref_measure="exposure", exposure=e)
    e[9] = -1.0
    with pytest.raises(VVE, match=r"^invalid input: explain mass row 9 must be finite and >= 0, got "):
        m1.table_variances(X, W, ref_measure="exposure", exposure=e)
    with pytest.raises(VVE,
                       match="^invalid config: n_jobs must be >= 1 when set$"):
        m1.table_variances(X, W, n_jobs=0)
    assert m1.table_variances(X, W, n_jobs=4) == m1.table_variances(X, W, n_jobs=1) == tv


def test_bit_identical_across_widths(mb):
    groups = [[[0]], [[1], [1, 2]]]
    a = mb.bag_raw_scores(X)
    v = mb.bag_score_variance(X)[0]
    o = mb.bag_oob_group_raw(X, groups)
    for n in (1, 4):
        assert mb.bag_raw_scores(X, n_jobs=n).tobytes() == a.tobytes()
        assert mb.bag_score_variance(X, n_jobs=n)[0].tobytes() == v.tobytes()
        for x, y in zip(mb.bag_oob_group_raw(X, groups, n_jobs=n), o):
            assert x.tobytes() == y.tobytes()


def test_forked_child(mb):
    mb.bag_raw_scores(X, rows=[0], n_jobs=2)  # the parent has used a pool
    tv = mb.table_variances(X, W)
    jsons = mb.bag_bank_jsons(X, [[0]])

    def body():
        if mb.table_variances(X, W) != tv or mb.bag_bank_jsons(X, [[0]]) != jsons:
            return 1
        try:
            mb.bag_score_variance(X)
        except Exception as e:
            return 7 if "fork" in str(e) else 2
        return 3

    assert in_fork_child(body) == 7


def test_surface_and_conversions(mb):
    names = [n for n in M.__dict__ if not n.startswith("__")]
    bag = ["bag_bank_jsons", "bag_in_bag_mask", "bag_oob_available", "bag_score_variance", "bag_raw_scores",
           "bag_oob_group_raw"]
    assert [n for n in names if n.startswith("bag_")] == bag
    assert names.index("table_variances") + 1 == names.index("table_supports")
    assert M.bag_raw_scores.__text_signature__ == (
        "($self, x, keep=None, rows=None, ref_measure=None, laplace=1.0, measure_floor=0.001, cat_x=None, "
        "n_jobs=None, weight=None, exposure=None)")
    assert M.bag_score_variance.__doc__.splitlines()[1] == (
        "the bag count for the variance of the soup's mean). Valid on a cell-corrected soup,")
    for call in (lambda: mb.bag_oob_group_raw(X, "ab"), lambda: mb.bag_oob_group_raw(X, [["a"]]),
                 lambda: mb.bag_bank_jsons(X, "a")):
        with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
            call()
    with pytest.raises(TypeError, match="x must be a C- or F-contiguous numpy.ndarray with dtype float32"):
        mb.bag_raw_scores(np.asfortranarray(np.tile(X, (1, 2)))[:, ::2])
    a = mb.bag_oob_group_raw(X, [[[2, 0, 2]]])
    b = mb.bag_oob_group_raw(X, [[[0, 2]]])
    assert all(x.tobytes() == y.tobytes() for x, y in zip(a, b))
