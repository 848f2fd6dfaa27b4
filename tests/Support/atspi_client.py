#!/usr/bin/python3
"""An assistive client for the tests' real windows, over AT-SPI (python3-pyatspi).

Run with /usr/bin/python3 in the environment AccessibilityBus::clientEnvironment() gives. It reads
the view layer's accessibility as GTK 4.8 exposes it (src/Platform/UI/Gtk/GtkAccessibility.h):

- an element's accessibility identifier, traits and value travel in its description, one
  "key=..." line each: "id=<identifier>", "traits=updatesFrequently", and last "value=<value>",
  which runs to the end of the description (the app publishes them so only with the device
  checks' switch VORLI_ACCESSIBILITY_IDENTIFIERS=1, which the tests' sessions set; without it the
  description is the value alone);
- its label is the accessible name; a text's shown string is read through the Text interface;
- buttons are pressed through the Action interface, text is entered through EditableText, and a
  toggle (a check button) has the action "a11y.toggle".

As a module: find the application by process id, then use the functions below. As a program:
    atspi_client.py --pid PID [--timeout SECONDS] [--poll SECONDS] STEP...
runs the steps in order and prints one JSON line per step; it exits 0 when every step succeeded.
With "--pid -" it first prints {"ready": true} once it is loaded and then reads the process id
from its standard input, so that a caller can time a program's start without the client's own.
Each step is one argument, "verb:arg1[:arg2]" with "\\:" for a colon inside an argument:
    text-of-id:ID              prints the element's text (Text interface)
    value-of-id:ID             prints the element's value
    label-of-id:ID             prints the element's name
    wait-text-of-id:ID:TEXT    waits until the element's text equals TEXT
    count-label:LABEL          prints how many elements have that name
    wait-label:LABEL           waits until an element has that name
    wait-no-label:LABEL        waits until no element has that name
    wait-no-id:ID              waits until no element has that identifier
    name-with-prefix:PREFIX[:EXCEPT]
                               waits for an element whose name starts with PREFIX (and is not
                               EXCEPT), prints the name
    name-ending:SUFFIX[:EXCEPT]
                               the same for a name that ends with SUFFIX
    focused                    waits until an element has the focus, prints it as dump does
    wait-focus:NAME            waits until the element with the focus has that name, prints it
    key:KEYS                   presses keys on the display, as a user does (xdotool key KEYS)
    type:TEXT                  types the text on the display (xdotool type)
    tab-walk:N[:KEYS]          presses Tab (or KEYS) N times, each time waiting for the focus to
                               move; prints the element with the focus before and after each
    press-label:LABEL          presses the (enabled) button of that name, waiting for it to be enabled
    set-text-label:LABEL:TEXT  replaces the text of the (enabled) field of that name
    toggle-label:LABEL         toggles the check button of that name
    toggle-any-label:LABEL     calls a11y.toggle of the check button of that name, enabled or not;
                               prints whether it offered the action
    click:X:Y                  clicks the first pointer button at a point of the screen, as a user
                               does (xdotool)
    listen:EVENT               from now on records every event of that type
                               ("object:state-changed:checked"), with its source's name and detail1
    wait-event:NAME:DETAIL1    waits for an event from an element of that name with that detail1,
                               recorded after the one the last wait-event found; prints where it is
                               among the recorded events ("at") and every event recorded so far
    dump                       prints every element: role, name, description, states, actions
Waiting steps poll every --poll seconds (default 0.05) until the timeout (default 10 s); so does
the search for the application, which starts the client afresh every few seconds meanwhile.
"""

import json
import os
import subprocess
import sys
import time

POLL_INTERVAL = 0.05

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402
import pyatspi  # noqa: E402


def find_application(pid, timeout=10.0):
    """The application accessible of the process, waiting until it has registered.

    The registry's list of applications is read afresh on every look: the client's own copy is
    kept up to date only by the registry's events, which reach it only while it is making calls,
    and an application that registered in between would stay missing from it.
    """
    deadline = time.monotonic() + timeout
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        try:
            desktop.clear_cache()
        except Exception:
            pass
        try:
            count = desktop.childCount
        except Exception:  # the registry did not answer this time
            count = 0
        for index in range(count):
            try:
                app = desktop.getChildAtIndex(index)
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that went away meanwhile
                pass
        if time.monotonic() >= deadline:
            raise LookupError("no accessible application with pid %d" % pid)
        time.sleep(POLL_INTERVAL)


