#!/usr/bin/python3
"""The real kivo-daze on a private display with openbox and a private session bus.

With a stand-in StatusNotifierWatcher: close action "tray" hides the window on Alt+F4 and the
process stays; the tray's Open item (a DBusMenu Event) shows it again; a second
`kivo-daze --autostart` exits 0 and leaves the window hidden, a second `kivo-daze` shows it; the
tray's Quit ends the process with 0, and three launches ended that way leave the fourth to start
normally, not in safe mode. Without the watcher the start logs the tray warning and Alt+F4 ends
the process with 0. A watcher that refuses the item's first registration still gets the item
registered, with its menu.

    tray_end_to_end.py <kivo-daze>                  (run by CTest)
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>
"""


def run_watcher(items_file, refusals=0):
    """The stand-in host's watcher: records each registered item as "<bus name> <path>", after
    answering the first `refusals` registrations with an error."""
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    items = []
    refused = [0]

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem" and refused[0] < refusals:
            refused[0] += 1
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "refused by the test")
            return
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            item = f"{sender} {service}" if service.startswith("/") else f"{service} /StatusNotifierItem"
            items.append(item)
            with open(items_file, "a") as out:
                out.write(item + "\n")
        invocation.return_value(None)

    def on_property(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(connection, name):
        connection.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus,
                     None, None)
    GLib.MainLoop().run()


class Session:
    """Xvfb, openbox and a session bus of their own, in a fresh home folder."""

    def __init__(self, program):
        self.program = program
        self.home = tempfile.mkdtemp(prefix="kivo-tray-e2e-")
        self.runtime = os.path.join(self.home, "run")
        os.mkdir(self.runtime, 0o700)
        self.processes = []
        read, write = os.pipe()
        self.xvfb = self.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                               pass_fds=(write,))
        os.close(write)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            display += chunk
        os.close(read)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime, DISPLAY=":" + display.decode().strip())
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "KIVO_LAUNCH_TRIGGER"):
            self.env.pop(name, None)
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.start(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)

    def start(self, command, **options):
        options.setdefault("env", getattr(self, "env", None))
        process = subprocess.Popen(command, **options)
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def write_settings(self, window_behavior):
        folder = os.path.join(self.home, ".local", "share", "daze.marlquist.app")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as out:
            json.dump({"ui": {"window_behavior": window_behavior}}, out)

    def log(self):
        path = os.path.join(self.home, ".local", "state", "daze.marlquist.app", "logs", "kivorvc.log")
        try:
            with open(path, encoding="utf-8", errors="replace") as text:
                return text.read()
        except FileNotFoundError:
            return ""

    def run(self, *command, timeout=30):
        return subprocess.run(list(command), env=self.env, capture_output=True, text=True, timeout=timeout)

    def visible_window(self):
        found = self.run("xdotool", "search", "--onlyvisible", "--name", "^Kivo Daze$")
        return found.stdout.split()[0] if found.returncode == 0 and found.stdout.split() else None

    def gdbus(self, *arguments):
        done = self.run("gdbus", "call", "--session", *arguments)
        if done.returncode != 0:
            raise AssertionError(f"gdbus {' '.join(arguments)}: {done.stderr}")
        return done.stdout


