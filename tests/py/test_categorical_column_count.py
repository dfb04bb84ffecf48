"""Categorical columns are bound by position: a call with more of them than the model has is refused with
both counts, on every path that takes `cat_x` or `cat_codes`, before any column is read as another feature's.

The models are small real fits with two numeric features and one categorical feature (brand); the extra
column (region) would otherwise be read as brand. Fewer columns keep the serve-column builder's message, a
wrong numeric count keeps its own and comes first, and `_TableBank.score_cells` refuses more coordinates than
the bank's raw features. A model without categorical features binds no such column: whatever columns it is
given, of any count, length or kind, are ignored unread (not even iterated), and only a call given both forms
is refused. Texts where the list of label columns belongs (a str, a NumPy str array) or where one of its
columns does (a str) are refused alike by every model and every fit, by the one whose columns stay unread
without reading any.
"""

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
VVE = native.VostrelValueError

rng = np.random.default_rng(68)
N = 2000
X = rng.normal(size=(N, 2)).astype(np.float32)
BRAND = rng.choice(["a", "b", "c"], N)
REGION = rng.choice(["b", "a", "c"], N)  # labels the brand encoder knows, so read as brand they would score
E = rng.uniform(0.2, 1.0, N).astype(np.float32)
W = np.ones(N, np.float32)
ETA = 0.4 * X[:, 0] - 0.3 * X[:, 1] + np.where(BRAND == "b", 0.6, 0.0)
Y = rng.poisson(E * np.exp(ETA)).astype(np.float32)
Y01 = (rng.uniform(size=N) < 1 / (1 + np.exp(-ETA))).astype(np.float32)
CLASS = np.digitize(ETA, np.quantile(ETA, [1 / 3, 2 / 3])).astype(np.float32)
SEL = list(range(N - 400, N))
H = np.ones(N)  # a curvature per row; its values do not matter before the rows are bound

LABELS = [BRAND]
TOO_MANY = [BRAND, REGION]


def coded(column):
    labels, codes = np.unique(column, return_inverse=True)
    return codes.astype(np.uint32), [str(s) for s in labels]


CODES = [coded(BRAND)]
TOO_MANY_CODES = [coded(BRAND), coded(REGION)]


TABLES_OF = {}  # id of a multiclass tree model -> its tables-only model, for band_tables


@pytest.fixture(scope="module")
def models():
    small = dict(n_trees=12, max_depth=3, seed=1)
    pm = B(objective="poisson", n_bags=2, bag_subsample=0.8, **small).fit(X, Y, exposure=E, cat_x=LABELS)
    lm = B(objective="logistic", **small).fit(X, Y01, cat_x=LABELS)
    mc = B(cat_channels=["mean", "count"], **small).fit_multiclass(X, CLASS, 3, ["p", "q", "r"], cat_x=LABELS)
    tm = pm.apply_keepset(X, Y, W, pm.table_supports(X, cat_x=LABELS), exposure=E, cat_x=LABELS)
    ltm = lm.apply_keepset(X, Y01, W, [[0], [1], [2]], cat_x=LABELS)
    mct = mc.to_tables(X, W, cat_x=LABELS)
    TABLES_OF[id(mc)] = mct
    return dict(pm=pm, lm=lm, mc=mc, tm=tm, ltm=ltm, mct=mct)


@pytest.fixture(scope="module")
def numeric_models():
    """The same fits without the categorical feature."""
    small = dict(n_trees=12, max_depth=3, seed=1)
    pm = B(objective="poisson", n_bags=2, bag_subsample=0.8, **small).fit(X, Y, exposure=E)
    lm = B(objective="logistic", **small).fit(X, Y01)
    mc = B(**small).fit_multiclass(X, CLASS, 3, ["p", "q", "r"])
    tm = pm.apply_keepset(X, Y, W, pm.table_supports(X), exposure=E)
    ltm = lm.apply_keepset(X, Y01, W, [[0], [1]])
    mct = mc.to_tables(X, W)
    TABLES_OF[id(mc)] = mct
    return dict(pm=pm, lm=lm, mc=mc, tm=tm, ltm=ltm, mct=mct)


def monotone_of(m):
    """A monotone declaration for each raw feature of the tables model: the first increasing."""
    return [1] + [0] * (m.n_features - 1)


