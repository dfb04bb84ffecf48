"""The one-call multiclass deploy: `_Booster.fit_multiclass_pruned` per selector.

Fits 5 classes on 200,000 rows x 12 features (300 rounds) for the three
selectors (held-out split walk, fold vote over 3 folds, ranked path over 4 outer
bags) at fit_pool_width 1 and 8, in a child process with VOSTREL_PROFILE set,
and splits the call's time by its "[mc-prune] " stage lines: the fits
("deploy_fit", the fold fits' share of "folds_total"; for the split walk,
whose two fits print no line, the same two fits timed alone afterwards,
the faster of two runs each)
against the pruning stages (the rest of the call).
The model bytes and report text of the two widths are compared.

    python bench/mc_deploy_bench.py [--rows 200000] [--features 12] [--classes 5] [--rounds 300]
        [--selectors split,folds,ranked]
"""

import argparse
import hashlib
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent("""
    import hashlib, sys, time
    import numpy as np
    import vostrel._vostrel as v
    rows, features, classes, rounds, width, selector = sys.argv[1:]
    rows, features, classes, rounds, width = int(rows), int(features), int(classes), int(rounds), int(width)
    rng = np.random.default_rng(11)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    score = x[:, 0] + 0.7 * x[:, 1] - 0.5 * x[:, 2] + 0.4 * x[:, 0] * x[:, 3] + 0.5 * rng.normal(size=rows)
    y = np.digitize(score, np.quantile(score, np.arange(1, classes) / classes)).astype(np.float32)
    sel = list(range(0, rows, 5))
    kw, booster = {}, dict(n_trees=rounds, seed=5, max_depth=3, fit_pool_width=width)
    if selector == "folds":
        kw = dict(fold_of=(np.arange(rows) % 3).astype(np.int64), k_folds=3)
    elif selector == "ranked":
        kw, booster["n_bags"] = dict(ranked_path=True), 4
    t0 = time.perf_counter()
    tm, rep = v._Booster(**booster).fit_multiclass_pruned(x, y, classes, [f"c{k}" for k in range(classes)], sel, **kw)
    total = time.perf_counter() - t0
    print("TOTAL", total)
    print("DIGEST", hashlib.sha256(tm.to_bytes() + rep.encode()).hexdigest())
    if selector == "split":
        # The split walk's two fits print no line: time the same fits alone,
        # twice each, keeping the faster run of each.
        keep = np.ones(rows, bool)
        keep[sel] = False
        labels = [f"c{k}" for k in range(classes)]
        fits = 0.0
        for xs, ys in ((x[keep], y[keep]), (x, y)):
            runs = []
            for _ in range(2):
                t0 = time.perf_counter()
                v._Booster(**booster).fit_multiclass(xs, ys, classes, labels)
                runs.append(time.perf_counter() - t0)
            fits += min(runs)
        print("FITS", fits)
""")

def run(args, width, selector):
    env = dict(os.environ, VOSTREL_PROFILE="")
    proc = subprocess.run([sys.executable, "-c", CHILD, str(args.rows), str(args.features), str(args.classes),
                           str(args.rounds), str(width), selector], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise SystemExit(proc.stderr)
    total = float(next(ln.split()[1] for ln in proc.stdout.splitlines() if ln.startswith("TOTAL")))
    digest = next(ln.split()[1] for ln in proc.stdout.splitlines() if ln.startswith("DIGEST"))
    stages = {}
    for ln in proc.stderr.splitlines():
        if ln.startswith("[mc-prune] "):
            name, seconds = ln[len("[mc-prune] "):].rsplit(" ", 1)
            stages[name] = stages.get(name, 0.0) + float(seconds[:-1])
    if selector == "split":
        fits = float(next(ln.split()[1] for ln in proc.stdout.splitlines() if ln.startswith("FITS")))
    else:
        fits = stages.get("deploy_fit", 0.0)
        if selector == "folds":
            # The folds run side by side: their wall time split by the fit and walk lines' sums.
            fold_fit, fold_walk = stages.get("fold_fit", 0.0), stages.get("fold_walk", 0.0)
            fits += stages.get("folds_total", 0.0) * fold_fit / max(fold_fit + fold_walk, 1e-9)
    return total, total - fits, stages, digest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--features", type=int, default=12)
    ap.add_argument("--classes", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--selectors", default="split,folds,ranked")
    args = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.2f}, {os.cpu_count()} CPUs")
    print("| selector | width | call s | pruning stages s | pruning share | stages |")
    print("|---|---|---|---|---|---|")
    for selector in args.selectors.split(","):
        digests = set()
        for width in (1, 8):
            total, pruning, stages, digest = run(args, width, selector)
            digests.add(digest)
            listed = ", ".join(f"{k} {v:.2f}" for k, v in stages.items())
            print(f"| {selector} | {width} | {total:.2f} | {pruning:.2f} | {100 * pruning / total:.0f}% | {listed} |")
        print(f"| {selector} | identical at widths 1 and 8: {len(digests) == 1} | | | | |")


if __name__ == "__main__":
    main()
