"""The main job: fit a small synthetic Poisson claim-frequency model with
exposure and a native categorical region, with early stopping and a minimum
leaf size, and show what it predicts; then print its rating tables: a base
frequency and one relativity per cell of each main effect, each rebased on its
busiest cell, the size and variance share of each interaction, and what the
model predicts at the busiest cells, where the interactions still act; then turn
it into a tables-only model, serve it, save it and load it back; last, fit on
part of the rows, prune into tables on the held-out rest and judge the pruned
model on new rows of the same portfolio, which took no part in the choice."""

import json

import numpy as np

import vostrel._vostrel as native

NAMES = ["age", "power", "region"]
# Every leaf of every tree holds at least this many training rows. A table cell,
# where many trees' splits meet, can still hold far fewer.
MIN_DATA_IN_LEAF = 500
# The rows that chose the pruned tables flatter them; the verdict is read on
# rows drawn afresh from the same portfolio.
JUDGE_ROWS = 20000
JUDGE_SEED = 43


def synthetic_portfolio(n: int, seed: int):
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, n).astype(np.float32)
    power = rng.uniform(40, 200, n).astype(np.float32)
    regions = np.array(["north", "south", "east", "west", "centre"])
    region = regions[rng.integers(0, len(regions), n)]
    region_effect = {"north": 0.9, "south": 1.2, "east": 1.0, "west": 0.8, "centre": 1.4}
    exposure = rng.uniform(0.1, 1.0, n).astype(np.float32)
    rate = 0.08 * np.exp(-0.015 * (age - 45)) * (1 + 0.004 * (power - 100))
    rate *= np.array([region_effect[r] for r in region])
    claims = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack([age, power]).astype(np.float32)
    return x, claims, exposure, [list(region)]


def make_booster():
    return native._Booster(objective="poisson", n_trees=300, learning_rate=0.05, max_depth=3,
                           validation_fraction=0.2, early_stopping_rounds=30,
                           min_data_in_leaf=MIN_DATA_IN_LEAF, seed=42)


def main() -> None:
    x, claims, exposure, cat_x = synthetic_portfolio(20000, seed=42)
    booster = make_booster()
    model = booster.fit(x, claims, exposure=exposure, cat_x=cat_x, feature_names=NAMES)
    ((kept, rounds, reason, _, _),) = model.fit_report()
    print(f"fitted {model.n_trees} trees over {', '.join(model.feature_names)}: {reason.replace('_', ' ')} "
          f"on a 20% validation split kept {kept} of {rounds} rounds")
    print(f"smoothed by a minimum leaf size: min_data_in_leaf={MIN_DATA_IN_LEAF}, so every leaf of every tree "
          f"holds at least {MIN_DATA_IN_LEAF}")
    print("  training rows; it does not bound a table cell, where many trees' splits meet: a cell can hold far "
          "less")
    print("  exposure (see the exposure per cell below)")
    freq = model.predict(x, cat_x=cat_x)
    print("first predicted frequencies:", " ".join(f"{v:.4f}" for v in freq[:5]))
    observed = claims.sum() / exposure.sum()
    print(f"exposure-weighted mean predicted frequency {mean_frequency(freq, exposure):.4f} "
          f"vs observed {observed:.4f}")
    print_rating_tables(model, x, cat_x, exposure)
    print_tables_only_model(model, freq, x, claims, exposure, cat_x)
    print_pruned_model(booster, x, claims, exposure, cat_x)


def mean_frequency(freq, exposure) -> float:
    return float((freq * exposure).sum() / exposure.sum())


def cell_labels(axis):
    """One label per cell of an exported axis after cell 0, which holds missing
    values: the value range of a numeric cell, the labels of a categorical one."""
    if axis["levels"] is not None:
        labels = [""] * axis["cells"]
        for level in axis["levels"]:
            cell = level["cell"]
            labels[cell] = level["label"] if not labels[cell] else labels[cell] + "/" + level["label"]
        return [label or "(no label)" for label in labels[1:]]
    b = axis["borders"]
    if not b:
        return ["all"]
    return [f"<= {b[0]:.4g}"] + [f"{lo:.4g}..{hi:.4g}" for lo, hi in zip(b, b[1:])] + [f"> {b[-1]:.4g}"]


def value_in_cell(axis, cell):
    """A value that falls in the given cell (1 or more) of an exported axis: a
    numeric cell's upper border (borders belong to the cell below them), just
    above the last border for the top cell; a categorical cell's first label."""
    if axis["levels"] is not None:
        return next(level["label"] for level in axis["levels"] if level["cell"] == cell)
    borders = np.asarray(axis["borders"], np.float32)
    if cell - 1 < len(borders):
        return borders[cell - 1]
    return np.nextafter(borders[-1], np.float32(np.inf)) if len(borders) else np.float32(0)


def cell_of(axis, value):
    if axis["levels"] is not None:
        return next(level["cell"] for level in axis["levels"] if level["label"] == value)
    return 1 + int((np.asarray(axis["borders"], np.float32) < value).sum())


