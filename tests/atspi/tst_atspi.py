"""The real client's accessibility tree as a screen reader reads it over AT-SPI.

Usage: tst_atspi.py ZOMAR_BINARY SETTINGS_INI (run by run_atspi.sh).
"""
import re
import os
import signal
import socket
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

signal.alarm(100)  # the whole run, start-up included


def wait_for(what, find, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = find()
        except GLib.GError:
            found = None
        if found:
            return found
        time.sleep(0.2)
    raise SystemExit(f"FAIL: no {what} within {seconds} s")


def x_server_listens():
    """Our Xvfb's socket in this network namespace: it takes connections."""
    with socket.socket(socket.AF_UNIX) as x:
        try:
            x.connect("\0/tmp/.X11-unix/X" + os.environ["DISPLAY"].lstrip(":"))
            return True
        except OSError:
            return False


def tree(acc):
    """The object and its descendants, leaving out what is not on screen."""
    yield acc
    for child in acc:
        if child is not None and child.getState().contains(pyatspi.STATE_SHOWING):
            yield from tree(child)


def having(root, role, name=None):
    return [a for a in tree(root) if a.getRole() == role and (name is None or a.name == name)]


def actions(acc):
    try:
        action = acc.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def focusable_unnamed(window):
    return [f"{a.getRoleName()} {a.getIndexInParent()} in {a.parent.name!r}" for a in tree(window)
            if a.getState().contains(pyatspi.STATE_FOCUSABLE) and not a.name.strip()]


def bar_faults(window, channel_names):
    bars = having(window, pyatspi.ROLE_PROGRESS_BAR)
    faults = [] if [b.name for b in bars] == channel_names else [f"names {[b.name for b in bars]}"]
    for bar in bars:
        if {"Increase", "Decrease"} & set(actions(bar)):
            faults.append(f"{bar.name} offers {actions(bar)}")
    return faults


def status_faults(window):
    bars = having(window, pyatspi.ROLE_STATUS_BAR)
    if len(bars) != 1:
        return [f"{len(bars)} status bars"]
    panels = [p for p in bars[0] if p.getRole() == pyatspi.ROLE_LABEL]
    return [] if len(panels) == 6 else [f"{len(panels)} panels"]


def open_setup(app, window):
    item = having(window, pyatspi.ROLE_MENU_BAR)[0]
    item = next(m for m in item if m.name == "Beállítás")
    item = next(i for i in item[0] if i.name == "Vezérlők")
    pyatspi.setTimeout(1000, 0)  # the item answers only when the modal dialog closes
    try:
        item.queryAction().doAction(actions(item).index("Press"))
    except GLib.GError:
        pass
    pyatspi.setTimeout(800, 15000)
    return wait_for("setup dialog", lambda: next((w for w in app if w and w.name == "Beállítás"), None), 15)


def main():
    zomar, ini = sys.argv[1], sys.argv[2]
    with open(ini, encoding="utf-8") as book:
        channel_names = [name for _, name in sorted(re.findall(r"^NEV%201%20(\d)=(.*)$", book.read(), re.M))]
    wait_for("X server", x_server_listens, 10)
    # The accessibility bus and its registry are up before the client looks for them.
    wait_for("accessibility registry", lambda: pyatspi.Registry.getDesktop(0) is not None, 10)
    client = subprocess.Popen([zomar])
    try:
        app = wait_for("client on the accessibility bus",
                       lambda: next((a for a in pyatspi.Registry.getDesktop(0) if a and a.name == "Zomar"), None))
        main_window = wait_for("main window", lambda: next((w for w in app if w and w.name.startswith("ZOMar")), None))
        wait_for("eight bars", lambda: len(having(main_window, pyatspi.ROLE_PROGRESS_BAR)) == 8, 10)
        setup = {}

        def setup_window():
            if "window" not in setup:
                setup["window"] = open_setup(app, main_window)
            return setup["window"]

        def duplicate_fields():
            names = [a.name for a in having(setup_window(), pyatspi.ROLE_TEXT)]
            return sorted({n for n in names if names.count(n) > 1}) + ([] if len(names) >= 36 else [f"{len(names)} fields"])

        def combo_names(window, expected):
            names = [c.name for c in having(window, pyatspi.ROLE_COMBO_BOX)]
            return [] if names == [expected] else [f"combo boxes {names}"]

        checks = [
            ("main window: every focusable control is named", lambda: focusable_unnamed(main_window)),
            ("main window: the controller list says what it lists",
             lambda: combo_names(main_window, "Telepített vezérlők")),
            ("main window: bars named after their channels, read-only", lambda: bar_faults(main_window, channel_names)),
            ("main window: the status bar holds the six panels", lambda: status_faults(main_window)),
            ("setup dialog: opened by its menu item's action", lambda: [] if setup_window() else ["not open"]),
            ("setup dialog: every focusable control is named", lambda: focusable_unnamed(setup_window())),
            ("setup dialog: no two fields share a name", duplicate_fields),
            ("setup dialog: the controller list says what it lists", lambda: combo_names(setup_window(), "Vezérlők")),
        ]
        failed = 0
        for name, check in checks:
            faults = check()
            print(("FAIL: " if faults else "PASS: ") + name + "".join(f"\n    {f}" for f in faults), flush=True)
            failed += bool(faults)
        return 1 if failed else 0
    finally:
        client.terminate()
        try:
            client.wait(10)
        except subprocess.TimeoutExpired:
            client.kill()


if __name__ == "__main__":
    sys.exit(main())
