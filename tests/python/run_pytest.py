"""Runs the binding's tests with pytest for ctest.

usage: run_pytest.py TESTS_DIR [pytest arguments...]

The exit status is pytest's, except that "no tests collected" (pytest's
status 5) fails too: an entry that runs nothing must not pass.
"""
import sys

import pytest


def main() -> int:
    args = sys.argv[1:]
    status = int(pytest.main(["-q", "-p", "no:cacheprovider", *args]))
    if status == 5:
        print("run_pytest: pytest collected no tests: failing", file=sys.stderr)
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
