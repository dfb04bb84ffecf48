import inspect
import math
import sys

import numpy as np
import pytest

import vostrel._vostrel as vr


# The hook `bind(x, y, weight=None, n_jobs=None)` is described as "_Hook.bind".
@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1, 2, 3, 4, 5), {}, "_Hook.bind() takes from 2 to 4 positional arguments but 5 were given"),
        ((1,), {"q": 2}, "_Hook.bind() got an unexpected keyword argument 'q'"),
        ((1, 2), {"x": 3}, "_Hook.bind() got multiple values for argument 'x'"),
        ((), {"y": 2}, "_Hook.bind() missing 1 required positional argument: 'x'"),
        ((), {}, "_Hook.bind() missing 2 required positional arguments: 'x' and 'y'"),
        ((), {"weight": 1}, "_Hook.bind() missing 2 required positional arguments: 'x' and 'y'"),
    ],
)
def test_binding_errors(hooks, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        hooks.bind(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((1, 2, 3), {}, "_HookRecord.__new__() takes from 1 to 2 positional arguments but 3 were given"),
        ((), {"label": "a", "size": 1}, "_HookRecord.__new__() got an unexpected keyword argument 'size'"),
        (("a",), {"label": "b"}, "_HookRecord.__new__() got multiple values for argument 'label'"),
        ((), {}, "_HookRecord.__new__() missing 1 required positional argument: 'label'"),
    ],
)
def test_new_binding_errors(hooks, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        hooks._HookRecord(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fn,args,message",
    [
        (lambda h: h.throw_cpp, ("a", "b"), "throw_cpp() takes 1 positional argument but 2 were given"),
        (lambda h: h.convert, ("a", "b", "c"), "convert() takes 2 positional arguments but 3 were given"),
        (lambda h: h.bind, (1, 2, 3, 4, 5, 6), "_Hook.bind() takes from 2 to 4 positional arguments but 6 were given"),
        (lambda h: h.serving_loop, (1, 2, 3), "serving_loop() takes from 0 to 2 positional arguments but 3 were given"),
        # $self is not counted.
        (lambda h: h._HookRecord("a").seal, (1,), "_HookRecord.seal() takes 0 positional arguments but 1 was given"),
        (lambda h: h._HookRecord("a").describe, ("p", "q"),
         "_HookRecord.describe() takes from 0 to 1 positional arguments but 2 were given"),
    ],
)
def test_positional_count_wording(hooks, fn, args, message):
    with pytest.raises(TypeError) as info:
        fn(hooks)(*args)
    assert str(info.value) == message


def test_method_keywords(hooks):
    rec = hooks._HookRecord(label="k", count=True)
    assert rec.describe(prefix="p:") == "p:k#1"
    with pytest.raises(TypeError) as info:
        rec.seal(x=1)
    assert str(info.value) == "_HookRecord.seal() got an unexpected keyword argument 'x'"


def test_binding_by_name_and_position(hooks):
    assert hooks.bind(1, 2) == (1, 2, None, None)
    assert hooks.bind(y=2, x=1, n_jobs=4) == (1, 2, None, 4)
    assert hooks.bind(1, 2, 3, n_jobs=None) == (1, 2, 3, None)


def test_none_default_means_omitted(hooks):
    assert hooks.convert("opt_usize", None) is None
    assert hooks.convert("opt_usize", 3) == 3
    assert hooks._HookRecord("a", None).describe(None) == "a#0"
    assert hooks._HookRecord("a", 7).describe("> ") == "> a#7"


class Idx:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


# kind, value, expected
CONVERTS = [
    ("u8", 255, 255),
    ("u8", True, 1),
    ("u8", Idx(7), 7),
    ("u8", np.int64(200), 200),
    ("i8", -128, -128),
    ("u16", 65535, 65535),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("usize", 2**63, 2**63),
    ("f64", 1, 1.0),
    ("f64", Idx(3), 3.0),
    ("f64", True, 1.0),
    ("f32", 0.1, float(np.float32(0.1))),
    ("f32", 1e300, math.inf),
    ("bool", True, True),
    ("bool", np.bool_(False), False),
    ("bool", np.True_, True),
    ("str", "a\x00b", b"a\x00b"),
    ("str", "≤σ", "≤σ".encode()),
    ("str_vec", ["a", "b"], [b"a", b"b"]),
    ("str_vec", ("x",), [b"x"]),
    ("str_vec", [], []),
    ("str_vec", ["a\U0001d11eb\U0010ffff"], ["a\U0001d11eb\U0010ffff".encode()]),
    # NumPy str arrays are read from their buffer: in either byte order, strided, wide and non-BMP text.
    ("str_vec", np.array(["a", "bc", ""]), [b"a", b"bc", b""]),
    ("str_vec", np.array(["a\x00b", "é"]), [b"a\x00b", "é".encode()]),
    ("str_vec", np.array(["é", "≤σ", "\U0001d11e"]).astype(">U2"), ["é".encode(), "≤σ".encode(),
                                                                 "\U0001d11e".encode()]),
    ("str_vec", np.array(["ab", "cd", "ef"])[::-2], [b"ef", b"ab"]),
    # A subclass is read for its items: a plain one's are its buffer's, chararray's are stripped.
    ("str_vec", np.array(["a ", "bc"]).view(type("Sub", (np.ndarray,), {})), [b"a ", b"bc"]),
    ("str_vec", np.array(["a ", "bc"]).view(np.char.chararray), [b"a", b"bc"]),
    ("u32_vec", [1, 2, np.uint32(3)], [1, 2, 3]),
    ("usize_vec", range(3), [0, 1, 2]),
    ("bool_vec", [True, np.bool_(False)], [True, False]),
]


@pytest.mark.parametrize("kind,value,expected", CONVERTS)
def test_converters_accept(hooks, kind, value, expected):
    got = hooks.convert(kind, value)
    assert got == expected
    if isinstance(expected, float):
        assert type(got) is float


def test_a_memmap_is_read_from_its_buffer(hooks, tmp_path):
    # Its __getitem__ is Python code; read item by item, each item's making ran
    # it and could answer a Ctrl-C and clear it.
    labels = np.array(["north", "south", "e"])
    mapped = np.memmap(tmp_path / "labels", dtype=labels.dtype, mode="w+", shape=labels.shape)
    mapped[:] = labels
    called = []
    sys.setprofile(lambda frame, event, arg: called.append(frame.f_code.co_name) if event == "call" else None)
    try:
        got = hooks.convert("str_vec", mapped)
    finally:
        sys.setprofile(None)
    assert got == [b"north", b"south", b"e"]
    assert "__getitem__" not in called


_MANY = np.array([f"label-{k:04d}" for k in range(3000)])
# Label columns of a serving call are read as their distinct texts and each item's index: equal items hold
# equal bytes, so texts that agree only in a prefix, a hash chunk or their padding must stay apart.
STR_CODES = [value for kind, value, _ in CONVERTS if kind == "str_vec"] + [
    np.array(["ab", "a", "ab", "", "a", ""]),
    np.array(["abcdefgh1", "abcdefgh2", "abcdefgh1", "abcdefgh"]),  # differ past the first 8-byte chunks
    np.array(["abcdefg1", "abcdefg2", "abcdefg1", "abcdefg", "abc"]),  # the widest item of a fixed size
    np.array(["abc1", "abc2", "abc1", "abc"])[::-1],
    np.array(["é", "e", "é", "𝄞", "𝄞"]).astype(">U1"),
    np.array(["x", "y", "x", "y", "z"])[::-1],
    np.array(["x", "y", "z", "x", "y", "z"])[::2],
    np.broadcast_to(np.array(["q"]), (4,)),
    _MANY[np.random.default_rng(5).integers(0, 3000, 20000)],  # a table grown many times
    ["a", "b", "a"],
]


@pytest.mark.parametrize("value", STR_CODES)
def test_str_codes_give_the_texts_of_str_vec(hooks, value):
    labels, codes = hooks.convert("str_codes", value)
    texts = hooks.convert("str_vec", value)
    assert [labels[c] for c in codes] == texts
    if isinstance(value, np.ndarray):  # each distinct text once, in the order first met
        assert labels == list(dict.fromkeys(texts))


_STRETCH = 1 << 14  # rows the distinct-item reader reads between judgements of its table
_IDS = np.array([f"id{k:06d}" for k in range(3 * _STRETCH + 5)])


def _with_code_unit(column, row, unit):
    """The column with the first character of `row` replaced by the code unit `unit`."""
    units = column.copy().view("<u4").reshape(len(column), -1)
    units[row, 0] = unit
    return units.reshape(-1).view(column.dtype)


# Columns with a stretch of rows mostly new to the table are read per row after that stretch, and the rows
# read per row keep their texts whatever comes after: items met before or never met.
SWITCHED = [
    _IDS,
    _IDS[:_STRETCH + 1],
    np.concatenate([_IDS[:_STRETCH], _IDS[:_STRETCH], _IDS[:3]]),
    np.concatenate([np.repeat(_IDS[:5], _STRETCH // 5 + 1), _IDS[: 2 * _STRETCH + 3]]),
    np.concatenate([_IDS[:_STRETCH // 2], np.repeat(_IDS[:1], _STRETCH), _IDS[_STRETCH:]]),
]


@pytest.mark.parametrize("value", SWITCHED)
def test_str_codes_of_mostly_new_items_give_the_texts_of_str_vec(hooks, value):
    labels, codes = hooks.convert("str_codes", value)
    texts = hooks.convert("str_vec", value)
    assert len(codes) == len(texts)
    assert [labels[c] for c in codes] == texts


def _drawn(distinct, rows):
    """`rows` labels drawn evenly from `distinct` texts."""
    return np.char.add("d", np.char.zfill(np.random.default_rng(7).integers(0, distinct, rows).astype(str), 7))


# The table is kept while at most about half the rows read so far are new, judged at each stretch's end (the
# first stretches of many labels drawn evenly are mostly new); from the stretch it is given up on, every row is a
# label of its own. Each case: the column, the row from which it is read per row (None: never).
KEPT = [
    (_drawn(20_000, 6 * _STRETCH), None),
    (_drawn(50_000, 8 * _STRETCH), None),
    # a quarter new, all new (kept: 5/8 of the rows so far), then 13,000 new of 16,384 (given up)
    (np.concatenate([np.repeat(_IDS[:_STRETCH // 4], 4), _IDS[_STRETCH:2 * _STRETCH],
                     _IDS[2 * _STRETCH:2 * _STRETCH + 13_000], _IDS[_STRETCH:2 * _STRETCH - 13_000], _IDS[:_STRETCH]]),
     3 * _STRETCH),
    (np.concatenate([_IDS[:_STRETCH], _IDS[:_STRETCH]]), _STRETCH),
]


@pytest.mark.parametrize("value, per_row_from", KEPT, ids=["20000-drawn", "50000-drawn", "judged-on-the-rows-so-far",
                                                          "first-stretch-all-new"])
def test_str_codes_keep_the_table_while_labels_repeat(hooks, value, per_row_from):
    labels, codes = hooks.convert("str_codes", value)
    texts = hooks.convert("str_vec", value)
    assert [labels[c] for c in codes] == texts
    through = len(value) if per_row_from is None else per_row_from
    assert len(labels) == len(set(texts[:through])) + len(texts) - through


LONE_SURROGATE = np.frombuffer(np.array([0x61, 0xD800, 0x61], "<u4").tobytes(), dtype="<U1")


# The errors of a row read per row, or through the table, name it as str_vec does.
@pytest.mark.parametrize("value", [LONE_SURROGATE, "abc", 5, ["a", 1],
                                   _with_code_unit(_IDS, 2 * _STRETCH + 1, 0xD800),
                                   _with_code_unit(_IDS, 2 * _STRETCH + 1, 0x110000),
                                   _with_code_unit(_IDS, _STRETCH - 1, 0x110000)])
def test_str_codes_refuse_as_str_vec(hooks, value):
    with pytest.raises(Exception) as expected:
        hooks.convert("str_vec", value)
    with pytest.raises(type(expected.value)) as info:
        hooks.convert("str_codes", value)
    assert str(info.value) == str(expected.value)
    assert info.value.__notes__ == ["while processing 'value'"]


# kind, value, exception type, message (None: the interpreter's own text, not checked)
REFUSALS = [
    ("u8", 256, OverflowError, "number too large to fit in target type"),
    ("u8", -1, OverflowError, "number too small to fit in target type"),
    ("i8", 128, OverflowError, "number too large to fit in target type"),
    ("i8", -129, OverflowError, "number too small to fit in target type"),
    ("u16", 65536, OverflowError, "number too large to fit in target type"),
    ("u32", 2**32, OverflowError, "number too large to fit in target type"),
    ("u32", -(2**70), OverflowError, "number too small to fit in target type"),
    ("u32", 2**70, OverflowError, "number too large to fit in target type"),
    ("u64", 2**64, OverflowError, None),
    ("u64", -1, OverflowError, None),
    ("usize", -1, OverflowError, None),
    ("usize", 2**64, OverflowError, None),
    ("u8", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("u64", "3", TypeError, "'str' object cannot be interpreted as an integer"),
    ("usize", None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ("f64", "1.5", TypeError, None),
    ("f32", None, TypeError, None),
    ("bool", 1, TypeError, "must be bool, not int"),
    ("bool", None, TypeError, "must be bool, not NoneType"),
    ("bool", np.int64(0), TypeError, None),
    ("str", b"abc", TypeError, "must be str, not bytes"),
    ("str", "\ud800", UnicodeEncodeError, None),
    # Code points beyond U+10FFFF, which NumPy keeps, after others of four UTF-8 bytes; the second's
    # UTF-8 bytes would read as U+10000.
    ("str", np.array([0xE9, 0x1D11E, 0x110000], np.uint32).view("<U3")[0], vr.VostrelValueError,
     "invalid input: text holds code point 0x110000, beyond U+10FFFF"),
    ("str_vec", ["a", np.array([0x1D11E, 0x62, 0x1010000, 0x63], np.uint32).view("<U4")[0]], vr.VostrelValueError,
     "invalid input: row 1 holds code point 0x1010000, beyond U+10FFFF"),
    ("str_vec", "abc", TypeError, "Can't extract `str` to `Vec`"),
    ("str_vec", 5, TypeError, "must be a sequence, not int"),
    ("str_vec", ["a", 1], TypeError, "must be str, not int"),
    ("u32_vec", "12", TypeError, "Can't extract `str` to `Vec`"),
    ("u32_vec", [1, -1], OverflowError, "number too small to fit in target type"),
    ("bool_vec", [True, 0], TypeError, "must be bool, not int"),
]


@pytest.mark.parametrize("kind,value,exc,message", REFUSALS)
def test_converters_refuse_with_note(hooks, kind, value, exc, message):
    with pytest.raises(exc) as info:
        hooks.convert(kind, value)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'value'"]


def test_first_failing_argument_wins(hooks):
    # raise_core_error(kind, payload, cells, budget): kind is converted first.
    with pytest.raises(TypeError) as info:
        hooks.raise_core_error(1, 2, cells=-1)
    assert info.value.__notes__ == ["while processing 'kind'"]
    with pytest.raises(OverflowError) as info:
        hooks.raise_core_error("table_budget_exceeded", "t", -1, -1)
    assert info.value.__notes__ == ["while processing 'cells'"]


@pytest.mark.parametrize(
    "name,expected",
    [
        ("bind", "(x, y, weight=None, n_jobs=None)"),
        ("serving_loop", "(n_jobs=None, tasks=64)"),
        ("convert", "(kind, value)"),
    ],
)
def test_text_signature_of_functions(hooks, name, expected):
    fn = getattr(hooks, name)
    assert str(inspect.signature(fn)) == expected
    assert not fn.__doc__.startswith(name + "(")  # the signature line is not part of __doc__
    assert fn.__text_signature__ == expected


def test_text_signature_of_class_and_method(hooks):
    assert str(inspect.signature(hooks._HookRecord)) == "(label, count=None)"
    assert hooks._HookRecord.__doc__ == "A record built by tp_new."
    sig = inspect.signature(hooks._HookRecord.describe)
    assert list(sig.parameters) == ["self", "prefix"]
    bound = inspect.signature(hooks._HookRecord("a").describe)
    assert str(bound) == "(prefix=None)"


def test_type_builder(hooks):
    rec = hooks._HookRecord("label", 3)
    assert type(rec).__name__ == "_HookRecord"
    assert type(rec).__qualname__ == "_HookRecord"
    assert type(rec).__module__ == "_vostrel"
    assert rec.describe() == "label#3"
    assert not hasattr(rec, "__dict__")
    with pytest.raises(AttributeError):
        rec.extra = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(rec)
    with pytest.raises(TypeError):

        class Sub(hooks._HookRecord):  # noqa: F811
            pass


def test_class_without_constructor(hooks):
    with pytest.raises(TypeError):
        hooks._HookSealed()
    sealed = hooks._HookRecord("s", 2).seal()
    assert type(sealed) is hooks._HookSealed
    assert sealed.describe() == "s#2"


def _instance_refs(hooks):
    cls = hooks._HookSealed
    before = sys.getrefcount(cls)
    obj = hooks._HookRecord("s", 2).seal()
    held = sys.getrefcount(cls)
    del obj
    return held - before, sys.getrefcount(cls) - before


def test_instances_own_their_class(hooks):
    # An instance holds one reference to its heap type and gives it back when freed.
    assert _instance_refs(hooks) == (1, 0)


def test_functions_are_bound_to_their_module(hooks):
    assert hooks.bind.__self__ is hooks
    assert hooks.bind.__module__ == hooks.__name__
    assert hooks.bind.__name__ == "bind"


_SPACES = [chr(c) for c in range(0x110000) if chr(c).isspace()]
# A chararray's items are what its __getitem__ makes of its buffer's: trailing NULs dropped (ndarray's item), then
# trailing whitespace stripped as str.rstrip() strips it. Read from the buffer, item for item what iteration gives:
# in either byte order, strided, empty, NUL inside, every whitespace kind, all-whitespace items, a subclass that
# keeps chararray's item access.
CHARARRAYS = [
    np.array(["a ", " b", "  ", "", "c\t\n", "d\x00 ", "e \x00", "\x00", "\x00 \x00", "f\u200b", "g\x00h "]),
    np.array([f"x{s}" for s in _SPACES] + [s * 2 for s in _SPACES] + [f"{s}y{s}" for s in _SPACES]),
    np.array(["é ", "≤σ\u3000", "\U0001d11e\x85", " \U0010ffff "]).astype(">U4"),
    np.array(["ab ", "cd", "ef  ", "g"])[::-2],
    np.array([], dtype="U3"),
    np.array(["same", "same ", "same\t", "same"]),
]
_SUBCHAR = type("SubChar", (np.char.chararray,), {})


@pytest.mark.parametrize("cls", [np.char.chararray, _SUBCHAR])
@pytest.mark.parametrize("value", CHARARRAYS)
def test_a_chararray_is_read_from_its_buffer_as_its_iteration_gives_it(hooks, value, cls):
    column = value.view(cls)
    called = []
    sys.setprofile(lambda frame, event, arg: called.append(frame.f_code.co_name) if event == "call" else None)
    try:
        texts = hooks.convert("str_vec", column)
        labels, codes = hooks.convert("str_codes", column)
    finally:
        sys.setprofile(None)
    assert "__getitem__" not in called
    assert texts == [s.encode() for s in column]
    assert [labels[c] for c in codes] == texts


def test_a_chararray_strips_what_str_rstrip_strips_at_every_code_point(hooks):
    # Every code point but the surrogates, after a letter: whitespace is stripped, anything else kept.
    points = np.r_[0:0xD800, 0xE000:0x110000]
    column = np.char.add("x", points.astype(np.uint32).view("U1")).view(np.char.chararray)
    texts = hooks.convert("str_vec", column)
    expected = [("x" + chr(c)).rstrip().rstrip("\x00").encode() for c in points.tolist()]
    assert texts == expected


def _one_not_ascii():
    """Items of lengths about the in-place read's steps (16 characters, then 4, then one), each ASCII but for one
    character at one position, every position taken; the same items all ASCII; some with trailing whitespace."""
    items = []
    for n in (1, 3, 4, 5, 15, 16, 17, 19, 20, 21, 32, 35, 36, 37, 66):
        items.append("a" * n)
        items.append("a" * (n - 1) + " ")
        for k in range(n):
            for c in ("\x80", "é", "中", "\U0001d11e"):
                items.append("a" * k + c + "b" * (n - k - 1))
    return np.array(items)


@pytest.mark.parametrize("order", ["=", "swapped"])
@pytest.mark.parametrize("cls", [np.ndarray, np.char.chararray])
def test_a_buffer_item_not_all_ascii_is_read_whole_wherever_the_character_is(hooks, cls, order):
    value = _one_not_ascii()
    if order == "swapped":
        value = value.astype(value.dtype.newbyteorder())
    column = value.view(cls)
    texts = hooks.convert("str_vec", column)
    assert texts == [s.encode() for s in column]
    labels, codes = hooks.convert("str_codes", column)
    assert [labels[c] for c in codes] == texts


def test_a_chararray_read_per_row_past_the_label_table_is_stripped(hooks):
    # Distinct labels with trailing whitespace, some twice in a row: the label table gives up after its
    # first stretches and the rest is read a row at a time, stripped as the table's rows are.
    ids = np.char.add(np.char.add("id", np.arange(40_000).astype(str)), " \t")
    column = np.insert(ids, np.arange(0, 40_000, 7), ids[::7]).view(np.char.chararray)
    labels, codes = hooks.convert("str_codes", column)
    assert [labels[c] for c in codes] == [s.encode() for s in column]


# A buffer item holding a lone surrogate fails as the item iteration makes fails, with the same text: at the first
# surrogate, a run of them, after stripped whitespace, in either byte order; through either reader.
SURROGATES = [
    (np.array(["ab", "\ud800", "cd"]), 1),
    (np.array(["ab", "c\udfff\ud800d", "ef"]), 1),
    (np.array(["x\ud800 \t", "ab"]), 0),
    (np.array(["ab", "é\udc00"]).astype(">U3"), 1),
]


@pytest.mark.parametrize("chararray", [False, True])
@pytest.mark.parametrize("value,row", SURROGATES)
def test_a_lone_surrogate_fails_as_its_iterated_item_does(hooks, value, row, chararray):
    column = value.view(np.char.chararray) if chararray else value
    with pytest.raises(UnicodeEncodeError) as made:
        list(column)[row].encode()
    for kind in ("str_vec", "str_codes"):
        with pytest.raises(UnicodeEncodeError) as got:
            hooks.convert(kind, column)
        assert str(got.value) == str(made.value)
        assert got.value.object == made.value.object


def test_a_lone_surrogate_before_a_code_point_beyond_unicode_is_refused(hooks):
    column = np.array(["ab", "\ud800c"])
    chars = column.view(np.uint32).reshape(2, -1).copy()
    chars[1, 1] = 0x110000
    with pytest.raises(vr.VostrelValueError, match="^invalid input: row 1 holds code point 0x110000"):
        hooks.convert("str_vec", chars.reshape(-1).view(column.dtype))
