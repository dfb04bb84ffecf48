import vostrel._vostrel as native


def test_build_profile():
    assert native.BUILD_PROFILE == "release"
