"""The check list of the script tests that report every failure of a run
at its end: check records a failure (and prints it) and goes on."""

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
