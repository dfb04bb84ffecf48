"""How close the rating tables come to a known truth, choice by choice.

Synthetic motor books with a multiplicative Poisson claim frequency whose relativities are known:

- "mains": age, engine power, vehicle age and region as main effects;
- "pair": the same with one planted interaction, new powerful cars (power > 150 and vehicle age < 3) 1.5 times
  as risky;
- "motor": a book that looks more like a real one: ten rating factors of mixed strength, several of them
  correlated (driver age, driving experience and years without a claim; population density and area), some
  strong (years without a claim, area, driver age), some weak (brand, fuel), and no interaction.

For each book size, truth, way of stopping and seed the bench fits the choices below and scores them on 100,000
fresh policies of the same truth:

- excess deviance: the expected Poisson deviance of the fitted rates over that of the true rates, per unit of
  exposure (x 10^4), 2 sum e (r_hat - r - r ln(r_hat / r)) / sum e. It is the held-out excess deviance with the
  claims' own noise averaged out, so it is 0 only for the truth;
- "vs defaults": the paired difference to the defaults of the same books and the same stopping, mean over the
  seeds with its standard error (the seeds' standard deviation / sqrt(seeds)); below 0 is better than the defaults;
- rms log: the exposure-weighted RMS of ln(r_hat / r), the typical relative error of a fitted rate;
- relativities of the main-effect tables beside the truth: on "mains" and "pair", age 20 against age 70 (true
  e = 2.72) read off the line through the whole age table ("line") and from the two cells that hold ages 20 and
  70 ("cells", noisier), and south against north (true 1.30); on "motor", area F against A, driver age 20
  against 45 and 10 claim-free years against none, each from its two cells;
- for the pruning choices, whether the planted power x vehicle-age table survives and its mean gain in standard
  errors; on the books without an interaction, the interaction tables kept (all spurious) and the largest gain in
  standard errors any interaction table scored; for the rebalance, on how many books it was adopted.

Two ways of stopping (`--stopping`):

- "holdout": a fixed `es_holdout` of 20% of the rows (drawn by the seed), the same rows for every choice: they
  never train, and with bags they sit in every bag;
- "fraction": `validation_fraction=0.2`, drawn by the fit itself; with bags, each bag draws its own.

    python bench/accuracy.py                                  # every size, 3 seeds, every truth, choice, stopping
    python bench/accuracy.py --sizes 20000 --seeds 1          # a quick run
    python bench/accuracy.py --sizes 1000000 --seeds 2 --truths motor --stopping holdout --choices defaults order1

With `--choose` the bench runs the guide's choosing procedure instead, on each book of `--sizes`, `--truths` and
seeds: a quarter of the book's rows are the test rows, a fifth of the others the fixed stopping rows; the
candidates (the defaults' keep-set of the main effects, plain and with `rebalance=True`, `max_interaction_order=1`
and `=2`, the defaults, four bags on `validation_fraction=0.2`) are fitted on the other rows, judged on the test
rows (each one's Poisson deviance, and the paired standard error of every two candidates' difference) and scored
against the truth on the fresh policies; then each is fitted again on every row of the book, with a fifth of them
as its stopping rows. The report applies each choice rule (the lowest test deviance, the simplest candidate
within two or one standard errors of the lowest, for several orders of simplicity) and gives how often it picked
the candidate closest to the truth and the excess deviance of what it picked, before and after the refit; the
candidates' A/E on the test rows at the ends of the strong factors (and the planted cell), beside the truth's
A/E on the same rows and each candidate's expected over the truth's on the fresh policies; and the two-way check
on the two pairs the pruning report ranks highest (pruned on the stopping rows), as the largest departure of a
cell from its expected claims in standard errors, |A - E| / sqrt(E). Then the keep-set's rebalance decision in the
judged fit and in the refit (how often it changes, its margin, and what each way of deploying the keep-set scored),
and the two-way check's rules (a limit of 4 standard errors or one allowing for the number of cells read; the
defaults within that limit, within a few standard errors, or off by less than the candidate by a margin; with or
without a confirmation on the stopping rows): how often each fires on the books without an interaction, how often
it finds the planted pair, what it does to the pick, and every cell past the limit outside the planted pair.
`--truths mains+s motor+s` adds those books with an interaction planted in one cell of two of their rating factors
(on "mains" the pair book's cell, power above 150 and vehicle age below 3, 4.7% of the exposure; on "motor" new cars
of 11 or more power units, 5.1%), the true rate there times exp(s) and the claims drawn from it, the rows the same
seed for seed. On those books and the ones without, the report adds what the two-way check read (each cell past its
limit, its share of the planted cell), what each of several rules for moving a pick of one table per factor to order
2 deploys, the rebalance's flips, and a banded GLM (Poisson, exposure offset, decile bands) beside what is deployed;
then what the page's procedure deploys: how far its refit on every row fell behind the judged fit and whether the
two fits' tree counts mark it, and what keeping a pick whose cells the defaults share cost against order 2 and
against the defaults pruned with `se_rule=0` on the stopping rows (kept as judged and in the refit, beside the
candidates; no rule picks it).
Seeds from 101 on are held out: no rule of the guide was chosen on books of those seeds, so what a rule scores on
them is out of sample. Where runs of both samples are reported together, the report is given for each sample apart,
then the move rules and what the rule finds side by side, with each move rule's difference to the guide's rule and
its standard error. `--json` keeps every run's figures, and `--report` reads such files back and reports on them
together (to merge runs made apart):

    python bench/accuracy.py --choose --sizes 20000 --seeds 10 --json choose20k.json
    python bench/accuracy.py --choose --report choose20k.json choose200k.json

With `--stop-draws K` the bench fits each book of `--sizes`, `--truths` and seeds on every row K times, each time
with a new draw of its stopping rows (the first the refit's rows of `--choose`): the defaults pruned with `se_rule=0`
on those rows, as the guide's step 5 deploys them, and order 2 beside them; it reports per book the pairs kept, the
planted pair kept, and both excess deviances, draw by draw in the log and as ranges in the table:

    python bench/accuracy.py --stop-draws 8 --truths mains motor+0.4 --sizes 200000 --seeds 3 --first-seed 101

Each figure is the mean over the seeds, with the standard deviation over the seeds after "+-" when there are
several. Run it under `taskset` and `nice` on a shared machine; `--n-jobs` sets the fit threads (the figures are
the same bits at every thread count). The "s" column is the seconds per fit; the ridge refits are by far the
slowest choices at every size.
"""

import argparse
import json
import platform
import re
import sys
import time
from statistics import NormalDist

import numpy as np

import vostrel._vostrel as vr

TEST_ROWS = 100_000
HOLDOUT_SHARE = 0.2


class Book:
    """A kind of book: how its rows are drawn, its feature names and the relativities read off its tables."""

    def __init__(self, name, draw, names, reads, pair=None, line=False, test_seed=10_000, cell=None, cell_label=None):
        self.name, self.draw, self.names, self.reads = name, draw, names, reads
        self.pair, self.line, self.test_seed = pair, line, test_seed
        # The cell where an interaction is (or can be) planted: a mask over (x, cat_x), its label, and its pair.
        self.cell, self.cell_label = cell, cell_label
        self.n_features = len(names)


# --- the two small books: four factors, with or without one planted interaction

REGIONS = np.array(["north", "south", "east", "west", "centre"])
REGION_EFFECT = {"north": 1.0, "south": 1.3, "east": 1.1, "west": 0.9, "centre": 1.2}
TRUE_AGE = float(np.exp(0.02 * (70 - 20)))     # age 20 against age 70


def small_cell(x, cat_x):
    """New powerful cars: the cell of the pair book's interaction (power above 150, vehicle age below 3)."""
    return (x[:, 1] > 150) & (x[:, 2] < 3)


def draw_small(n, seed, factor):
    """Rows of a four-factor book and their true claim frequency per unit of exposure, the rate of new powerful
    cars times `factor`."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n)
    power = rng.uniform(40, 200, n)
    vehicle_age = rng.uniform(0, 20, n)
    region = REGIONS[rng.integers(0, len(REGIONS), n)]
    exposure = rng.uniform(0.1, 1.0, n).astype(np.float32)
    rate = (0.1 * np.exp(-0.02 * (age - 45)) * np.sqrt(power / 100) * np.exp(-0.03 * vehicle_age)
            * np.vectorize(REGION_EFFECT.get)(region))
    if factor != 1.0:
        rate *= np.where((power > 150) & (vehicle_age < 3), factor, 1.0)
    claims = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack([age, power, vehicle_age]).astype(np.float32)
    return x, [region], claims, exposure, rate


SMALL_READS = [("age 20/70 cells", "age", 20.0, 70.0, TRUE_AGE),
               ("south/north", "region", "south", "north", REGION_EFFECT["south"] / REGION_EFFECT["north"])]

# --- the motor book: ten factors of mixed strength, correlated, no interaction

AREAS = np.array(list("ABCDEF"))
AREA_EFFECT = np.array([1.0, 1.08, 1.18, 1.32, 1.5, 1.75])
MOTOR_REGIONS = np.array([f"R{i:02d}" for i in range(12)])
MOTOR_REGION_P = np.array([14, 12, 11, 10, 9, 8, 8, 7, 6, 6, 5, 4], float) / 100
MOTOR_REGION_EFFECT = np.array([1.0, 0.92, 1.1, 0.85, 1.18, 0.95, 1.05, 1.25, 0.9, 1.0, 1.12, 0.8])
BRANDS = np.array([f"B{i}" for i in range(8)])
BRAND_P = np.array([25, 18, 15, 12, 10, 8, 7, 5], float) / 100
BRAND_EFFECT = np.array([1.0, 1.03, 0.97, 1.06, 0.95, 1.08, 1.0, 1.1])
MOTOR_NAMES = ["driver_age", "experience", "claim_free_years", "vehicle_power", "vehicle_age", "density",
               "area", "region", "fuel", "brand"]


def driver_age_effect(age):
    """Young drivers are the riskiest; the curve rises again gently after 70."""
    return np.exp(0.55 * np.exp(-(age - 18) / 6) + 0.25 * np.maximum(age - 70, 0) / 15)


def experience_effect(years):
    return np.exp(-0.35 * (1 - np.exp(-years / 2.5)))


def claim_free_effect(years):
    return np.exp(-0.04 * np.minimum(years, 15))


def motor_cell(x, cat_x):
    """New cars of 11 or more power units: 5% of the motor book's exposure, across two of its quartile cells."""
    return (x[:, 3] >= 11) & (x[:, 4] == 0)


def draw_motor(n, seed, factor=1.0):
    """Rows of the ten-factor motor book and their true claim frequency per unit of exposure, the rate of new
    powerful cars (motor_cell) times `factor`."""
    rng = np.random.default_rng(seed)
    age = 18 + 67 * rng.beta(2.0, 3.5, n)
    experience = np.maximum(age - (18 + rng.exponential(3.0, n)), 0)
    claim_free = np.floor(experience * rng.beta(3.0, 1.2, n))
    vehicle_power = rng.integers(4, 16, n) - np.floor(rng.exponential(1.5, n)).clip(0, 8)
    vehicle_power = np.maximum(vehicle_power, 4)
    vehicle_age = np.floor(rng.exponential(6.0, n)).clip(0, 30)
    density = np.exp(rng.normal(5.5, 1.8, n)).clip(1, 30000)
    area = np.clip(np.floor((np.log(density) - 1.5) / 1.4 + rng.normal(0, 0.6, n)), 0, 5).astype(int)
    region = rng.choice(len(MOTOR_REGIONS), n, p=MOTOR_REGION_P)
    diesel = rng.random(n) < 0.45
    brand = rng.choice(len(BRANDS), n, p=BRAND_P)
    exposure = np.where(rng.random(n) < 0.4, 1.0, rng.uniform(0.05, 1.0, n)).astype(np.float32)
    rate = (0.1 * driver_age_effect(age) * experience_effect(experience) * claim_free_effect(claim_free)
            * np.exp(0.04 * (vehicle_power - 4)) * np.exp(-0.012 * vehicle_age) * density ** 0.04
            * AREA_EFFECT[area] * MOTOR_REGION_EFFECT[region] * np.where(diesel, 1.1, 1.0) * BRAND_EFFECT[brand])
    if factor != 1.0:
        rate *= np.where((vehicle_power >= 11) & (vehicle_age == 0), factor, 1.0)
    claims = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack([age, experience, claim_free, vehicle_power, vehicle_age, density]).astype(np.float32)
    cat_x = [AREAS[area], MOTOR_REGIONS[region], np.where(diesel, "diesel", "petrol"), BRANDS[brand]]
    return x, cat_x, claims, exposure, rate


MOTOR_READS = [
    ("area F/A", "area", "F", "A", float(AREA_EFFECT[5] / AREA_EFFECT[0])),
    ("driver age 20/45", "driver_age", 20.0, 45.0, float(driver_age_effect(20.0) / driver_age_effect(45.0))),
    ("claim-free 10/0", "claim_free_years", 10.0, 0.0, float(claim_free_effect(10.0) / claim_free_effect(0.0))),
]

