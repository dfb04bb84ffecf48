"""How long one label column takes to convert, by the way it is held: a plain
NumPy str array, an np.memmap, a plain ndarray subclass, a chararray, a
subclass with an iteration of its own, a list of str and an object array.
The call is a predict whose argument after `cat_x` fails (`n_jobs=-1`), so
only the conversion runs; the figure is the best of `--repeat` runs.

    python bench/label_conversion_bench.py [--rows 1000000] [--repeat 5]

With `--predict`, whole tables-only predicts instead: one label column of
`--rows` labels of 8 characters, all distinct, of 100,000, 50,000, 20,000,
10,000, 1,000 or of 5 distinct texts drawn evenly, or every label twice in a
row ("pairs": rows/2 labels); or of distinct ids of 66 or 100 characters
("ids66", "ids100") or distinct UUIDs ("uuid"); held as a NumPy str array, as a
chararray or as a list of str, each case in a fresh interpreter (`--layouts
pairs,uuid` runs only those). Its figures: the best time of `--repeat`
predicts on a model whose first call was made, and the peak memory the first
of them added (VmHWM after it less VmRSS before it,
the high-water mark reset to the resident set first: what the C++ side holds
is not seen by tracemalloc).

    python bench/label_conversion_bench.py --predict [--rows 1000000] [--repeat 5] [--layouts all,pairs]

With `--read`, the read alone of each layout's column (`--layouts`, default
ids66,ids100) held as a NumPy str array, a chararray and a list, through both
readers: the label reader (a fit model's predict whose `n_jobs=-1` fails after
`cat_x`) and the coded reader (a tables-only predict of 10 rows, which fails on
the row count); `--repeat` rounds over the holders and readers in turn, the
best of each.

    python bench/label_conversion_bench.py --read [--rows 1000000] [--repeat 5] [--layouts ids66]

With `--crafted`, the cell indices of a tables-only model over `--rows` rows
(a multiple of 16,384) whose labels were solved to share one value of a fixed,
unkeyed word hash (h = (h ^ word) * 0x9e3779b97f4a7c15, h ^= h >> 32 per 8
bytes, its low 32 bits), laid out as stretches of 16,384 rows each 8,000 new
labels then repeats of them: as a NumPy str array, as a list of str, and as a
NumPy array of ordinary labels in the same layout; best of `--repeat` calls.

    python bench/label_conversion_bench.py --crafted [--rows 131072] [--repeat 5]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import vostrel._vostrel as vr


class Sub(np.ndarray):
    pass


class OwnIteration(np.ndarray):
    def __iter__(self):
        return np.ndarray.__iter__(self.view(np.ndarray))


def conversion(args):
    rng = np.random.default_rng(3)
    n = args.rows
    x = rng.normal(size=(n, 2)).astype(np.float32)
    y = rng.poisson(0.1, n).astype(np.float32)
    labels = rng.choice(["north", "south", "east", "west", "centre"], n)
    model = vr._Booster(objective="poisson", n_trees=20, max_depth=3, seed=1).fit(x[:5000], y[:5000],
                                                                                  cat_x=[labels[:5000]])
    with tempfile.TemporaryFile() as f:
        mapped = np.memmap(f, dtype=labels.dtype, mode="w+", shape=labels.shape)
        mapped[:] = labels
        columns = {
            "ndarray": labels,
            "memmap": mapped,
            "subclass": labels.view(Sub),
            "chararray": labels.view(np.char.chararray),
            "own_iteration": labels.view(OwnIteration),
            "list": labels.tolist(),
            "object_array": labels.astype(object),
        }
        out = {}
        for name, column in columns.items():
            best = float("inf")
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                try:
                    model.predict(x, cat_x=[column], n_jobs=-1)
                except OverflowError:
                    pass
                best = min(best, time.perf_counter() - t0)
            out[name] = round(best, 4)
            print(f"{name:14s} {best:.4f} s")
    print(json.dumps({"rows": n, "seconds": out}))


# The layouts of the predict cases (label_column).
LAYOUTS = ("all", "100000", "50000", "20000", "10000", "1000", "5", "pairs", "ids66", "ids100", "uuid")
HOLDERS = ("array", "chararray", "list")
FIT_ROWS = 20_000


def status_kb():
    """VmRSS and VmHWM of this process in kB."""
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("VmRSS:", "VmHWM:"):
                out[parts[0][:-1]] = int(parts[1])
    return out


def reset_peak():
    """Resets the high-water mark to the resident set (Linux 4.0+)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def numbered(ids):
    """Labels of 8 characters, "c" and an id of 7 digits."""
    return np.char.add("c", np.char.zfill(ids.astype(str), 7))


HEX = np.frombuffer(b"0123456789abcdef", np.uint8).astype(np.uint32)


def hex_texts(n, pattern, rng):
    """n texts laid out as `pattern`: each "x" a random hex digit, any other character itself."""
    chars = np.array([ord(c) for c in pattern], np.uint32)
    out = np.tile(chars, (n, 1))
    free = chars == ord("x")
    out[:, free] = HEX[rng.integers(0, 16, (n, int(free.sum())))]
    return np.ascontiguousarray(out).view(f"<U{len(pattern)}").ravel()


