import numpy as np
import pytest


def test_probe_reads_flags_and_borrows(hooks):
    a = np.arange(6, dtype=np.float32)
    r = hooks.numpy_probe(a)
    assert r["float32"] and r["ndim"] == 1 and r["c_contiguous"] and r["aligned"] and r["writeable"]
    assert r["sum"] == 15.0
    assert a[0] == -1.0  # written through the borrowed data pointer


@pytest.mark.parametrize(
    "make,c,f,w",
    [
        (lambda: np.zeros((3, 4), dtype=np.float32), True, False, True),
        (lambda: np.zeros((3, 4), dtype=np.float32, order="F"), False, True, True),
        (lambda: np.zeros(8, dtype=np.float32)[::2], False, False, True),
        (lambda: np.frombuffer(b"\0" * 16, dtype=np.float32), True, True, False),
    ],
)
def test_probe_layout_flags(hooks, make, c, f, w):
    r = hooks.numpy_probe(make())
    assert (r["c_contiguous"], r["f_contiguous"], r["writeable"]) == (c, f, w)


def test_probe_creates_result_arrays(hooks):
    r = hooks.numpy_probe(np.zeros(4, dtype=np.float64))
    assert not r["float32"] and r["sum"] is None
    expected = {"result_float32": np.float32, "result_float64": np.float64,
                "result_uint32": np.uint32, "result_bool": np.bool_}
    for key, dtype in expected.items():
        arr = r[key]
        assert arr.dtype == dtype and arr.shape == (4,) and arr.flags.c_contiguous and arr.flags.owndata
    np.testing.assert_array_equal(r["result_float32"], np.array([0, 0.5, 1, 1.5], dtype=np.float32))
    np.testing.assert_array_equal(r["result_uint32"], np.array([0, 0, 1, 1], dtype=np.uint32))
    assert not r["result_bool"].any()


def test_probe_refuses_non_arrays(hooks):
    with pytest.raises(TypeError):
        hooks.numpy_probe([1.0, 2.0])


def test_module_import_does_not_import_numpy(fresh):
    out = fresh(
        """
        import sys
        import vostrel._vostrel
        print("numpy" in sys.modules)
        """
    )
    assert out.strip() == "False"
