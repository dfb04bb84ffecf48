import inspect

import numpy as np
import pytest

import vostrel._vostrel as native

B = native._Booster
VVE = native.VostrelValueError

GATE_SHAPE = (
    "max_delta_step_gated must be None, a bool, 'auto'/'off', a (collapse_threshold, capped_step) pair, "
    "or a dict with those keys"
)


def test_class_surface():
    assert B.__doc__ == "Low-level Python booster wrapper."
    sig = inspect.signature(B)
    params = list(sig.parameters.values())
    assert len(params) == 58
    assert params[0].name == "n_trees" and params[0].default == 1000
    assert params[2].name == "lambda_"
    assert params[-1].name == "fit_pool_width" and params[-1].default is None
    assert sig.parameters["tweedie_rho"].default == 1.5
    assert sig.parameters["refine_closed_form_tier2"].default is True
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert [n for n in dir(B()) if not n.startswith("__")] == [n for n in dir(B) if not n.startswith("__")]
    with pytest.raises(TypeError):
        class Sub(B):  # noqa: F841
            pass


ACCEPTED = [
    {},
    {"n_trees": True},
    {"n_trees": np.int64(7)},
    {"learning_rate": 1},
    {"objective": "Binary-LogLoss"},
    {"objective": "Poisson"},
    {"objective": "binary-logloss"},
    {"objective": "gamma", "tweedie_rho": 5.0},
    {"objective": "poisson", "tweedie_rho": float("nan")},
    {"objective": "tweedie", "tweedie_rho": 1.2},
    {"hist_precision": "Quantized"},
    {"hist_precision": "\u3000qhist\t"},
    {"interaction_gain_hurdle_mode": " AUTO"},
    {"cat_target": "Log"},
    {"cat_leakage": "ordered", "cat_n_perms": 3},
    {"cat_leakage": "LOO"},
    {"cat_channels": []},
    {"cat_channels": ["count"]},
    {"cat_channels": ("class_freq", " Count ")},
    {"subsample": 1.0},
    {"subsample": 2.0},
    {"subsample": 0.5, "mvs_min_rows": 0},
    {"bag_subsample": -1.0},
    {"cell_refit_base": 1.0, "n_bags": 2},
    {"max_delta_step_gated": True},
    {"max_delta_step_gated": np.bool_(False)},
    {"max_delta_step_gated": "auto "},
    {"max_delta_step_gated": False},
    {"max_delta_step_gated": "OFF"},
    {"max_delta_step_gated": "none"},
    {"max_delta_step_gated": {"collapse_threshold": 0.01, "capped_step": 0.3, "other": "x"}},
    {"max_delta_step_gated": (0.01, 0.3)},
    {"max_delta_step_gated": [0.01, 0.3]},
    {"seed": 2**64 - 1},
    {"n_jobs": 3, "fit_pool_width": 1},
    {"max_depth": 200, "max_interaction_order": 100, "table_budget_cells": 0},
]


@pytest.mark.parametrize("options", ACCEPTED)
def test_accepted(options):
    assert type(B(**options)) is B


def test_positional_fills_in_order():
    B(5, 0.1)
    B(*[None if i in (6, 7, 9) else v for i, v in enumerate([1000, 0.05, 1.0, False, 0.0, 0.0])])