def walk(root):
    """Every accessible below root, depth first, read afresh (no cached children)."""
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        yield node
        try:
            node.clear_cache()
        except Exception:
            pass
        try:
            count = node.childCount
        except Exception:
            continue
        for index in reversed(range(count)):
            try:
                stack.append(node.getChildAtIndex(index))
            except Exception:
                pass


def description_fields(accessible):
    """The key=value lines of the description; "value" runs to the end."""
    text = accessible.description or ""
    fields = {}
    lines = text.split("\n")
    for index, line in enumerate(lines):
        key, sep, rest = line.partition("=")
        if not sep:
            continue
        if key == "value":
            fields["value"] = "\n".join([rest] + lines[index + 1:])
            break
        fields[key] = rest
    return fields


def identifier_of(accessible):
    return description_fields(accessible).get("id")


def value_of(accessible):
    return description_fields(accessible).get("value")


def traits_of(accessible):
    traits = description_fields(accessible).get("traits")
    return traits.split(",") if traits else []


def find_by_identifier(app, identifier):
    for node in walk(app):
        if identifier_of(node) == identifier:
            return node
    return None


def find_all_by_label(app, label, role=None):
    found = []
    for node in walk(app):
        if node.name == label and (role is None or node.getRole() == role):
            found.append(node)
    return found


def find_by_label(app, label, role=None):
    found = find_all_by_label(app, label, role)
    return found[0] if found else None


def find_by_role(app, role):
    return [node for node in walk(app) if node.getRole() == role]


def read_text(accessible):
    """The shown text, through the Text interface (getText with -1 returns nothing on GTK 4.8).

    A text that is a reading stop (a focusable element that speaks for the label it holds) has
    no Text interface: what it shows is its name."""
    try:
        text = accessible.queryText()
    except NotImplementedError:
        return accessible.name
    return text.getText(0, text.characterCount)


def is_enabled(accessible):
    # GTK 4.8 reports "sensitive" for what the user can operate, and never "enabled".
    return accessible.getState().contains(pyatspi.STATE_SENSITIVE)


def is_editable(accessible):
    return accessible.getState().contains(pyatspi.STATE_EDITABLE)


def has_action(accessible, name):
    try:
        return action_index(accessible, name) is not None
    except Exception:  # no Action interface
        return False


def action_index(accessible, wanted):
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action.getName(index) == wanted:
            return index
    return None


def press(accessible):
    action = accessible.queryAction()
    index = action_index(accessible, "click")
    action.doAction(0 if index is None else index)


def toggle(accessible):
    index = action_index(accessible, "a11y.toggle")
    if index is None:
        raise LookupError("the element has no a11y.toggle action")
    accessible.queryAction().doAction(index)


def set_text(accessible, text):
    accessible.queryEditableText().setTextContents(text)


def describe(accessible):
    """What a client sees of one element, for failure messages."""
    entry = {"role": accessible.getRoleName(), "name": accessible.name, "description": accessible.description}
    try:
        entry["states"] = [pyatspi.stateToString(state) for state in accessible.getState().getStates()]
    except Exception:
        pass
    try:
        action = accessible.queryAction()
        entry["actions"] = [action.getName(index) for index in range(action.nActions)]
    except Exception:  # no Action interface
        pass
    return entry


def focused_element(app):
    """The element that has the keyboard's focus, or None."""
    for node in walk(app):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                return node
        except Exception:  # went away while it was read
            pass
    return None


def place_of(accessible):
    """Where an element is in the tree: its index in each parent up to the application, which
    tells two elements of the same role and name apart."""
    place = []
    node = accessible
    while node is not None:
        try:
            if node.getRole() == pyatspi.ROLE_APPLICATION:
                break
            place.append(node.getIndexInParent())
            node = node.parent
        except Exception:
            return None
    return tuple(reversed(place))


def xdotool(*arguments):
    # As a user's keyboard: the keys go to the window that has the input focus.
    subprocess.run(["xdotool"] + list(arguments), check=True)