def label_column(layout, n, rng):
    """n labels laid out as `layout` (LAYOUTS): 8 characters each, all distinct ("all"), drawn evenly from a
    count of texts, or each twice in a row ("pairs"); distinct ids of 66 or 100 characters ("ids66", "ids100");
    distinct UUIDs."""
    if layout == "all":
        return numbered(rng.permutation(n))
    if layout == "pairs":
        return np.repeat(numbered(rng.permutation((n + 1) // 2)), 2)[:n]
    if layout == "ids66":
        return hex_texts(n, "acct:" + "x" * 61, rng)
    if layout == "ids100":
        return hex_texts(n, "acct:" + "x" * 95, rng)
    if layout == "uuid":
        return hex_texts(n, "xxxxxxxx-xxxx-4xxx-axxx-xxxxxxxxxxxx", rng)
    distinct = int(layout)
    return numbered(np.arange(distinct))[rng.integers(0, distinct, n)]


def tables_model(rng):
    """A tables-only model with one categorical feature of 1,000 labels, its first call made."""
    fit_labels = label_column("1000", FIT_ROWS, rng)
    xf = rng.normal(size=(FIT_ROWS, 2)).astype(np.float32)
    yf = rng.poisson(np.exp(0.2 * xf[:, 0] + 0.3 * (np.char.endswith(fit_labels, "7")))).astype(np.float32)
    trees = vr._Booster(objective="poisson", n_trees=50, max_depth=3, max_bin=32, seed=1).fit(
        xf, yf, cat_x=[fit_labels])
    w = np.ones(FIT_ROWS, np.float32)
    tables = trees.apply_keepset(xf, yf, w, trees.table_supports(xf, cat_x=[fit_labels]), cat_x=[fit_labels])
    tables.predict(xf[:10], cat_x=[fit_labels[:10]])  # the first call builds what every later one shares
    return tables


def predict_child(args):
    """One case in this fresh interpreter; prints its figures as JSON."""
    import gc

    holder, layout = args.child.split(":")
    rng = np.random.default_rng(5)
    n = args.rows
    tables = tables_model(rng)
    x = rng.normal(size=(n, 2)).astype(np.float32)
    column = label_column(layout, n, rng)
    if holder == "list":
        column = column.tolist()
    elif holder == "chararray":
        column = column.view(np.char.chararray)
    gc.collect()
    reset_peak()
    before = status_kb()["VmRSS"]
    t0 = time.perf_counter()
    first = tables.predict(x, cat_x=[column])
    best = time.perf_counter() - t0
    peak = status_kb()["VmHWM"] - before
    del first
    for _ in range(args.repeat - 1):
        t0 = time.perf_counter()
        tables.predict(x, cat_x=[column])
        best = min(best, time.perf_counter() - t0)
    print(json.dumps({"seconds": best, "peak_mb": peak / 1024}))


def predicts(args):
    out = {}
    for layout in args.layouts.split(",") if args.layouts else LAYOUTS:
        for holder in HOLDERS:
            case = f"{holder}:{layout}"
            run = subprocess.run([sys.executable, os.path.abspath(__file__), "--rows", str(args.rows), "--repeat",
                                  str(args.repeat), "--child", case], check=True, capture_output=True, text=True)
            out[case] = json.loads(run.stdout.strip().splitlines()[-1])
        a, c, l = out[f"array:{layout}"], out[f"chararray:{layout}"], out[f"list:{layout}"]
        print(f"{layout:>6s}: array {a['seconds']:.3f} s {a['peak_mb']:6.1f} MB, "
              f"chararray {c['seconds']:.3f} s {c['peak_mb']:6.1f} MB, "
              f"list {l['seconds']:.3f} s {l['peak_mb']:6.1f} MB, "
              f"array/list {a['seconds'] / l['seconds']:.2f}x time {a['peak_mb'] / l['peak_mb']:.2f}x memory, "
              f"chararray/list {c['seconds'] / l['seconds']:.2f}x time {c['peak_mb'] / l['peak_mb']:.2f}x memory",
              flush=True)
    print(json.dumps({"rows": args.rows, "cases": out}))


def reads(args):
    rng = np.random.default_rng(5)
    n = args.rows
    tables = tables_model(rng)
    fit_labels = label_column("1000", 5000, rng)
    trees = vr._Booster(objective="poisson", n_trees=5, max_depth=3, seed=1).fit(
        rng.normal(size=(5000, 2)).astype(np.float32), rng.poisson(0.1, 5000).astype(np.float32), cat_x=[fit_labels])
    x = rng.normal(size=(n, 2)).astype(np.float32)
    readers = {"labels": lambda column: trees.predict(x, cat_x=[column], n_jobs=-1),
               "codes": lambda column: tables.predict(x[:10], cat_x=[column])}
    out = {}
    for layout in (args.layouts or "ids66,ids100").split(","):
        array = label_column(layout, n, rng)
        holders = {"array": array, "chararray": array.view(np.char.chararray), "list": array.tolist()}
        best = {}
        for _ in range(args.repeat):
            for reader, read in readers.items():
                for holder, column in holders.items():
                    t0 = time.perf_counter()
                    try:
                        read(column)
                    except (OverflowError, ValueError):
                        pass
                    key = f"{reader}:{holder}"
                    best[key] = min(best.get(key, float("inf")), time.perf_counter() - t0)
        for reader in readers:
            lst = best[f"{reader}:list"]
            print(f"{layout:>6s} {reader:6s}: array {best[f'{reader}:array']:.3f} s, chararray "
                  f"{best[f'{reader}:chararray']:.3f} s, list {lst:.3f} s, array/list "
                  f"{best[f'{reader}:array'] / lst:.2f}x, chararray/list {best[f'{reader}:chararray'] / lst:.2f}x",
                  flush=True)
        out[layout] = best
        del holders, array
    print(json.dumps({"rows": n, "seconds": out}))


WORD_MUL = np.uint64(0x9E3779B97F4A7C15)
WORD_START = np.uint64(0xCBF29CE484222325)
LOW32 = (1 << 32) - 1


def word_state(chars):
    """The fixed word hash's 64-bit state after `chars` (an even count of code points)."""
    h = WORD_START
    with np.errstate(over="ignore"):
        for k in range(0, len(chars), 2):
            h = (h ^ (np.uint64(chars[k]) | (np.uint64(chars[k + 1]) << np.uint64(32)))) * WORD_MUL
            h ^= h >> np.uint64(32)
    return h


def colliding_labels(count, rng, target=0x1234567):
    """`count` distinct 8-character labels whose fixed word hash is `target`: for a random 6-character prefix,
    the last word's low half is taken over every code point below 2^20 and its high half solved for (the
    product's high 32 bits are linear in it); about one solution in 4,096 is a code point too."""
    m_lo, m_hi = int(WORD_MUL) & LOW32, int(WORD_MUL) >> 32
    inverse = np.uint64(pow(m_lo, -1, 1 << 32))
    lows = np.arange(1, 1 << 20, dtype=np.uint64)
    lows = lows[(lows < 0xD800) | (lows > 0xDFFF)]
    found, got = [], 0
    while got < count:
        prefix = rng.integers(0x4E00, 0x9FFF, 6)
        s = int(word_state(prefix))
        x_lo = np.uint64(s & LOW32) ^ lows
        with np.errstate(over="ignore"):
            product = x_lo * np.uint64(m_lo)
            high = (product & np.uint64(LOW32)) ^ np.uint64(target)
            x_hi = ((high - (product >> np.uint64(32)) - x_lo * np.uint64(m_hi)) * inverse) & np.uint64(LOW32)
        last = x_hi ^ np.uint64(s >> 32)
        keep = np.nonzero((last > 0) & (last < (1 << 20)) & ((last < 0xD800) | (last > 0xDFFF)))[0]
        chars = np.empty((len(keep), 8), np.uint32)
        chars[:, :6] = prefix
        chars[:, 6] = lows[keep]
        chars[:, 7] = last[keep]
        found.append(chars)
        got += len(keep)
    return np.ascontiguousarray(np.concatenate(found)[:count]).view("<U8").ravel()


def crafted_layout(texts, rng, stretch=1 << 14, new=8000):
    """Stretches of `stretch` rows: `new` labels not met before, then repeats of them."""
    parts = []
    for k in range(len(texts) // new):
        fresh = texts[k * new:(k + 1) * new]
        parts += [fresh, fresh[rng.integers(0, new, stretch - new)]]
    return np.concatenate(parts)


def crafted(args):
    rng = np.random.default_rng(9)
    stretches = args.rows // (1 << 14)
    tables = tables_model(rng)
    t0 = time.perf_counter()
    texts = colliding_labels(8000 * stretches, rng)
    solved = time.perf_counter() - t0
    column = crafted_layout(texts, rng)
    ordinary = crafted_layout(label_column("all", len(texts), rng), rng)
    x = rng.normal(size=(len(column), 2)).astype(np.float32)
    out = {}
    for name, labels in (("crafted_array", column), ("crafted_list", column.tolist()),
                         ("ordinary_array", ordinary)):
        best = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            tables.cell_indices(x, cat_x=[labels])
            best = min(best, time.perf_counter() - t0)
        out[name] = round(best, 4)
        print(f"{name:15s} {best:.4f} s")
    print(json.dumps({"rows": len(column), "labels": len(texts), "solved_seconds": round(solved, 2),
                      "seconds": out}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--predict", action="store_true")
    ap.add_argument("--crafted", action="store_true")
    ap.add_argument("--read", action="store_true")
    ap.add_argument("--layouts", default="", help="--predict, --read: the layouts to run, comma-separated")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rows is None:
        args.rows = 131_072 if args.crafted else 1_000_000
    if args.child:
        predict_child(args)
    elif args.predict:
        predicts(args)
    elif args.crafted:
        crafted(args)
    elif args.read:
        reads(args)
    else:
        conversion(args)


if __name__ == "__main__":
    main()
