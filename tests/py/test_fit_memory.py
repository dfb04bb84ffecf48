"""What a fit takes: no buffer sized by the fit's rows outlives the fit, and
the fit's peak does not grow with the pool's width."""
import json

import pytest

from conftest import run_script

# A child that fits 40,000 rows first (so that the pools, their threads and
# their fixed per-thread scratch exist), notes its resident set with the C
# allocator's free pages handed back, fits all rows and drops the model, and
# prints the growth of the resident set in bytes. The child runs with a fixed
# mmap threshold: glibc then maps every large block on its own and unmaps it
# when freed, where by default it may keep up to twice its moving threshold
# (at most 64 MB) freed at the top of a work thread's arena, which
# malloc_trim does not hand back. So the growth is what the process still
# uses, not what the allocator keeps of what was freed.
RESIDENT_AFTER_FIT_CHILD = """
    import ctypes, gc, json, os, sys
    import numpy as np
    import vostrel._vostrel as native

    rows, opts, classes = json.loads(sys.argv[1])
    libc = ctypes.CDLL(None)
    page = os.sysconf("SC_PAGESIZE")

    def resident():
        gc.collect()
        libc.malloc_trim(0)
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, 3)).astype(np.float32)
    if classes:
        y = np.digitize(x[:, 0] + 0.5 * x[:, 1], [-0.5, 0.5]).astype(np.float32)
    else:
        y = rng.poisson(np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2])).astype(np.float32)

    def fit(n):
        b = native._Booster(**opts)
        return b.fit_multiclass(x[:n], y[:n], 3, ["a", "b", "c"]) if classes else b.fit(x[:n], y[:n])

    fit(40_000)
    before = resident()
    m = fit(rows)
    del m
    print(resident() - before)
"""

# Large enough that a buffer of one 8-byte set a row stands well clear of the
# resident set's noise (the small blocks in the work threads' arenas).
ROWS = 2_000_000

# (booster options, multiclass, per-row sets a cache sized by the largest fit
# would keep: each set 8 bytes a row)
FITS = [
    pytest.param({"n_jobs": 1}, False, 1, id="full-1"),
    pytest.param({"n_jobs": 2}, False, 1, id="full-2"),
    pytest.param({"n_jobs": 1, "hist_precision": "quantized"}, False, 2, id="quantized-1"),
    pytest.param({"n_jobs": 2, "hist_precision": "quantized"}, False, 2, id="quantized-2"),
    pytest.param({"n_jobs": 2, "hist_precision": "quantized"}, True, 2,
                 id="quantized-multiclass-2"),
]


@pytest.mark.parametrize("opts,classes,sets", FITS)
def test_no_buffer_sized_by_rows_outlives_its_fit(opts, classes, sets):
    opts = dict(opts, n_trees=4, max_depth=6, seed=1)
    code = RESIDENT_AFTER_FIT_CHILD.replace("sys.argv[1]", repr(json.dumps([ROWS, opts, classes])))
    out = run_script(code, "", env={"MALLOC_MMAP_THRESHOLD_": str(1 << 20)}).stdout
    growth = int(out.split()[-1])
    assert growth < 8 * ROWS * sets // 4, f"the process holds {growth} bytes more after the fit"


# A child that fits and prints the peak of its resident set over the fit (the
# high-water mark reset just before it), or "unsupported" where the kernel does
# not let a process reset it. Classes are balanced, or with `uneven` of
# shares as claim types have them (for 5 classes about 38/30/18/9/5 %).
PEAK_OF_FIT_CHILD = """
    import gc, json, sys
    import numpy as np
    import vostrel._vostrel as native

    rows, features, opts, classes, *uneven = json.loads(sys.argv[1])
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    if classes and uneven and uneven[0]:
        y = np.clip((2 * np.abs(x[:, 0])).astype(np.int64), 0, classes - 1).astype(np.float32)
    elif classes:
        score = x[:, 0] - 0.5 * x[:, 1] + 0.3 * x[:, 2] * x[:, 3] + 0.5 * rng.normal(size=rows)
        y = np.digitize(score, np.quantile(score, np.arange(1, classes) / classes)).astype(np.float32)
    else:
        y = rng.poisson(np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2])).astype(np.float32)

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == key:
                    return int(value.split()[0]) * 1024

    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        print("unsupported")
        sys.exit(0)
    before = status("VmRSS")
    if classes:
        native._Booster(**opts).fit_multiclass(x, y, classes, [f"c{i}" for i in range(classes)])
    else:
        native._Booster(**opts).fit(x, y)
    print(status("VmHWM") - before)
"""