def print_rating_tables(model, x, cat_x, exposure):
    # Exposure-weighted marginals; then every main effect is rebased on its
    # busiest cell, so its relativities read against that cell. The intercept
    # absorbs the shift; the interaction tables keep their own values, so at
    # the busiest cells the model is the base frequency times the interactions.
    opts = dict(cat_x=cat_x, ref_measure="exposure", exposure=exposure)
    export = json.loads(model.tables(x, **opts))
    basis = {"reference": [{"feature_set": t["feature_set"], "coord": [int(np.argmax(t["support"]))]}
                           for t in export["tables"] if len(t["feature_set"]) == 1]}
    export = json.loads(model.tables(x, basis_json=json.dumps(basis), **opts))
    measure = export["reference_measure"]
    measure = measure if isinstance(measure, str) else next(iter(measure))
    base = float(np.exp(export["f0"]))
    print(f"\nrating tables, centred on the portfolio's exposure (reference measure {measure}), "
          f"{export['link'].lower()} link:")
    print(f"  base frequency {base:.4f}, the intercept: the frequency where every main effect is at its reference "
          "cell (here")
    print("  its busiest, relativity 1.000) and every interaction reads 1.000; the model's own frequency at those "
          "cells")
    print("  follows the tables. A value range a..b holds the values above a up to and including b; cell 0 of "
          "every axis")
    print("  holds missing values; a table's variance share is its part of the variance of the model's log "
          "frequency")
    print("  over the portfolio's exposure (the shares add up to 100%)")
    mains = {t["feature_set"][0]: t for t in export["tables"] if len(t["feature_set"]) == 1}
    for t in mains.values():
        print_main_effect(t)
    for t in export["tables"]:
        if len(t["feature_set"]) > 1:
            shape = " x ".join(str(n) for n in t["shape"])
            print(f"interaction {' x '.join(t['feature_names'])}: {shape} cells, each axis counting its "
                  f"missing-value cell; variance share {t['sobol']:.1%}")
    for f in export["factored"]:
        print(f"interaction {' x '.join(f['feature_names'])}: no table of cells but a sum of {len(f['boxes'])} "
              f"boxes, each adding its values")
        print(f"  by which side of one threshold per factor a risk lies; variance share {f['sobol']:.1%}")
    reference = {c["feature_set"][0]: c["coord"][0] for c in basis["reference"]}
    print_reference_cells(model, export, mains, reference, x.shape[1], base)


def print_main_effect(t):
    (axis,) = t["axes"]
    labelled = axis["levels"] is not None
    kind = "label cells" if labelled else "value ranges"
    print(f"{axis['name']} (variance share {t['sobol']:.1%}): {axis['cells'] - 1} {kind} and the "
          "missing-value cell; relativity, exposure per cell")
    labels = cell_labels(axis)
    rel = t["relativities"]
    rows = [f"{label:>15} {r:6.3f} {sup:8.1f}" for label, r, sup in zip(labels, rel[1:], t["support"][1:])]
    for i in range(0, len(rows), 3):
        print("  " + "   ".join(rows[i:i + 3]))
    if labelled:
        # A label is never missing: None is refused, and "" or "nan" are labels
        # like any other. A label the fit never saw is rated in the default cell.
        print(f"  {'missing':>15} {rel[0]:6.3f}  no row can reach it: None is refused, \"\" and \"nan\" are "
              "labels of their own")
        default = axis["default_cell"]
        print(f"  labels not seen in training: the cell of {labels[default - 1]}, {rel[default]:.3f}")
    elif t["support"][0] == 0:
        # No training row was missing, so every split sent the missing value
        # with the highest values: it is rated as the top value range.
        print(f"  {'missing':>15} {rel[0]:6.3f} {t['support'][0]:8.1f}  no training row was missing: a missing "
              f"value is rated as {labels[-1]}")
        print("  (fill the value before rating, or train on rows where it is missing)")
    else:
        print(f"  {'missing':>15} {rel[0]:6.3f} {t['support'][0]:8.1f}")


def print_reference_cells(model, export, mains, reference, n_numeric, base):
    # A risk at every main effect's reference cell: relativity 1.000 in every
    # main effect, but each interaction reads its own value there.
    values = {raw: value_in_cell(mains[raw]["axes"][0], cell) for raw, cell in reference.items()}
    row = np.array([[values[raw] for raw in range(n_numeric)]], np.float32)
    labels = [[values[raw]] for raw in range(n_numeric, model.n_features)]
    own = float(model.predict(row, cat_x=labels)[0])
    where = ", ".join(f"{mains[raw]['axes'][0]['name']} {cell_labels(mains[raw]['axes'][0])[cell - 1]}"
                      for raw, cell in reference.items())
    print(f"at the reference cells ({where}) the model's own frequency is {own:.4f}:")
    factors = []
    for t in export["tables"]:
        if len(t["feature_set"]) > 1:
            cells = [cell_of(axis, values[raw]) for axis, raw in zip(t["axes"], t["feature_set"])]
            factors.append((" x ".join(t["feature_names"]),
                            t["relativities"][int(np.ravel_multi_index(cells, t["shape"]))]))
    # The boxes are read on the model's own encoding of the labels, which the
    # export does not carry: their part is what the dense tables leave.
    rest = own / base / float(np.prod([f for _, f in factors]))
    for f in export["factored"]:
        factors.append((" x ".join(f["feature_names"]) + " (its boxes)", rest))
    terms = [f"base {base:.4f}"] + [f"{name} {f:.3f}" for name, f in factors]
    print("  " + " x ".join(terms[:3]))
    for i in range(3, len(terms), 3):
        print("    x " + " x ".join(terms[i:i + 3]))


