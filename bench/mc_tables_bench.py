"""Times of the three ways a multiclass model becomes a tables-only model: to_tables,
mc_apply_keepset and prune_to_tables on a 5-class, 300-round, depth-3 fit on
200,000 rows x 12 features (pruning on 40,000 held-out selection rows), the
pruning at n_jobs None, 1 and 8. The documents of each conversion must be
byte-identical across widths (to_tables and mc_apply_keepset, which take no
n_jobs, run again in child processes with VOSTREL_NUM_THREADS 1 and 8); the
pruning's report too.

    python bench/mc_tables_bench.py [--rows 200000] [--rounds 300] [--sel 40000] [--repeat 1]
"""

import argparse
import hashlib
import os
import platform
import subprocess
import sys
import tempfile
import time

import numpy as np

import vostrel._vostrel as native


def data(rows, features, classes, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    score = 0.6 * x[:, 0] - 0.4 * np.sin(2 * x[:, 1]) + 0.3 * x[:, 2] * x[:, 3] + 0.5 * rng.normal(size=rows)
    y = np.digitize(score, np.quantile(score, np.linspace(0, 1, classes + 1)[1:-1])).astype(np.float32)
    w = rng.uniform(0.5, 1.5, rows).astype(np.float32)
    return x, y, w


def timed(label, f, repeat):
    best, out = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        out = f()
        s = time.perf_counter() - t
        best = s if best is None else min(best, s)
    print(f"{label}: {best:.3f} s", flush=True)
    return out


KEEP = [[0], [1], [2], [3], [2, 3], [0, 1]]


def digest(b):
    return hashlib.sha256(b).hexdigest()[:16]


def child(path):
    """The two pool-less conversions on the saved model and rows, as digests."""
    d = np.load(path)
    mc = native._MultiClassModel.from_bytes(d["model"].tobytes())
    print(digest(mc.to_tables(d["x"], d["w"]).to_bytes()),
          digest(mc.mc_apply_keepset(d["x"], d["y"], d["w"], KEEP).to_bytes()))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--sel", type=int, default=40_000)
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}", flush=True)

    k = 5
    x, y, w = data(a.rows + a.sel, 12, k, 7)
    fit_rows = np.arange(a.rows)
    sel_rows = list(range(a.rows, a.rows + a.sel))
    t = time.perf_counter()
    mc = native._Booster(n_trees=a.rounds, max_depth=3, learning_rate=0.1, seed=1).fit_multiclass(
        x[fit_rows], y[fit_rows], k, [f"c{i}" for i in range(k)], weight=w[fit_rows])
    print(f"fit: {time.perf_counter() - t:.1f} s", flush=True)

    xf, yf, wf = x[fit_rows], y[fit_rows], w[fit_rows]
    full = timed("to_tables", lambda: mc.to_tables(xf, wf), a.repeat)
    kept = timed("mc_apply_keepset", lambda: mc.mc_apply_keepset(xf, yf, wf, KEEP), a.repeat)
    labels = y.astype(np.uint32)
    outs = {}
    for n in (None, 1, 8):
        model, report = timed(f"prune_to_tables n_jobs={n}",
                              lambda: mc.prune_to_tables(x, labels, w, sel_rows, n_jobs=n), a.repeat)
        outs[n] = (model.to_bytes(), report)
    assert len(set(outs.values())) == 1, "prune_to_tables differs across n_jobs"
    here = (digest(full.to_bytes()), digest(kept.to_bytes()))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mc.npz")
        np.savez(path, model=np.frombuffer(mc.to_bytes(), np.uint8), x=xf, y=yf, w=wf)
        for width in ("1", "8"):
            env = dict(os.environ, VOSTREL_NUM_THREADS=width)
            got = subprocess.run([sys.executable, __file__, "--child", path], env=env, check=True,
                                 capture_output=True, text=True).stdout.split()
            assert tuple(got) == here, f"conversions differ at VOSTREL_NUM_THREADS={width}"
    print(f"to_tables {len(full.to_bytes())} bytes, keep-set {len(kept.to_bytes())} bytes, "
          f"pruned {len(outs[None][0])} bytes; all three bit-identical across widths", flush=True)


if __name__ == "__main__":
    main()
