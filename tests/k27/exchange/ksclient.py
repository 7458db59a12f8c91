"""Shared pieces of the keyserver-client script tests: the built helpers,
the servers of the keyserver test fixtures, and the check list."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "keyserver"))
import ovxrun  # noqa: E402
import servers  # noqa: E402

DATA = os.environ["ORVIX_TEST_DATA"]
HELPERS = os.path.join(ovxrun.BUILD, "keyserver")
STATE = os.path.join(ovxrun.BUILD, "tests", "keyserver-servers")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def server_port(helper, server):
    """The port of a fixture server for a test of the named helper; exits
    with 77 (skipped) when either is missing."""
    if not os.path.exists(os.path.join(HELPERS, helper)):
        print("SKIP: %s is not built" % helper)
        sys.exit(77)
    port, why = servers.state(server, STATE)
    if port is None:
        print("SKIP: " + why)
        sys.exit(77)
    return port


def finish():
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("all checks passed")
