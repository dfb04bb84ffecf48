"""Bench mode of the bit-identity check: the case table of
tests/py/bit_identity.py at the large size (200,000 rows x 20 features), each
case fitted at pool widths 1 and 8.

  bench/bit_identity.py --record FILE   writes the digests (run on the build before a change)
  bench/bit_identity.py --check FILE    compares against them and exits 1 on any difference

bench/bit_identity_main.json holds the digests of main before the fit and serve
kernels were tuned.

Needs the module built with VOSTREL_TEST_HOOKS=ON (for `record_digest`).
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))

import bit_identity  # noqa: E402
from vostrel._vostrel import _Booster  # noqa: E402
from vostrel._vostrel_testing import record_digest  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--record", metavar="FILE")
    group.add_argument("--check", metavar="FILE")
    ap.add_argument("--cases", help="comma-separated case names (default: all)")
    ap.add_argument("--widths", default="1,8")
    args = ap.parse_args()
    wanted = set(args.cases.split(",")) if args.cases else None
    widths = [int(w) for w in args.widths.split(",")]
    expected = {}
    if args.check:
        with open(args.check) as f:
            expected = json.load(f)
    load = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(f"cores {os.cpu_count()}, {load}")
    got, bad = {}, 0
    for case in bit_identity.CASES:
        name = case[0]
        if wanted is not None and name not in wanted:
            continue
        for w in widths:
            t = time.perf_counter()
            digests = list(bit_identity.run_case(_Booster, record_digest, case, size="large", n_jobs=w))
            dt = time.perf_counter() - t
            first = got.setdefault(name, digests)
            status = "ok" if digests == first else "WIDTH DIFFERS"
            if args.check:
                if name not in expected:
                    status = "not recorded"
                elif digests != expected[name]:
                    status = "DIFFERS"
            bad += status not in ("ok", "not recorded")
            print(f"{name:18s} n_jobs={w}  {dt:7.2f} s  {' '.join(digests)}  {status}", flush=True)
    if args.record:
        with open(args.record, "w") as f:
            json.dump(got, f, indent=1, sort_keys=True)
    print("all identical" if bad == 0 else f"{bad} differences")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
