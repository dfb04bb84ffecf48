"""Synthetic data shared by the Python benches."""

import numpy as np


def poisson_exposure_rows(rows, features, seed=7):
    """(x, exposure, y): standard-normal float32 features, exposures in [0.5, 1.5] and
    Poisson claim counts with a main-effect and one pair term in the log rate."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, features)).astype(np.float32)
    exposure = rng.uniform(0.5, 1.5, rows).astype(np.float32)
    rate = np.exp(0.3 * x[:, 0] - 0.2 * x[:, 1] + 0.1 * x[:, 2] * x[:, 3])
    y = rng.poisson(exposure * rate).astype(np.float32)
    return x, exposure, y


def rating_book(rows, seed=7):
    """(x, cat_x, y): a motor-like book of 7 standard-normal float32 columns and two
    categorical ones of 6 and 40 labels, Poisson claim counts whose log rate has main
    effects, pairs and one triple across both kinds of column."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 7)).astype(np.float32)
    region = rng.integers(0, 6, rows)
    make = rng.integers(0, 40, rows)
    lin = (0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2] + 0.1 * x[:, 3] * x[:, 4] * x[:, 5] + 0.15 * x[:, 6]
           + 0.1 * (region - 2.5) / 2.5 + 0.2 * np.sin(make) * (x[:, 0] > 0))
    y = rng.poisson(0.1 * np.exp(lin)).astype(np.float32)
    cat_x = [np.array([f"r{k}" for k in range(6)])[region], np.array([f"m{k:02d}" for k in range(40)])[make]]
    return x, cat_x, y
