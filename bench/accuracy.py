"""How close the rating tables come to a known truth, choice by choice.

Synthetic motor books with a multiplicative Poisson claim frequency whose relativities are known: age, engine
power, vehicle age and region as main effects ("mains"), and the same with one planted interaction, new
powerful cars (power > 150 and vehicle age < 3) 1.5 times as risky ("pair"). For each book size, truth and
seed the bench fits the choices below and scores them on 100,000 fresh policies of the same truth:

- excess deviance: the expected Poisson deviance of the fitted rates over that of the true rates, per unit of
  exposure (x 10^4), 2 sum e (r_hat - r - r ln(r_hat / r)) / sum e. It is the held-out excess deviance with the
  claims' own noise averaged out, so it is 0 only for the truth;
- rms log: the exposure-weighted RMS of ln(r_hat / r), the typical relative error of a fitted rate;
- relativities of the main-effect tables beside the truth, for two factors outside the planted interaction:
  age 20 against age 70 (true e = 2.72), read off the line through the whole age table ("line") and from the
  two cells that hold ages 20 and 70 ("cells", noisier), and south against north (true 1.30);
- for the pruning choices, whether the planted power x vehicle-age table survives, and its mean gain in
  standard errors from the prune report.

    python bench/accuracy.py                                  # every size, 3 seeds, every choice
    python bench/accuracy.py --sizes 20000 --seeds 1          # a quick run
    python bench/accuracy.py --sizes 1000000 --seeds 1 --choices defaults order1 prune_se0

Each figure is the mean over the seeds, with the standard deviation over the seeds after "+-" when there are
several. Run it under `taskset -c 0-5` on a shared machine; `--n-jobs` sets the fit threads. A book of 20,000
policies takes well under a minute, one of 200,000 a few minutes and one of 1,000,000 about a quarter of an hour,
most of it in the four ridge refits; leave those out with `--choices` for a quicker large run.
"""

import argparse
import json
import platform
import sys
import time

import numpy as np

import vostrel._vostrel as vr

NAMES = ["age", "power", "vehicle_age", "region"]
REGIONS = np.array(["north", "south", "east", "west", "centre"])
REGION_EFFECT = {"north": 1.0, "south": 1.3, "east": 1.1, "west": 0.9, "centre": 1.2}
TRUE_AGE = float(np.exp(0.02 * (70 - 20)))     # age 20 against age 70
TRUE_SOUTH = REGION_EFFECT["south"] / REGION_EFFECT["north"]
PAIR = [1, 2]                                  # power x vehicle_age, raw feature ids
TEST_ROWS = 100_000


