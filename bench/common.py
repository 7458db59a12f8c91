"""Helpers shared by the ratio scripts of bench/."""
import os


def parse_args(argv):
    """(build directory, seconds per measurement) from [BUILD_DIR] [--seconds N]."""
    args = list(argv)
    seconds = 1
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else os.environ.get("ORVIX_BUILD", os.path.join(os.path.dirname(__file__), "..", "build"))
    return build, seconds
