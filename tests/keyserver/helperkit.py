"""What the tests of the keyserver helpers share: where the built helpers,
the fixtures and the test servers' state are, the test keys, and a check
that records a failure and goes on, so that one run reports them all."""

import os

BUILD = os.environ.get("ORVIX_BUILD", "build")
DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", "tests/data"), "keyserver")
STATE = os.path.join(BUILD, "tests", "keyserver-servers")

ALICE_FPR = "D4521259CFC8683A373336B33DC21A54D0CB0D14"
BOB_FPR = "07BAB6D6C799161F1C95BB23277D5DCAF0A6CE5C"

failures = []


def helper(scheme):
    """The path of the built ovxkeys_<scheme>."""
    return os.path.join(BUILD, "keyserver", "ovxkeys_" + scheme)


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def fixture(name, binary=False):
    with open(os.path.join(DATA, name), "rb" if binary else "r") as f:
        return f.read()