def book(n, seed, pair):
    """Rows of a synthetic book and their true claim frequency per unit of exposure."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n)
    power = rng.uniform(40, 200, n)
    vehicle_age = rng.uniform(0, 20, n)
    region = REGIONS[rng.integers(0, len(REGIONS), n)]
    exposure = rng.uniform(0.1, 1.0, n).astype(np.float32)
    rate = (0.1 * np.exp(-0.02 * (age - 45)) * np.sqrt(power / 100) * np.exp(-0.03 * vehicle_age)
            * np.vectorize(REGION_EFFECT.get)(region))
    if pair:
        rate *= np.where((power > 150) & (vehicle_age < 3), 1.5, 1.0)
    claims = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack([age, power, vehicle_age]).astype(np.float32)
    return x, [region], claims, exposure, rate


def main_relativity(export, name, a, b):
    """The main-effect table of `name`: its relativity at value a over that at value b."""
    table = next(t for t in export["tables"] if t["feature_names"] == [name])
    (axis,) = table["axes"]
    if axis["levels"] is not None:
        cell = {level["label"]: level["cell"] for level in axis["levels"]}
        ca, cb = cell[a], cell[b]
    else:
        borders = np.asarray(axis["borders"])
        ca, cb = 1 + int((borders < a).sum()), 1 + int((borders < b).sum())
    rel = table["relativities"]
    return rel[ca] / rel[cb]


def age_slope_relativity(export, age, exposure):
    """Age 20 against age 70 read off the whole fitted age curve: the exposure-weighted least-squares line
    through the age table's log relativities, each cell at the mean age of its rows. The true curve is that
    line, so this measures how far the curve is flattened, without the noise of two edge cells."""
    table = next(t for t in export["tables"] if t["feature_names"] == ["age"])
    cells = 1 + np.searchsorted(np.asarray(table["axes"][0]["borders"]), age)
    mass = np.bincount(cells, weights=exposure, minlength=len(table["relativities"]))
    mean_age = np.bincount(cells, weights=exposure * age, minlength=len(mass)) / np.maximum(mass, 1e-300)
    used = mass > 0
    slope = np.polyfit(mean_age[used], np.log(np.asarray(table["relativities"])[used]), 1, w=np.sqrt(mass[used]))[0]
    return float(np.exp(slope * (20 - 70)))


def score(rate_hat, rate, exposure):
    e = exposure.astype(np.float64)
    r_hat = rate_hat.astype(np.float64)
    excess = 2 * np.sum(e * (r_hat - rate - rate * np.log(r_hat / rate))) / e.sum()
    rms = np.sqrt(np.average(np.log(r_hat / rate) ** 2, weights=e))
    return 1e4 * excess, rms


def booster(args, seed, **options):
    base = dict(objective="poisson", validation_fraction=0.2, seed=seed, n_jobs=args.n_jobs)
    base.update(options)
    return vr._Booster(**base)


# Each choice fits (or reuses) a model and returns (predictor, export, extra); `extra` holds the pruning
# report's verdict on the planted pair.
def tree_choice(**options):
    def run(ctx):
        model = booster(ctx["args"], ctx["seed"], **options).fit(*ctx["fit_args"], **ctx["fit_kw"])
        export = json.loads(model.tables(ctx["x"], ref_measure="exposure", exposure=ctx["exposure"],
                                         cat_x=ctx["cat_x"]))
        return model, export, {"trees": model.n_trees}
    return run


def keepset_choice(rebalance):
    def run(ctx):
        model = ctx["defaults"]()
        tm = model.apply_keepset(ctx["x"], ctx["claims"], ctx["weight"], [[0], [1], [2], [3]],
                                 exposure=ctx["exposure"], cat_x=ctx["cat_x"], rebalance=rebalance)
        return tm, json.loads(tm.tables()), {"trees": model.n_trees}
    return run


def prune_choice(se_rule):
    def run(ctx):
        x, cat_x, claims, exposure = ctx["x"], ctx["cat_x"], ctx["claims"], ctx["exposure"]
        n = len(claims)
        n_fit = n * 4 // 5
        model = ctx["prune_fit"](n_fit)
        tm, report_json = model.prune_to_tables(x, claims, ctx["weight"], list(range(n_fit, n)),
                                                exposure=exposure, cat_x=cat_x, se_rule=se_rule)
        report = json.loads(report_json)
        pair = next((s for s in report["table_scores"] if s["u"] == PAIR), None)
        extra = {"trees": model.n_trees, "pair_kept": PAIR in report["kept"],
                 "pair_gain_se": (pair["mean_gain"] / pair["se_gain"]
                                  if pair is not None and pair["se_gain"] else None)}
        return tm, json.loads(tm.tables()), extra
    return run


CHOICES = {
    "defaults": tree_choice(),
    "lr0.02": tree_choice(learning_rate=0.02, n_trees=3000),
    "lr0.15": tree_choice(learning_rate=0.15),
    "patience200": tree_choice(early_stopping_rounds=200),
    "order1": tree_choice(max_interaction_order=1),
    "order2": tree_choice(max_interaction_order=2),
    "ridge": tree_choice(ridge_refit_l2=1.0),
    "ridge3000": tree_choice(ridge_refit_l2=3000.0),
    "order1_ridge": tree_choice(max_interaction_order=1, ridge_refit_l2=1.0),
    "order1_ridge3000": tree_choice(max_interaction_order=1, ridge_refit_l2=3000.0),
    "mains": keepset_choice(rebalance=False),
    "mains_rebalance": keepset_choice(rebalance=True),
    "prune_se1": prune_choice(1.0),
    "prune_se0": prune_choice(0.0),
    "bags": tree_choice(n_bags=4, bag_subsample=0.8),
    "bags_refit": tree_choice(n_bags=4, bag_subsample=0.8, cell_refit_base=1.0),
    "bags_refit3000": tree_choice(n_bags=4, bag_subsample=0.8, cell_refit_base=3000.0),
}
DESCRIPTION = {
    "defaults": "defaults (learning_rate 0.05, patience 50, order 3)",
    "lr0.02": "learning_rate=0.02, n_trees=3000",
    "lr0.15": "learning_rate=0.15",
    "patience200": "early_stopping_rounds=200",
    "order1": "max_interaction_order=1",
    "order2": "max_interaction_order=2",
    "ridge": "ridge_refit_l2=1",
    "ridge3000": "ridge_refit_l2=3000",
    "order1_ridge": "max_interaction_order=1, ridge_refit_l2=1",
    "order1_ridge3000": "max_interaction_order=1, ridge_refit_l2=3000",
    "mains": "defaults, keep-set of the main effects",
    "mains_rebalance": "defaults, keep-set of the main effects, rebalance=True",
    "prune_se1": "defaults on 80%, prune_to_tables se_rule=1 on 20%",
    "prune_se0": "defaults on 80%, prune_to_tables se_rule=0 on 20%",
    "bags": "n_bags=4, bag_subsample=0.8",
    "bags_refit": "n_bags=4, bag_subsample=0.8, cell_refit_base=1",
    "bags_refit3000": "n_bags=4, bag_subsample=0.8, cell_refit_base=3000",
}


def run_book(args, n, pair, seed, choices, test):
    x, cat_x, claims, exposure, _ = book(n, seed, pair)
    fit_kw = dict(exposure=exposure, cat_x=cat_x, feature_names=NAMES)
    cache = {}

    def defaults():
        if "defaults" not in cache:
            cache["defaults"] = booster(args, seed).fit(x, claims, **fit_kw)
        return cache["defaults"]

    def prune_fit(n_fit):
        if "prune" not in cache:
            cache["prune"] = booster(args, seed).fit(
                x[:n_fit], claims[:n_fit], exposure=exposure[:n_fit], cat_x=[c[:n_fit] for c in cat_x],
                feature_names=NAMES)
        return cache["prune"]

    ctx = dict(args=args, seed=seed, x=x, cat_x=cat_x, claims=claims, exposure=exposure,
               weight=np.ones(n, np.float32), fit_args=(x, claims), fit_kw=fit_kw, defaults=defaults,
               prune_fit=prune_fit)
    tx, tcat, _, texp, trate = test
    age, mass = x[:, 0].astype(np.float64), exposure.astype(np.float64)
    out = {}
    for name in choices:
        t0 = time.perf_counter()
        if name == "defaults":
            model = defaults()
            predictor, export, extra = model, json.loads(model.tables(
                x, ref_measure="exposure", exposure=exposure, cat_x=cat_x)), {"trees": model.n_trees}
        else:
            predictor, export, extra = CHOICES[name](ctx)
        excess, rms = score(predictor.predict(tx, cat_x=tcat), trate, texp)
        r = out[name] = dict(excess=excess, rms=rms, age=main_relativity(export, "age", 20.0, 70.0),
                             age_line=age_slope_relativity(export, age, mass),
                             south=main_relativity(export, "region", "south", "north"),
                             seconds=time.perf_counter() - t0, **extra)
        pair_txt = f" pair kept {r['pair_kept']} gain/se {r['pair_gain_se']}" if "pair_kept" in r else ""
        print(f"  n={n} {'pair' if pair else 'mains'} seed={seed} {name}: excess {excess:.2f} rms {rms:.3f} "
              f"age {r['age']:.2f} line {r['age_line']:.2f} south {r['south']:.2f} trees {r['trees']} "
              f"({r['seconds']:.1f} s){pair_txt}", file=sys.stderr, flush=True)
    return out


def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt.format(values[0])
    return f"{fmt.format(np.mean(values))} +- {fmt.format(np.std(values, ddof=1))}"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", type=int, nargs="+", default=[20_000, 200_000, 1_000_000])
    p.add_argument("--seeds", type=int, default=3, help="books per size and truth (seeds 1..N)")
    p.add_argument("--truths", nargs="+", choices=["mains", "pair"], default=["mains", "pair"])
    p.add_argument("--choices", nargs="+", choices=list(CHOICES), default=list(CHOICES))
    p.add_argument("--path", type=int, nargs="*", default=[25, 50, 100, 200, 400, 800],
                   help="tree counts of the fixed-length fits (none: skip them)")
    p.add_argument("--n-jobs", type=int, default=4)
    p.add_argument("--json", help="also write every figure to this file")
    args = p.parse_args()
    choices = ["defaults"] + [c for c in args.choices if c != "defaults"]

    print(f"# accuracy against a known truth: {platform.machine()}, Python {platform.python_version()}, "
          f"n_jobs={args.n_jobs}, {args.seeds} seed(s), held-out {TEST_ROWS} policies; true age 20/70 "
          f"{TRUE_AGE:.2f}, true south/north {TRUE_SOUTH:.2f}")
    results = []
    for truth in args.truths:
        test = book(TEST_ROWS, 10_000 + (truth == "pair"), truth == "pair")
        for n in args.sizes:
            runs = [run_book(args, n, truth == "pair", seed, choices, test) for seed in range(1, args.seeds + 1)]
            print(f"\n## {truth}, {n} rows\n")
            print("| choice | excess deviance x 1e4 | rms log | age 20/70 line | age 20/70 cells | south/north | "
                  "trees | pair kept (gain in se) | s |")
            print("|---|---|---|---|---|---|---|---|---|")
            for name in choices:
                col = lambda key: [r[name].get(key) for r in runs]  # noqa: E731
                kept = col("pair_kept")
                pair_txt = "-" if kept[0] is None else (
                    f"{sum(kept)}/{len(kept)} ({spread(col('pair_gain_se'), '{:.1f}')})")
                print(f"| {DESCRIPTION[name]} | {spread(col('excess'), '{:.2f}')} | {spread(col('rms'), '{:.3f}')} | "
                      f"{spread(col('age_line'), '{:.2f}')} | {spread(col('age'), '{:.2f}')} | "
                      f"{spread(col('south'), '{:.2f}')} | "
                      f"{spread(col('trees'), '{:.0f}')} | {pair_txt} | {np.mean(col('seconds')):.1f} |",
                      flush=True)
                results.append(dict(truth=truth, rows=n, choice=name, runs=[r[name] for r in runs]))
    if args.path:
        # Relativities against the number of trees, with no early stopping: where the held-out excess deviance
        # is least, the strong relativities are still short of the truth.
        test = book(TEST_ROWS, 10_000, False)
        for n in args.sizes:
            x, cat_x, claims, exposure, _ = book(n, 1, False)
            print(f"\n## mains, {n} rows, seed 1: the tables after a fixed number of trees (no early stopping)\n")
            print("| trees | excess deviance x 1e4 | rms log | age 20/70 line | age 20/70 cells | south/north |")
            print("|---|---|---|---|---|---|")
            for trees in args.path:
                model = booster(args, 1, validation_fraction=None, n_trees=trees).fit(
                    x, claims, exposure=exposure, cat_x=cat_x, feature_names=NAMES)
                export = json.loads(model.tables(x, ref_measure="exposure", exposure=exposure, cat_x=cat_x))
                excess, rms = score(model.predict(test[0], cat_x=test[1]), test[4], test[3])
                line = age_slope_relativity(export, x[:, 0].astype(np.float64), exposure.astype(np.float64))
                print(f"| {trees} | {excess:.2f} | {rms:.3f} | {line:.2f} | "
                      f"{main_relativity(export, 'age', 20.0, 70.0):.2f} | "
                      f"{main_relativity(export, 'region', 'south', 'north'):.2f} |", flush=True)
                results.append(dict(truth="mains", rows=n, choice=f"trees{trees}", excess=excess, rms=rms))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