# Single-output: 2M rows x 16 features, where the per-row buffers stand well
# clear of the per-thread histogram scratch. Buffers sized by the rows made
# and freed in pool tasks would stay resident in each worker's allocator
# arena, and so would a column's pairs per thread if the binning held them.
# Softmax, 5 classes: the class trees grow side by side at width 8, each with
# its level records (the one-thread fit holds one tree's at a time), and a
# class's passes must plan partial cells for its share of the pool, not for
# the whole pool.
@pytest.mark.parametrize("rows, opts, classes, bound", [
    (2_000_000, dict(objective="poisson", n_trees=4, max_depth=6), 0, 1.4),
    (1_000_000, dict(n_trees=3, max_depth=6, max_interaction_order=3), 5, 1.5),
], ids=["poisson", "softmax"])
def test_peak_of_a_fit_does_not_grow_with_the_pool_width(rows, opts, classes, bound):
    peaks = {}
    for width in (1, 8):
        args = [rows, 16, dict(opts, n_jobs=width, seed=1), classes]
        code = PEAK_OF_FIT_CHILD.replace("sys.argv[1]", repr(json.dumps(args)))
        out = run_script(code, "").stdout.split()[-1]
        if out == "unsupported":
            pytest.skip("the resident high-water mark cannot be reset here")
        peaks[width] = int(out)
    assert peaks[8] < bound * peaks[1], f"peak of the fit: {peaks[1]} bytes at width 1, {peaks[8]} at width 8"


# What a wide pool adds to a fit over one thread is per-thread scratch, the
# same at any row count: a buffer sized by the rows made and freed in a pool
# task would stay in that worker's allocator arena, once per worker, and the
# softmax fit grows its class trees as pool tasks; nor may a buffer sized by
# the rows be larger at a wider pool. Four features keep the level records
# and partial cells a worker's arena keeps (sized by leaves, axes and bins)
# small beside the buffers sized by the rows. Uneven classes grow trees of
# unequal levels, some stopping short of their depth; with row sampling each
# class tree's leaves are refit over every training row, and each round's
# sample is drawn by sorting the rows' scores and reweights every class's
# pairs.
SMALL_ROWS, LARGE_ROWS, WIDE = 500_000, 2_000_000, 16
SOFTMAX = dict(n_trees=3, max_depth=6, max_interaction_order=3)


@pytest.mark.parametrize("opts, classes, uneven", [
    (dict(objective="poisson", n_trees=3, max_depth=6), 0, False),
    (SOFTMAX, 5, False),
    (dict(SOFTMAX, subsample=0.5), 5, True),
], ids=["poisson", "softmax", "softmax-uneven-sampled"])
def test_what_a_wide_pool_adds_to_a_fit_does_not_grow_with_the_rows(opts, classes, uneven):
    peaks = {}
    for rows in (SMALL_ROWS, LARGE_ROWS):
        for width in (1, WIDE):
            args = [rows, 4, dict(opts, n_jobs=width, seed=1), classes, uneven]
            code = PEAK_OF_FIT_CHILD.replace("sys.argv[1]", repr(json.dumps(args)))
            out = run_script(code, "").stdout.split()[-1]
            if out == "unsupported":
                pytest.skip("the resident high-water mark cannot be reset here")
            peaks[rows, width] = int(out)
    one = peaks[LARGE_ROWS, 1]
    extra = {rows: peaks[rows, WIDE] - peaks[rows, 1] for rows in (SMALL_ROWS, LARGE_ROWS)}
    seen = f"peaks of the fit (rows, width): {peaks}"
    assert peaks[LARGE_ROWS, WIDE] < 1.2 * one, seen
    assert extra[LARGE_ROWS] < extra[SMALL_ROWS] + 0.1 * one, seen
