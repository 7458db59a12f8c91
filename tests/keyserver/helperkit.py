"""What the tests of the keyserver helpers share: where the built helpers,
the fixtures and the test servers' state are, the test keys, and a check
that records a failure and goes on, so that one run reports them all."""

import os
import socket
import sys

import servers

BUILD = os.environ.get("ORVIX_BUILD", "build")
DATA = os.path.join(os.environ.get("ORVIX_TEST_DATA", "tests/data"), "keyserver")
STATE = os.path.join(BUILD, "tests", "keyserver-servers")

ALICE_FPR = "D4521259CFC8683A373336B33DC21A54D0CB0D14"
BOB_FPR = "07BAB6D6C799161F1C95BB23277D5DCAF0A6CE5C"

# A name that never resolves: it has an empty label, which the resolver
# refuses without asking a name server (whose answer could vary).
NO_SUCH_HOST = "no..such.invalid"

failures = []


def resolver_error():
    """What the resolver says about NO_SUCH_HOST."""
    try:
        socket.getaddrinfo(NO_SUCH_HOST.encode(), None, socket.AF_INET, socket.SOCK_STREAM)
    except socket.gaierror as e:
        return e.strerror
    return "(it resolved)"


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


def skip(why):
    """Ends the test as skipped (status 77), saying why."""
    print("SKIP: " + why)
    sys.exit(77)


def server_port(program, server):
    """The port of the fixture server named server for a test of the built
    program; skips the test when either is missing."""
    if not os.path.exists(program):
        skip("%s is not built" % program)
    port, why = servers.state(server, STATE)
    if port is None:
        skip(why)
    return port


def finish():
    """Ends the test: failed with the number of failed checks, or passed."""
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("all checks passed")