CFG = [
    ({"n_trees": 0}, "n_trees must be > 0"),
    ({"max_bin": 255}, "max_bin must be <= 254, got 255"),
    ({"max_bin": 1}, "max_bin must be >= 2, got 1"),
    ({"learning_rate": -1.0, "objective": "nope"}, "learning_rate must be finite and > 0, got -1"),
    ({"objective": " poisson"}, "unknown objective ` poisson`"),
    ({"objective": ""}, "unknown objective ``"),
    ({"objective": "Squared Error"}, "unknown objective `squared error`"),
    ({"hist_precision": "  Half "}, 'hist_precision must be \'full\' or \'quantized\', got "half"'),
    ({"interaction_gain_hurdle_mode": 'A"b\\c\n'},
     "interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got \"a\\\"b\\\\c\""),
    ({"cat_target": "x\x01\ty\x00"}, "cat_target must be 'mean' or 'log_mean', got \"x\\u{1}\\ty\\0\""),
    ({"cat_leakage": "Fast"}, "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"fast\""),
    ({"cat_channels": ["count", "Bogus"]}, "cat_channels entries must be 'mean', 'count' or 'class_freq', got \"bogus\""),
    ({"cat_channels": [" "]}, "cat_channels entries must be 'mean', 'count' or 'class_freq', got \"\""),
    ({"objective": "tweedie", "tweedie_rho": 1e-7}, "Tweedie rho must be in (1, 2) exclusive, got 0.0000001"),
    ({"objective": "tweedie", "tweedie_rho": 2.0}, "Tweedie rho must be in (1, 2) exclusive, got 2"),
    ({"cell_refit_base": 1.0, "nesterov": True}, "cell_refit_base requires n_bags >= 2 (OOB cell refit needs bag partitions)"),
    ({"nesterov": True, "n_trees": 0},
     "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction step "
     "is not yet implemented) \u2014 it is not supported in this release"),
    ({"n_jobs": 0, "fit_pool_width": 0}, "n_jobs must be >= 1 when set"),
    ({"fit_pool_width": 0}, "fit_pool_width must be >= 1 when set"),
    ({"subsample": 0.0}, "MVS rate must be finite and in (0, 1], got 0"),
    ({"max_delta_step_gated": (1.0, 0.3)}, "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1"),
    ({"max_delta_step_gated": {"collapse_threshold": 0.0, "capped_step": 0.3}},
     "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 0"),
    # The conversion runs first, the gate parse before the loop checks.
    ({"n_trees": 0, "max_delta_step_gated": (1.0, 0.3)},
     "max_delta_step_gated collapse_threshold must be finite and in (0, 1), got 1"),
    # The objective is parsed after the channels and the pool widths last.
    ({"objective": "nope", "cat_channels": ["x"]}, "cat_channels entries must be 'mean', 'count' or 'class_freq', got \"x\""),
    ({"objective": "nope", "n_jobs": 0}, "unknown objective `nope`"),
]


@pytest.mark.parametrize("options,message", CFG)
def test_invalid_config(options, message):
    with pytest.raises(VVE) as info:
        B(**options)
    assert str(info.value) == "invalid config: " + message


CONVERSION = [
    ({"n_trees": 1.5}, TypeError, None, "n_trees"),
    ({"n_trees": None}, TypeError, None, "n_trees"),
    ({"max_bin": 300}, OverflowError, "number too large to fit in target type", "max_bin"),
    ({"n_bags": -1}, OverflowError, "number too small to fit in target type", "n_bags"),
    ({"n_bags": 70000}, OverflowError, "number too large to fit in target type", "n_bags"),
    ({"learning_rate": "0.1", "objective": "nope"}, TypeError, None, "learning_rate"),
    ({"lambda_scale_invariant": 1}, TypeError, None, "lambda_scale_invariant"),
    ({"cat_channels": "mean"}, TypeError, "Can't extract `str` to `Vec`", "cat_channels"),
    ({"objective": 3}, TypeError, None, "objective"),
    ({"seed": -1}, OverflowError, None, "seed"),
    ({"fit_pool_width": 2**64}, OverflowError, None, "fit_pool_width"),
]


@pytest.mark.parametrize("options,exc,message,param", CONVERSION)
def test_conversion_failures(options, exc, message, param):
    with pytest.raises(exc) as info:
        B(**options)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])


# The gate's shape errors are the built-in classes, not the module's.
GATE_ERRORS = [
    ([0.01], ValueError, "max_delta_step_gated sequence must be (collapse_threshold, capped_step), got 1 element(s)"),
    ((0.1, 0.2, 0.3), ValueError,
     "max_delta_step_gated sequence must be (collapse_threshold, capped_step), got 3 element(s)"),
    (1, TypeError, GATE_SHAPE),
    (("a", "b"), TypeError, GATE_SHAPE),
    (object(), TypeError, GATE_SHAPE),
    ({"capped_step": 0.3}, ValueError, 'max_delta_step_gated dict is missing required key "collapse_threshold"'),
    ({"collapse_threshold": 0.5}, ValueError, 'max_delta_step_gated dict is missing required key "capped_step"'),
    (" Maybe ", ValueError,
     "max_delta_step_gated: unknown mode \"maybe\" (expected 'auto' or 'off', a (collapse_threshold, capped_step) "
     "pair, a dict, True/False, or None)"),
]


