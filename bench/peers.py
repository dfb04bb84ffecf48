"""Side-by-side fit and predict times of this project and the two peers a
pricing analyst would otherwise pick (CatBoost, LightGBM), on the same arrays in
one run, with the ratios and each fit's Poisson deviance on the training rows
(so that a speed-up that changes the fit shows).

    python bench/peers.py [--rows 1000000] [--trees 200] [--threads 8] [--cases ...] [--fits 1] [--install-peers]

The serve case (not run by default) times predict_raw alone, as the median of
--repeats calls at each width. Three more cases are not run by default either:
efficiency (the whole fit at 1 and at --threads threads, depth 6 and 3, the
parallel efficiency t1 / (threads x tN) and the CPU-seconds of both fits with
their ratio), memory (each fit of depth 6 in a
fresh interpreter, its resident-set high-water mark before and after the fit
against this project's budget, whose terms it prints) and setup (the fit's
set-up before the first tree: a one-tree fit less the round phases that
VOSTREL_PROFILE reports, at 1 and at --threads threads).

Peers are never a dependency of the package or of the tests. Without
--install-peers the script uses whichever peers are importable and says which
it skipped; with it, it makes its own environment (build/peers-venv), installs
catboost and lightgbm there from PyPI and reruns itself in it, reading this
project's module from where the calling interpreter finds it.
"""

import argparse
import json
import os
import resource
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


def fastest_of(walls):
    """The walls a reported fastest fit was picked from, when there were several."""
    return "  (fastest of " + " ".join(f"{w:.2f}" for w in walls) + ")" if len(walls) > 1 else ""


def fit_case(label, names, x, y, e, depth, trees, lr, threads, predict=False, fits=1):
    """Each contender fitted `fits` times, interleaved; the fastest fit of each
    is the one reported (and its model the one predicted with)."""
    times, preds, preds1, models, walls = {}, {}, {}, {}, {name: [] for name in names}
    for _ in range(fits):
        for name in names:
            fit, _ = CONTENDERS[name](depth, trees, lr, threads)
            model, t_fit = timed(lambda: fit(x, y, e))
            walls[name].append(t_fit)
            if t_fit == min(walls[name]):
                models[name] = model
    for name in names:
        raw = CONTENDERS[name](depth, trees, lr, threads)[1]
        model = models[name]
        r = np.asarray(raw(model, x), dtype=np.float64)
        dev = poisson_deviance(y, r + np.log(e))
        times[name] = min(walls[name])
        line = f"{label:44s} {name:9s} fit {times[name]:8.2f} s  deviance {dev:.6e}"
        line += fastest_of(walls[name])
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


def softmax_case(names, rows, features, k, trees, lr, threads, fits=1):
    x, y = make_classes(rows, features, k, 3)
    fits_of = {}
    if "vostrel" in names:
        import vostrel._vostrel as native

        def ours(width=threads):
            b = native._Booster(n_trees=trees, learning_rate=lr, max_depth=6, max_interaction_order=3,
                                n_jobs=width, seed=1)
            return b.fit_multiclass(x, y, k, [f"c{i}" for i in range(k)])

        fits_of["vostrel"] = ours
    if "catboost" in names:
        import catboost

        def cb():
            m = catboost.CatBoostClassifier(loss_function="MultiClass", depth=6, border_count=254, iterations=trees,
                                            learning_rate=lr, thread_count=threads, verbose=False, random_seed=1,
                                            allow_writing_files=False)
            return m.fit(x, y.astype(np.int32))

        fits_of["catboost"] = cb
    if "lightgbm" in names:
        import lightgbm

        def lgb():
            params = {"objective": "multiclass", "num_class": k, "num_leaves": 64, "max_depth": 6, "max_bin": 255,
                      "learning_rate": lr, "num_threads": threads, "verbose": -1}
            return lightgbm.train(params, lightgbm.Dataset(x, y), num_boost_round=trees)

        fits_of["lightgbm"] = lgb
    walls = {name: [] for name in fits_of}
    # This project's fit at one thread too, interleaved, for its parallel efficiency.
    walls1 = []
    for _ in range(fits):
        for name, f in fits_of.items():
            walls[name].append(timed(f)[1])
            if name == "vostrel" and threads > 1:
                walls1.append(timed(lambda: f(1))[1])
    times = {name: min(w) for name, w in walls.items()}
    label = f"softmax K={k} depth 6, {threads} threads, {trees} rounds"
    for name, t in times.items():
        line = f"{label:44s} {name:9s} fit {t:8.2f} s"
        if name == "vostrel" and walls1:
            t1 = min(walls1)
            line += f"  1 thread {t1:8.2f} s  efficiency {t1 / (threads * t):.2f}{fastest_of(walls1)}"
        line += fastest_of(walls[name])
        print(line, flush=True)
    ratios(label + " fit", times)