SMALL_CELL_LABEL = "power > 150, vehicle age < 3"
MOTOR_CELL_LABEL = "vehicle power >= 11, vehicle age 0"
BOOKS = {
    "mains": Book("mains", lambda n, s: draw_small(n, s, 1.0), ["age", "power", "vehicle_age", "region"],
                  SMALL_READS, line=True, test_seed=10_000, cell=small_cell, cell_label=SMALL_CELL_LABEL),
    "pair": Book("pair", lambda n, s: draw_small(n, s, 1.5), ["age", "power", "vehicle_age", "region"],
                 SMALL_READS, pair=[1, 2], line=True, test_seed=10_001, cell=small_cell, cell_label=SMALL_CELL_LABEL),
    "motor": Book("motor", draw_motor, MOTOR_NAMES, MOTOR_READS, test_seed=10_002, cell=motor_cell,
                  cell_label=MOTOR_CELL_LABEL),
}
PLANTED_PAIRS = {"mains": [1, 2], "motor": [3, 4]}
PLANTED_CELLS = f"mains: {SMALL_CELL_LABEL}; motor: {MOTOR_CELL_LABEL}"


def book_named(name):
    """The book of a truth's name: one of BOOKS, or "mains+s" / "motor+s", that book with an interaction planted
    in its cell of two of its rating factors (the true rate there times exp(s), the claims drawn from it; the
    rows and their exposure are those of the book without it, seed for seed)."""
    if name not in BOOKS:
        base, plus, strength = name.partition("+")
        if base not in PLANTED_PAIRS or not plus:
            raise argparse.ArgumentTypeError(f"unknown truth {name!r}")
        factor = float(np.exp(float(strength)))
        draw = {"mains": lambda n, s: draw_small(n, s, factor), "motor": lambda n, s: draw_motor(n, s, factor)}[base]
        b = BOOKS[base]
        BOOKS[name] = Book(name, draw, b.names, b.reads, pair=PLANTED_PAIRS[base], line=b.line,
                           test_seed=b.test_seed, cell=b.cell, cell_label=b.cell_label)
    return BOOKS[name]


def truth_rank(name):
    """Where a truth's runs sit in a report: the bench's books in their order, each with its planted copies."""
    base = name.partition("+")[0]
    return (list(PLANTED_PAIRS) + ["pair"]).index(base) if base in PLANTED_PAIRS or base == "pair" else 99, name


def main_relativity(export, name, a, b):
    """The main-effect table of `name`: its relativity at value a over that at value b (1 when the model has
    no such table: it never split on the feature alone)."""
    table = next((t for t in export["tables"] if t["feature_names"] == [name]), None)
    if table is None:
        return 1.0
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


def holdout_mask(n, seed):
    """The fixed early-stopping rows of a book: 20% of its rows, drawn apart from the book's own draws."""
    return np.random.default_rng([seed, 77]).random(n) < HOLDOUT_SHARE


def booster(ctx, **options):
    base = dict(objective="poisson", seed=ctx["seed"], n_jobs=ctx["args"].n_jobs)
    if ctx["stopping"] == "fraction":
        base["validation_fraction"] = HOLDOUT_SHARE
    base.update(options)
    return vr._Booster(**base)


def exported(model, ctx):
    return json.loads(model.tables(ctx["x"], ref_measure="exposure", exposure=ctx["exposure"], cat_x=ctx["cat_x"]))


# Each choice fits (or reuses) a model and returns (predictor, export, extra); `extra` holds what the choice
# reports beyond the scores (trees, the pruning report's verdicts, the rebalance's adoption).
def tree_choice(**options):
    def run(ctx):
        model = booster(ctx, **options).fit(ctx["x"], ctx["claims"], **ctx["fit_kw"])
        return model, exported(model, ctx), {"trees": model.n_trees}
    return run


def keepset_choice(rebalance):
    def run(ctx):
        model = ctx["defaults"]()
        mains = [[i] for i in range(ctx["book"].n_features)]
        # With both budgets 0 this is the model apply_keepset returns, and it reports whether the rebalance
        # was adopted.
        tm, _, _, report = model.apply_keepset_budgeted(ctx["x"], ctx["claims"], ctx["weight"], mains, 0,
                                                        exposure=ctx["exposure"], cat_x=ctx["cat_x"],
                                                        rebalance=rebalance)
        extra = {"trees": model.n_trees}
        if rebalance:
            extra["adopted"] = json.loads(report)["adopted"]
        return tm, json.loads(tm.tables()), extra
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
        pair = ctx["book"].pair
        extra = {"trees": model.n_trees}
        z = lambda s: s["mean_gain"] / s["se_gain"] if s["se_gain"] else None  # noqa: E731
        if pair is not None:
            found = next((s for s in report["table_scores"] if s["u"] == pair), None)
            extra.update(pair_kept=pair in report["kept"], pair_gain_se=None if found is None else z(found))
        spurious = [s for s in report["table_scores"] if len(s["u"]) > 1 and s["u"] != pair]
        extra["spurious_kept"] = sum(1 for u in report["kept"] if len(u) > 1 and u != pair)
        zs = [v for v in map(z, spurious) if v is not None]
        extra["spurious_max_se"] = max(zs) if zs else None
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


def run_book(args, book, n, stopping, seed, choices, test):
    x, cat_x, claims, exposure, _ = book.draw(n, seed)
    fit_kw = dict(exposure=exposure, cat_x=cat_x, feature_names=book.names)
    mask = holdout_mask(n, seed) if stopping == "holdout" else None
    if mask is not None:
        fit_kw["es_holdout"] = mask
    cache = {}
    ctx = dict(args=args, book=book, seed=seed, stopping=stopping, x=x, cat_x=cat_x, claims=claims,
               exposure=exposure, weight=np.ones(n, np.float32), fit_kw=fit_kw)

    def defaults():
        if "defaults" not in cache:
            cache["defaults"] = booster(ctx).fit(x, claims, **fit_kw)
        return cache["defaults"]

    def prune_fit(n_fit):
        # The fit on the first 80% stops on its own rows (the fixed mask's share of them, or its own draw), so
        # the last 20%, which choose the tables, neither train nor stop it.
        if "prune" not in cache:
            kw = dict(exposure=exposure[:n_fit], cat_x=[c[:n_fit] for c in cat_x], feature_names=book.names)
            if mask is not None:
                kw["es_holdout"] = mask[:n_fit]
            cache["prune"] = booster(ctx).fit(x[:n_fit], claims[:n_fit], **kw)
        return cache["prune"]

    ctx.update(defaults=defaults, prune_fit=prune_fit)
    tx, tcat, _, texp, trate = test
    out = {}
    for name in choices:
        t0 = time.perf_counter()
        if name == "defaults":
            model = defaults()
            predictor, export, extra = model, exported(model, ctx), {"trees": model.n_trees}
        else:
            predictor, export, extra = CHOICES[name](ctx)
        excess, rms = score(predictor.predict(tx, cat_x=tcat), trate, texp)
        reads = [main_relativity(export, feature, a, b) for _, feature, a, b, _ in book.reads]
        if book.line:
            reads.insert(0, age_slope_relativity(export, x[:, 0].astype(np.float64), exposure.astype(np.float64)))
        r = out[name] = dict(excess=excess, rms=rms, reads=reads, seconds=time.perf_counter() - t0, **extra)
        note = " ".join(f"{k} {v}" for k, v in extra.items() if k != "trees")
        print(f"  n={n} {book.name} {stopping} seed={seed} {name}: excess {excess:.2f} rms {rms:.3f} "
              f"reads {' '.join(f'{v:.2f}' for v in reads)} trees {r['trees']} ({r['seconds']:.1f} s) {note}",
              file=sys.stderr, flush=True)
    return out


def spread(values, fmt):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt.format(values[0])
    return f"{fmt.format(np.mean(values))} +- {fmt.format(np.std(values, ddof=1))}"


def mean_se(values):
    """The mean with its standard error over the values; one value has none."""
    if len(values) == 1:
        return f"{values[0]:+.2f}"
    return f"{np.mean(values):+.2f} ± {np.std(values, ddof=1) / np.sqrt(len(values)):.2f}"


def paired(values, base):
    d = np.asarray(values) - np.asarray(base)
    if len(d) == 1:
        return f"{d[0]:+.2f}"
    return f"{d.mean():+.2f} +- {d.std(ddof=1) / np.sqrt(len(d)):.2f}"


def notes(runs, name, book):
    col = lambda key: [r[name].get(key) for r in runs]  # noqa: E731
    parts = []
    if runs[0][name].get("pair_kept") is not None:
        kept = col("pair_kept")
        parts.append(f"pair kept {sum(kept)}/{len(kept)} ({spread(col('pair_gain_se'), '{:.1f}')} se)")
    if "spurious_kept" in runs[0][name]:
        parts.append(f"{spread(col('spurious_kept'), '{:.1f}')} {'other ' if book.pair else ''}interactions "
                     f"kept, best at {spread(col('spurious_max_se'), '{:.1f}')} se")
    if "adopted" in runs[0][name]:
        adopted = col("adopted")
        parts.append(f"adopted {sum(adopted)}/{len(adopted)}")
    return "; ".join(parts) or "-"


def print_table(book, n, stopping, runs, choices):
    label = "es_holdout (fixed 20%)" if stopping == "holdout" else "validation_fraction=0.2"
    print(f"\n## {book.name}, {n} rows, {len(runs)} seed(s), stopping on {label}\n")
    reads = [f"{lab} (true {true:.2f})" for lab, _, _, _, true in book.reads]
    if book.line:
        reads.insert(0, f"age 20/70 line (true {TRUE_AGE:.2f})")
    print("| choice | excess deviance x 1e4 | vs defaults | rms log | " + " | ".join(reads) + " | trees | notes | s |")
    print("|---" * (7 + len(reads)) + "|")
    base = [r["defaults"]["excess"] for r in runs]
    for name in choices:
        col = lambda key: [r[name].get(key) for r in runs]  # noqa: E731
        read_cols = " | ".join(spread([r[name]["reads"][i] for r in runs], "{:.2f}") for i in range(len(reads)))
        vs = "-" if name == "defaults" else paired(col("excess"), base)
        print(f"| {DESCRIPTION[name]} | {spread(col('excess'), '{:.2f}')} | {vs} | {spread(col('rms'), '{:.3f}')} | "
              f"{read_cols} | {spread(col('trees'), '{:.0f}')} | {notes(runs, name, book)} | "
              f"{np.mean(col('seconds')):.1f} |", flush=True)



# --- the page's procedure, run on the bench's books: choosing among a few candidates on test rows of the book

# The candidates of the guide's procedure, simplest first: the order the choice rules read them in. The two
# keep-sets and max_interaction_order=1 give one table per factor; order 2 adds pairs, the defaults triples, and
# the bags average four models of them.
CANDIDATES = ["mains_rebalance", "mains", "order1", "order2", "defaults", "bags"]
CANDIDATE_OPTIONS = {"defaults": {}, "order1": dict(max_interaction_order=1), "order2": dict(max_interaction_order=2),
                     "bags": dict(n_bags=4, bag_subsample=0.8, validation_fraction=HOLDOUT_SHARE)}
# Simplicity orders the rules are measured with; each is a list of the candidates, simplest first.
ORDERS = {"keep-set first": ["mains_rebalance", "order1", "order2", "defaults", "bags"],
          "order 1 first": ["order1", "mains_rebalance", "order2", "defaults", "bags"],
          "plain keep-set first": ["mains", "order1", "order2", "defaults", "bags"]}
TEST_SHARE = 0.25                              # the page's test rows: a quarter of the book


def segments(book, x, cat_x):
    """Rows of a book's telling levels: the ends of its strong factors and, on the small books, the cell of the
    planted interaction (a label and a mask each)."""
    if book.name.partition("+")[0] == "motor":
        age, claim_free, area = x[:, 0], x[:, 2], cat_x[0]
        return [("claim-free >= 10", claim_free >= 10), ("claim-free 0", claim_free == 0),
                ("area F", area == "F"), ("area A", area == "A"), ("driver age < 21", age < 21),
                (MOTOR_CELL_LABEL, motor_cell(x, cat_x))]
    age, power, vehicle_age, region = x[:, 0], x[:, 1], x[:, 2], cat_x[0]
    return [("age < 25", age < 25), ("age > 70", age > 70), ("south", region == "south"),
            ("power > 150, vehicle age < 3", (power > 150) & (vehicle_age < 3))]


def quartile_bands(values, fit_values):
    """Each value's band among four of the fit rows' quartiles (the levels themselves for a categorical)."""
    if values.dtype.kind in "US":
        levels = np.unique(fit_values)
        return np.minimum(np.searchsorted(levels, values), len(levels) - 1), [str(v) for v in levels]
    cuts = np.unique(np.quantile(fit_values, [0.25, 0.5, 0.75]))
    return np.searchsorted(cuts, values, side="right"), [f"<= {cuts[0]:g}"] + [
        f"{a:g}-{b:g}" for a, b in zip(cuts, cuts[1:])] + [f"> {cuts[-1]:g}"]


def two_way(y, mu, a, b, n_b):
    """Actual against expected in every cell of two banded factors (b of n_b bands): (claims, A/E, departure in
    noise units) of each non-empty cell, the departure being (A - E) / sqrt(E)."""
    cells = a * n_b + b
    actual = np.bincount(cells, weights=y)
    expected = np.bincount(cells, weights=mu)
    used = expected > 0
    return actual[used], actual[used] / expected[used], (actual[used] - expected[used]) / np.sqrt(expected[used])


