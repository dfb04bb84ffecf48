"""Bench mode of the tables-only serving bit-identity check: the case table of
tests/py/table_serving_identity.py at the large size (60,000 fitting rows x 12
features, batches up to 70,001 rows), each case served at pool widths 1 and 8.

  bench/table_serving_identity.py --record FILE   writes the digests (run on the build before a change)
  bench/table_serving_identity.py --check FILE    compares against them and exits 1 on any difference

bench/table_serving_identity_main.json holds the digests of main before the
table scorers were tuned. Needs the module built with VOSTREL_TEST_HOOKS=ON.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))

import table_serving_identity as identity  # noqa: E402
import vostrel._vostrel as native  # noqa: E402
import vostrel._vostrel_testing as hooks  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--record", metavar="FILE")
    group.add_argument("--check", metavar="FILE")
    ap.add_argument("--size", default="large", choices=sorted(identity.SIZES))
    args = ap.parse_args()
    expected = {}
    if args.check:
        with open(args.check) as f:
            expected = json.load(f)
    print(f"cores {os.cpu_count()}, load {os.getloadavg()[0]:.1f}")
    got, bad = {}, 0
    for case in identity.CASES:
        t = time.perf_counter()
        model, batches, multiclass = identity.build_case(native._Booster, native._TableModel,
                                                         native._MultiClassTableModel, hooks, case, args.size)
        one = identity.serve_digests(model, batches, multiclass, 1)
        same = identity.serve_digests(model, batches, multiclass, 8) == one
        got[case[0]] = identity.case_digest(one)
        ok = same and (not args.check or expected.get(case[0]) == got[case[0]])
        bad += not ok
        print(f"{case[0]:14s} {got[case[0]]} {'ok' if ok else 'DIFFERS'} ({time.perf_counter() - t:.1f} s)")
    if args.record:
        with open(args.record, "w") as f:
            json.dump(got, f, indent=1)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
