"""The main job: fit a small synthetic Poisson claim-frequency model with
exposure and a native categorical region, show what it predicts, then print
its rating tables: a base frequency and one relativity per cell of each main
effect, each rebased on its busiest cell, and the interaction tables' shares;
then turn it into a tables-only model, serve it, save it and load it back;
last, fit on part of the rows and prune into tables on the held-out rest."""

import json

import numpy as np

import vostrel._vostrel as native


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


def main() -> None:
    x, claims, exposure, cat_x = synthetic_portfolio(20000, seed=42)
    booster = native._Booster(objective="poisson", n_trees=300, learning_rate=0.05, max_depth=3,
                              validation_fraction=0.2, early_stopping_rounds=30, seed=42)
    model = booster.fit(x, claims, exposure=exposure, cat_x=cat_x, feature_names=["age", "power", "region"])
    ((kept, rounds, reason, _, _),) = model.fit_report()
    print(f"fitted {model.n_trees} trees over {model.feature_names}; stopped by {reason} after {rounds} rounds")
    freq = model.predict(x, cat_x=cat_x)
    print("first predicted frequencies:", " ".join(f"{v:.4f}" for v in freq[:5]))
    observed = claims.sum() / exposure.sum()
    expected = float((freq * exposure).sum() / exposure.sum())
    print(f"exposure-weighted mean predicted frequency {expected:.4f} vs observed {observed:.4f}")
    print_rating_tables(model, x, cat_x, exposure)
    print_tables_only_model(model, x, claims, exposure, cat_x)
    print_pruned_model(booster, x, claims, exposure, cat_x)


def cell_labels(axis):
    """One label per cell of an exported axis: the value range of a numeric cell
    (cell 0 holds missing values), the labels of a categorical one."""
    if axis["levels"] is not None:
        labels = ["(unseen)"] * axis["cells"]
        for level in axis["levels"]:
            text = level["label"]
            labels[level["cell"]] = text if labels[level["cell"]] == "(unseen)" else labels[level["cell"]] + "/" + text
        return labels
    b = axis["borders"]
    edges = [f"<= {b[0]:.4g}"] + [f"{lo:.4g}..{hi:.4g}" for lo, hi in zip(b, b[1:])] + [f"> {b[-1]:.4g}"]
    return ["missing"] + edges if b else ["missing", "all"]


def print_rating_tables(model, x, cat_x, exposure):
    # Exposure-weighted marginals; then every main effect is rebased on its
    # busiest cell, so its relativities read against that cell and the base
    # frequency is the frequency of a risk in every busiest cell.
    opts = dict(cat_x=cat_x, ref_measure="exposure", exposure=exposure)
    export = json.loads(model.tables(x, **opts))
    basis = {"reference": [{"feature_set": t["feature_set"], "coord": [int(np.argmax(t["support"]))]}
                           for t in export["tables"] if len(t["feature_set"]) == 1]}
    export = json.loads(model.tables(x, basis_json=json.dumps(basis), **opts))
    measure = export["reference_measure"]
    measure = measure if isinstance(measure, str) else next(iter(measure))
    print(f"\nrating tables ({measure}, {export['link']} link): "
          f"base frequency {np.exp(export['f0']):.4f}")
    for t in export["tables"]:
        if len(t["feature_set"]) != 1:
            continue
        (axis,) = t["axes"]
        print(f"{axis['name']} (variance share {t['sobol']:.1%}): relativity, exposure per cell")
        rows = [f"{label:>15} {rel:6.3f} {sup:8.1f}" for label, rel, sup in
                zip(cell_labels(axis), t["relativities"], t["support"]) if sup > 0]
        for i in range(0, len(rows), 3):
            print("  " + "   ".join(rows[i:i + 3]))
    for t in export["tables"]:
        if len(t["feature_set"]) > 1:
            shape = " x ".join(str(n) for n in t["shape"])
            print(f"interaction {' x '.join(t['feature_names'])}: {shape} cells, variance share {t['sobol']:.1%}")
    for f in export["factored"]:
        print(f"interaction {' x '.join(f['feature_names'])}: {len(f['boxes'])} boxes, "
              f"variance share {f['sobol']:.1%}")


def print_tables_only_model(model, x, claims, exposure, cat_x):
    # The tables-only form: every table of the decomposition kept, the intercept re-anchored on the rows.
    weight = np.ones(len(claims), np.float32)
    keep = model.table_supports(x, cat_x=cat_x)
    tables = model.apply_keepset(x, claims, weight, keep, exposure=exposure, cat_x=cat_x)
    table_freq = tables.predict(x, cat_x=cat_x)
    reloaded = native._TableModel.from_bytes(tables.to_bytes())
    assert reloaded.predict(x, cat_x=cat_x).tobytes() == table_freq.tobytes()
    print(f"tables-only model of {len(keep)} tables: first frequencies",
          " ".join(f"{v:.4f}" for v in table_freq[:5]),
          f"(saved and reloaded: {len(tables.to_bytes())} bytes, same predictions)")


def print_pruned_model(booster, x, claims, exposure, cat_x):
    # Fit on the first 80% of the rows, then let the rows the fit never saw choose
    # which tables earn their place (5 folds, one-standard-error rule).
    n = len(claims)
    n_fit = n * 4 // 5
    names = ["age", "power", "region"]
    fitted = booster.fit(x[:n_fit], claims[:n_fit], exposure=exposure[:n_fit],
                         cat_x=[c[:n_fit] for c in cat_x], feature_names=names)
    weight = np.ones(n, np.float32)
    pruned, report_json = fitted.prune_to_tables(x, claims, weight, list(range(n_fit, n)), exposure=exposure,
                                                 cat_x=cat_x)
    report = json.loads(report_json)
    label = lambda u: " x ".join(names[i] for i in u)  # noqa: E731
    print(f"\npruned on {n - n_fit} held-out rows: kept {len(report['kept'])} of "
          f"{report['path'][0]['n_tables']} tables ({', '.join(label(u) for u in report['kept'])}); "
          f"held-out deviance change {report['delta_vs_full']:+.5f}")
    if report["dropped"]:
        print("dropped:", ", ".join(label(u) for u in report["dropped"]))
    freq = pruned.predict(x, cat_x=cat_x)
    print(f"pruned model: exposure-weighted mean frequency {float((freq * exposure).sum() / exposure.sum()):.4f}")


if __name__ == "__main__":
    main()
