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
