#!/usr/bin/python3
"""The AT-SPI client of tests/Support/atspi_client.py, with one more step for watching a window
change by itself:
    wait-label:LABEL    waits until an element of that name is shown
Every other step, the arguments and the output are those of atspi_client.py.
"""

import os
import sys

# The client runs from the source tree, which must stay as checked out.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "Support"))
import atspi_client  # noqa: E402

_run_step = atspi_client.run_step


def run_step(app, step, timeout):
    verb, *args = atspi_client._split(step)
    if verb == "wait-label":
        def shown():
            return True if atspi_client.find_by_label(app, args[0]) is not None else None
        atspi_client._wait(shown, timeout, "no element named " + args[0])
        return args[0]
    return _run_step(app, step, timeout)


atspi_client.run_step = run_step

if __name__ == "__main__":
    sys.exit(atspi_client.main(sys.argv))