@pytest.mark.parametrize("value,exc,message", GATE_ERRORS)
def test_gate_shape_errors(value, exc, message):
    with pytest.raises(exc) as info:
        B(max_delta_step_gated=value)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_gate_dict_value_conversion_error_propagates():
    with pytest.raises(TypeError) as info:
        B(max_delta_step_gated={"collapse_threshold": "x", "capped_step": 0.3})
    assert type(info.value) is TypeError
    assert "max_delta_step_gated" not in str(info.value)


BINDING = [
    (list(range(59)), {}, "_Booster.__new__() takes from 0 to 58 positional arguments but 59 were given"),
    ([5], {"n_trees": 5}, "_Booster.__new__() got multiple values for argument 'n_trees'"),
    ([], {"lambda": 1.0}, "_Booster.__new__() got an unexpected keyword argument 'lambda'"),
]


@pytest.mark.parametrize("args,kwargs,message", BINDING)
def test_binding(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        B(*args, **kwargs)
    assert str(info.value) == message


def test_keeps_no_reference_to_arguments():
    import sys

    gate = [0.01, 0.3]
    channels = ["count"]
    before = (sys.getrefcount(gate), sys.getrefcount(channels))
    b = B(max_delta_step_gated=gate, cat_channels=channels)
    assert (sys.getrefcount(gate), sys.getrefcount(channels)) == before
    del b


# Pairs of faults in different build stages: the earlier stage reports.
BUILD_ORDER = [
    ({"bag_subsample": -1.0, "n_bags": 3}, "OuterBag bag_subsample must be finite and > 0"),
    ({"cell_refit_base": 1.0, "n_bags": 1}, "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"),
    ({"cat_leakage": "x", "cat_target": "y"}, "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"x\""),
    ({"cat_target": "y", "cat_smooth": -1.0}, "cat_target must be 'mean' or 'log_mean', got \"y\""),
    ({"cat_smooth": -1.0, "cat_channels": ["x"]}, "Smooth::Fixed m must be finite and >= 0, got -1"),
    ({"cat_k": 1, "objective": "nope"}, "KFold target statistics require k >= 2, got 1"),
    ({"max_bin": 1, "min_sum_hessian_in_leaf": -1.0}, "max_bin must be >= 2, got 1"),
    ({"min_sum_hessian_in_leaf": -1.0, "cat_leakage": "zz"},
     "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"),
    ({"interaction_gain_hurdle_mode": "x", "hist_precision": "y"},
     "interaction_gain_hurdle_mode must be 'fixed' or 'adaptive', got \"x\""),
    ({"hist_precision": "y", "learning_rate": -1.0}, "hist_precision must be 'full' or 'quantized', got \"y\""),
    ({"subsample": float("nan")}, "MVS rate must be finite and in (0, 1], got NaN"),
    ({"ridge_refit_l2": 1.0, "ridge_refit_max_iter": 0}, "refit max_iter must be > 0"),
    ({"dart_drop_rate": 1.0}, "DART drop_rate must be finite and in [0, 1), got 1"),
]


@pytest.mark.parametrize("options,message", BUILD_ORDER)
def test_build_order(options, message):
    with pytest.raises(VVE) as info:
        B(**options)
    assert str(info.value) == "invalid config: " + message


def test_ignored_settings_are_not_checked():
    # Settings of an absent stage are never validated.
    B(ridge_refit_max_iter=0, cell_refit_gamma=float("nan"), bag_subsample=float("nan"), mvs_min_rows=0,
      subsample=1.5, cat_n_perms=0)
    B(cat_k=0, cat_leakage="ordered")
    B(tweedie_rho=-3.0)