def cpu_seconds():
    """User plus system CPU of this process so far, every thread's."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def efficiency_case(names, x, y, e, trees, lr, threads, fits=1):
    """The whole fit at 1 thread and at `threads`, depth 6 and 3, each `fits`
    times, interleaved: the fastest times and the parallel efficiency
    t1 / (threads x tN) from them, and the CPU-seconds of each width's fastest
    fit with their ratio (a pool whose idle threads spin shows here)."""
    for depth in (6, 3):
        label = f"efficiency depth {depth}, {trees} trees, 1 vs {threads}"
        walls = {name: {1: [], threads: []} for name in names}
        cpus = {name: {1: [], threads: []} for name in names}
        for _ in range(fits):
            for name in names:
                for width in (1, threads):
                    fit = CONTENDERS[name](depth, trees, lr, width)[0]
                    c0 = cpu_seconds()
                    _, wall = timed(lambda: fit(x, y, e))
                    walls[name][width].append(wall)
                    cpus[name][width].append(cpu_seconds() - c0)
        for name in names:
            t = {width: min(w) for width, w in walls[name].items()}
            cpu = {width: cpus[name][width][walls[name][width].index(t[width])] for width in t}
            eff = t[1] / (threads * t[threads])
            goal = "  (goals: efficiency >= 0.60, CPU ratio <= 1.5)" if name == "vostrel" else ""
            print(f"{label:44s} {name:9s} fit {t[1]:8.2f} s (1 thread) {t[threads]:8.2f} s ({threads} threads)  "
                  f"speed-up {t[1] / t[threads]:5.2f}  efficiency {eff:.2f}  CPU-s {cpu[1]:7.2f} / {cpu[threads]:7.2f}"
                  f"  CPU ratio {cpu[threads] / cpu[1]:.2f}{goal}"
                  f"{fastest_of(walls[name][1])}{fastest_of(walls[name][threads])}", flush=True)


def status_kb():
    """VmRSS and VmHWM of this process in kB (None where unreadable)."""
    out = {}
    try:
        with open("/proc/self/status") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] in ("VmRSS:", "VmHWM:"):
                    out[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return out


def reset_peak():
    """Resets the high-water mark to the current resident set (Linux 4.0+);
    False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def memory_child(a):
    """One fit in this fresh interpreter; prints its memory figures as JSON."""
    import gc

    x, y, e = make_data(a.rows, a.features, 1)
    fit = CONTENDERS[a.memory_child](6, a.trees, a.learning_rate, a.threads)[0]
    gc.collect()
    reset = reset_peak()
    before = status_kb()
    _, t = timed(lambda: fit(x, y, e))
    after = status_kb()
    print(json.dumps({"reset": reset, "rss_before": before.get("VmRSS"), "hwm_before": before.get("VmHWM"),
                      "rss_after": after.get("VmRSS"), "hwm_after": after.get("VmHWM"), "seconds": t}))


def fit_memory_budget(rows, features):
    """This project's budget of a Poisson fit with exposure and no weights, in
    bytes: 2 x (the binned design + the per-row float buffers the fit holds)."""
    terms = [
        ("binned design (1 byte per row and axis)", rows * features),
        ("y (f32)", 4 * rows),
        ("exposure (f32)", 4 * rows),
        ("unit weights (f32)", 4 * rows),
        ("log-exposure offsets (f32)", 4 * rows),
        ("raw scores (f32)", 4 * rows),
        ("raw accumulator (f64)", 8 * rows),
        ("gradients (f32)", 4 * rows),
        ("hessians (f32)", 4 * rows),
    ]
    return terms, 2 * sum(b for _, b in terms)


