"""The resident-memory peak of the multiclass tables texts: each call in a
fresh process on a model loaded from bytes, the peak (VmHWM, reset just
before the call through /proc/self/clear_refs) less the resident size before
it, with the text's length and sha256 (the same on every build that writes
the same bytes).

    python bench/multiclass_tables_peak.py --make MODEL_DIR [--classes 5] [--trees 100] [--rows 20000]
    python bench/multiclass_tables_peak.py --measure MODEL_DIR [--repeat 3]

--make fits a softmax model of --classes classes (depth 6, interactions of up
to 3 features) on the interrupt bench's book and writes it and its tables-only
model of every support; --measure runs, on whichever module is importable,
`_MultiClassTableModel.tables()` with and without rows and `_MultiClassModel.tables(x)`,
each --repeat times, and prints one JSON line a call (the smallest peak).
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import hashlib, json, sys
import numpy as np
import vostrel._vostrel as vr

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)

where, name = sys.argv[1], sys.argv[2]
x = np.load(where + "/x.npy")
if name.startswith("mtm"):
    model = vr._MultiClassTableModel.from_bytes(open(where + "/mtm.bin", "rb").read())
else:
    model = vr._MultiClassModel.from_bytes(open(where + "/mc.bin", "rb").read())
call = {"mtm tables": lambda: model.tables(),
        "mtm tables x": lambda: model.tables(x),
        "mc tables x": lambda: model.tables(x)}[name]
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
text = call()
peak = status("VmHWM")
print(json.dumps({"call": name, "peak_over_start_mb": round((peak - before) / 2**20, 1),
                  "text_mb": round(len(text) / 2**20, 1),
                  "sha256": hashlib.sha256(text.encode()).hexdigest()[:16]}))
"""

CALLS = ["mtm tables", "mtm tables x", "mc tables x"]


def make(where, classes, trees, rows):
    import numpy as np

    import vostrel._vostrel as vr
    from interrupt_delay_bench import poisson_book

    os.makedirs(where, exist_ok=True)
    x = poisson_book(rows)[0]
    cuts = np.quantile(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], np.linspace(0, 1, classes + 1)[1:-1])
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1] * x[:, 2], cuts).astype(np.float32)
    labels = [f"c{k}" for k in range(classes)]
    mc = vr._Booster(n_trees=trees, max_depth=6, max_interaction_order=3, seed=1).fit_multiclass(x, y, classes, labels)
    w = np.ones(len(y), np.float32)
    mtm = mc.mc_apply_keepset(x, y, w, [list(s) for s, _ in mc.mc_supports(x)])
    np.save(os.path.join(where, "x.npy"), x[:2000])
    with open(os.path.join(where, "mc.bin"), "wb") as f:
        f.write(mc.to_bytes())
    with open(os.path.join(where, "mtm.bin"), "wb") as f:
        f.write(mtm.to_bytes())


def measure(where, repeat):
    for name in CALLS:
        runs = []
        for _ in range(repeat):
            out = subprocess.run([sys.executable, "-c", CHILD, where, name], capture_output=True, text=True,
                                 check=True)
            runs.append(json.loads(out.stdout))
        best = min(runs, key=lambda r: r["peak_over_start_mb"])
        best["peaks_mb"] = [r["peak_over_start_mb"] for r in runs]
        assert len({r["sha256"] for r in runs}) == 1
        print(json.dumps(best), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--make")
    p.add_argument("--measure")
    p.add_argument("--classes", type=int, default=5)
    p.add_argument("--trees", type=int, default=100)
    p.add_argument("--rows", type=int, default=20000)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    if a.make:
        make(a.make, a.classes, a.trees, a.rows)
    if a.measure:
        measure(a.measure, a.repeat)


if __name__ == "__main__":
    main()
