"""The banded-document test hook: one raw feature's axis banded in a tables
document, re-purified when asked, validated and encoded again."""

import json
from pathlib import Path

import numpy as np
import pytest

CORPUS = Path(__file__).resolve().parents[1] / "fuzz" / "corpus" / "bin_loaders"


def doc(name):
    return (CORPUS / name).read_bytes()


def test_bands_and_repurifies_deterministically(hooks):
    plain = doc("tables_model")  # raw features of 4, 3 and 5 merged cells, no factored effects
    banded = hooks.band_axis_for_testing(plain, 0, [0, 1, 1, 2])
    assert banded[:4] == b"VRTM"
    assert banded == hooks.band_axis_for_testing(plain, 0, [0, 1, 1, 2], repurify=True)
    unpurified = hooks.band_axis_for_testing(plain, 0, [0, 1, 1, 2], repurify=False)
    assert unpurified[:4] == b"VRTM" and unpurified != banded
    # The result loads again: a second raw feature can be banded on top, but raw 0's
    # marginal is no longer in the supports, so the ProductMarginals bank cannot be re-purified.
    twice = hooks.band_axis_for_testing(banded, 2, [0, 1, 1, 2, 2], repurify=False)
    assert twice[:4] == b"VRTM"


def test_marginals_lost_to_banding_refuse_repurification(native, hooks):
    banded = hooks.band_axis_for_testing(doc("tables_model"), 0, [0, 1, 1, 2])
    with pytest.raises(native.VostrelValueError, match="stored support cannot recover this marginal"):
        hooks.band_axis_for_testing(banded, 2, [0, 1, 1, 2, 2])


def test_factored_models_are_banded_without_repurification(hooks):
    full = doc("tables_model_full")  # a factored effect, and raw 2 already banded
    banded = hooks.band_axis_for_testing(full, 1, [0, 1, 1])
    assert banded == hooks.band_axis_for_testing(full, 1, [0, 1, 1], repurify=False)


@pytest.mark.parametrize(
    "name, raw, band_of, message",
    [
        ("tables_model_full", 2, [0, 1, 1, 2, 2], "invalid input: raw feature 2 is already banded"),
        ("tables_model", 0, [0, 1, 1], "shape mismatch: band map has 3 cells, raw feature 0 has 4"),
        ("tables_model", 0, [], "invalid input: band map is empty"),
        # The missing cell must keep a band of its own: the banded model fails its check.
        ("tables_model", 0, [0, 0, 1, 1], "missing cell must be its own band"),
    ],
)
def test_refusals(native, hooks, name, raw, band_of, message):
    with pytest.raises(native.VostrelValueError, match=message):
        hooks.band_axis_for_testing(doc(name), raw, band_of, repurify=False)


def test_bad_documents_are_refused(native, hooks):
    with pytest.raises(native.SerializationError):
        hooks.band_axis_for_testing(b"VRTM", 0, [0, 1, 1, 2])


def test_banded_fitted_model_serves_the_same_after_repurification(native, hooks):
    rng = np.random.default_rng(5)
    x = rng.normal(size=(2000, 3)).astype(np.float32)
    y = (x[:, 0] * x[:, 1] + np.sin(x[:, 2])).astype(np.float32)
    model = native._Booster(n_trees=30, max_depth=3, max_interaction_order=2, seed=1).fit(x, y)
    plain = hooks.tables_document(model, x)
    tm = native._TableModel
    grids = json.loads(tm.from_bytes(plain).to_json())["model"]["bank"]["merged_grids"]
    n0 = grids[0]["n_bins"]
    band_of = [0] + [1 + (c - 1) // 3 for c in range(1, n0)]
    coarse = tm.from_bytes(hooks.band_axis_for_testing(plain, 0, band_of, repurify=False))
    pure = tm.from_bytes(hooks.band_axis_for_testing(plain, 0, band_of))
    np.testing.assert_allclose(pure.predict_raw(x), coarse.predict_raw(x), rtol=1e-5, atol=1e-5)
    bank = json.loads(pure.to_json())["model"]["bank"]
    on_raw0 = [t for t in bank["tables"] if 0 in t["u"]]
    assert on_raw0 and all(t["axes"][t["u"].index(0)]["band_of"] == band_of for t in on_raw0)