def glm_design(columns, bands):
    """The one-hot design of a banded GLM: an intercept, then every band of every factor but its first."""
    parts = [np.ones((len(columns[0]), 1))]
    for values, (kind, cuts) in zip(columns, bands):
        index = np.searchsorted(cuts, values, side="right") if kind == "num" else np.searchsorted(cuts, values)
        parts.append((index[:, None] == np.arange(1, len(cuts) + (kind == "num"))[None, :]).astype(np.float64))
    return np.hstack(parts)


def banded_glm(x, cat_x, claims, exposure, fresh_x, fresh_cat, fresh_rate, fresh_e):
    """A practical banded GLM's excess deviance x 1e4 on the fresh policies: Poisson, log link, log exposure as
    offset, decile bands of each numeric factor and the levels of each categorical one, fitted by Newton steps."""
    columns = [x[:, j].astype(np.float64) for j in range(x.shape[1])] + list(cat_x)
    fresh_columns = [fresh_x[:, j].astype(np.float64) for j in range(fresh_x.shape[1])] + list(fresh_cat)
    bands = [("num", np.unique(np.quantile(c, np.linspace(0.1, 0.9, 9)))) if c.dtype.kind == "f"
             else ("cat", np.unique(c)) for c in columns]
    X, y, offset = glm_design(columns, bands), claims.astype(np.float64), np.log(exposure.astype(np.float64))
    beta = np.zeros(X.shape[1])
    beta[0] = np.log(y.sum() / exposure.astype(np.float64).sum())
    for _ in range(25):
        mu = np.exp(X @ beta + offset)
        step = np.linalg.solve(X.T @ (X * mu[:, None]) + 1e-8 * np.eye(len(beta)), X.T @ (y - mu))
        beta += step
        if np.abs(step).max() < 1e-8:
            break
    return score(np.exp(glm_design(fresh_columns, bands) @ beta), fresh_rate, fresh_e)[0]


def split(n, seed):
    """A book's rows in the page's procedure: its test rows, the stopping rows among the others (a mask over
    them) and the refit's stopping rows among all of them."""
    rng = np.random.default_rng([seed, 74])
    test = rng.random(n) < TEST_SHARE
    stop = rng.random(int((~test).sum())) < HOLDOUT_SHARE
    return test, stop, rng.random(n) < HOLDOUT_SHARE


def choice_run(args, book, n, seed, fresh):
    """One book of the page's procedure: every candidate fitted on the fit rows (stopped on the fixed stopping
    rows drawn among them, the bags on their own), judged on the test rows, scored against the truth; then each
    fitted again on every row of the book, with stopping rows drawn among them."""
    x, cat_x, claims, exposure, rate = book.draw(n, seed)
    test, stop, stop_all = split(n, seed)
    fit = ~test
    sub = lambda rows: (x[rows], [c[rows] for c in cat_x], claims[rows], exposure[rows])  # noqa: E731
    n_num = x.shape[1]
    tx, tcat, ty, te = sub(test)
    fx, fcat, fy, fe = sub(fit)
    y, e = ty.astype(np.float64), te.astype(np.float64)
    true_mu = rate[test] * e
    fresh_x, fresh_cat, _, fresh_e, fresh_rate = fresh

    def fitted(rows_x, rows_cat, rows_y, rows_e, mask, options):
        kw = dict(exposure=rows_e, cat_x=rows_cat, feature_names=book.names)
        if "validation_fraction" not in options:
            kw["es_holdout"] = mask
        return vr._Booster(objective="poisson", seed=seed, n_jobs=args.n_jobs, **options).fit(rows_x, rows_y, **kw)

    def candidates(rows_x, rows_cat, rows_y, rows_e, mask):
        models, seconds = {}, {}
        for name, options in CANDIDATE_OPTIONS.items():
            t0 = time.perf_counter()
            models[name] = fitted(rows_x, rows_cat, rows_y, rows_e, mask, options)
            seconds[name] = time.perf_counter() - t0
        mains = [[i] for i in range(book.n_features)]
        ones = np.ones(len(rows_y), np.float32)
        models["mains"] = models["defaults"].apply_keepset(rows_x, rows_y, ones, mains, exposure=rows_e,
                                                           cat_x=rows_cat)
        models["mains_rebalance"], _, _, report = models["defaults"].apply_keepset_budgeted(
            rows_x, rows_y, ones, mains, 0, exposure=rows_e, cat_x=rows_cat, rebalance=True)
        return models, json.loads(report), seconds

    t0 = time.perf_counter()
    models, rebalance, seconds = candidates(fx, fcat, fy, fe, stop)
    adopted = rebalance["adopted"]
    fit_seconds = time.perf_counter() - t0
    # The rebalance report keeps the decision's margin: its deciding rows' deviance before and after the step.
    run = dict(truth=book.name, rows=n, seed=seed, test_rows=int(test.sum()), test_claims=float(y.sum()),
               adopted=adopted, rebalance=rebalance, seconds=seconds, candidates={})
    dev = {}
    seg = segments(book, tx, tcat)
    fresh_seg = segments(book, fresh_x, fresh_cat)
    fresh_true = fresh_rate * fresh_e.astype(np.float64)
    for name in CANDIDATES:
        mu = models[name].predict(tx, cat_x=tcat) * e
        dev[name] = 2 * (y * np.log(np.where(y > 0, y, 1) / mu) * (y > 0) - (y - mu))
        fresh_hat = models[name].predict(fresh_x, cat_x=fresh_cat)
        run["candidates"][name] = dict(
            test_deviance=float(dev[name].sum() / e.sum()),
            excess=score(fresh_hat, fresh_rate, fresh_e)[0], trees=getattr(models[name], "n_trees", None),
            # Per level: the test rows' claims, the candidate's A/E there, the truth's A/E on the same rows, and
            # the candidate's expected over the truth's on the fresh rows (its misfit with the noise averaged out).
            levels={label: dict(claims=float(y[rows].sum()), ae=float(y[rows].sum() / mu[rows].sum()),
                                truth_ae=float(y[rows].sum() / true_mu[rows].sum()),
                                misfit=float((fresh_hat * fresh_e)[frows].sum() / fresh_true[frows].sum()))
                    for (label, rows), (_, frows) in zip(seg, fresh_seg)})
    run["truth_levels"] = {label: float(y[rows].sum() / true_mu[rows].sum()) for label, rows in seg}
    # The paired standard error of every two candidates' difference on the test rows, per unit of exposure.
    run["paired_se"] = {a: {b: float(np.sqrt(len(y)) * (dev[a] - dev[b]).std() / e.sum()) for b in CANDIDATES}
                        for a in CANDIDATES}

    # The two-way check: the pairs the pruning report ranks highest (pruned on the stopping rows, which trained
    # no tree), each candidate's A/E over the test rows in the cells of the top pair's quartile bands.
    fit_idx = np.flatnonzero(stop).tolist()
    pruned, report_json = models["defaults"].prune_to_tables(fx, fy, np.ones(len(fy), np.float32), fit_idx,
                                                             exposure=fe, cat_x=fcat, se_rule=0.0)
    # The defaults pruned with se_rule=0 on the stopping rows: what the pruning section offers where an interaction
    # is expected, scored beside the candidates (it is not one of them, so no rule picks it).
    run["pruned0"] = dict(excess=score(pruned.predict(fresh_x, cat_x=fresh_cat), fresh_rate, fresh_e)[0],
                          kept=json.loads(report_json)["kept"])
    pairs = sorted((s for s in json.loads(report_json)["table_scores"] if len(s["u"]) == 2),
                   key=lambda s: -s["mean_gain"])
    column = lambda rows_x, rows_cat, j: rows_x[:, j] if j < n_num else rows_cat[j - n_num]  # noqa: E731
    run["pairs"] = [dict(u=s["u"], gain_se=s["mean_gain"] / s["se_gain"] if s["se_gain"] else None)
                    for s in pairs[:3]]
    run["planted_rank"] = next((i for i, s in enumerate(pairs) if s["u"] == book.pair), None) if book.pair else None
    # Every cell is kept, on the test rows and on the stopping rows (which trained no tree), so that the check's
    # rules can be measured from the saved runs: its actual claims and its expected claims under each candidate
    # and the truth.
    sx, scat, sy, s_e = fx[stop], [c[stop] for c in fcat], fy[stop].astype(np.float64), fe[stop].astype(np.float64)
    stop_true = rate[np.flatnonzero(fit)[stop]] * s_e
    run["two_way"] = []
    for top in pairs[:2]:
        i, j = top["u"]
        a, a_names = quartile_bands(column(tx, tcat, i), column(fx, fcat, i))
        b, b_names = quartile_bands(column(tx, tcat, j), column(fx, fcat, j))
        sa, _ = quartile_bands(column(sx, scat, i), column(fx, fcat, i))
        sb, _ = quartile_bands(column(sx, scat, j), column(fx, fcat, j))
        n_cells = len(a_names) * len(b_names)
        def cells(yy, mu, aa, bb):
            """Each cell's actual and expected claims."""
            index = aa * len(b_names) + bb
            return (np.bincount(index, weights=yy, minlength=n_cells),
                    np.bincount(index, weights=mu, minlength=n_cells))
        reading = dict(u=top["u"], test={}, stop={})
        # The share of each cell's true expected claims on the test rows that lies in the book's planted cell.
        inside, total = cells(y, true_mu * book.cell(tx, tcat), a, b)[1], cells(y, true_mu, a, b)[1]
        reading["planted_share"] = (inside / np.where(total > 0, total, 1)).tolist()
        for name in CANDIDATES + ["truth"]:
            mu = true_mu if name == "truth" else models[name].predict(tx, cat_x=tcat) * e
            smu = stop_true if name == "truth" else models[name].predict(sx, cat_x=scat) * s_e
            for key, (actual, expected) in (("test", cells(y, mu, a, b)), ("stop", cells(sy, smu, sa, sb))):
                reading[key][name] = dict(actual=actual.tolist(), expected=expected.tolist())
            _, _, z = two_way(y, mu, a, b, len(b_names))
            if name == "truth":
                run.setdefault("truth_two_way_max_z", []).append(float(np.abs(z).max()))
            else:
                run["candidates"][name].setdefault("two_way_max_z", []).append(float(np.abs(z).max()))
        run["two_way"].append(reading)

    # Beside the candidates, not one of them: a Poisson GLM with an exposure offset on decile bands of every
    # numeric factor and every level of the categorical ones, fitted on the fit rows and again on every row.
    run["glm"] = dict(excess=banded_glm(fx, fcat, fy, fe, fresh_x, fresh_cat, fresh_rate, fresh_e))
    t0 = time.perf_counter()
    if not args.no_refit:
        run["glm"]["refit_excess"] = banded_glm(x, cat_x, claims, exposure, fresh_x, fresh_cat, fresh_rate, fresh_e)
        refits, refit_rebalance, _ = candidates(x, cat_x, claims, exposure, stop_all)
        run["refit_adopted"], run["refit_rebalance"] = refit_rebalance["adopted"], refit_rebalance
        all_idx = np.flatnonzero(stop_all).tolist()
        pruned, report_json = refits["defaults"].prune_to_tables(x, claims, np.ones(n, np.float32), all_idx,
                                                                 exposure=exposure, cat_x=cat_x, se_rule=0.0)
        run["pruned0"]["refit_excess"] = score(pruned.predict(fresh_x, cat_x=fresh_cat), fresh_rate, fresh_e)[0]
        run["pruned0"]["refit_kept"] = json.loads(report_json)["kept"]
        for name in CANDIDATES:
            fresh_hat = refits[name].predict(fresh_x, cat_x=fresh_cat)
            run["candidates"][name]["refit_excess"] = score(fresh_hat, fresh_rate, fresh_e)[0]
            run["candidates"][name]["refit_trees"] = getattr(refits[name], "n_trees", None)
            run["candidates"][name]["refit_levels"] = {
                label: float((fresh_hat * fresh_e)[frows].sum() / fresh_true[frows].sum())
                for label, frows in fresh_seg}
    run["fit_seconds"], run["refit_seconds"] = fit_seconds, time.perf_counter() - t0
    c = run["candidates"]
    print(f"  {book.name} n={n} seed={seed}: " + " ".join(
        f"{k} {c[k]['excess']:.2f}/{c[k].get('refit_excess', float('nan')):.2f} ({c[k]['test_deviance']:.5f})"
        for k in CANDIDATES) + f"; adopted {adopted}; {fit_seconds:.0f} s + {run['refit_seconds']:.0f} s",
        file=sys.stderr, flush=True)
    return run


RULES = {"lowest": None, "simplest within 2 se": 2.0, "simplest within 1 se": 1.0,
         "simplest within 1 se, two-way checked": 1.0}
ONE_TABLE_PER_FACTOR = {"mains_rebalance", "mains", "order1"}


