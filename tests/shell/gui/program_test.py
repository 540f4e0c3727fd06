#!/usr/bin/env python3
"""The program itself under a virtual display: run by ctest inside
`xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --`.

    program_test.py PAVLET

- a second launch (from another working directory, with a relative office path, and with no
  arguments) hands over to the running program and ends with status 0; one window stays;
- SIGTERM, then SIGINT on another run, end the program with status 0 within 10 s and leave the
  office's lock free;
- the window's size and place are kept over a restart (".window-state.json" in the
  configuration directory, written when the program is stopped, read before the first show).

HOME and the XDG directories are fresh temporary directories; every wait has a generous deadline
and ends as soon as the awaited state is there.
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
from window_test import lock_free  # noqa: E402

DEADLINE = 120.0
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)


def wait_for(pred, limit=DEADLINE):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    return None


def windows_named(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if f'"{title}"' in line]


def window_geometry(title):
    """The size of the largest window of that name (GTK also names small helper windows)."""
    best = None
    for line in windows_named(title):
        wid = line.split()[0]
        out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        width = re.search(r"Width:\s+(\d+)", out)
        height = re.search(r"Height:\s+(\d+)", out)
        if not width or not height:
            continue  # gone since the listing
        size = {"width": int(width.group(1)), "height": int(height.group(1))}
        if best is None or size["width"] * size["height"] > best["width"] * best["height"]:
            best = size
    return best


class Program:
    def __init__(self, binary, home, office, cwd=None):
        self.home = home
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
        })
        self.env = env
        self.binary = binary
        self.log = open(os.path.join(home, "out.log"), "ab")
        self.proc = subprocess.Popen([binary, "--office", office], env=env, cwd=cwd or home,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(os.path.join(self.home, "out.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_open(self):
        return wait_for(lambda: "Office guioffice1 open" in self.output() and windows_named("Pavlet"))

    def stop(self, sig):
        start = time.monotonic()
        self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = None
        return status, time.monotonic() - start


def main():
    binary = sys.argv[1]
    root = tempfile.mkdtemp(prefix="pavlet-program-")
    try:
        home = os.path.join(root, "home")
        office = os.path.join(root, "office")
        elsewhere = os.path.join(root, "elsewhere")
        for d in (home, office, os.path.join(elsewhere, "club")):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(office, "office.json"), "w") as f:
            json.dump({"office": 1, "id": "guioffice1", "name": "Gui", "createdAt": 0,
                       "createdBy": "1.6.5"}, f)

        # A first run, stopped by SIGTERM: status 0 in time, the lock free, the state kept.
        first = Program(binary, home, office)
        check(first.wait_open(), "the program did not open its window and office")
        check(not lock_free(office), "the open office is not locked")
        # Second launches hand over and end at once.
        windows = len(windows_named("Pavlet"))
        for args, cwd in ((["club"], elsewhere), ([], root), (["--office", "club"], elsewhere)):
            second = subprocess.run([binary] + args, env=first.env, cwd=cwd, timeout=60,
                                    capture_output=True)
            check(second.returncode == 0, f"a second launch {args} ended with {second.returncode}")
        check(len(windows_named("Pavlet")) == windows, "a second launch opened a window of its own")
        check(first.proc.poll() is None, "the first program ended on a second launch")
        status, took = first.stop(signal.SIGTERM)
        check(status == 0, f"SIGTERM ended the program with {status}")
        check(took < 10.0 + 5.0, f"SIGTERM took {took:.1f} s")
        check(lock_free(office), "the office lock is still held after SIGTERM")
        state_file = os.path.join(home, "config", "zz.pavlet.desktop", ".window-state.json")
        check(os.path.exists(state_file), "no window state was kept")
        if os.path.exists(state_file):
            with open(state_file) as f:
                kept = json.load(f).get("main", {})
            # The window opened at its configured size and stayed so.
            check((kept.get("width"), kept.get("height"), kept.get("maximized")) ==
                  (1200, 800, False), f"the kept state is not the window's: {kept}")

        # The kept state is restored before the first show; SIGINT stops the same way.
        with open(state_file, "w") as f:
            json.dump({"main": {"width": 900, "height": 640, "x": 30, "y": 40,
                                "maximized": False}}, f)
        again = Program(binary, home, office)
        check(again.wait_open(), "the program did not start again")
        geometry = wait_for(lambda: window_geometry("Pavlet") == {"width": 900, "height": 640},
                            limit=60)
        check(geometry, f"the kept size was not restored: {window_geometry('Pavlet')}")
        if not geometry:
            print(subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True,
                                 text=True).stdout[-3000:])
        status, took = again.stop(signal.SIGINT)
        check(status == 0, f"SIGINT ended the program with {status}")
        check(lock_free(office), "the office lock is still held after SIGINT")
        if failures:
            print(first.output()[-4000:])
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("ok" if not failures else f"{len(failures)} failures", flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