def print_tables_only_model(model, tree_freq, x, claims, exposure, cat_x):
    # The tables-only form: every table of the decomposition kept, the intercept re-anchored on the rows.
    weight = np.ones(len(claims), np.float32)
    keep = model.table_supports(x, cat_x=cat_x)
    tables = model.apply_keepset(x, claims, weight, keep, exposure=exposure, cat_x=cat_x)
    table_freq = tables.predict(x, cat_x=cat_x)
    blob = tables.to_bytes()
    reloaded = native._TableModel.from_bytes(blob)
    assert reloaded.predict(x, cat_x=cat_x).tobytes() == table_freq.tobytes()
    print(f"\ntables-only model of {len(keep)} tables, re-anchored: its intercept moves so that its predicted claims")
    print("  on the rows equal the observed claims, so its first predictions differ slightly from the trees'")
    print("  tables:", " ".join(f"{v:.4f}" for v in table_freq[:5]),
          f"(mean {mean_frequency(table_freq, exposure):.4f})")
    print("  trees: ", " ".join(f"{v:.4f}" for v in tree_freq[:5]),
          f"(mean {mean_frequency(tree_freq, exposure):.4f})")
    print(f"  saved and reloaded: {len(blob)} bytes, same predictions")


def print_pruned_model(booster, x, claims, exposure, cat_x):
    # Fit on the first 80% of the rows, then let the rows the fit never saw choose
    # which tables earn their place (5 folds, one-standard-error rule).
    n = len(claims)
    n_fit = n * 4 // 5
    fitted = booster.fit(x[:n_fit], claims[:n_fit], exposure=exposure[:n_fit],
                         cat_x=[c[:n_fit] for c in cat_x], feature_names=NAMES)
    weight = np.ones(n, np.float32)
    pruned, report_json = fitted.prune_to_tables(x, claims, weight, list(range(n_fit, n)), exposure=exposure,
                                                 cat_x=cat_x)
    report = json.loads(report_json)
    label = lambda u: " x ".join(NAMES[i] for i in u)  # noqa: E731
    full = report["path"][0]
    chosen = report["path"][len(report["dropped"])]
    before, after = full["mean_deviance"], chosen["mean_deviance"]
    print(f"\npruned on {n - n_fit} held-out rows: kept {len(report['kept'])} of {full['n_tables']} tables "
          f"({', '.join(label(u) for u in report['kept'])})")
    if report["dropped"]:
        print("  dropped:", ", ".join(label(u) for u in report["dropped"]))
    print(f"  deviance on those rows, lower is better: all {full['n_tables']} tables {before:.6f}, "
          f"pruned {after:.6f}; these rows chose")
    print("  the tables, so they flatter the pruned model")
    # Every table, re-anchored on the same rows as the pruned model, so that only the dropped tables part them.
    every = fitted.apply_keepset(x, claims, weight, fitted.table_supports(x, cat_x=cat_x), exposure=exposure,
                                 cat_x=cat_x)
    print_verdict(every, pruned, full["n_tables"])
    freq = pruned.predict(x, cat_x=cat_x)
    print(f"  pruned model: exposure-weighted mean frequency {mean_frequency(freq, exposure):.4f}")


def poisson_deviance(claims, expected):
    """Each row's Poisson deviance at its expected claims."""
    y = claims.astype(np.float64)
    return 2 * (y * np.log(np.where(y > 0, y, 1) / expected) * (y > 0) - (y - expected))


def print_verdict(every, pruned, n_tables):
    # Paired row by row: both models score the same new rows, so the noise the
    # two share cancels out of the difference and its standard error.
    x, claims, exposure, cat_x = synthetic_portfolio(JUDGE_ROWS, seed=JUDGE_SEED)
    e = exposure.astype(np.float64)
    full = poisson_deviance(claims, every.predict(x, cat_x=cat_x) * e)
    kept = poisson_deviance(claims, pruned.predict(x, cat_x=cat_x) * e)
    d = kept - full
    diff, se = d.mean(), d.std(ddof=1) / np.sqrt(len(d))
    verdict = ("the pruned model is better" if diff < -2 * se else
               "the pruned model is worse" if diff > 2 * se else
               "the two are level within two standard errors")
    print(f"  on {JUDGE_ROWS} new rows of the same portfolio, apart from the choice: all {n_tables} tables "
          f"{full.mean():.6f}, pruned {kept.mean():.6f}")
    print(f"  pruned minus all {diff * 1e4:+.2f} +- {se * 1e4:.2f} x 1e-4 (paired standard error), so {verdict}")


if __name__ == "__main__":
    main()
