# The serving bit-identity check of tables-only models: every case of the
# table serves its batches to the digests recorded before the table scorers
# were tuned, at pool widths 1 and 8. A difference means a changed summation
# order, a changed value read, or a changed error somewhere in table serving.
import pytest

import table_serving_identity as identity
from identity_harness import case_ids, check_recorded

GOLDEN = {
    'sq_order2': '2dd39caf38863f6c',
    'pois_d3_exp': '32e7eb25fd3096d7',
    'sq_d5_w': '53b0cd7a9cd0548d',
    'sq_d6': '424c58d4b6c80192',
    'pois_d8_exp': '74d88f85077a679d',
    'logit_d4': '344f70c4f831727c',
    'pois_cat': '5f517c0af70e5f80',
    'mc_d3': '47c38e2c582bb674',
    'mc_d6_w': '0955df6d812bb067',
    'mc_cat': '10cd9c962f308a7e',
}


@pytest.mark.parametrize("case", identity.CASES, ids=case_ids(identity.CASES))
def test_case_serves_recorded_digests(native, hooks, case):
    model, batches, multiclass = identity.build_case(native._Booster, native._TableModel,
                                                     native._MultiClassTableModel, hooks, case)
    one = identity.serve_digests(model, batches, multiclass, 1)
    assert identity.serve_digests(model, batches, multiclass, 8) == one
    assert identity.case_digest(one) == GOLDEN[case[0]]


def test_every_case_has_a_recorded_digest():
    check_recorded(GOLDEN, case_ids(identity.CASES))