def graduation_updates(tm):
    return [(p[0], p[3]) for p in tm.graduation_tables()[:1]]


def class_graduation_updates(mct):
    return [(k, p[0], p[3]) for k, payloads in enumerate(mct.graduation_tables()) for p in payloads[:1]]


# (model, call): each call takes the model and its categorical keyword (`cat_x=` or `cat_codes=`).
TREE_CALLS = {
    "predict": ("pm", lambda m, c: m.predict(X, **c)),
    "predict_raw": ("pm", lambda m, c: m.predict_raw(X, **c)),
    "predict_proba": ("lm", lambda m, c: m.predict_proba(X, **c)),
    "explain": ("pm", lambda m, c: m.explain(X, **c)),
    "tables": ("pm", lambda m, c: m.tables(X, **c)),
    "table_variances": ("pm", lambda m, c: m.table_variances(X, W, **c)),
    "table_supports": ("pm", lambda m, c: m.table_supports(X, **c)),
    "prune_to_tables": ("pm", lambda m, c: m.prune_to_tables(X, Y, W, SEL, exposure=E, **c)),
    "apply_keepset": ("pm", lambda m, c: m.apply_keepset(X, Y, W, [[0]], exposure=E, **c)),
    "apply_keepset_budgeted": ("pm", lambda m, c: m.apply_keepset_budgeted(X, Y, W, [[0]], 0, exposure=E, **c)),
    "bag_bank_jsons": ("pm", lambda m, c: m.bag_bank_jsons(X, [[0]], **c)),
    "bag_score_variance": ("pm", lambda m, c: m.bag_score_variance(X, **c)),
    "bag_raw_scores": ("pm", lambda m, c: m.bag_raw_scores(X, **c)),
    "bag_oob_group_raw": ("pm", lambda m, c: m.bag_oob_group_raw(X, [[[0]]], **c)),
    "mc.predict_raw": ("mc", lambda m, c: m.predict_raw(X, **c)),
    "mc.predict_proba": ("mc", lambda m, c: m.predict_proba(X, **c)),
    "mc.tables": ("mc", lambda m, c: m.tables(X, **c)),
    "mc.to_tables": ("mc", lambda m, c: m.to_tables(X, W, **c)),
    "mc.mc_supports": ("mc", lambda m, c: m.mc_supports(X, **c)),
    "mc.mc_apply_keepset": ("mc", lambda m, c: m.mc_apply_keepset(X, CLASS, W, [[0]], **c)),
    "mc.prune_to_tables": ("mc", lambda m, c: m.prune_to_tables(X, CLASS.astype(np.uint32), W, SEL, **c)),
    "mc.band_tables": ("mc", lambda m, c: m.band_tables(TABLES_OF[id(m)], X, CLASS, W, 0.5, 0.01, **c)),
}

# Calls of the tables classes taking labels only.
TABLES_LABEL_CALLS = {
    "apply_graduation": ("tm", lambda m, c: m.apply_graduation(X, Y, W, graduation_updates(m), exposure=E, **c)),
    "apply_high_order_graduation": (
        "tm", lambda m, c: m.apply_high_order_graduation(X, Y, W, graduation_updates(m), 0.5, exposure=E, **c)),
    "band": ("tm", lambda m, c: m.band(X, H, W.astype(np.float64), np.zeros(N), 0.2, **c)),
    "enforce_monotone": ("tm", lambda m, c: m.enforce_monotone(X, H, monotone_of(m), Y, W, exposure=E, **c)),
    "mct.apply_graduation": ("mct", lambda m, c: m.apply_graduation(X, CLASS, W, class_graduation_updates(m), **c)),
    "mct.tables": ("mct", lambda m, c: m.tables(X, **c)),
}