def _split(step):
    parts, current, escaped = [], "", False
    for char in step:
        if escaped:
            current += char
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == ":":
            parts.append(current)
            current = ""
        else:
            current += char
    parts.append(current)
    return parts


# What the listening steps recorded, in the order the events arrived.
EVENTS = []
_LISTENED = []
_LISTENERS = []
# Where the next wait-event starts to look.
_EVENTS_SEEN = 0


def _record_event(event):
    if event.type not in _LISTENED:
        return
    try:
        name = event.source.name
    except Exception:  # went away meanwhile
        name = None
    EVENTS.append({"type": event.type, "name": name, "detail1": event.detail1})


def _dispatch_events():
    # Events reach the listeners only while the client's main context runs.
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def _wait(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        _dispatch_events()
        # An element that goes while it is being read (its screen is replaced) fails the read;
        # the next look finds the tree as it is then.
        try:
            result = condition()
            failure = None
        except Exception as error:
            result, failure = None, error
        if result is not None:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError(what if failure is None else "%s (last: %s)" % (what, failure))
        time.sleep(POLL_INTERVAL)


def run_step(app, step, timeout):
    global _EVENTS_SEEN
    verb, *args = _split(step)

    def by_id():
        return _wait(lambda: find_by_identifier(app, args[0]), timeout, "no element with id " + args[0])

    # A name can belong to a control and to the label inside it: take the one that can do it.
    def enabled_by_label(can):
        def ready():
            for node in find_all_by_label(app, args[0]):
                if can(node) and is_enabled(node):
                    return node
            return None
        return _wait(ready, timeout, "no enabled element named %s that can do %s" % (args[0], verb))

    if verb == "text-of-id":
        return read_text(by_id())
    if verb == "value-of-id":
        return value_of(by_id())
    if verb == "label-of-id":
        return by_id().name
    if verb == "wait-text-of-id":
        def matches():
            node = find_by_identifier(app, args[0])
            return True if node is not None and read_text(node) == args[1] else None
        _wait(matches, timeout, "the text of %s never became %r" % (args[0], args[1]))
        return args[1]
    if verb == "count-label":
        return len(find_all_by_label(app, args[0]))
    if verb == "wait-label":
        _wait(lambda: True if find_by_label(app, args[0]) is not None else None, timeout,
              "no element named " + args[0])
        return True
    if verb == "wait-no-label":
        _wait(lambda: True if find_by_label(app, args[0]) is None else None, timeout,
              "an element named %s stayed" % args[0])
        return True
    if verb == "wait-no-id":
        _wait(lambda: True if find_by_identifier(app, args[0]) is None else None, timeout,
              "the element with id %s stayed" % args[0])
        return True
    if verb in ("name-with-prefix", "name-ending"):
        def matches(name):
            return name.startswith(args[0]) if verb == "name-with-prefix" else name.endswith(args[0])
        def named():
            for node in walk(app):
                if matches(node.name or "") and (len(args) < 2 or node.name != args[1]):
                    return node.name
            return None
        return _wait(named, timeout, "no element whose name %s %s" % (
            "starts with" if verb == "name-with-prefix" else "ends with", args[0]))
    if verb == "press-label":
        press(enabled_by_label(lambda node: has_action(node, "click")))
        return True
    if verb == "set-text-label":
        set_text(enabled_by_label(is_editable), args[1])
        return True
    if verb == "toggle-label":
        toggle(enabled_by_label(lambda node: has_action(node, "a11y.toggle")))
        return True
    if verb == "toggle-any-label":
        node = _wait(lambda: find_by_label(app, args[0], pyatspi.ROLE_CHECK_BOX), timeout,
                     "no check box named " + args[0])
        if not has_action(node, "a11y.toggle"):
            return {"offered": False}
        toggle(node)
        return {"offered": True}
    if verb == "click":
        xdotool("mousemove", args[0], args[1], "click", "1")
        return True
    if verb == "listen":
        event_type = ":".join(args)  # the type's own colons
        _LISTENED.append(event_type)
        listener = Atspi.EventListener.new(_record_event)
        listener.register(event_type)
        _LISTENERS.append(listener)
        # A call to the application after the registration: once it is answered, the bus
        # routes the application's events of that type to the client.
        app.clear_cache()
        _ = app.childCount
        return True
    if verb == "wait-event":
        def found():
            for index in range(_EVENTS_SEEN, len(EVENTS)):
                if EVENTS[index]["name"] == args[0] and EVENTS[index]["detail1"] == int(args[1]):
                    return index
            return None
        at = _wait(found, timeout, "no event from %s with detail1 %s: %s" % (args[0], args[1], EVENTS))
        _EVENTS_SEEN = at + 1
        return {"at": at, "events": list(EVENTS)}
    if verb == "focused":
        return describe(_wait(lambda: focused_element(app), timeout, "no element has the focus"))
    if verb == "wait-focus":
        def named():
            node = focused_element(app)
            return node if node is not None and node.name == args[0] else None
        def last():
            node = focused_element(app)
            return describe(node) if node is not None else None
        try:
            return describe(_wait(named, timeout, "the focus never reached an element named " + args[0]))
        except TimeoutError as error:
            raise TimeoutError("%s (the focus is on %s)" % (error, last()))
    if verb == "key":
        xdotool("key", args[0])
        return True
    if verb == "type":
        xdotool("type", "--delay", "20", args[0])
        return True
    if verb == "tab-walk":
        keys = args[1] if len(args) > 1 else "Tab"
        current = _wait(lambda: focused_element(app), timeout, "no element has the focus")
        stops = [describe(current)]
        for _ in range(int(args[0])):
            before = place_of(current)
            xdotool("key", keys)
            def moved():
                node = focused_element(app)
                return node if node is not None and place_of(node) != before else None
            current = _wait(moved, timeout, "the focus did not move from %s" % stops[-1])
            stops.append(describe(current))
        return stops
    if verb == "dump":
        return [describe(node) for node in walk(app)]
    raise ValueError("unknown step " + step)


# A client that has not found the application by then starts over as a new process: its
# connection's view of the bus can be left broken by an application that it met half registered
# (the registry lists it, but its objects are not there yet), and a new process sees the
# registry as it is.
FRESH_CLIENT_AFTER = 5.0


def main(argv):
    global POLL_INTERVAL
    pid, timeout, steps, find_until = None, 10.0, [], None
    options = []  # the options as given, for a fresh start
    index = 1
    while index < len(argv):
        if argv[index] == "--pid":
            pid = argv[index + 1]
            index += 2
        elif argv[index] == "--timeout":
            timeout = float(argv[index + 1])
            options += argv[index:index + 2]
            index += 2
        elif argv[index] == "--poll":
            POLL_INTERVAL = float(argv[index + 1])
            options += argv[index:index + 2]
            index += 2
        elif argv[index] == "--find-until":
            # Set by a fresh start: the first one's deadline for finding the application, on the
            # system's monotonic clock, which the new process shares.
            find_until = float(argv[index + 1])
            index += 2
        else:
            steps.append(argv[index])
            index += 1
    if pid is None:
        print(json.dumps({"ok": False, "error": "--pid is required"}))
        return 2
    try:
        if pid == "-":
            print(json.dumps({"ready": True}), flush=True)
            pid = sys.stdin.readline().strip()
        pid = int(pid)
    except ValueError:
        print(json.dumps({"ok": False, "error": "no process id"}))
        return 2
    if find_until is None:
        find_until = time.monotonic() + timeout
    try:
        app = find_application(pid, max(0.0, min(FRESH_CLIENT_AFTER, find_until - time.monotonic())))
    except LookupError as error:
        if time.monotonic() < find_until:
            sys.stdout.flush()
            sys.stderr.flush()
            os.execv(sys.executable, [sys.executable, os.path.abspath(argv[0]), "--pid", str(pid),
                                      "--find-until", repr(find_until)] + options + steps)
        print(json.dumps({"ok": False, "error": str(error)}))
        return 1
    except Exception as error:
        print(json.dumps({"ok": False, "error": str(error)}))
        return 1
    for step in steps:
        try:
            result = run_step(app, step, timeout)
            print(json.dumps({"step": step, "ok": True, "result": result}, ensure_ascii=False), flush=True)
        except Exception as error:
            print(json.dumps({"step": step, "ok": False, "error": "%s: %s" % (type(error).__name__, error)},
                             ensure_ascii=False), flush=True)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