def memory_case(names, rows, features, trees, threads):
    """Each contender's depth-6 fit in a fresh interpreter: the resident-set
    high-water mark over the resident set at the start of the fit."""
    mb = 1e6
    terms, budget = fit_memory_budget(rows, features)
    print(f"{'memory budget terms (MB)':44s} " + ", ".join(f"{n} {b / mb:.1f}" for n, b in terms), flush=True)
    print(f"{'memory budget':44s} 2 x {budget / 2 / mb:.1f} = {budget / mb:.1f} MB (not in it: the copy of x, "
          f"{4 * rows * features / mb:.1f} MB, read in place when there are no categorical columns; while the design is "
          f"binned, the sort pairs of 4 columns, {8 * rows / mb:.1f} MB each; the train row list (u32) "
          f"and the leaf map (u8))", flush=True)
    label = f"memory depth 6{widths_text(threads)}, {trees} trees"
    for name in names:
        argv = [sys.executable, os.path.abspath(__file__), "--memory-child", name, "--rows", str(rows), "--features",
                str(features), "--trees", str(trees), "--threads", str(threads)]
        r = subprocess.run(argv, capture_output=True, text=True)
        lines = [ln for ln in r.stdout.splitlines() if ln.startswith("{")]
        if r.returncode != 0 or not lines:
            print(f"{label:44s} {name:9s} failed: {r.stderr.strip()[-300:]}", flush=True)
            continue
        m = json.loads(lines[-1])
        if None in (m["rss_before"], m["hwm_before"], m["hwm_after"]):
            print(f"{label:44s} {name:9s} no /proc/self/status here", flush=True)
            continue
        start = m["rss_before"] if m["reset"] else m["hwm_before"]
        peak = (m["hwm_after"] - start) * 1024
        line = (f"{label:44s} {name:9s} rss before {m['rss_before'] * 1024 / mb:7.1f} MB  high-water before "
                f"{m['hwm_before'] * 1024 / mb:7.1f} after {m['hwm_after'] * 1024 / mb:7.1f} MB  peak of the fit "
                f"{peak / mb:7.1f} MB")
        if not m["reset"]:
            line += " (high-water mark not resettable: a lower bound)"
        if name == "vostrel":
            line += f"  budget {budget / mb:.1f} MB: {'met' if peak <= budget else 'not met'} ({peak / budget:.2f}x)"
        print(line, flush=True)


def widths_text(width):
    return f", {width} thread" + ("s" if width > 1 else "")


def setup_child(a):
    """One-tree fits at this width in this interpreter (VOSTREL_PROFILE set
    by the parent): each fit's wall time as JSON; the profile goes to stderr."""
    x, y, e = make_data(a.rows, a.features, 1)
    walls = []
    for _ in range(a.repeats):
        fit = CONTENDERS["vostrel"](6, 1, a.learning_rate, a.threads)[0]
        walls.append(timed(lambda: fit(x, y, e))[1])
    print(json.dumps({"walls": walls}))


