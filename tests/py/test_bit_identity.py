# The bit-identity check over small cases: every case of the table fits to the
# record and predictions recorded before the fitting and serving kernels were
# tuned, at pool widths 1 and 8. A difference means a change of summation order
# or of a rounding somewhere in fit or serve.
import pytest

import bit_identity
from identity_harness import case_ids, check_recorded


GOLDEN = {
    'sq_order1_smooth': ('86d09d590b397ccc', '6fe101028233a123', 'ac051f9e25da94e3'),
    'sq_d4_order2': ('81df3893726638fe', '819825b2cee26664', '4c0b48d82b4856ce'),
    'sq_d3': ('7924f0c9227dad08', '50db6c81020604e8', '68cbb8175d463fe7'),
    'sq_d4_w': ('c21055c13e659151', 'c8b915c8b9b97e67', 'b552aa9d0046b3c6'),
    'sq_d5': ('26c195f7492af4db', 'aa4dbcbef0bd9996', '7826c00a814a3136'),
    'sq_d6_w': ('ab9d6f995ef96832', '4b0a61fcfab1c8ff', 'd1e4b927c5767d6c'),
    'sq_d7': ('1e475da7b791292e', '69db3b75d1bb7225', 'a75dee9ad98498d0'),
    'sq_d8': ('b33cffb61280651b', 'edbe225a3b53bacf', 'ce07c7141c55c698'),
    'pois_d3_exp': ('932d43ab42cedb2a', 'abd294437aee5e3a', '49c23e9f829cc283'),
    'pois_d6_exp_w': ('f024cc712c970c5c', 'ef646cecdc84412c', '7c7b7605c77bdce0'),
    'pois_d6_quant': ('d64cbd17587916ff', 'c59afebe89a941ed', 'dda6c1599ee9a5c3'),
    'pois_d3_quant_w': ('1393abd4eb4cc5e5', 'b906754fdd412af0', '7f4538f6302a942c'),
    'pois_cat': ('6066d608b7ae7d8b', 'de1e0ea8e2d00f71', '781dab2ee8f472da'),
    'pois_sub_col': ('557c81e85547a838', '790e9d8a5bb63ced', '0b066a4ab35bc213'),
    'pois_refine': ('066c89a8205f329e', '24c5bcc472727d7a', '8680db381dc9c55f'),
    'pois_bags': ('93f90cf0f89097cd', 'b24d0085f252d0fd', '2dc2599cede75ba2'),
    'pois_es': ('9c737106a5b4583a', '2b04ba0907b7f093', '0cf516184a476505'),
    'pois_dart': ('5eaf82f167ef949e', 'e907e3292fc154ad', '680cc15597a7d310'),
    'pois_rs_reanchor': ('5f200004855a56c3', 'd42735aac520ad1a', '391f96747892cec5'),
    'pois_ridge': ('c49196168b84085c', 'adf175bf95e2a822', '55039d268a97cd8b'),
    'sq_ridge': ('97113773db3d8def', '986f51c577b07b9e', 'dcd88b7410a8e6b0'),
    'sq_ridge_70': ('bb31b3cb9fb592b6', '99e7fa80f8950e8b', 'aa6cab2d9cec43d2'),
    'tweedie_d5': ('cd478d3762680730', '22230b7a31e20dd2', '37a271a99220df4f'),
    'gamma_d4': ('1eb811bcbf399359', '55b102180409bc69', '154bebaafbb98c56'),
    'logit_d6': ('e12de5369a338f0a', '8a59a1f671e1b278', '8347704659821848'),
    'logit_quant': ('2997f71d8591ea5c', '925f1de440ca0fb3', '48c1aa9d2b06635c'),
    'sq_bin16_mono': ('890e349591acf9bb', '639cd7d61a3c66e3', '93ea0eeda6bf4720'),
    'mc_d3': ('cdc0b517579b6f0c', '3b88bc61e51cf1b7', 'af5ab5678cc56a1d'),
    'mc_d6_w': ('ec461dde779984e7', '3beaade9cca81af2', '9adbb24cf98391f3'),
    'mc_quant_sub': ('b9c76a70a4a33a78', 'eea9a91d7efeb42d', '0c248b2766b8e71e'),
    'mc_cat_bags': ('f4068ddb1c41c432', '2881d8624f0c6801', 'abaee7c10b9c7ad8'),
    'pois_incmu': ('73358148a0aab0df', '1c024f512e18797a', '9007b2fd592828a7'),
    'pois_incmu_es': ('e1c05b1f844e8f9f', 'e56da8cea949f8ce', '5caaead8fc4209fd'),
}

GOLDEN_CHUNKED = {
    'sq_d6_w': ('cbdb0f59328dd170', 'd2f4635713a41a37', 'a54c61d7ea8a98ca'),
    'sq_d8': ('10b748cb92e3a1b7', 'abf293e1194c2cf0', '8147609ff9513507'),
    'pois_d6_exp_w': ('93e1ff795cb48ad5', '51d44739f6ffb40c', '5231d8b6905d6659'),
    'pois_d6_quant': ('2415080e492a05fb', '08f0e64ae5d9b9fa', '13899bdac920d3ef'),
    'pois_d3_quant_w': ('fd4ed6c83537ea55', '5b2909305498739a', '57b23238a8ed68c4'),
    'pois_cat': ('44f4aab09231640f', '485322d3227c782a', '170eb021e1629d36'),
    'pois_sub_col': ('f461fa61785e891a', '5c4a93e7d06904f5', '1680260ead9e1443'),
    'pois_bags': ('9ed263e0decaf1fc', '4b4958bbe0fccd82', 'b084fa0f1737689b'),
    'logit_d6': ('6a45bad15001a9b3', 'bcc735af10c24ef3', '405e6fab1d960f68'),
    'mc_d6_w': ('82a6100afca7beed', 'a7776a20f5a2dd1b', 'c6afb0ee22ae202d'),
    'mc_quant_sub': ('4d391b9389018f7b', '1534c5c53ebd016d', '4d4a6d202051a019'),
}


@pytest.mark.parametrize("case", bit_identity.CASES, ids=case_ids(bit_identity.CASES))
@pytest.mark.parametrize("n_jobs", [1, 8])
def test_case_reproduces_recorded_digests(native, hooks, case, n_jobs):
    got = bit_identity.run_case(native._Booster, hooks.record_digest, case, n_jobs=n_jobs)
    assert got == GOLDEN[case[0]]


CHUNKED_CASES = [c for c in bit_identity.CASES if c[0] in bit_identity.CHUNKED]


@pytest.mark.parametrize("case", CHUNKED_CASES, ids=case_ids(CHUNKED_CASES))
@pytest.mark.parametrize("n_jobs", [1, 8])
def test_chunked_case_reproduces_recorded_digests(native, hooks, case, n_jobs):
    got = bit_identity.run_case(native._Booster, hooks.record_digest, case, size="chunked", n_jobs=n_jobs)
    assert got == GOLDEN_CHUNKED[case[0]]


def test_every_case_has_a_recorded_digest():
    check_recorded(GOLDEN, case_ids(bit_identity.CASES))
    assert sorted(GOLDEN_CHUNKED) == sorted(bit_identity.CHUNKED)