# Calls of the tables classes taking either form.
TABLES_CALLS = {
    "predict": ("tm", lambda m, c: m.predict(X, **c)),
    "predict_raw": ("tm", lambda m, c: m.predict_raw(X, **c)),
    "predict_proba": ("ltm", lambda m, c: m.predict_proba(X, **c)),
    "table_cell_indices": ("tm", lambda m, c: m.table_cell_indices(X, **c)),
    "cell_indices": ("tm", lambda m, c: m.cell_indices(X, **c)),
    "effect_contributions": ("tm", lambda m, c: m.effect_contributions(X, **c)),
    "feature_contributions": ("tm", lambda m, c: m.feature_contributions(X, **c)),
    "tables": ("tm", lambda m, c: m.tables(X, **c)),
    "mct.predict_raw": ("mct", lambda m, c: m.predict_raw(X, **c)),
    "mct.predict_proba": ("mct", lambda m, c: m.predict_proba(X, **c)),
    "mct.cell_indices": ("mct", lambda m, c: m.cell_indices(X, **c)),
    "mct.effect_contributions": ("mct", lambda m, c: m.effect_contributions(X, **c)),
    "mct.feature_contributions": ("mct", lambda m, c: m.feature_contributions(X, **c)),
}

CASES = (
    [(name, "model", "cat_x", *call) for name, call in TREE_CALLS.items()]
    + [(name, "tables model", "cat_x", *call) for name, call in {**TABLES_LABEL_CALLS, **TABLES_CALLS}.items()]
    + [(name, "tables model", "cat_codes", *call) for name, call in TABLES_CALLS.items()]
)

# The classes whose fitted objects take label or code columns, by the names the call tables give them.
CLASSES = {"pm": native._Model, "lm": native._Model, "mc": native._MultiClassModel, "tm": native._TableModel,
           "ltm": native._TableModel, "mct": native._MultiClassTableModel}
CASE_IDS = [f"{form}-{CLASSES[which].__name__}.{name.split('.')[-1]}" for name, _, form, which, _ in CASES]


@pytest.mark.parametrize("name, noun, form, which, call", CASES, ids=CASE_IDS)
def test_one_column_too_many_is_refused_with_both_counts(models, name, noun, form, which, call):
    extra = TOO_MANY if form == "cat_x" else TOO_MANY_CODES
    with pytest.raises(VVE) as e:
        call(models[which], {form: extra})
    assert str(e.value) == f"shape mismatch: {form} has 2 columns, {noun} has 1 categorical features"
    # The same call with the model's own count goes through.
    call(models[which], {form: LABELS if form == "cat_x" else CODES})


@pytest.mark.parametrize("form, columns, numeric, expected", [
    ("cat_x", [], X, "shape mismatch: missing categorical raw/id column FeatureId(2)/TsEncodingId(0)"),
    ("cat_codes", [], X, "shape mismatch: missing categorical raw/id column FeatureId(2)/TsEncodingId(0)"),
    # A wrong numeric count is reported first: the columns' positions hang on it.
    ("cat_x", TOO_MANY, X[:, :1], "shape mismatch: x has 1 columns, tables model has 2 numeric features"),
    ("cat_codes", TOO_MANY_CODES, np.hstack([X, X]),
     "shape mismatch: x has 4 columns, tables model has 2 numeric features"),
])
def test_fewer_columns_and_numeric_counts_keep_their_messages(models, form, columns, numeric, expected):
    with pytest.raises(VVE) as e:
        models["tm"].predict(np.ascontiguousarray(numeric), **{form: columns})
    assert str(e.value) == expected


def test_the_tables_hold_every_method_taking_label_or_code_columns():
    taking = {(cls.__name__, name, form)
              for cls in set(CLASSES.values()) for name in dir(cls) if not name.startswith("__")
              for form in ("cat_x", "cat_codes")
              if f" {form}=" in (getattr(getattr(cls, name), "__text_signature__", None) or "")}
    held = {(CLASSES[which].__name__, name.split(".")[-1], form) for name, _, form, which, _ in CASES}
    assert held == taking


def digest(result):
    """What a call gave, bit for bit."""
    if hasattr(result, "to_json"):  # a model (an int has to_bytes too)
        return [bytes(result.to_bytes()), result.to_json()]
    if isinstance(result, native._TableBank):
        return [digest(result.f0), result.n_tables, digest(result.sobol())]
    if isinstance(result, np.ndarray):
        return [str(result.dtype), result.shape, result.tobytes()]
    if isinstance(result, (list, tuple)):
        return [type(result).__name__] + [digest(e) for e in result]
    if isinstance(result, float):
        return np.float64(result).tobytes()
    return repr(result)