def pick(run, rule, order):
    """The candidate a rule picks from one run's test deviances: the lowest, or the first of `order` whose test
    deviance is within k paired standard errors (its difference to the lowest's) of the lowest; the checked rule
    then moves past the candidates of one table per factor when the pick fails the two-way check."""
    c = run["candidates"]
    lowest = min(order, key=lambda k: c[k]["test_deviance"])
    k = RULES[rule]
    if k is None:
        return lowest
    chosen = next(name for name in order
                  if c[name]["test_deviance"] - c[lowest]["test_deviance"] <= k * run["paired_se"][name][lowest])
    # Runs saved before the bench kept the two-way cells cannot be checked; their pick stands.
    checked = rule.endswith("checked") and chosen in ONE_TABLE_PER_FACTOR and "two_way" in run
    if checked and check_fires(run, chosen, *CHECK_RULES[PAGE_CHECK]):
        chosen = next(name for name in order if name not in ONE_TABLE_PER_FACTOR)
    return chosen


def book_groups(runs):
    """The runs by kind and size of book, in the bench's order."""
    groups = {}
    for r in sorted(runs, key=lambda r: (truth_rank(r["truth"]), r["rows"], r["seed"])):
        groups.setdefault((r["truth"], r["rows"]), []).append(r)
    return groups


