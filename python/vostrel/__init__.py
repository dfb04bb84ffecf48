"""Gradient-boosted oblivious-tree rating models with exact additive rating tables."""

from vostrel import _vostrel  # noqa: F401