class Untouchable:
    """A column list (or a column) that counts every read of it and refuses each: a sequence of 10**9
    items that no reader gets through."""

    def __init__(self):
        self.reads = 0

    def refuse(self, *_):
        self.reads += 1
        raise AssertionError("read")

    __len__ = __iter__ = __getitem__ = __contains__ = __reversed__ = refuse
    __length_hint__ = refuse

    def __getattr__(self, name):  # __array__, __array_interface__, the buffer's ...
        self.refuse()


class Columns:
    """A list of columns of the caller's own kind, neither list, tuple nor array."""

    def __init__(self, *columns):
        self.columns = list(columns)

    def __len__(self):
        return len(self.columns)

    def __getitem__(self, i):
        return self.columns[i]


# Columns of any count, length and kind, none of them the model's: one of full length, one short, two (one
# short), a 2-D str array (its rows the columns), and code columns whose codes lie outside their labels; then
# what no conversion would take: a None label, a column that is no sequence, no sequence at all, codes of the
# wrong dtype, and columns that refuse every read, in a list and in a sequence of the caller's (iterated
# only to look for a str where a column belongs); a str in place of label columns is refused by every
# model (STR_SHAPES). Each entry is made afresh per call.
IGNORED = {
    "cat_x": [lambda: [], lambda: [BRAND], lambda: [BRAND[:7]], lambda: [BRAND, REGION[:3]],
              lambda: np.array([BRAND, REGION]), lambda: [[None]], lambda: [None], lambda: 5,
              lambda: [Untouchable()], lambda: Columns(Untouchable(), [None])],
    "cat_codes": [lambda: [], lambda: CODES, lambda: [coded(BRAND[:7])],
                  lambda: [coded(BRAND), (np.array([7], np.uint32), [])],
                  lambda: [(np.zeros(N), ["a"])], lambda: [(None, None)], lambda: [None], lambda: 5,
                  lambda: "brand", lambda: [(np.zeros(N, np.uint32), Untouchable())], lambda: [Untouchable()],
                  lambda: Untouchable()],
}


def reads_of(columns):
    """Reads of every Untouchable in what was given, and items made of a CountedTexts."""
    if isinstance(columns, (Untouchable, CountedTexts)):
        return columns.reads
    if isinstance(columns, Columns):
        columns = columns.columns
    if isinstance(columns, (list, tuple)):
        return sum(reads_of(c) for c in columns)
    return 0


@pytest.mark.parametrize("name, noun, form, which, call", CASES, ids=CASE_IDS)
def test_label_columns_of_a_model_without_categorical_features_stay_unread(numeric_models, name, noun, form,
                                                                           which, call):
    model = numeric_models[which]
    plain = digest(call(model, {}))
    for make in IGNORED[form]:
        columns = make()
        assert digest(call(model, {form: columns})) == plain, columns
        assert reads_of(columns) == 0, columns


# The calls taking both forms, on a model without categorical features: the one rule on them that reads
# neither still holds.
BOTH_CASES = [(name, which, call) for name, (which, call) in TABLES_CALLS.items()]


@pytest.mark.parametrize("name, which, call", BOTH_CASES, ids=[c[0] for c in BOTH_CASES])
def test_both_forms_are_refused_unread_by_a_model_without_categorical_features(numeric_models, name, which,
                                                                               call):
    labels, codes = Untouchable(), Untouchable()
    with pytest.raises(ValueError) as e:
        call(numeric_models[which], {"cat_x": labels, "cat_codes": codes})
    assert type(e.value) is ValueError
    assert str(e.value) == "pass categorical columns as cat_x or as cat_codes, not both"
    assert labels.reads == codes.reads == 0


class CountedTexts(np.ndarray):
    """A NumPy str array that counts the items made through its item access (chararray's way)."""

    def __getitem__(self, i):
        self.reads += 1
        return super().__getitem__(i)

    def __iter__(self):
        self.reads += 1
        return super().__iter__()


def counted(texts, beyond_at=None):
    """The texts as a CountedTexts; with `beyond_at`, that item's first character made U+110000, past the last
    code point: NumPy fails to make such an item (SystemError)."""
    a = np.array(texts)
    if beyond_at is not None:
        a.view(np.uint32).reshape(len(a), -1)[beyond_at, 0] = 0x110000
    a = a.view(CountedTexts)
    a.reads = 0
    return a