def wait_for(what, check, seconds=60.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def exited_with(process, seconds):
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        return None


def menu_ids(session, item):
    """The DBusMenu ids of the item's menu entries by label."""
    bus_name, path = item.split()
    menu_path = session.gdbus("--dest", bus_name, "--object-path", path, "--method",
                              "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
    menu_path = menu_path.split("'")[1]
    layout = session.gdbus("--dest", bus_name, "--object-path", menu_path, "--method",
                           "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']")
    ids = {}
    # Each child reads "(<id>, {'label': <'text'>}, [])".
    for part in layout.split("<(")[1:]:
        number = int(part.split(",", 1)[0])
        if "'label': <'" in part:
            ids[part.split("'label': <'", 1)[1].split("'", 1)[0]] = number
    return bus_name, menu_path, ids


def click(session, menu, label):
    bus_name, menu_path, ids = menu
    session.gdbus("--dest", bus_name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event",
                  str(ids[label]), "clicked", "<0>", "0")


def start_watcher(session, refusals=0):
    """Starts the stand-in watcher on the session's bus; returns the file it records items in."""
    items_file = os.path.join(session.home, "items")
    session.start([sys.executable, __file__, "--watcher", items_file, str(refusals)])
    wait_for("the stand-in watcher", lambda: "true" in session.run(
        "gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher").stdout)
    return items_file


def registered_items(items_file):
    if not os.path.exists(items_file):
        return []
    with open(items_file) as text:
        return [line for line in text.read().split("\n") if line]


def with_tray(program):
    session = Session(program)
    try:
        items_file = start_watcher(session)
        session.write_settings({"close_action": "tray"})
        kivo = session.start([program])
        window = wait_for("the main window", session.visible_window)
        assert "tray=true" in session.log(), session.log()

        session.run("xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4")
        wait_for("the window hidden to the tray", lambda: session.visible_window() is None, 15)
        assert kivo.poll() is None, "the close ended the process"
        assert "[window] Main window hidden to the tray" in session.log(), session.log()

        item = wait_for("the tray item", lambda: (registered_items(items_file) or [None])[0])
        menu = menu_ids(session, item)
        assert set(menu[2]) >= {"Open Kivo", "Settings", "Quit Kivo"}, menu[2]
        click(session, menu, "Open Kivo")
        window = wait_for("the window shown by Open", session.visible_window, 15)

        session.run("xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4")
        wait_for("the window hidden again", lambda: session.visible_window() is None, 15)
        second = session.run(program, "--autostart")
        assert second.returncode == 0, second
        time.sleep(1)
        assert session.visible_window() is None, "a duplicate automatic start showed the window"
        second = session.run(program)
        assert second.returncode == 0, second
        wait_for("the window shown by a second launch", session.visible_window, 15)

        click(session, menu, "Quit Kivo")
        code = exited_with(kivo, 10)
        assert code == 0, f"Quit ended with {code}"
        assert "[window] Quit requested from the tray" in session.log(), session.log()
    finally:
        session.close()


def quit_from_tray_three_times(program):
    """Three launches ended with the tray's Quit while their start is still under way; none of
    them counts as a failed start, so every launch, the fourth too, starts normally."""
    session = Session(program)
    try:
        items_file = start_watcher(session)
        state_file = os.path.join(session.home, ".local", "state", "daze.marlquist.app", "logs", "startup-state.json")
        for launch in range(1, 5):
            before = len(registered_items(items_file))
            kivo = session.start([program])
            # The launch's record is written before its set-up registers the tray item.
            try:
                item = wait_for(f"launch {launch}'s tray item", lambda: registered_items(items_file)[before:])[-1]
            except AssertionError as error:
                raise AssertionError(f"{error} (running: {kivo.poll() is None}); its log:\n{session.log()[-4000:]}")
            with open(state_file) as text:
                state = json.load(text)
            assert "safeMode" not in state and state["uiRenderingMode"] == "hardware", (launch, state)
            if launch == 4:
                kivo.terminate()
                assert exited_with(kivo, 10) == 0, "the fourth launch did not end on SIGTERM"
                break
            assert state["outcome"] == "in_progress", (launch, state)
            click(session, menu_ids(session, item), "Quit Kivo")
            code = exited_with(kivo, 10)
            assert code == 0, f"Quit ended launch {launch} with {code}"
            with open(state_file) as text:
                ended = json.load(text)
            assert ended["launchId"] == state["launchId"] and ended["outcome"] == "quick_exit", (launch, ended)
    finally:
        session.close()


def registration_refused_once(program):
    """An item the watcher never confirmed is offered again: the tray still comes up, and its Quit
    works."""
    session = Session(program)
    try:
        items_file = start_watcher(session, refusals=1)
        kivo = session.start([program])
        item = wait_for("the tray item offered again", lambda: (registered_items(items_file) or [None])[0])
        menu = menu_ids(session, item)
        assert set(menu[2]) >= {"Open Kivo", "Settings", "Quit Kivo"}, menu[2]
        click(session, menu, "Quit Kivo")
        code = exited_with(kivo, 10)
        assert code == 0, f"Quit ended with {code}"
    finally:
        session.close()


def without_tray(program):
    session = Session(program)
    try:
        session.write_settings({"close_action": "tray"})
        kivo = session.start([program])
        window = wait_for("the main window", session.visible_window)
        log = session.log()
        assert "[tray] Tray icon unavailable; Kivo will keep its window visible: " in log, log
        session.run("xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4")
        code = exited_with(kivo, 15)
        assert code == 0, f"the close ended with {code}"
    finally:
        session.close()


def main():
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--watcher":
        run_watcher(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 0)
        return 0
    program = os.path.abspath(sys.argv[1])
    failures = 0
    for case in (without_tray, with_tray, quit_from_tray_three_times, registration_refused_once):
        try:
            case(program)
            print(f"[       OK ] {case.__name__}")
        except Exception as error:  # one case's failure must not hide the other's
            failures += 1
            print(f"[  FAILED  ] {case.__name__}: {error}")
    return 1 if failures else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
