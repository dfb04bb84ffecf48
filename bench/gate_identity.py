"""Digests of gated decompositions on the fitted models of the bit-identity
table (every single-output case, plus a few with many trees): per case the
`explain` bank (intercept bits, Sobol shares by their bits) and the `tables`
text, or the error text when a gate fails, with the time of each call. Run it
before and after a change to the gates or sweeps and compare the digests.

    python bench/gate_identity.py [--size small|chunked|large] [--big 1000] [--out file.json]
"""

import argparse
import hashlib
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "py"))

import vostrel._vostrel as native  # noqa: E402
from bit_identity import CASES, SIZES, _data  # noqa: E402
from identity_harness import fit_keywords  # noqa: E402

BIG = [("sq_d3", 1000), ("pois_d3_exp", 1000), ("pois_d6_exp_w", 300), ("sq_d8", 200), ("pois_cat", 500)]


def digest_of(fn):
    t0 = time.perf_counter()
    try:
        out = fn()
    except Exception as e:  # the gate's verdict is part of the digest
        return "error: " + str(e), time.perf_counter() - t0
    return out, time.perf_counter() - t0


def run(case, size, n_trees):
    name, opts, target, keys, multiclass = case
    n, p = SIZES[size]
    d = _data(n, p, 20261215)
    opts = dict(opts)
    opts["n_trees"] = n_trees
    opts.setdefault("seed", 3)
    kw = fit_keywords(keys, d)
    ex = {k: v for k, v in kw.items() if k != "monotone"}
    m = native._Booster(**opts).fit(d["x"], d[target], **kw)

    def bank():
        b = m.explain(d["x"], **ex)
        h = hashlib.sha256(struct.pack("<d", b.f0))
        for u, v in b.sobol():
            h.update(repr(u).encode() + struct.pack("<d", v))
        return h.hexdigest()[:16]

    def tables():
        return hashlib.sha256(m.tables(d["x"], **ex).encode()).hexdigest()[:16]

    b, tb = digest_of(bank)
    t, tt = digest_of(tables)
    return {"explain": b, "tables": t, "explain_s": round(tb, 3), "tables_s": round(tt, 3)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="small")
    ap.add_argument("--big", type=int, default=1000)
    ap.add_argument("--out")
    a = ap.parse_args()
    res = {}
    for case in CASES:
        if case[4]:
            continue
        res[case[0]] = run(case, a.size, 30)
        print(case[0], res[case[0]], flush=True)
    by_name = {c[0]: c for c in CASES}
    for name, trees in BIG:
        key = f"{name}@{trees}"
        res[key] = run(by_name[name], a.size, trees * a.big // 1000)
        print(key, res[key], flush=True)
    if a.out:
        json.dump(res, open(a.out, "w"), indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