def one_text():
    a = np.empty(1, object)
    a[0] = "brand"
    return a


# Texts given where the list of label columns, or one of its columns, belongs; each makes its value from the
# column the model may read first (BRAND where it reads it, an Untouchable where it must not).
STR_SHAPES = {
    "str": lambda first: "brand",
    "np.str_": lambda first: np.str_("brand"),
    "str column": lambda first: ["brand"],
    "str second column": lambda first: [first, "brand"],
    "str column of a tuple": lambda first: (first, "brand"),
    "str column of a caller's sequence": lambda first: Columns(first, "brand"),
    "str in an object array": lambda first: one_text(),
    "1-D str array": lambda first: counted(["a", "b"]),
    "1-D str array beyond U+10FFFF": lambda first: counted(["\U0010FFFF", "a"], beyond_at=0),
    "0-D str array": lambda first: np.array("brand"),
    "1-D chararray": lambda first: np.char.array(["a", "b"]),
}
if hasattr(np.dtypes, "StringDType"):  # NumPy 2
    STR_SHAPES["1-D StringDType array"] = lambda first: np.array(["a", "b"], dtype=np.dtypes.StringDType())


def assert_str_refused(call, first):
    for shape, make in STR_SHAPES.items():
        given = make(first)
        with pytest.raises(TypeError) as e:
            call(given)
        assert (type(e.value), str(e.value)) == (TypeError, "Can't extract `str` to `Vec`"), shape
        assert e.value.__notes__ == ["while processing 'cat_x'"], shape
        assert reads_of(given) == 0, shape


LABEL_CASES = [(name, which, call) for name, _, form, which, call in CASES if form == "cat_x"]
KINDS = ["categorical", "numeric"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, which, call", LABEL_CASES,
                         ids=[f"{CLASSES[w].__name__}.{n.split('.')[-1]}" for n, w, _ in LABEL_CASES])
def test_texts_for_label_columns_are_refused_by_every_model(models, numeric_models, kind, name, which, call):
    model = (models if kind == "categorical" else numeric_models)[which]
    assert_str_refused(lambda given: call(model, {"cat_x": given}),
                       BRAND if kind == "categorical" else Untouchable())


FIT_SMALL = dict(n_trees=2, max_depth=3, seed=1)
FOLDS = (np.arange(N) % 3).astype(np.int64)
FIT_CALLS = {
    "fit": lambda c: B(**FIT_SMALL).fit(X, Y, exposure=E, **c),
    "fit_multiclass": lambda c: B(**FIT_SMALL).fit_multiclass(X, CLASS, 3, ["p", "q", "r"], **c),
    "fit_multiclass_pruned": lambda c: B(**FIT_SMALL).fit_multiclass_pruned(X, CLASS, 3, ["p", "q", "r"], SEL,
                                                                            **c),
    "fit_prune_folds": lambda c: B(**FIT_SMALL).fit_prune_folds(X, Y, FOLDS, 3, **c),
    "fit_prune_selection": lambda c: B(**FIT_SMALL).fit_prune_selection(X, Y, FOLDS, 3, [[0]], **c),
}


@pytest.mark.parametrize("name", FIT_CALLS)
def test_texts_for_label_columns_are_refused_by_every_fit(name):
    assert_str_refused(lambda given: FIT_CALLS[name]({"cat_x": given}), BRAND)


def test_the_fit_table_holds_every_fit_taking_label_columns():
    taking = {name for name in dir(B) if " cat_x=" in (getattr(getattr(B, name), "__text_signature__", None) or "")}
    assert set(FIT_CALLS) == taking


@pytest.mark.parametrize("cells, expected", [
    ([1, 1, 1, 7, 7], "shape mismatch: cells has 5 coordinates, table bank has 3 raw features"),
    ([1, 1, 1, 1], "shape mismatch: cells has 4 coordinates, table bank has 3 raw features"),
    ([1, 1], "shape mismatch: x_cells missing raw feature 2 for table eval"),
])
def test_score_cells_takes_one_coordinate_per_raw_feature(models, cells, expected):
    bank = models["pm"].explain(X, cat_x=LABELS)
    assert isinstance(bank.score_cells([1, 1, 1]), float)
    with pytest.raises(VVE) as e:
        bank.score_cells(cells)
    assert str(e.value) == expected
