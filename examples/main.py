"""The main job: fit a small synthetic Poisson claim-frequency model with
exposure and a native categorical region, then show what it predicts."""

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


if __name__ == "__main__":
    main()