def choice_report(runs):
    """For each group of books and each rule: how often it picks the candidate closest to the truth, the mean
    excess deviance of what it picks (and of that pick fitted again on every row), against the best candidate's
    and the defaults'."""
    groups = book_groups(runs)
    for r in runs:
        groups.setdefault(("every book", r["rows"]), []).append(r)
    for r in runs:
        groups.setdefault(("every book", "all"), []).append(r)
    has_refit = lambda group: all("refit_excess" in c for r in group for c in r["candidates"].values())  # noqa: E731
    for order_name, order in ORDERS.items():
        print(f"\n### The choice rules, simplest first: {' < '.join(order)}\n")
        print("| books | rows | runs | rule | picks the best | excess of the pick | over the best | "
              "refitted on every row | best candidate | defaults | picks |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for (truth, rows), group in groups.items():
            best = [min(order, key=lambda k: r["candidates"][k]["excess"]) for r in group]
            refit = has_refit(group)
            for rule in RULES:
                picks = [pick(r, rule, order) for r in group]
                ex = [r["candidates"][p]["excess"] for r, p in zip(group, picks)]
                re = [r["candidates"][p]["refit_excess"] for r, p in zip(group, picks)] if refit else None
                refitted = "-" if re is None else f"{np.mean(re):.2f} (closer on {sum(a < b for a, b in zip(re, ex))})"
                counts = " ".join(f"{k} {picks.count(k)}" for k in order if picks.count(k))
                best_ex = [r["candidates"][b]["excess"] for r, b in zip(group, best)]
                print(f"| {truth} | {rows} | {len(group)} | {rule} | {sum(p == b for p, b in zip(picks, best))} | "
                      f"{np.mean(ex):.2f} | {np.mean(ex) - np.mean(best_ex):.2f} | "
                      f"{refitted} | {np.mean(best_ex):.2f} | "
                      f"{np.mean([r['candidates']['defaults']['excess'] for r in group]):.2f} | {counts} |")
    print("\n### Each candidate, fitted on the fit rows and again on every row of the book (excess deviance x 1e4, "
          "mean; the refit's difference, mean +- its standard error over the runs, and on how many runs it was "
          "closer)\n")
    print("| books | rows | runs | " + " | ".join(CANDIDATES) + " |")
    print("|---|---|---|" + "---|" * len(CANDIDATES))
    for (truth, rows), group in groups.items():
        if truth == "every book":
            continue
        cells, refit = [], has_refit(group)
        for k in CANDIDATES:
            ex = np.array([r["candidates"][k]["excess"] for r in group])
            cell = f"{ex.mean():.2f}"
            if refit:
                d = np.array([r["candidates"][k]["refit_excess"] for r in group]) - ex
                se = d.std(ddof=1) / np.sqrt(len(d)) if len(d) > 1 else 0.0
                cell += f" -> {ex.mean() + d.mean():.2f} ({d.mean():+.2f} +- {se:.2f}, closer on {int((d < 0).sum())})"
            cells.append(cell)
        print(f"| {truth} | {rows} | {len(group)} | " + " | ".join(cells) + " |")
    print("\n### The telling levels on the test rows: the candidates' A/E (lowest-highest), the truth's A/E on the "
          "same rows, the claims, and the candidates' expected over the truth's on fresh rows (noise averaged out; "
          "refitted on every row after the arrow)\n")
    print("| books | rows | level | claims | candidates' A/E | truth's A/E | 1/sqrt(claims) | "
          "misfit, fit rows -> every row |")
    print("|---|---|---|---|---|---|---|---|")
    for (truth, rows), group in groups.items():
        if truth == "every book":
            continue
        refit = has_refit(group)
        for label in group[0]["truth_levels"]:
            lv = lambda k, key: [r["candidates"][k]["levels"][label][key] for r in group]  # noqa: E731
            claims = np.mean(lv("defaults", "claims"))
            aes = [a for k in CANDIDATES for a in lv(k, "ae")]
            mis = " ".join(f"{k} {np.mean(lv(k, 'misfit')):.3f}" + (
                f"->{np.mean([r['candidates'][k]['refit_levels'][label] for r in group]):.3f}" if refit else "")
                for k in ("mains_rebalance", "order1", "defaults", "bags"))
            print(f"| {truth} | {rows} | {label} | {claims:.0f} | {min(aes):.2f}-{max(aes):.2f} | "
                  f"{spread([r['truth_levels'][label] for r in group], '{:.2f}')} | {1 / np.sqrt(claims):.3f} | "
                  f"{mis} |")
    print("\n### The two-way check on the two pairs the pruning report ranks highest: the largest |A - E| / sqrt(E) "
          "over the cells of their quartile bands, on the test rows (mean over the runs; the truth's own in the "
          "last column)\n")
    print("| books | rows | planted pair's rank | " + " | ".join(CANDIDATES) + " | truth |")
    print("|---|---|---|" + "---|" * (len(CANDIDATES) + 1))
    for (truth, rows), group in groups.items():
        if truth == "every book":
            continue
        ranks = [r["planted_rank"] for r in group]
        rank = "-" if ranks[0] is None and truth != "pair" else " ".join(
            "none" if v is None else str(v + 1) for v in ranks)
        cols = [" / ".join(f"{np.mean([r['candidates'][k]['two_way_max_z'][i] for r in group]):.1f}" for i in range(2))
                for k in CANDIDATES]
        truth_z = " / ".join(f"{np.mean([r['truth_two_way_max_z'][i] for r in group]):.1f}" for i in range(2))
        print(f"| {truth} | {rows} | {rank} | " + " | ".join(cols) + f" | {truth_z} |")
    rebalance_report(runs)
    rebalance_gain_report(runs)
    check_report(runs)
    plant_report(runs)


def rebalance_gain(r):
    """What the rebalance gained as judged on one run's test rows: the plain keep-set's test deviance less the
    rebalanced one's, x 1e4."""
    c = r["candidates"]
    return 1e4 * (c["mains"]["test_deviance"] - c["mains_rebalance"]["test_deviance"])


def rebalance_gain_report(runs):
    """On the largest books, wherever the judged fit adopted the rebalance: what it gained on the test rows (with its
    paired standard error) and against the truth (the same difference of excess deviance), beside the two keep-sets'
    excess deviance and, where the run has its refits, the refit's decision and excess deviance. Then, on the books
    with refits where the refit declined an adopted rebalance, what deploying the judged fit where the rebalance
    gained more than a threshold on the test rows scores, against the refit and the judged fit."""
    largest = max(r["rows"] for r in runs)
    adopted = [r for r in runs if r["rows"] == largest and r["adopted"]]
    if adopted:
        print(f"\n### What the rebalance gained as judged, on the books of {largest} rows where the judged fit adopted it"
              "\n")
        print("| books | seed | on the test rows | against the truth | the judged fit, rebalanced / plain | "
              "the refit's decision, excess |")
        print("|---|---|---|---|---|---|")
        for r in sorted(adopted, key=lambda r: (truth_rank(r["truth"]), r["seed"])):
            c = r["candidates"]
            refit = "-" if "refit_adopted" not in r else (
                f"{'adopted' if r['refit_adopted'] else 'declined'}, {_refit(r, 'mains_rebalance'):.2f}")
            print(f"| {r['truth']} | {r['seed']} | {rebalance_gain(r):+.2f} ± "
                  f"{1e4 * r['paired_se']['mains']['mains_rebalance']:.2f} | "
                  f"{c['mains']['excess'] - c['mains_rebalance']['excess']:+.2f} | "
                  f"{c['mains_rebalance']['excess']:.2f} / {c['mains']['excess']:.2f} | {refit} |")
    declined = [r for r in runs if r["adopted"] and r.get("refit_adopted") is False]
    if not declined:
        return
    print("\n### Where the refit declined a rebalance adopted as judged: excess deviance x 1e4 of what is deployed "
          "(mean; in brackets on how many books it was the closer of the judged fit and the refit)\n")
    thresholds = (1.0, 2.0)
    print("| books | rows | books | the refit | the judged fit | " + " | ".join(
        f"the judged fit where the rebalance gained more than {t:g} on the test rows, else the refit"
        for t in thresholds) + " |")
    print("|---|---|---|---|---|" + "---|" * len(thresholds))
    for (truth, rows), group in book_groups(declined).items():
        judged = np.array([_judged(r) for r in group])
        refit = np.array([_refit(r, "mains_rebalance") for r in group])
        gain = np.array([rebalance_gain(r) for r in group])
        best = np.minimum(judged, refit)
        cols = [f"{v.mean():.2f} ({int((v == best).sum())})"
                for v in [refit, judged] + [np.where(gain > t, judged, refit) for t in thresholds]]
        print(f"| {truth} | {rows} | {len(group)} | " + " | ".join(cols) + " |")


def rebalance_report(runs):
    """How often the keep-set's rebalance decision differs between the procedure's fit and the refit on every row,
    its margin at both stages, and what each way of deploying the keep-set with rebalance=True scored against the
    truth: over every book, and over the books where the rule picked it."""
    runs = [r for r in runs if "refit_rebalance" in r]
    if not runs:
        return
    groups = book_groups(runs)
    # The margin of a decision: the deciding rows' deviance after the step less that before, per 1,000 of them
    # (below 0: adopted).
    def margin(rb):
        return 1e3 * (rb["holdout_deviance_after"] - rb["holdout_deviance_before"]) / rb["holdout_rows"]
    print("\n### The rebalance decision of the keep-set, in the procedure's fit and in the refit on every row\n")
    print("| books | rows | runs | adopted: fit rows | every row | adopted -> declined | declined -> adopted | "
          "margin per 1,000 deciding rows, fit rows (median of abs) | every row | the test rows agree with an "
          "adoption | the truth agrees, fit rows | every row |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (truth, rows), group in groups.items():
        ad = [r["adopted"] for r in group]
        re = [r["refit_adopted"] for r in group]
        c = lambda r, k, key="excess": r["candidates"][k][key]  # noqa: E731
        test_agree = [c(r, "mains_rebalance", "test_deviance") < c(r, "mains", "test_deviance")
                      for r in group if r["adopted"]]
        truth_fit = [c(r, "mains_rebalance") < c(r, "mains") for r in group if r["adopted"]]
        truth_all = [c(r, "mains_rebalance", "refit_excess") < c(r, "mains", "refit_excess")
                     for r in group if r["refit_adopted"]]
        print(f"| {truth} | {rows} | {len(group)} | {sum(ad)} | {sum(re)} | "
              f"{sum(a and not b for a, b in zip(ad, re))} | {sum(b and not a for a, b in zip(ad, re))} | "
              f"{np.median([abs(margin(r['rebalance'])) for r in group]):.3f} | "
              f"{np.median([abs(margin(r['refit_rebalance'])) for r in group]):.3f} | "
              f"{sum(test_agree)} of {len(test_agree)} | {sum(truth_fit)} of {len(truth_fit)} | "
              f"{sum(truth_all)} of {len(truth_all)} |")
    print("\n### Where the decision changed, and where not: the keep-set's excess deviance x 1e4 as judged (fitted on "
          "the fit rows, rebalance=True), refitted on every row with rebalance=True (the refit's own decision) and "
          "with rebalance=False (mean over the books; in brackets on how many the refit was closer to the truth than "
          "the judged fit); the margin of an adoption in standard errors of the deciding rows' noise (median)\n")
    print("| books | rows | decision: fit rows -> every row | books | judged fit | refit, rebalance=True | "
          "refit, rebalance=False | margin, fit rows |")
    print("|---|---|---|---|---|---|---|---|")
    kinds = {"adopted -> adopted": (True, True), "adopted -> declined": (True, False),
             "declined -> adopted": (False, True), "declined -> declined": (False, False)}
    for (truth, rows), group in groups.items():
        for kind, (a, b) in kinds.items():
            sub = [r for r in group if r["adopted"] == a and r["refit_adopted"] == b]
            if not sub:
                continue
            judged = [_judged(r) for r in sub]
            cols = [f"{np.mean(judged):.2f}"]
            for name in ("mains_rebalance", "mains"):
                ex = [_refit(r, name) for r in sub]
                cols.append(f"{np.mean(ex):.2f} ({sum(x < j for x, j in zip(ex, judged))})")
            zs = [decision_z(r) for r in sub if a]
            cols.append(f"{np.median(zs):.2f}" if zs else "-")
            print(f"| {truth} | {rows} | {kind} | {len(sub)} | " + " | ".join(cols) + " |")
    print("\n### Deploying the keep-set with rebalance=True: excess deviance x 1e4 of what is deployed (mean over the "
          "books; in brackets on how many books it was closer to the truth than the fit that was judged)\n")
    print("| books | rows | books | " + " | ".join(DEPLOY) + " |")
    print("|---|---|---|" + "---|" * len(DEPLOY))
    order = ORDERS["keep-set first"]
    for picked in (False, True):
        for (truth, rows), group in groups.items():
            if picked:
                group = [r for r in group if pick(r, "simplest within 1 se", order) == "mains_rebalance"]
            if not group:
                continue
            cells = []
            for how in DEPLOY.values():
                ex = [how(r) for r in group]
                closer = sum(a < r["candidates"]["mains_rebalance"]["excess"] for a, r in zip(ex, group))
                cells.append(f"{np.mean(ex):.2f} ({closer})")
            label = f"{truth}, picked by the rule" if picked else truth
            print(f"| {label} | {rows} | {len(group)} | " + " | ".join(cells) + " |")


def decision_z(r):
    """An adoption's margin, the deciding rows' fall in deviance, in standard errors of its noise: the rows'
    per-row standard deviation of the rebalanced less the plain keep-set's deviance taken from the test rows."""
    rb = r["rebalance"]
    book = book_named(r["truth"])
    # The test rows' exposure, drawn again as the run drew it (the saved runs keep the rows' count only).
    exposure = book.draw(r["rows"], r["seed"])[3]
    test = split(r["rows"], r["seed"])[0]
    test_exposure = float(exposure[test].astype(np.float64).sum())
    sd = r["paired_se"]["mains_rebalance"]["mains"] * test_exposure / np.sqrt(test.sum())
    return (rb["holdout_deviance_before"] - rb["holdout_deviance_after"]) / (sd * np.sqrt(rb["holdout_rows"]))


# Ways of deploying the keep-set with rebalance=True once it is chosen: the excess deviance of what each deploys.
def _judged(r):
    return r["candidates"]["mains_rebalance"]["excess"]


def _refit(r, name):
    return r["candidates"][name]["refit_excess"]


DEPLOY = {
    "the refit, its own decision (rebalance=True)": lambda r: _refit(r, "mains_rebalance"),
    "the refit, rebalance=False": lambda r: _refit(r, "mains"),
    "the refit with the judged decision's setting": lambda r: _refit(r, "mains_rebalance" if r["adopted"] else "mains"),
    "the refit if it keeps the judged decision, else the judged fit":
        lambda r: _refit(r, "mains_rebalance") if r["refit_adopted"] == r["adopted"] else _judged(r),
    "the refit, but the judged fit where the refit declined an adopted rebalance":
        lambda r: _judged(r) if r["adopted"] and not r["refit_adopted"] else _refit(r, "mains_rebalance"),
    "the refit, plain where the test rows judged the plain keep-set better": lambda r: _refit(
        r, "mains" if r["candidates"]["mains"]["test_deviance"] < r["candidates"]["mains_rebalance"]["test_deviance"]
        else "mains_rebalance"),
    "the judged fit": _judged,
}


def _z(cells, name):
    """Each cell's departure (A - E) / sqrt(E) under `name`, and which cells have expected claims."""
    actual, expected = np.asarray(cells[name]["actual"]), np.asarray(cells[name]["expected"])
    used = expected > 0
    z = np.zeros(len(expected))
    z[used] = (actual[used] - expected[used]) / np.sqrt(expected[used])
    return z, used


def bonferroni(m, alpha):
    """The departure a cell must pass so that m cells read exceed it by chance with probability alpha."""
    return NormalDist().inv_cdf(1 - alpha / (2 * m))


def check_limit(run, screen):
    """The departure a cell must pass: a number of standard errors, or ("bonferroni", alpha) over every cell of
    the pairs read."""
    if isinstance(screen, tuple):
        return bonferroni(sum(int(_z(p["test"], "truth")[1].sum()) for p in run["two_way"]), screen[1])
    return screen


def check_cells(run, name, screen, confirm=None, shared=None):
    """The two-way check on candidate `name` of one run: the cells it flags, as (reading, cell, departure under
    the candidate, under the defaults, on the stopping rows). A cell is flagged when its departure on the test
    rows is past the screen's limit under the candidate and the defaults fit it: by default, when its departure
    under the defaults is within the limit; with shared ("within", k), within k standard errors; with shared
    ("margin", m), when the candidate's departure exceeds the defaults' by more than m the same way. With
    `confirm`, only when the same cell on the stopping rows also departs the same way by more than `confirm`."""
    limit = check_limit(run, screen)
    flagged_cells = []
    for p in run["two_way"]:
        z, used = _z(p["test"], name)
        zd, _ = _z(p["test"], "defaults")
        if shared is None:
            fits = np.abs(zd) <= limit
        elif shared[0] == "within":
            fits = np.abs(zd) <= shared[1]
        else:
            fits = np.sign(z) * (z - zd) > shared[1]
        flagged = used & (np.abs(z) > limit) & fits
        zs, s_used = _z(p["stop"], name)
        if confirm is not None:
            flagged &= s_used & (np.sign(zs) == np.sign(z)) & (np.abs(zs) > confirm)
        flagged_cells += [(p, int(c), float(z[c]), float(zd[c]), float(zs[c])) for c in np.flatnonzero(flagged)]
    return flagged_cells


def check_fires(run, name, screen, confirm=None, shared=None):
    """The pairs whose cells the two-way check flags on candidate `name` of one run (see check_cells)."""
    fired = []
    for p, *_ in check_cells(run, name, screen, confirm, shared):
        if p["u"] not in fired:
            fired.append(p["u"])
    return fired


# Each rule: the screen, the confirmation on the stopping rows and how the defaults must fit the cell (None: within
# the limit).
CHECK_RULES = {
    "4 se (the earlier rule)": (4.0, None),
    "Bonferroni 5% over the cells read": (("bonferroni", 0.05), None),
    "Bonferroni 1% over the cells read": (("bonferroni", 0.01), None),
    "4 se, confirmed on the stopping rows (2 se)": (4.0, 2.0),
    "Bonferroni 5%, confirmed on the stopping rows (2 se)": (("bonferroni", 0.05), 2.0),
    "Bonferroni 5%, confirmed on the stopping rows (1 se)": (("bonferroni", 0.05), 1.0),
    "Bonferroni 1%, confirmed on the stopping rows (2 se)": (("bonferroni", 0.01), 2.0),
    "Bonferroni 1%, confirmed on the stopping rows (1 se)": (("bonferroni", 0.01), 1.0),
    "3 se, confirmed on the stopping rows (2 se)": (3.0, 2.0),
    "Bonferroni 1%, the defaults within 2 se": (("bonferroni", 0.01), None, ("within", 2.0)),
    "Bonferroni 1%, the defaults within 2 se, confirmed (1 se)": (("bonferroni", 0.01), 1.0, ("within", 2.0)),
    "Bonferroni 1%, the defaults within 2.5 se, confirmed (1 se)": (("bonferroni", 0.01), 1.0, ("within", 2.5)),
    "Bonferroni 5%, the defaults within 2 se, confirmed (1 se)": (("bonferroni", 0.05), 1.0, ("within", 2.0)),
    "Bonferroni 1%, 0.5 se past the defaults, confirmed (1 se)": (("bonferroni", 0.01), 1.0, ("margin", 0.5)),
    "Bonferroni 1%, 1 se past the defaults": (("bonferroni", 0.01), None, ("margin", 1.0)),
    "Bonferroni 1%, 1 se past the defaults, confirmed (1 se)": (("bonferroni", 0.01), 1.0, ("margin", 1.0)),
    "Bonferroni 5%, 1 se past the defaults": (("bonferroni", 0.05), None, ("margin", 1.0)),
    "Bonferroni 5%, 1 se past the defaults, confirmed (1 se)": (("bonferroni", 0.05), 1.0, ("margin", 1.0)),
    "Bonferroni 1%, 1.5 se past the defaults, confirmed (1 se)": (("bonferroni", 0.01), 1.0, ("margin", 1.5)),
    "Bonferroni 1%, 2 se past the defaults, confirmed (1 se)": (("bonferroni", 0.01), 1.0, ("margin", 2.0)),
    "Bonferroni 5%, 2 se past the defaults, confirmed (1 se)": (("bonferroni", 0.05), 1.0, ("margin", 2.0)),
}
# The guide's rule, which the "two-way checked" choice rule applies, and its earlier rule with the confirmation on the
# stopping rows, beside it in the table of the cells past the limit: the confirmation decided nothing that moving on
# every flag did not do as well.
PAGE_CHECK = "Bonferroni 5%, 1 se past the defaults"
EARLIER_CHECK = "Bonferroni 5%, 1 se past the defaults, confirmed (1 se)"
_BANDS = {}


def band_names(run, j):
    """The quartile bands of factor j on a run's book, drawn again as the run drew them."""
    key = (run["truth"], run["rows"], run["seed"])
    if key not in _BANDS:
        x, cat_x = book_named(run["truth"]).draw(run["rows"], run["seed"])[:2]
        fit = ~split(run["rows"], run["seed"])[0]
        columns = [x[fit, k] for k in range(x.shape[1])] + [c[fit] for c in cat_x]
        _BANDS.clear()                         # one book at a time: a book of 1,000,000 rows is large
        _BANDS[key] = [quartile_bands(c, c)[1] for c in columns]
    return _BANDS[key][j]


def cell_label(run, u, cell):
    """A two-way cell's bands, their borders to three figures."""
    a, b = (band_names(run, j) for j in u)
    names = book_named(run["truth"]).names
    label = f"{names[u[0]]} {a[cell // len(b)]} x {names[u[1]]} {b[cell % len(b)]}"
    return re.sub(r"\d+\.\d+", lambda m: f"{float(m.group()):.3g}", label)


def check_cells_report(runs):
    """Every cell past the Bonferroni 1% limit under a candidate of one table per factor, outside the planted pair:
    its departure under the candidate, the defaults and the truth, on the stopping rows, the candidate's expected
    claims over the truth's on the test rows, and whether the page's rule and its earlier rule flag it."""
    rules = {"the rule": CHECK_RULES[PAGE_CHECK], "the earlier rule": CHECK_RULES[EARLIER_CHECK]}
    screen = ("bonferroni", 0.01)
    print("\n### The cells past the Bonferroni 1% limit under a candidate of one table per factor, outside the planted "
          "pair: departures (A - E) / sqrt(E) on the test rows under the candidate, the defaults and the truth, the "
          "same cell on the stopping rows, and the candidate's expected claims over the truth's on the test rows\n")
    print("| books | rows | seed | candidate | cell | candidate | defaults | limit | truth | stopping rows | "
          "expected / the truth's | " + " | ".join(rules) + " |")
    print("|---|---|---|---|---|---|---|---|---|---|---|" + "---|" * len(rules))
    planted = {label: [0, 0] for label in ("past the limit", *rules)}
    for r in sorted(runs, key=lambda r: (truth_rank(r["truth"]), r["rows"], r["seed"])):
        pair = book_named(r["truth"]).pair
        limit = check_limit(r, screen)
        for name in CHECKED:
            flagged = {label: {(id(p), c) for p, c, *_ in check_cells(r, name, *rule)} for label, rule in rules.items()}
            for p, c, z, zd, zs in check_cells(r, name, screen, shared=("margin", -np.inf)):
                marks = [("yes" if (id(p), c) in flagged[label] else "-") for label in rules]
                if p["u"] == pair:
                    planted["past the limit"][r["rows"] > 20_000] += 1
                    for label, mark in zip(rules, marks):
                        planted[label][r["rows"] > 20_000] += mark == "yes"
                    continue
                test = p["test"]
                ratio = test[name]["expected"][c] / test["truth"]["expected"][c]
                print(f"| {r['truth']} | {r['rows']} | {r['seed']} | {name} | {cell_label(r, p['u'], c)} | "
                      f"{z:+.2f} | {zd:+.2f} | {limit:.2f} | {_z(test, 'truth')[0][c]:+.2f} | {zs:+.2f} | "
                      f"{ratio:.3f} | " + " | ".join(marks) + " |")
    print("\nCells of the planted pair past the limit (books of 20,000 policies / larger): "
          + "; ".join(f"{label} {a} / {b}" for label, (a, b) in planted.items()))
CHECKED = ["mains_rebalance", "order1"]


def check_report(runs):
    """For each rule of the two-way check: how often it fires on a candidate of one table per factor on the books
    without an interaction (falsely), and on the pair books how often it flags the planted pair and how often
    another; then what the rule does to the choice when it moves the pick past those candidates."""
    runs = [r for r in runs if "two_way" in r]
    if not runs:
        return
    groups = book_groups(runs)
    cells = lambda r: sum(int(_z(p["test"], "truth")[1].sum()) for p in r["two_way"])  # noqa: E731
    print("\n### The two-way check's rules: on how many readings (a book and a candidate of one table per factor: "
          + ", ".join(CHECKED) + ") each fires; on the pair books, flagging the planted pair / another pair; "
          "the truth's own readings in the last columns\n")
    print("| books | rows | readings | cells read | planted pair read | " + " | ".join(CHECK_RULES) + " | "
          "truth, 4 se | truth, Bonferroni 1% |")
    print("|---|---|---|---|---|" + "---|" * (len(CHECK_RULES) + 2))
    for (truth, rows), group in groups.items():
        pair = book_named(truth).pair
        read = sum(any(p["u"] == pair for p in r["two_way"]) for r in group) if pair else None
        cols = []
        for rule in list(CHECK_RULES.values()) + [(4.0, None), (("bonferroni", 0.01), None)]:
            names = CHECKED if len(cols) < len(CHECK_RULES) else ["truth"]
            fires = [check_fires(r, name, *rule) for r in group for name in names]
            if pair:
                cols.append(f"{sum(pair in f for f in fires)} / {sum(any(u != pair for u in f) for f in fires)}")
            else:
                cols.append(f"{sum(bool(f) for f in fires)}")
        print(f"| {truth} | {rows} | {len(group) * len(CHECKED)} | {np.mean([cells(r) for r in group]):.0f} | "
              f"{'-' if read is None else f'{read} of {len(group)}'} | " + " | ".join(cols) + " |")
    # Over every book: the false fires (a book without an interaction, or another pair than the planted one), of
    # every reading, and the planted pair found on the pair books of each size, of their readings.
    sizes = sorted({r["rows"] for r in runs})
    print("\n### The two-way check's rules over every book: false fires of all readings (the truth's own, pure noise, "
          "of its readings); the planted pair found, of the pair books' readings at each size\n")
    print("| rule | fires falsely | the truth's readings | "
          + " | ".join(f"finds the pair at {n}" for n in sizes) + " |")
    print("|---|---|---|" + "---|" * len(sizes))
    for label, rule in CHECK_RULES.items():
        false = 0
        pairs_read = {n: [0, 0] for n in sizes}
        truth_false = sum(bool(check_fires(r, "truth", *rule)) for r in runs)
        for r in runs:
            pair = book_named(r["truth"]).pair
            for name in CHECKED:
                fired = check_fires(r, name, *rule)
                false += any(u != pair for u in fired)
                if pair:
                    pairs_read[r["rows"]][0] += pair in fired
                    pairs_read[r["rows"]][1] += 1
        print(f"| {label} | {false} of {len(runs) * len(CHECKED)} | {truth_false} of {len(runs)} | "
              + " | ".join(f"{a} of {b}" for a, b in pairs_read.values()) + " |")
    print("\n### The choice with the two-way check (simplest within 1 se, keep-set first; a check that fires moves the "
          "pick past the candidates of one table per factor): books where the pick moved, picks closest to the "
          "truth, mean excess deviance x 1e4 of the pick\n")
    print("| books | rows | runs | no check | " + " | ".join(CHECK_RULES) + " |")
    print("|---|---|---|---|" + "---|" * len(CHECK_RULES))
    order = ORDERS["keep-set first"]
    for (truth, rows), group in groups.items():
        best = [min(order, key=lambda k: r["candidates"][k]["excess"]) for r in group]
        plain = [pick(r, "simplest within 1 se", order) for r in group]
        cols = [f"{sum(p == b for p, b in zip(plain, best))}, "
                f"{np.mean([r['candidates'][p]['excess'] for r, p in zip(group, plain)]):.2f}"]
        for rule in CHECK_RULES.values():
            picks = [next(k for k in order if k not in ONE_TABLE_PER_FACTOR)
                     if p in ONE_TABLE_PER_FACTOR and check_fires(r, p, *rule) else p
                     for r, p in zip(group, plain)]
            cols.append(f"{sum(a != b for a, b in zip(picks, plain))} moved, "
                        f"{sum(p == b for p, b in zip(picks, best))}, "
                        f"{np.mean([r['candidates'][p]['excess'] for r, p in zip(group, picks)]):.2f}")
        print(f"| {truth} | {rows} | {len(group)} | " + " | ".join(cols) + " |")
    check_cells_report(runs)


def strength(run):
    """The planted interaction's strength of a run's book, as named ("0.25"), or "none"."""
    return run["truth"].partition("+")[2] or ("1.5" if run["truth"] == "pair" else "none")


def cell_classes(run, name, alpha=0.05, margin=1.0, confirm=1.0):
    """The two-way cells of candidate `name` on one run, each reading as arrays over its cells: past the limit on the
    test rows, flagged (past it, and beyond the defaults the same way by more than `margin`), confirmed (flagged,
    and the same way on the stopping rows by more than `confirm`), past the limit on the stopping rows too (the
    same way), beyond the defaults there by the margin, and each cell's share of the planted cell and its expected
    claims over the truth's on the test rows."""
    limit = check_limit(run, ("bonferroni", alpha))
    out = []
    for p in run["two_way"]:
        z, used = _z(p["test"], name)
        zd, _ = _z(p["test"], "defaults")
        zs, s_used = _z(p["stop"], name)
        zsd, _ = _z(p["stop"], "defaults")
        past = used & (np.abs(z) > limit)
        flagged = past & (np.sign(z) * (z - zd) > margin)
        same_way = s_used & (np.sign(zs) == np.sign(z))
        expected = np.asarray(p["test"][name]["expected"])
        truth = np.asarray(p["test"]["truth"]["expected"])
        out.append(dict(
            u=p["u"], z=z, truth_z=_z(p["test"], "truth")[0], claims=np.asarray(p["test"][name]["actual"]),
            past=past, flagged=flagged, confirmed=flagged & same_way & (np.abs(zs) > confirm),
            stop_confirmed=same_way & (np.abs(zs) > confirm), stop_past=same_way & (np.abs(zs) > limit),
            stop_any_past=s_used & (np.abs(zs) > limit), stop_margin=same_way & (np.sign(zs) * (zs - zsd) > margin),
            share=np.asarray(p.get("planted_share", np.zeros(len(z)))),
            misfit=np.where(truth > 0, expected / np.where(truth > 0, truth, 1), 1.0)))
    return out


def planted_read(run):
    """Whether the planted pair of a run's book is one of the two pairs the two-way check reads."""
    pair = book_named(run["truth"]).pair
    return any(p["u"] == pair for p in run["two_way"])


def reading_class(cells):
    """What the two-way check reads on one candidate, in the page's words."""
    if any(c["confirmed"].any() for c in cells):
        return "confirmed"
    if any(c["flagged"].any() for c in cells):
        return "flagged, not confirmed"
    if any(c["past"].any() for c in cells):
        return "held back as shared"
    return "nothing past the limit"


# Rules for moving a pick of one table per factor to order 2, from its two-way cells past the Bonferroni 5% limit
# (or the limit given with the rule): the page's rule first.
MOVES = {
    "a flagged cell (the rule)": lambda cs: any(c["flagged"].any() for c in cs),
    "a confirmed cell (the earlier rule)": lambda cs: any(c["confirmed"].any() for c in cs),
    "any cell past the limit": lambda cs: any(c["past"].any() for c in cs),
    "a cell past the limit, the same pair past it on the stopping rows":
        lambda cs: any(c["past"].any() and c["stop_any_past"].any() for c in cs),
    "a cell past the limit on both row sets, the same way": lambda cs: any((c["past"] & c["stop_past"]).any() for c in cs),
    "a cell past the limit, confirmed, the defaults' margin dropped":
        lambda cs: any((c["past"] & c["stop_confirmed"]).any() for c in cs),
    "a confirmed cell, or one past the limit that the defaults fit better on the stopping rows":
        lambda cs: any((c["confirmed"] | (c["past"] & c["stop_confirmed"] & c["stop_margin"])).any() for c in cs),
    "the rule at a Bonferroni 25% limit": (0.25, lambda cs: any(c["confirmed"].any() for c in cs)),
    "a cell past a Bonferroni 25% limit on both row sets, the same way":
        (0.25, lambda cs: any((c["past"] & c["stop_past"]).any() for c in cs)),
    "always order 2": lambda cs: True,
}
MOVE_TARGET = "order2"
PAGE_MOVE = "a flagged cell (the rule)"


def deployed(run, move):
    """The excess deviance x 1e4 of what the procedure deploys on one run under a move rule: the refit of the pick
    (simplest within 1 se, keep-set first), or the refit of order 2 where the pick has one table per factor and the
    rule moves it; and whether it moved."""
    chosen = pick(run, "simplest within 1 se", ORDERS["keep-set first"])
    alpha, move = move if isinstance(move, tuple) else (0.05, move)
    moved = chosen in ONE_TABLE_PER_FACTOR and move(cell_classes(run, chosen, alpha))
    return run["candidates"][MOVE_TARGET if moved else chosen]["refit_excess"], moved, chosen


def plant_report(runs):
    """On books with and without a planted interaction: what the two-way check's readings were, what each move rule
    deploys, the rule's power, the rebalance's flips and a banded GLM beside what is deployed."""
    runs = [r for r in runs if "two_way" in r and "refit_excess" in r["candidates"]["order2"]
            and "planted_share" in r["two_way"][0]]
    if not runs:
        return
    sizes = sorted({r["rows"] for r in runs})
    strengths = sorted({strength(r) for r in runs}, key=lambda v: -1 if v == "none" else float(v))
    by = lambda n, v: [r for r in runs if r["rows"] == n and strength(r) == v]  # noqa: E731
    print("\n### The two-way readings on books with and without a planted interaction (a reading: a book and a "
          "candidate of one table per factor; cells past the Bonferroni 5% limit of the class; their share inside "
          "the planted cell, on a book without one the cell its planted copies raise (" + PLANTED_CELLS + "), the "
          "candidate's expected claims over the truth's there on the test rows, and what staying on the candidate "
          "cost against order 2, both fitted again on every row)\n")
    print("| rows | planted | readings | reading | of them | cells | wholly / mostly inside the planted cell | "
          "expected / the truth's, cells inside | outside | candidate less order 2, refits: mean (min to max) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        for v in strengths:
            group = by(n, v)
            readings = [(r, name, cell_classes(r, name)) for r in group for name in CHECKED]
            for label in ("confirmed", "flagged, not confirmed", "held back as shared", "nothing past the limit"):
                sub = [(r, name, cs) for r, name, cs in readings if reading_class(cs) == label]
                key = {"confirmed": "confirmed", "flagged, not confirmed": "flagged",
                       "held back as shared": "past"}.get(label)
                shares, inside, outside = [], [], []
                for r, name, cs in sub:
                    for c in cs:
                        mask = c[key] & ~c["confirmed"] if key == "flagged" else (
                            c[key] & ~c["flagged"] if key == "past" else (c[key] if key else c["past"]))
                        for i in np.flatnonzero(mask):
                            shares.append(c["share"][i])
                            (inside if c["share"][i] >= 0.5 else outside).append(c["misfit"][i])
                cost = [r["candidates"][name]["refit_excess"] - r["candidates"][MOVE_TARGET]["refit_excess"]
                        for r, name, _ in sub]
                rng = lambda a: f"{min(a):.2f}-{max(a):.2f}" if a else "-"  # noqa: E731
                print(f"| {n} | {v} | {len(readings)} | {label} | {len(sub)} | {len(shares)} | "
                      f"{sum(s >= 0.99 for s in shares)} / {sum(s >= 0.5 for s in shares)} | {rng(inside)} | "
                      f"{rng(outside)} | " + (f"{np.mean(cost):+.2f} ({min(cost):+.2f} to {max(cost):+.2f})"
                                              if cost else "-") + " |")
    print("\n### The cells held back as shared (past the Bonferroni 5% limit, the candidate within the margin of the "
          "defaults), in every reading: how the truth itself reads the same cell on the same test rows (departing "
          "the same way, and beyond two noise units; the truth's departure over the candidate's, median), how far "
          "the candidate's expected claims there are from the truth's, the claims the cells hold, and the cells "
          "wholly inside the planted cell with their expected claims over the truth's\n")
    print("| rows | planted | cells held back | the truth the same way | beyond 2 noise units | the truth's "
          "departure, noise units | the truth's over the candidate's | more than 5% off the truth | claims | "
          "wholly inside the planted cell | expected / the truth's, inside |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        for v in strengths:
            held = [(c["z"][i], c["truth_z"][i], c["misfit"][i], c["claims"][i], c["share"][i])
                    for r in by(n, v) for name in CHECKED for c in cell_classes(r, name)
                    for i in np.flatnonzero(c["past"] & ~c["flagged"])]
            if not held:
                print(f"| {n} | {v} | 0 | - | - | - | - | - | - | - | - |")
                continue
            z, zt, misfit, claims, share = (np.array(col) for col in zip(*held))
            same = np.sign(zt) == np.sign(z)
            inside = misfit[share >= 0.99]
            far = np.abs(zt[same])
            print(f"| {n} | {v} | {len(held)} | {int(same.sum())} | {int((same & (np.abs(zt) > 2)).sum())} | "
                  + (f"{far.min():.1f}-{far.max():.1f}" if len(far) else "-") + " | "
                  f"{np.median(zt / z):.2f} | {int((np.abs(misfit - 1) > 0.05).sum())} | "
                  f"{claims.min():.0f}-{claims.max():.0f} | {len(inside)} | "
                  + (f"{inside.min():.2f}-{inside.max():.2f}" if len(inside) else "-") + " |")
    print("\n### Move rules for a pick of one table per factor (simplest within 1 se, keep-set first; a move deploys "
          "order 2 fitted again on every row): excess deviance x 1e4 of what is deployed, mean over the books, with "
          "the books moved in brackets\n")
    print("| rule | " + " | ".join(f"{n}, planted {v}" for n in sizes for v in strengths)
          + " | " + " | ".join(f"{n}: without + with (mean of each)" for n in sizes) + " | every size: without + with |")
    print("|---|" + "---|" * (len(sizes) * (len(strengths) + 1) + 1))
    for label, move in MOVES.items():
        cols, sums, total = [], [], [[], []]
        for n in sizes:
            both = [[], []]
            for v in strengths:
                got = [deployed(r, move) for r in by(n, v)]
                ex = [g[0] for g in got]
                cols.append(f"{np.mean(ex):.2f} ({sum(g[1] for g in got)})" if ex else "-")
                both[v != "none"] += ex
                total[v != "none"] += ex
            sums.append(f"{np.mean(both[0]) + np.mean(both[1]):.2f}" if both[0] and both[1] else "-")
        print(f"| {label} | " + " | ".join(cols + sums) + (
            f" | {np.mean(total[0]) + np.mean(total[1]):.2f} |" if total[0] and total[1] else " | - |"))
    print("\n### The rule's power: books whose pick has one table per factor, of them moved by the rule, and what "
          "deploying the pick's refit cost against order 2's where it stayed (mean, max; x 1e4); on the planted "
          "books, on how many the planted pair was one of the two pairs the check reads (its place among the pair "
          "tables of the defaults' report, 1 the highest), and of the picks that stayed, how many never read it\n")
    print("| books | rows | books | pick of one table per factor | moved | stayed: the pick less order 2, mean | max | "
          "stayed at a cost of more than 1 | planted pair read | its place | stayed, the pair not read |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    rule = MOVES[PAGE_MOVE]
    for (v, n), group in book_groups(runs).items():
        got = [deployed(r, rule) for r in group]
        one = [(r, g) for r, g in zip(group, got) if g[2] in ONE_TABLE_PER_FACTOR]
        stay = [g[0] - r["candidates"][MOVE_TARGET]["refit_excess"] for r, g in one if not g[1]]
        read = "- | - | -"
        if book_named(v).pair is not None:
            # A pair the defaults never split on has no table, so no place in the report.
            places = [r["planted_rank"] for r in group if r["planted_rank"] is not None]
            place = f"{min(places) + 1}-{max(places) + 1}" if places else "-"
            if len(places) < len(group):
                place += f", no table on {len(group) - len(places)}"
            unread = sum(not planted_read(r) for r, g in one if not g[1])
            read = f"{sum(planted_read(r) for r in group)} of {len(group)} | {place} | {unread} of {len(stay)}"
        print(f"| {v} | {n} | {len(group)} | {len(one)} | {sum(g[1] for _, g in one)} | "
              + (f"{np.mean(stay):+.2f} | {max(stay):+.2f} | {sum(c > 1 for c in stay)}" if stay else "- | - | -")
              + f" | {read} |")
    print("\n### The rebalance flipped from adopted as judged to declined in the refit: the refit's excess less the "
          "judged fit's (x 1e4) at the flips, and over every book of the group\n")
    print("| books | rows | books | flips | refit the closer | mean | min to max | over every book |")
    print("|---|---|---|---|---|---|---|---|")
    groups = book_groups(runs)
    for r in runs:
        groups.setdefault(("without an interaction" if strength(r) == "none" else "planted", r["rows"]), []).append(r)
        groups.setdefault(("every book", r["rows"]), []).append(r)
    for (truth, rows), group in groups.items():
        flips = [r for r in group if r["adopted"] and not r["refit_adopted"]]
        d = [_refit(r, "mains_rebalance") - _judged(r) for r in flips]
        print(f"| {truth} | {rows} | {len(group)} | {len(d)} | {sum(x < 0 for x in d)} | "
              + (f"{np.mean(d):+.2f} | {min(d):+.2f} to {max(d):+.2f} | {sum(d) / len(group):+.2f}" if d
                 else "- | - | -") + " |")
    print("\n### A banded GLM (Poisson, exposure offset, decile bands) beside what the procedure deploys (the rule): "
          "excess deviance x 1e4, mean over the books, fitted on every row; the GLM fitted on the fit rows in "
          "brackets\n")
    print("| books | rows | books | deployed | banded GLM | deployed the closer |")
    print("|---|---|---|---|---|---|")
    for (truth, rows), group in book_groups(runs).items():
        dep = [deployed(r, rule)[0] for r in group]
        glm = [r["glm"]["refit_excess"] for r in group]
        print(f"| {truth} | {rows} | {len(group)} | {np.mean(dep):.2f} | {np.mean(glm):.2f} "
              f"({np.mean([r['glm']['excess'] for r in group]):.2f}) | {sum(a < b for a, b in zip(dep, glm))} |")


# Seeds from HELD_OUT_SEED on are held out: no rule of the guide was chosen on a book of those seeds, and none may
# be, so what a rule scores on them is out of sample. The guide's rules were chosen on books of lower seeds.
HELD_OUT_SEED = 101
SAMPLES = {"in sample": f"seeds 1-{HELD_OUT_SEED - 1}, the seeds the guide's rules were chosen on",
           "held out": f"seeds {HELD_OUT_SEED} and up, on which no rule was chosen"}


def sample_of(run):
    return "held out" if run["seed"] >= HELD_OUT_SEED else "in sample"


def full_report(runs):
    """The report on the runs of each sample apart, then the two side by side where both are there."""
    samples = {name: [r for r in runs if sample_of(r) == name] for name in SAMPLES}
    present = [name for name, group in samples.items() if group]
    if len(present) == 1:
        choice_report(runs)
        procedure_report(runs)
        return
    for name in present:
        print(f"\n## {name[0].upper() + name[1:]}: {SAMPLES[name]}")
        choice_report(samples[name])
    sample_report(runs)
    procedure_report(runs)


def sample_report(runs):
    """The move rules and the rule's power on the seeds the rules were chosen on and on the held-out seeds, side by
    side: a rule's figures on the held-out seeds are out of sample."""
    runs = [r for r in runs if "two_way" in r and "refit_excess" in r["candidates"]["order2"]
            and "planted_share" in r["two_way"][0]]
    if {sample_of(r) for r in runs} != set(SAMPLES):
        return
    sizes = sorted({r["rows"] for r in runs})
    print("\n## In sample and held out, side by side\n")
    print("### Move rules for a pick of one table per factor: excess deviance x 1e4 of what is deployed, the mean "
          "over the books without an interaction plus the mean over the planted books, at each size and on each "
          "sample; in brackets a rule's difference to the rule's on the same books, with its standard error (below "
          "0: the other rule deployed models closer to the truth)\n")
    print("| rule | " + " | ".join(f"{n}, {name}" for n in sizes for name in SAMPLES) + " |")
    print("|---|" + "---|" * (len(sizes) * len(SAMPLES)))
    page = MOVES[PAGE_MOVE]
    for label, move in MOVES.items():
        cols = []
        for n in sizes:
            for name in SAMPLES:
                group = [r for r in runs if r["rows"] == n and sample_of(r) == name]
                parts = [[r for r in group if strength(r) == "none"], [r for r in group if strength(r) != "none"]]
                if not all(parts):
                    cols.append("-")
                    continue
                ex = [np.array([deployed(r, move)[0] for r in part]) for part in parts]
                cell = f"{sum(e.mean() for e in ex):.2f}"
                if move is not page:
                    d = [e - np.array([deployed(r, page)[0] for r in part]) for e, part in zip(ex, parts)]
                    se = np.sqrt(sum(x.var(ddof=1) / len(x) if len(x) > 1 else 0.0 for x in d))
                    cell += f" ({sum(x.mean() for x in d):+.2f} ± {se:.2f})"
                cols.append(cell)
        print(f"| {label} | " + " | ".join(cols) + " |")
    print("\n### What the rule finds and what a miss costs, by kind of book and sample: readings confirmed (a reading: "
          "a book and a candidate of one table per factor) and what the other readings' candidate cost against "
          "order 2 (x 1e4, both fitted again on every row; mean, max), picks of one table per factor, those the rule "
          "moved with the moved pick less order 2, and what a pick that stayed cost against order 2 (mean with its "
          "standard error over the picks, max)\n")
    print("| books | rows | sample | books | readings confirmed | not confirmed: the candidate less order 2, mean | "
          "max | picks of one table per factor | moved | moved: the pick less order 2 | stayed | "
          "stayed: the pick less order 2, mean ± se | max | planted pair read |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (truth, rows), group in book_groups(runs).items():
        for name in SAMPLES:
            sub = [r for r in group if sample_of(r) == name]
            if not sub:
                continue
            classes = [(r, c, reading_class(cell_classes(r, c))) for r in sub for c in CHECKED]
            confirmed = sum(label == "confirmed" for _, _, label in classes)
            missed = [r["candidates"][c]["refit_excess"] - r["candidates"][MOVE_TARGET]["refit_excess"]
                      for r, c, label in classes if label != "confirmed"]
            got = [(r, deployed(r, page)) for r in sub]
            one = [(r, g) for r, g in got if g[2] in ONE_TABLE_PER_FACTOR]
            less = lambda r, g: (r["candidates"][g[2]]["refit_excess"]  # noqa: E731
                                 - r["candidates"][MOVE_TARGET]["refit_excess"])
            moved = [less(r, g) for r, g in one if g[1]]
            stay = [less(r, g) for r, g in one if not g[1]]
            read = "-" if book_named(truth).pair is None else f"{sum(planted_read(r) for r in sub)} of {len(sub)}"
            print(f"| {truth} | {rows} | {name} | {len(sub)} | {confirmed} of {len(sub) * len(CHECKED)} | "
                  + (f"{np.mean(missed):+.2f} | {max(missed):+.2f}" if missed else "- | -")
                  + f" | {len(one)} | {len(moved)} | "
                  + (f"{min(moved):+.2f} to {max(moved):+.2f}" if moved else "-") + f" | {len(stay)} | "
                  + (f"{mean_se(stay)} | {max(stay):+.2f}" if stay else "- | -") + f" | {read} |")
    print("\n### The choice rule against the lowest test deviance, and what is deployed against a banded GLM, on the "
          "books without an interaction and the planted ones, by sample: excess deviance x 1e4 of each pick fitted "
          "again on every row, of what the rule deploys (its pick, or order 2 where the check moves it) and of the "
          "GLM fitted on every row (mean over the books)\n")
    print("| rows | books | sample | books | lowest test deviance | the rule's pick | deployed | banded GLM | "
          "deployed closer than the GLM |")
    print("|---|---|---|---|---|---|---|---|---|")
    order = ORDERS["keep-set first"]
    for n in sizes:
        for kind in ("without an interaction", "planted"):
            for name in SAMPLES:
                group = [r for r in runs if r["rows"] == n and sample_of(r) == name
                         and (strength(r) == "none") == (kind == "without an interaction")]
                if not group:
                    continue
                refit = lambda rule: np.mean([r["candidates"][pick(r, rule, order)]["refit_excess"]  # noqa: E731
                                              for r in group])
                dep = [deployed(r, page)[0] for r in group]
                glm = [r["glm"]["refit_excess"] for r in group]
                print(f"| {n} | {kind} | {name} | {len(group)} | {refit('lowest'):.2f} | "
                      f"{refit('simplest within 1 se'):.2f} | {np.mean(dep):.2f} | {np.mean(glm):.2f} | "
                      f"{sum(a < b for a, b in zip(dep, glm))} |")


def stopped_trees(run, name, key="trees"):
    """The trees early stopping kept in candidate `name` of one run (key "trees" as judged, "refit_trees" in the
    refit): a keep-set's are its defaults' fit's, the fit whose stopping decided them."""
    return run["candidates"]["defaults" if name in ("mains", "mains_rebalance") else name][key]


def se_of(values):
    values = np.asarray(values, float)
    return values.std(ddof=1) / np.sqrt(len(values)) if len(values) > 1 else 0.0


def procedure_report(runs):
    """What the page's procedure deploys, on each sample and both together: how far the refit on every row fell
    behind the judged fit and whether the two fits' tree counts mark it; what keeping a candidate cost against
    order 2 and the defaults pruned with se_rule=0, by what the two-way check read; and on every book what each of
    those deploys."""
    runs = [r for r in runs if "pruned0" in r and "refit_excess" in r["pruned0"]
            and "refit_trees" in r["candidates"]["order2"]]
    if not runs:
        return
    page = MOVES[PAGE_MOVE]
    sizes = sorted({r["rows"] for r in runs})
    samples = [(name, [r for r in runs if sample_of(r) == name]) for name in SAMPLES] + [("both", runs)]
    samples = [(name, group) for name, group in samples if group]

    def judged_and_refit(r):
        _, moved, chosen = deployed(r, page)
        name = MOVE_TARGET if moved else chosen
        c = r["candidates"][name]
        return (c["refit_excess"] - c["excess"], stopped_trees(r, name, "refit_trees") / stopped_trees(r, name),
                c["excess"], c["refit_excess"])

    print("\n## The procedure's deployed model: the refit's tail, the shared cells, an expected interaction\n")
    print("### What the rule deploys fitted again on every row less the same setting as judged (x 1e4): the mean ± se, "
          "books on which the refit was the closer, books on which it was further by more than 1, the largest "
          "difference, and the refit's stopped trees over the judged fit's (a keep-set's: its defaults'), at those "
          "books and at the others\n")
    print("| rows | sample | books | mean | the refit the closer | further by more than 1 | largest | "
          "trees, refit over judged, there | the others: median | the others: 90th percentile | the others: largest |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        for name, group in samples:
            got = [judged_and_refit(r) for r in group if r["rows"] == n]
            if not got:
                continue
            d, ratio = np.array([g[0] for g in got]), np.array([g[1] for g in got])
            bad = d > 1
            there = f"{ratio[bad].min():.2f}-{ratio[bad].max():.2f}" if bad.any() else "-"
            rest = ratio[~bad]
            others = (f"{np.median(rest):.2f} | {np.percentile(rest, 90):.2f} | {rest.max():.2f}" if len(rest)
                      else "- | - | -")
            print(f"| {n} | {name} | {len(got)} | {d.mean():+.2f} ± {se_of(d):.2f} | {int((d < 0).sum())} | "
                  f"{int(bad.sum())} | {d.max():+.2f} | {there} | {others} |")
    print("\n### Deploying the judged fit where the refit stopped at more than t times its trees, else the refit: "
          "books past t, of them the refit further by more than 1, and what is deployed less the refit as it came "
          "out (mean over every book of the size ± se; below 0: the judged fit there the closer)\n")
    thresholds = (1.5, 2.0, 3.0, 4.0)
    print("| rows | sample | books | " + " | ".join(f"past {t:g}" for t in thresholds) + " |")
    print("|---|---|---|" + "---|" * len(thresholds))
    for n in sizes:
        for name, group in samples:
            got = [judged_and_refit(r) for r in group if r["rows"] == n]
            if not got:
                continue
            cols = []
            for t in thresholds:
                past = [g for g in got if g[1] > t]
                d = [-g[0] if g[1] > t else 0.0 for g in got]
                cols.append(f"{len(past)}, {sum(g[0] > 1 for g in past)} further, {np.mean(d):+.2f} ± {se_of(d):.2f}")
            print(f"| {n} | {name} | {len(got)} | " + " | ".join(cols) + " |")

    print("\n### The readings as the guide names them (a book and a candidate of one table per factor; flagged: a "
          "flag, confirmed on the stopping rows or not; shared with the defaults: a cell past the limit, nothing "
          "flagged): the candidate less order 2 and less the defaults pruned with se_rule=0, and order 2 less the "
          "pruned defaults (every one fitted again on every row; x 1e4, mean ± se, min to max)\n")
    print("| rows | planted | sample | reading | readings | the candidate less order 2 | min to max | "
          "the candidate less the pruned | order 2 less the pruned |")
    print("|---|---|---|---|---|---|---|---|---|")
    strengths = sorted({strength(r) for r in runs}, key=lambda v: -1 if v == "none" else float(v))
    page_class = {"confirmed": "flagged", "flagged, not confirmed": "flagged",
                  "held back as shared": "shared with the defaults", "nothing past the limit": "nothing past the limit"}
    for n in sizes:
        for v in strengths:
            for label in ("nothing past the limit", "shared with the defaults", "flagged"):
                for name, group in samples:
                    sub = [(r, c) for r in group if r["rows"] == n and strength(r) == v for c in CHECKED
                           if page_class[reading_class(cell_classes(r, c))] == label]
                    if not sub:
                        continue
                    ex = lambda r, c: r["candidates"][c]["refit_excess"]  # noqa: E731
                    o2 = [ex(r, c) - ex(r, MOVE_TARGET) for r, c in sub]
                    pr = [ex(r, c) - r["pruned0"]["refit_excess"] for r, c in sub]
                    op = [ex(r, MOVE_TARGET) - r["pruned0"]["refit_excess"] for r, c in sub]
                    print(f"| {n} | {v} | {name} | {label} | {len(sub)} | {np.mean(o2):+.2f} ± {se_of(o2):.2f} | "
                          f"{min(o2):+.2f} to {max(o2):+.2f} | {np.mean(pr):+.2f} ± {se_of(pr):.2f} | "
                          f"{np.mean(op):+.2f} ± {se_of(op):.2f} |")

    print("\n### Every book, by what it holds: what the rule deploys, order 2, the defaults and the defaults pruned "
          "with se_rule=0 (all fitted again on every row; x 1e4, mean), and order 2 less the pruned (mean ± se)\n")
    print("| rows | planted | sample | books | deployed | order 2 | defaults | pruned, se_rule=0 | "
          "order 2 less the pruned |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        for v in strengths:
            for name, group in samples:
                sub = [r for r in group if r["rows"] == n and strength(r) == v]
                if not sub:
                    continue
                o2 = [r["candidates"][MOVE_TARGET]["refit_excess"] for r in sub]
                pr = [r["pruned0"]["refit_excess"] for r in sub]
                print(f"| {n} | {v} | {name} | {len(sub)} | {np.mean([deployed(r, page)[0] for r in sub]):.2f} | "
                      f"{np.mean(o2):.2f} | {np.mean([r['candidates']['defaults']['refit_excess'] for r in sub]):.2f}"
                      f" | {np.mean(pr):.2f} | {np.mean(o2) - np.mean(pr):+.2f} ± "
                      f"{se_of(np.array(o2) - np.array(pr)):.2f} |")


def choose(args):
    if args.report:
        runs = [r for path in args.report for r in json.load(open(path))]
        full_report(runs)
        return
    print(f"# the choice rules on the bench's books: {platform.machine()}, Python {platform.python_version()}, "
          f"n_jobs={args.n_jobs}, seeds {args.first_seed}..{args.first_seed + args.seeds - 1}", flush=True)
    runs = []
    for truth in args.truths:
        book = book_named(truth)
        fresh = book.draw(TEST_ROWS, book.test_seed)
        for n in args.sizes:
            for seed in range(args.first_seed, args.first_seed + args.seeds):
                runs.append(choice_run(args, book, n, seed, fresh))
                if args.json:
                    with open(args.json, "w") as f:
                        json.dump(runs, f, indent=1)
    full_report(runs)


def stop_draws(args):
    """The defaults fitted on every row and pruned with se_rule=0 on their stopping rows, as the guide's step 5
    deploys them, and order 2 beside them, once per stopping-row draw of each book: how far the pairs kept swing
    from one draw to the next and whether the excess deviance follows them. Draw 0 is the refit's stopping rows
    of `--choose` for the same book and seed."""
    print(f"# the pruned deploy over stopping-row draws: {platform.machine()}, Python {platform.python_version()}, "
          f"n_jobs={args.n_jobs}, seeds {args.first_seed}..{args.first_seed + args.seeds - 1}, "
          f"{args.stop_draws} draws a book", flush=True)
    books = []
    for truth in args.truths:
        book = book_named(truth)
        fresh_x, fresh_cat, _, fresh_e, fresh_rate = book.draw(TEST_ROWS, book.test_seed)
        for n in args.sizes:
            for seed in range(args.first_seed, args.first_seed + args.seeds):
                x, cat_x, claims, exposure, _ = book.draw(n, seed)
                draws = []
                for k in range(args.stop_draws):
                    stop = (split(n, seed)[2] if k == 0
                            else np.random.default_rng([seed, 74, k]).random(n) < HOLDOUT_SHARE)
                    def fit(**options):
                        return vr._Booster(objective="poisson", seed=seed, n_jobs=args.n_jobs, **options).fit(
                            x, claims, exposure=exposure, cat_x=cat_x, feature_names=book.names, es_holdout=stop)
                    pruned, report_json = fit().prune_to_tables(x, claims, np.ones(n, np.float32),
                                                                np.flatnonzero(stop).tolist(), exposure=exposure,
                                                                cat_x=cat_x, se_rule=0.0)
                    pairs = [u for u in json.loads(report_json)["kept"] if len(u) == 2]
                    draws.append(dict(pairs=len(pairs), planted=book.pair in pairs if book.pair else None,
                                      pruned=float(score(pruned.predict(fresh_x, cat_x=fresh_cat), fresh_rate,
                                                         fresh_e)[0]),
                                      order2=float(score(fit(max_interaction_order=2).predict(fresh_x, cat_x=fresh_cat),
                                                         fresh_rate, fresh_e)[0])))
                    print(f"  {truth} n={n} seed={seed} draw {k}: {draws[-1]}", file=sys.stderr, flush=True)
                books.append(dict(truth=truth, rows=n, seed=seed, draws=draws))
                if args.json:
                    with open(args.json, "w") as f:
                        json.dump(books, f, indent=1)
    print("\n| book | rows | seed | pairs kept, min to max | planted pair kept | pruned excess, min to max | "
          "pruned excess against the pairs kept: slope per 10 pairs | order 2 less the pruned, min to max | "
          "order 2 the closer |")
    print("|---|---|---|---|---|---|---|---|---|")
    for b in books:
        d = b["draws"]
        k, ex = np.array([r["pairs"] for r in d], float), np.array([r["pruned"] for r in d])
        gap = np.array([r["order2"] - r["pruned"] for r in d])
        slope = f"{10 * np.polyfit(k, ex, 1)[0]:+.2f}" if k.max() > k.min() else "-"
        planted = "-" if d[0]["planted"] is None else f"{sum(r['planted'] for r in d)} of {len(d)}"
        print(f"| {b['truth']} | {b['rows']} | {b['seed']} | {k.min():.0f} to {k.max():.0f} | {planted} | "
              f"{ex.min():.2f} to {ex.max():.2f} | {slope} | {gap.min():+.2f} to {gap.max():+.2f} | "
              f"{int((gap < 0).sum())} of {len(d)} |")


def truth_name(name):
    book_named(name)
    return name


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sizes", type=int, nargs="+", default=[20_000, 200_000, 1_000_000])
    p.add_argument("--seeds", type=int, default=3, help="books per size and truth (seeds 1..N)")
    p.add_argument("--first-seed", type=int, default=1, help="the first seed (to run seeds apart and merge)")
    p.add_argument("--truths", nargs="+", type=truth_name, default=list(BOOKS),
                   help="mains, pair, motor, or mains+s / motor+s: that book with an interaction planted in one cell "
                        "of two of its factors, the true rate there times exp(s)")
    p.add_argument("--stopping", nargs="+", choices=["holdout", "fraction"], default=["holdout", "fraction"])
    p.add_argument("--choices", nargs="+", choices=list(CHOICES), default=list(CHOICES))
    p.add_argument("--path", type=int, nargs="*", default=[25, 50, 100, 200, 400, 800],
                   help="tree counts of the fixed-length fits on the mains book (none: skip them)")
    p.add_argument("--n-jobs", type=int, default=4)
    p.add_argument("--json", help="also write every figure to this file")
    p.add_argument("--choose", action="store_true",
                   help="run the guide's choosing procedure on the books and measure the choice rules")
    p.add_argument("--no-refit", action="store_true", help="with --choose: skip the refits on every row")
    p.add_argument("--report", nargs="+", help="with --choose: report on these --json files of earlier runs")
    p.add_argument("--stop-draws", type=int, help="fit the pruned deploy and order 2 on every row of each book with "
                   "this many stopping-row draws: the pairs kept and the excess deviance, draw by draw")
    args = p.parse_args()
    if args.stop_draws:
        stop_draws(args)
        return
    if args.choose:
        choose(args)
        return
    choices = ["defaults"] + [c for c in args.choices if c != "defaults"]
    seeds = range(args.first_seed, args.first_seed + args.seeds)

    print(f"# accuracy against a known truth: {platform.machine()}, Python {platform.python_version()}, "
          f"n_jobs={args.n_jobs}, seeds {seeds.start}..{seeds.stop - 1}, held-out {TEST_ROWS} policies")
    results = []
    for truth in args.truths:
        book = book_named(truth)
        test = book.draw(TEST_ROWS, book.test_seed)
        for n in args.sizes:
            for stopping in args.stopping:
                runs = [run_book(args, book, n, stopping, seed, choices, test) for seed in seeds]
                print_table(book, n, stopping, runs, choices)
                for name in choices:
                    results.append(dict(truth=truth, rows=n, stopping=stopping, choice=name, seeds=list(seeds),
                                        runs=[r[name] for r in runs]))
                if args.json:
                    with open(args.json, "w") as f:
                        json.dump(results, f, indent=1)
    if args.path:
        # Relativities against the number of trees, with no early stopping: where the held-out excess deviance
        # is least, the strong relativities are still short of the truth.
        book = BOOKS["mains"]
        x_t, cat_t, _, exp_t, rate_t = book.draw(TEST_ROWS, book.test_seed)
        for n in args.sizes:
            x, cat_x, claims, exposure, _ = book.draw(n, 1)
            print(f"\n## mains, {n} rows, seed 1: the tables after a fixed number of trees (no early stopping)\n")
            print("| trees | excess deviance x 1e4 | rms log | age 20/70 line | age 20/70 cells | south/north |")
            print("|---|---|---|---|---|---|")
            for trees in args.path:
                model = vr._Booster(objective="poisson", n_trees=trees, seed=1, n_jobs=args.n_jobs).fit(
                    x, claims, exposure=exposure, cat_x=cat_x, feature_names=book.names)
                export = json.loads(model.tables(x, ref_measure="exposure", exposure=exposure, cat_x=cat_x))
                excess, rms = score(model.predict(x_t, cat_x=cat_t), rate_t, exp_t)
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
