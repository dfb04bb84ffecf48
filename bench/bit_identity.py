"""Bench mode of the bit-identity check: the case table of
tests/py/bit_identity.py at the large size (200,000 rows x 20 features), each
case fitted at pool widths 1 and 8.

  bench/bit_identity.py --record FILE   writes the digests (run on the build before a change)
  bench/bit_identity.py --check FILE    compares against them and exits 1 on any difference

bench/bit_identity_main.json holds the digests of main before the fit and serve
kernels were tuned.

Needs the module built with VOSTREL_TEST_HOOKS=ON (for `record_digest`).
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))

import bit_identity  # noqa: E402
import identity_harness  # noqa: E402
from vostrel._vostrel import _Booster  # noqa: E402
from vostrel._vostrel_testing import record_digest  # noqa: E402


def add_arguments(ap):
    ap.add_argument("--cases", help="comma-separated case names (default: all)")
    ap.add_argument("--widths", default="1,8")


def cases(args):
    """The named cases (all by default); reads the pool widths on the way."""
    wanted = set(args.cases.split(",")) if args.cases else None
    args.widths = [int(w) for w in args.widths.split(",")]
    return [c for c in bit_identity.CASES if wanted is None or c[0] in wanted]


def run_case(case, args):
    """A row per pool width."""
    for w in args.widths:
        t = time.perf_counter()
        digests = list(bit_identity.run_case(_Booster, record_digest, case, size="large", n_jobs=w))
        dt = time.perf_counter() - t
        yield digests, True, lambda status: f"{case[0]:18s} n_jobs={w}  {dt:7.2f} s  {' '.join(digests)}  {status}"


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


if __name__ == "__main__":
    sys.exit(identity_harness.main(cases, run_case, uptime, add_arguments, sort_keys=True, summary=True,
                                   unrecorded_fails=False))
