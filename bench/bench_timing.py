"""Wall-clock timing shared by the Python benches: the best of a few runs of one
call, on its own or printed under a label."""

import time


def best(f, reps=3):
    """(the fastest of `reps` runs of f in seconds, the last run's result)."""
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        r = f()
        t.append(time.perf_counter() - t0)
    return min(t), r


def best_of(f, repeat):
    """(the last run's result, the fastest of `repeat` runs of f in seconds)."""
    s, out = best(f, repeat)
    return out, s


def timed(label, f, repeat):
    """Prints "<label>: <best> s" for the best of `repeat` runs of f; returns (the
    last run's result, the best seconds)."""
    s, out = best(f, repeat)
    print(f"{label}: {s:.3f} s", flush=True)
    return out, s