def setup_case(names, x, y, e, rows, features, trees, lr, threads, repeats):
    """The fit's set-up: a one-tree fit at each width less the round phases of
    its profile (binning of the design, the copies of the inputs, the passes
    before the first tree, the model's assembly), against a whole fit; the
    peers' one-tree fits for comparison."""
    label = "setup depth 6"
    for width in (1, threads):
        argv = [sys.executable, os.path.abspath(__file__), "--setup-child", "--rows", str(rows), "--features",
                str(features), "--threads", str(width), "--repeats", str(repeats)]
        r = subprocess.run(argv, capture_output=True, text=True, env=dict(os.environ, VOSTREL_PROFILE="1"))
        lines = [ln for ln in r.stdout.splitlines() if ln.startswith("{")]
        phases = [float(ln.split("phases ")[1].split("s")[0]) for ln in r.stderr.splitlines()
                  if ln.startswith("[vostrel fit profile] top-level phases ")]
        if r.returncode != 0 or not lines or len(phases) != repeats:
            print(f"{label:44s} vostrel   failed: {r.stderr.strip()[-300:]}", flush=True)
            continue
        walls = json.loads(lines[-1])["walls"]
        setups = sorted(w - p for w, p in zip(walls, phases))
        med = setups[len(setups) // 2]
        whole_trees = trees if width == threads else 50
        fit = CONTENDERS["vostrel"](6, whole_trees, lr, width)[0]
        _, whole = timed(lambda: fit(x, y, e))
        print(f"{label + widths_text(width):44s} vostrel   one-tree fit {sorted(walls)[len(walls) // 2]:6.3f} s, "
              f"its tree {sorted(phases)[len(phases) // 2]:6.3f} s, set-up {med:6.3f} s (median of {repeats})  "
              f"whole fit of {whole_trees} trees {whole:7.2f} s: set-up {100 * med / whole:4.1f}%", flush=True)
    for name in names:
        if name == "vostrel":
            continue
        for width in (1, threads):
            fit = CONTENDERS[name](6, 1, lr, width)[0]
            walls = sorted(timed(lambda: fit(x, y, e))[1] for _ in range(repeats))
            print(f"{label + widths_text(width):44s} {name:9s} one-tree fit {walls[len(walls) // 2]:6.3f} s "
                  f"(median of {repeats})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--features", type=int, default=20)
    ap.add_argument("--trees", type=int, default=200)
    ap.add_argument("--learning-rate", type=float, default=0.05)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    ap.add_argument("--cases", nargs="+", default=["d6", "d3", "d6_1thread", "softmax", "rows4m"],
                    choices=["d6", "d3", "d6_1thread", "softmax", "rows4m", "serve", "efficiency", "memory", "setup"])
    ap.add_argument("--repeats", type=int, default=7,
                    help="timed predictions per width in the serve case, one-tree fits per width in the setup case")
    ap.add_argument("--fits", type=int, default=1,
                    help="fits of each contender in the fit, softmax and efficiency cases, interleaved; the fastest is reported")
    ap.add_argument("--install-peers", action="store_true")
    ap.add_argument("--skip", nargs="*", default=[], choices=["catboost", "lightgbm"],
                    help="peers left out of this run (LightGBM's spinning threads crawl on a loaded machine)")
    ap.add_argument("--memory-child", choices=sorted(CONTENDERS), help=argparse.SUPPRESS)
    ap.add_argument("--setup-child", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.memory_child:
        return memory_child(a)
    if a.setup_child:
        return setup_child(a)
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
        fit_case(f"fit depth 6, {t} threads, {a.trees} trees", names, x, y, e, 6, a.trees, lr, t, predict=True,
                 fits=a.fits)
    if "d3" in a.cases:
        fit_case(f"fit depth 3, {t} threads, {a.trees} trees", names, x, y, e, 3, a.trees, lr, t, fits=a.fits)
    if "d6_1thread" in a.cases:
        fit_case("fit depth 6, 1 thread, 50 trees", names, x, y, e, 6, 50, lr, 1)
    if "serve" in a.cases:
        serve_case(names, x, y, e, a.trees, lr, t, a.repeats)
    if "efficiency" in a.cases:
        efficiency_case(names, x, y, e, a.trees, lr, t, fits=a.fits)
    if "memory" in a.cases:
        memory_case(names, a.rows, a.features, a.trees, t)
    if "setup" in a.cases:
        setup_case(names, x, y, e, a.rows, a.features, a.trees, lr, t, a.repeats)
    if "softmax" in a.cases:
        softmax_case(names, a.rows, a.features, 5, 50, lr, t, fits=a.fits)
    if "rows4m" in a.cases:
        x4, y4, e4 = make_data(4 * a.rows, a.features, 2)
        base = fit_case(f"fit depth 6, {t} threads, {a.trees} trees, 1x rows", names, x, y, e, 6, a.trees, lr, t)
        four = fit_case(f"fit depth 6, {t} threads, {a.trees} trees, 4x rows", names, x4, y4, e4, 6, a.trees, lr, t)
        for name in four:
            print(f"{'4x rows / 1x rows':44s} {name:9s} {four[name] / base[name]:.2f}", flush=True)


if __name__ == "__main__":
    main()
