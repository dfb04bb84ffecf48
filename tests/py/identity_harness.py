"""What the identity checks share: short digests, the fit of one case of a
case table, the checks their tests make of the recorded digests, and the
`--record FILE` / `--check FILE` driver of their bench modes.

A case is (name, booster options, target, fit keywords, multiclass): the fit
keywords name what the fit takes from the data besides x and the target
("weight", "exposure", "cat_x", "monotone").
"""

import argparse
import hashlib
import json
import os

N_CLASSES = 5


def short_digest(*parts):
    """The first 16 hex digits of the SHA-256 of the byte strings, in order."""
    h = hashlib.sha256()
    for part in parts:
        h.update(part)
    return h.hexdigest()[:16]


def fit_keywords(keys, d):
    """The fit keywords a case names, drawn from the data d."""
    kw = {}
    for k in keys:
        if k == "weight":
            kw["weight"] = d["w"]
        elif k == "exposure":
            kw["exposure"] = d["e"]
        elif k == "cat_x":
            kw["cat_x"] = [d["cats"]]
        elif k == "monotone":
            kw["monotone"] = [1] + [0] * (d["x"].shape[1] - 1)
    return kw


def cat_keywords(kw, cats):
    """The serving keywords of rows whose category labels are `cats`, when the
    fit keywords kw took categories (none otherwise)."""
    return {"cat_x": [cats]} if "cat_x" in kw else {}


def fit_case(booster_cls, case, d, n_trees, n_jobs=None):
    """(the model one case fits on the data d, the fit keywords it took). The
    case's options fall back to n_trees trees and seed 3; n_jobs, when given,
    sets the pool width."""
    name, opts, target, keys, multiclass = case
    opts = dict(opts)
    opts.setdefault("n_trees", n_trees)
    opts.setdefault("seed", 3)
    if n_jobs is not None:
        opts["n_jobs"] = n_jobs
    kw = fit_keywords(keys, d)
    b = booster_cls(**opts)
    if multiclass:
        return b.fit_multiclass(d["x"], d[target], N_CLASSES, [f"c{i}" for i in range(N_CLASSES)], **kw), kw
    return b.fit(d["x"], d[target], **kw), kw


def case_ids(cases):
    """The test ids of a case table: the case names."""
    return [c[0] for c in cases]


def check_recorded(golden, names):
    """Every case has a recorded digest, and no two cases record the same one
    (which would mean they collapse onto one model)."""
    assert sorted(golden) == sorted(names)
    assert len(set(golden.values())) == len(golden)


def main(cases, run_case, load, add_arguments=None, sort_keys=False, summary=False, unrecorded_fails=True):
    """The bench driver of an identity check; returns the exit status, 1 on any
    difference.

      --record FILE   writes the digests of every case (run on the build before a change)
      --check FILE    compares them against FILE

    `add_arguments(parser)` adds the driver's own options; `cases(args)` is the
    case table to run. `run_case(case, args)` yields one row per line it
    prints: (digests, whether its pool widths agreed, line) where line(status)
    is the printed text. A case records the digests of its first row; a later
    row differing from them is a width difference. `load()` is the machine load
    the heading shows. With `unrecorded_fails` off, a case missing from the
    checked file is listed as "not recorded" and not counted."""
    ap = argparse.ArgumentParser()
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--record", metavar="FILE")
    group.add_argument("--check", metavar="FILE")
    if add_arguments is not None:
        add_arguments(ap)
    args = ap.parse_args()
    todo = cases(args)
    expected = {}
    if args.check:
        with open(args.check) as f:
            expected = json.load(f)
    print(f"cores {os.cpu_count()}, {load()}")
    got, bad = {}, 0
    for case in todo:
        name = case[0]
        for digests, widths_agree, line in run_case(case, args):
            first = got.setdefault(name, digests)
            status = "ok" if widths_agree and digests == first else "WIDTH DIFFERS"
            if args.check:
                if name not in expected:
                    status = "not recorded"
                elif digests != expected[name]:
                    status = "DIFFERS"
            bad += status != "ok" and (unrecorded_fails or status != "not recorded")
            print(line(status), flush=True)
    if args.record:
        with open(args.record, "w") as f:
            json.dump(got, f, indent=1, sort_keys=sort_keys)
    if summary:
        print("all identical" if bad == 0 else f"{bad} differences")
    return 1 if bad else 0
