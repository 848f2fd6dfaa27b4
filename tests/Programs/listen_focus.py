#!/usr/bin/python3
"""What has the keyboard focus in one application, as a screen reader finds it over AT-SPI.

Run by VORLIListenWalk with /usr/bin/python3 in AccessibilityBus::clientEnvironment():
    listen_focus.py --pid PID [--timeout SECONDS]
prints one JSON line, {"focused": [ELEMENT, ...]}, every element of the application that has the
"focused" state (none when the focus has left the application's widgets), each with its role,
name, description, states, interfaces, text (when it has the Text interface) and its ancestors up
to the application, nearest first. It exits 0 once it has looked, whatever it found.

The focus is looked up in the tree, not taken from focus events: a client that starts after the
focus moved has seen none of them, and the tree says where it is now.
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support"))

import atspi_client  # noqa: E402
import pyatspi  # noqa: E402

# Where the focus is inside a big page would take long to find; the screens have a few hundred
# elements at most.
MAXIMUM_ELEMENTS = 20000


def states_of(accessible):
    try:
        return sorted(pyatspi.stateToString(state) for state in accessible.getState().getStates())
    except Exception:
        return []


def interfaces_of(accessible):
    try:
        return sorted(accessible.get_interfaces())
    except Exception:
        return []


def summary(accessible):
    entry = {"role": accessible.getRoleName(), "name": accessible.name or ""}
    description = accessible.description or ""
    if description:
        entry["description"] = description
    return entry


def details(accessible):
    entry = summary(accessible)
    # The object's own name on the bus, which stays while the object lives: what tells two stops
    # apart, where the place on the screen moves as the view scrolls.
    try:
        entry["object"] = "%s%s" % (accessible.app.bus_name, accessible.path)
    except Exception:
        pass
    entry["states"] = states_of(accessible)
    entry["interfaces"] = interfaces_of(accessible)
    try:
        entry["toolkit"] = accessible.getApplication().toolkitName
    except Exception:
        pass
    if "Text" in entry["interfaces"]:
        try:
            entry["text"] = atspi_client.read_text(accessible)
        except Exception as error:
            entry["text_error"] = str(error)
    try:
        extents = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        entry["extents"] = [extents.x, extents.y, extents.width, extents.height]
    except Exception:
        pass
    # An unnamed stop (a list row) is heard by what is inside it.
    inside = []
    for count, node in enumerate(atspi_client.walk(accessible)):
        if count == 0:
            continue
        if count > 50:
            break
        try:
            if node.name:
                inside.append(summary(node))
        except Exception:
            pass
    entry["inside"] = inside
    ancestors = []
    node = accessible
    for _ in range(100):
        try:
            node = node.parent
        except Exception:
            break
        if node is None:
            break
        ancestors.append(summary(node))
        if node.getRole() == pyatspi.ROLE_APPLICATION:
            break
    entry["ancestors"] = ancestors
    return entry


def main(argv):
    pid, timeout = None, 10.0
    index = 1
    while index < len(argv):
        if argv[index] == "--pid":
            pid = int(argv[index + 1])
        elif argv[index] == "--timeout":
            timeout = float(argv[index + 1])
        else:
            print(json.dumps({"error": "unknown argument " + argv[index]}))
            return 2
        index += 2
    if pid is None:
        print(json.dumps({"error": "--pid is required"}))
        return 2
    try:
        app = atspi_client.find_application(pid, timeout)
    except Exception as error:
        print(json.dumps({"error": str(error)}))
        return 1
    focused = []
    for count, node in enumerate(atspi_client.walk(app)):
        if count >= MAXIMUM_ELEMENTS:
            break
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                focused.append(details(node))
        except Exception:  # an element that went while it was read
            pass
    print(json.dumps({"focused": focused}, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
