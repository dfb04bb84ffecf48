"""Side-by-side fit and predict times of this project and the two peers a
pricing analyst would otherwise pick (CatBoost, LightGBM), on the same arrays in
one run, with the ratios and each fit's Poisson deviance on the training rows
(so that a speed-up that changes the fit shows).

    python bench/peers.py [--rows 1000000] [--trees 200] [--threads 8] [--cases ...] [--install-peers]

The serve case (not run by default) times predict_raw alone, as the median of
--repeats calls at each width.

Peers are never a dependency of the package or of the tests. Without
--install-peers the script uses whichever peers are importable and says which
it skipped; with it, it makes its own environment (build/peers-venv), installs
catboost and lightgbm there from PyPI and reruns itself in it, reading this
project's module from where the calling interpreter finds it.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

from fit_predict_bench import make_classes, make_data


def peers_venv(root):
    venv = os.path.join(root, "build", "peers-venv")
    py = os.path.join(venv, "bin", "python")
    if not os.path.exists(py):
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    subprocess.run([py, "-m", "pip", "install", "-q", "numpy", "catboost", "lightgbm"], check=True)
    return py


def poisson_deviance(y, raw_with_offset):
    mu = np.exp(raw_with_offset.astype(np.float64))
    y = y.astype(np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(y > 0, y * np.log(y / mu), 0.0)
    return float(2.0 * np.sum(t - (y - mu)))


def timed(f):
    t = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t


# ---- the three contenders: fit(x, y, log_exposure) -> model; raw(model, x) ----

def ours_poisson(depth, trees, lr, threads):
    import vostrel._vostrel as native

    def fit(x, y, e):
        b = native._Booster(objective="poisson", n_trees=trees, learning_rate=lr, max_depth=depth,
                            max_interaction_order=min(3, depth), n_jobs=threads, seed=1)
        return b.fit(x, y, exposure=e)

    def raw(m, x):
        return m.predict_raw(x, n_jobs=threads)

    return fit, raw


def catboost_poisson(depth, trees, lr, threads):
    import catboost

    def fit(x, y, e):
        m = catboost.CatBoostRegressor(loss_function="Poisson", depth=depth, border_count=254, iterations=trees,
                                       learning_rate=lr, thread_count=threads, verbose=False, random_seed=1,
                                       allow_writing_files=False)
        m.fit(catboost.Pool(x, y, baseline=np.log(e)))
        return m

    def raw(m, x):
        return m.predict(x, prediction_type="RawFormulaVal", thread_count=threads)

    return fit, raw


def lightgbm_poisson(depth, trees, lr, threads):
    import lightgbm

    def fit(x, y, e):
        params = {"objective": "poisson", "num_leaves": 2**depth, "max_depth": depth, "max_bin": 255,
                  "learning_rate": lr, "num_threads": threads, "verbose": -1, "seed": 1}
        return lightgbm.train(params, lightgbm.Dataset(x, y, init_score=np.log(e)), num_boost_round=trees)

    def raw(m, x):
        return m.predict(x, raw_score=True, num_threads=threads)

    return fit, raw


CONTENDERS = {"vostrel": ours_poisson, "catboost": catboost_poisson, "lightgbm": lightgbm_poisson}


def available(skipped):
    out = ["vostrel"]
    for name in ("catboost", "lightgbm"):
        try:
            __import__(name)
            out.append(name)
        except ImportError:
            skipped.append(name)
    return out


def fit_case(label, names, x, y, e, depth, trees, lr, threads, predict=False):
    times, preds, preds1 = {}, {}, {}
    for name in names:
        fit, raw = CONTENDERS[name](depth, trees, lr, threads)
        model, t_fit = timed(lambda: fit(x, y, e))
        r = np.asarray(raw(model, x), dtype=np.float64)
        dev = poisson_deviance(y, r + np.log(e))
        times[name] = t_fit
        line = f"{label:44s} {name:9s} fit {t_fit:8.2f} s  deviance {dev:.6e}"
        if predict:
            _, t_pred = timed(lambda: raw(model, x))
            raw1 = CONTENDERS[name](depth, trees, lr, 1)[1]
            _, t_pred1 = timed(lambda: raw1(model, x))
            preds[name], preds1[name] = t_pred, t_pred1
            line += f"  predict_raw {t_pred:6.3f} s ({threads} threads), {t_pred1:6.3f} s (1 thread)"
        print(line, flush=True)
    ratios(label + " fit", times)
    if predict:
        ratios(label + " predict", preds)
        ratios(label + " predict 1 thread", preds1)
    return times


def ratios(label, times):
    if "vostrel" not in times:
        return
    parts = [f"{p} {times['vostrel'] / times[p]:.2f}" for p in ("catboost", "lightgbm") if p in times]
    if parts:
        print(f"{label:44s} ratio vostrel/peer: " + ", ".join(parts), flush=True)


def serve_case(names, x, y, e, trees, lr, threads, repeats):
    """predict_raw alone: each contender's depth-6 model timed `repeats` times
    at `threads` and at 1 thread, medians printed (the fits are not timed)."""
    label = f"predict_raw 1x rows, {trees} depth-6 trees"
    med = {threads: {}, 1: {}}
    for name in names:
        fit, _ = CONTENDERS[name](6, trees, lr, threads)
        model = fit(x, y, e)
        for t in (threads, 1):
            raw = CONTENDERS[name](6, trees, lr, t)[1]
            raw(model, x)
            times = sorted(timed(lambda: raw(model, x))[1] for _ in range(repeats))
            med[t][name] = times[len(times) // 2]
        print(f"{label:44s} {name:9s} median of {repeats}: {med[threads][name]:6.3f} s ({threads} threads), "
              f"{med[1][name]:6.3f} s (1 thread)", flush=True)
    ratios(f"{label}, {threads} threads", med[threads])
    ratios(f"{label}, 1 thread", med[1])


def softmax_case(names, rows, features, k, trees, lr, threads):
    x, y = make_classes(rows, features, k, 3)
    times = {}
    if "vostrel" in names:
        import vostrel._vostrel as native

        b = native._Booster(n_trees=trees, learning_rate=lr, max_depth=6, max_interaction_order=3, n_jobs=threads,
                            seed=1)
        _, times["vostrel"] = timed(lambda: b.fit_multiclass(x, y, k, [f"c{i}" for i in range(k)]))
    if "catboost" in names:
        import catboost

        m = catboost.CatBoostClassifier(loss_function="MultiClass", depth=6, border_count=254, iterations=trees,
                                        learning_rate=lr, thread_count=threads, verbose=False, random_seed=1,
                                       allow_writing_files=False)
        _, times["catboost"] = timed(lambda: m.fit(x, y.astype(np.int32)))
    if "lightgbm" in names:
        import lightgbm

        params = {"objective": "multiclass", "num_class": k, "num_leaves": 64, "max_depth": 6, "max_bin": 255,
                  "learning_rate": lr, "num_threads": threads, "verbose": -1}
        _, times["lightgbm"] = timed(lambda: lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=trees))
    label = f"softmax K={k} depth 6, {threads} threads, {trees} rounds"
    for name, t in times.items():
        print(f"{label:44s} {name:9s} fit {t:8.2f} s", flush=True)
    ratios(label + " fit", times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--learning-rate", type=float, default=0.05)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--cases", nargs="+", default=["d6", "d3", "d6_1thread", "softmax", "rows4m"],
                    choices=["d6", "d3", "d6_1thread", "softmax", "rows4m", "serve"])
    ap.add_argument("--repeats", type=int, default=7, help="timed predictions per width in the serve case")
    ap.add_argument("--install-peers", action="store_true")
    ap.add_argument("--skip", nargs="*", default=[], choices=["catboost", "lightgbm"],
                    help="peers left out of this run (LightGBM's spinning threads crawl on a loaded machine)")
    a = ap.parse_args()
    if a.install_peers:
        import vostrel

        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        py = peers_venv(root)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [os.path.dirname(os.path.dirname(os.path.abspath(vostrel.__file__)))] + env.get("PYTHONPATH", "").split(
                os.pathsep))
        argv = [x for x in sys.argv[1:] if x != "--install-peers"]
        sys.exit(subprocess.run([py, os.path.abspath(__file__)] + argv, env=env).returncode)

    skipped = []
    names = [n for n in available(skipped) if n not in a.skip]
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"cores {os.cpu_count()}; {load}")
    if skipped:
        print("skipped (not installed): " + ", ".join(skipped))
    x, y, e = make_data(a.rows, a.features, 1)
    lr, t = a.learning_rate, a.threads
    if "d6" in a.cases:
        fit_case(f"fit depth 6, {t} threads, {a.trees} trees", names, x, y, e, 6, a.trees, lr, t, predict=True)
    if "d3" in a.cases:
        fit_case(f"fit depth 3, {t} threads, {a.trees} trees", names, x, y, e, 3, a.trees, lr, t)
    if "d6_1thread" in a.cases:
        fit_case("fit depth 6, 1 thread, 50 trees", names, x, y, e, 6, 50, lr, 1)
    if "serve" in a.cases:
        serve_case(names, x, y, e, a.trees, lr, t, a.repeats)
    if "softmax" in a.cases:
        softmax_case(names, a.rows, a.features, 5, 50, lr, t)
    if "rows4m" in a.cases:
        x4, y4, e4 = make_data(4 * a.rows, a.features, 2)
        base = fit_case(f"fit depth 6, {t} threads, {a.trees} trees, 1x rows", names, x, y, e, 6, a.trees, lr, t)
        four = fit_case(f"fit depth 6, {t} threads, {a.trees} trees, 4x rows", names, x4, y4, e4, 6, a.trees, lr, t)
        for name in four:
            print(f"{'4x rows / 1x rows':44s} {name:9s} {four[name] / base[name]:.2f}", flush=True)


if __name__ == "__main__":
    main()
