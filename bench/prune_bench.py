"""Times of _Model.prune_to_tables: a 500-tree depth-4 Poisson model on 200,000
rows x 20 features, pruned on 40,000 held-out rows in 5 folds, in fresh
interpreters whose default pool has width 1 and 8 (VOSTREL_NUM_THREADS). The
stage split comes from the "[prune] " profile lines; the two runs' reports and
documents must be equal. Then the held-out walk alone on a synthetic bank of
1200 candidates (bench/run.sh prune_walk_bench), at widths 1 and 8.

    python bench/prune_bench.py [--rows 200000] [--trees 500] [--sel 40000] [--no-walk]
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import vostrel._vostrel as native

PRUNE = """
    import sys, time
    import numpy as np
    import vostrel._vostrel as n
    d = np.load(sys.argv[1])
    m = n._Model.from_bytes(open(sys.argv[2], "rb").read())
    sel = list(range(0, len(d["y"]), int(sys.argv[3])))
    t = time.perf_counter()
    tm, rep = m.prune_to_tables(d["x"], d["y"], d["w"], sel)
    print("total %.3f" % (time.perf_counter() - t))
    import hashlib
    print("digest", hashlib.sha256(rep.encode() + tm.to_bytes()).hexdigest())
"""


def data(rows, features, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    eta = 0.4 * x[:, 0] - 0.3 * np.sin(2 * x[:, 1]) + 0.2 * x[:, 2] * x[:, 3] - 0.1 * x[:, 4] * x[:, 5] * x[:, 6]
    return x, rng.poisson(np.exp(eta)).astype(np.float32), np.ones(rows, np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--trees", type=int, default=500)
    ap.add_argument("--sel", type=int, default=40_000)
    ap.add_argument("--no-walk", action="store_true")
    a = ap.parse_args()
    print(f"python {platform.python_version()}, {os.cpu_count()} cpus, load {os.getloadavg()[0]:.1f}", flush=True)

    x, y, w = data(a.rows, 20, 7)
    t = time.perf_counter()
    m = native._Booster(objective="poisson", n_trees=a.trees, max_depth=4, learning_rate=0.05, seed=1).fit(x, y)
    print(f"fit: {time.perf_counter() - t:.1f} s, {len(m.table_supports(x))} supports", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        arrays, model = os.path.join(tmp, "d.npz"), os.path.join(tmp, "m.bin")
        np.savez(arrays, x=x, y=y, w=w)
        with open(model, "wb") as f:
            f.write(m.to_bytes())
        digests = set()
        for threads in ("1", "8"):
            env = dict(os.environ, VOSTREL_PROFILE="1", VOSTREL_NUM_THREADS=threads)
            proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PRUNE), arrays, model,
                                   str(a.rows // a.sel)], env=env, capture_output=True, text=True, check=True)
            stages = [line for line in proc.stderr.splitlines() if line.startswith("[prune]")]
            out = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
            digests.add(out["digest"])
            print(f"default pool width {threads}: prune_to_tables {out['total']} s, "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
            for line in stages:
                print("   ", line)
        assert len(digests) == 1, "reports or documents differ between widths"
        print("reports and documents identical at widths 1 and 8", flush=True)

    if not a.no_walk:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        subprocess.run(["bash", os.path.join(root, "bench", "run.sh"), "prune_walk_bench", "8000", "1", "8"],
                       check=True)


if __name__ == "__main__":
    main()
