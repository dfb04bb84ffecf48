"""Bench mode of the tables-only serving bit-identity check: the case table of
tests/py/table_serving_identity.py at the large size (60,000 fitting rows x 12
features, batches up to 70,001 rows), each case served at pool widths 1 and 8.

  bench/table_serving_identity.py --record FILE   writes the digests (run on the build before a change)
  bench/table_serving_identity.py --check FILE    compares against them and exits 1 on any difference

bench/table_serving_identity_main.json holds the digests of main before the
table scorers were tuned. Needs the module built with VOSTREL_TEST_HOOKS=ON.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "py"))

import identity_harness  # noqa: E402
import table_serving_identity as identity  # noqa: E402
import vostrel._vostrel as native  # noqa: E402
import vostrel._vostrel_testing as hooks  # noqa: E402


def add_arguments(ap):
    ap.add_argument("--size", default="large", choices=sorted(identity.SIZES))


def run_case(case, args):
    """One row: the case served at pool widths 1 and 8."""
    t = time.perf_counter()
    model, batches, multiclass = identity.build_case(native._Booster, native._TableModel,
                                                     native._MultiClassTableModel, hooks, case, args.size)
    one = identity.serve_digests(model, batches, multiclass, 1)
    same = identity.serve_digests(model, batches, multiclass, 8) == one
    digest = identity.case_digest(one)
    yield digest, same, lambda status: (f"{case[0]:14s} {digest} {'ok' if status == 'ok' else 'DIFFERS'} "
                                        f"({time.perf_counter() - t:.1f} s)")


def load_average():
    return f"load {os.getloadavg()[0]:.1f}"


if __name__ == "__main__":
    sys.exit(identity_harness.main(lambda args: identity.CASES, run_case, load_average, add_arguments))
