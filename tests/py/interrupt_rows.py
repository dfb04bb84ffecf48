"""The rows of the interrupt tests: a small Poisson book with exposure and one
categorical column, shared by the test module and its child interpreters."""
import numpy as np


def rows(n=5000, seed=7):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 6)).astype(np.float32)
    region = rng.choice(["north", "south", "east", "west", "centre"], n)
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    lin = 0.3 * x[:, 0] - 0.2 * x[:, 1] * x[:, 2] + 0.1 * x[:, 3] * x[:, 4] * x[:, 5]
    claims = rng.poisson(0.1 * exposure * np.exp(lin)).astype(np.float32)
    return x, region, exposure, claims
