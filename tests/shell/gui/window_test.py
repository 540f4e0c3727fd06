#!/usr/bin/env python3
"""The desktop window under a virtual display: run by ctest inside
`xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --`.

    window_test.py PROBE window   the window's size, place, minimum size, frame, icon and title;
                                  the program's hook on the window before its first show;
                                  the page interface before the first script; the exit by the
                                  page's close command (status 0, the log and the office)
    window_test.py PROBE bridge   calls and answers (key order kept, refused, not supported,
                                  unknown, unanswered), an event, the window's resize event, the
                                  title set from another thread, local storage over a restart,
                                  another origin refused
    window_test.py PROBE page     what the page meets of the program's plugins and handlers: the
                                  offices second launches ask for, local files through the asset
                                  scheme (and not for another page), native alert, confirm, open
                                  and save boxes answered from the keyboard while the main loop
                                  runs on, links and addresses handed to the system's opener,
                                  the exit on SIGTERM

    window_test.py PROBE bench    a benchmark, not a test: three starts, each one JSON line with
                                  the time from exec to the page's first script and the bridge's
                                  round trip (p50, p99, max over 1,000 calls)

PROBE is the program built with the fixture page (probe.cpp). HOME and the XDG directories are
fresh temporary directories. The page reports to a loopback server this script runs; every wait
has a generous deadline and ends as soon as the awaited state is there.
"""
import fcntl
import hashlib
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEADLINE = 120.0  # seconds for anything the window or the page must do

OTHER_PAGE = b"""<!doctype html><meta charset="utf-8"><title>other</title><script>
(async () => {
  const r = { step: 'other', desktop: typeof window.__PAVLET_DESKTOP__, origin: location.origin };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pavlet;
  r.handler = typeof h;
  try {
    if (h) { r.value = await h.postMessage(JSON.stringify(['echo', '{"a":1}'])); r.ok = true; }
  } catch (e) { r.ok = false; r.error = e && e.message ? e.message : String(e); }
  const assets = new URLSearchParams(location.search).getAll('asset');
  if (assets.length) r.assets = [];
  for (const asset of assets) {
    const seen = {};
    seen.image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(true);
      img.onerror = () => resolve(false);
      img.src = asset;
    });
    try { seen.fetch = (await fetch(asset, { mode: 'no-cors' })).type; }
    catch (e) { seen.fetch = 'failed'; }
    r.assets.push(seen);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();
</script>"""

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)


class Reports:
    """The loopback server the pages report to and ask for their next step."""

    def __init__(self):
        self.reports = queue.Queue()
        self.actions = queue.Queue()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", content_type="application/json"):
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.reports.put(json.loads(self.rfile.read(length)))
                self.answer(204)

            def do_GET(self):
                if self.path.split("?")[0] == "/other.html":
                    self.answer(200, OTHER_PAGE, "text/html; charset=utf-8")
                elif self.path == "/next":
                    try:
                        action = outer.actions.get(timeout=DEADLINE)
                    except queue.Empty:
                        action = "wait"
                    if not isinstance(action, dict):
                        action = {"action": action}
                    self.answer(200, json.dumps(action).encode())
                else:
                    self.answer(404)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/report" % self.server.server_address[1]

    def next_report(self, step):
        try:
            report = self.reports.get(timeout=DEADLINE)
        except queue.Empty:
            raise SystemExit("no report from the page within %ds" % DEADLINE)
        if report.get("step") == "failed":
            raise SystemExit("the page failed: " + report.get("error", "?"))
        if report.get("step") != step:
            raise SystemExit("expected the report %r, got %r" % (step, report))
        return report


class Probe:
    def __init__(self, probe, home, reports, phase, extra_env=None):
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "PAVLET_PROBE_REPORT": reports.url,
            "PAVLET_PROBE_PHASE": phase,
            # No accessibility bus: nothing here reads it, and starting it costs seconds.
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        env.update(extra_env or {})
        self.env = env
        self.started = time.monotonic()
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([probe], env=env, cwd=home, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def stop(self):
        """SIGTERM; the exit status (None when it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def output(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")


def until(what, probe_fn):
    """Polls `probe_fn` until it answers something true; that answer, or None at the deadline."""
    end = time.monotonic() + DEADLINE
    while True:
        got = probe_fn()
        if got or time.monotonic() > end:
            if not got:
                check(False, "never came: " + what)
            return got
        time.sleep(0.2)


def window_id():
    """The program's top-level window: of the windows named "Pavlet..." the largest (GTK also
    names its small hidden leader window after the application)."""
    r = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True)
    best = None
    for m in re.finditer(r'^\s*(0x[0-9a-f]+) "Pavlet[^"]*":.*?(\d+)x(\d+)[+-]', r.stdout, re.M):
        area = int(m.group(2)) * int(m.group(3))
        if area > 100 and (best is None or area > best[1]):
            best = (m.group(1), area)
    return best[0] if best else None


def geometry(wid):
    r = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True)
    values = {}
    for key, name in (("Absolute upper-left X", "x"), ("Absolute upper-left Y", "y"),
                      ("Width", "width"), ("Height", "height")):
        m = re.search(re.escape(key) + r":\s+(-?\d+)", r.stdout)
        values[name] = int(m.group(1)) if m else None
    values["viewable"] = "IsViewable" in r.stdout
    return values


def xprop(wid, *atoms):
    return subprocess.run(["xprop", "-id", wid, *atoms], capture_output=True, text=True).stdout


def title_of(wid):
    m = re.search(r'WM_NAME\(\w+\) = "(.*)"', xprop(wid, "WM_NAME"))
    return m.group(1) if m else None


def screen_size():
    r = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True).stdout
    return (int(re.search(r"Width: (\d+)", r).group(1)),
            int(re.search(r"Height: (\d+)", r).group(1)))


def lock_free(office):
    """Whether another process could take the office's lock now."""
    try:
        fd = os.open(os.path.join(office, "office.lock"), os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=60)


def dialog_window(main_wid):
    """A shown top-level window other than the main window (the display is the test's own, so
    it is the program's message box or file chooser), or None."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) ", out, re.M):
        if int(wid, 16) == int(main_wid, 16):
            continue
        g = geometry(wid)
        if g["viewable"] and (g["width"] or 0) * (g["height"] or 0) > 100:
            return wid
    return None


def answer_dialog(main_wid, *keys, while_open=None):
    """Waits for a box of the program, calls `while_open` while it is there, then types `keys`
    into it (each a key name, or ("type", text))."""
    wid = until("a box of the program", lambda: dialog_window(main_wid))
    if not wid:
        return
    if while_open:
        while_open()
    xdotool("windowfocus", "--sync", wid)
    for key in keys:
        if isinstance(key, tuple):
            xdotool("type", "--window", wid, "--delay", "20", key[1])
        else:
            xdotool("key", "--clearmodifiers", key)
    until("the box gone", lambda: dialog_window(main_wid) is None)


def png_bytes(width, height):
    """A small valid PNG: solid red, 8-bit RGB."""
    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    rows = b"".join(b"\0" + b"\xc8\x10\x10" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", width.to_bytes(4, "big") + height.to_bytes(4, "big") + b"\x08\x02\0\0\0") +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pattern_bytes(size):
    """The bytes the page checks a streamed file against: byte i is (31 i + i / 65536) mod 256."""
    block = bytes((i * 31) & 255 for i in range(65536))
    shifted = [bytes((b + k) & 255 for b in range(256)) for k in range(256)]
    whole = b"".join(block.translate(shifted[high & 255])
                     for high in range((size + 65535) // 65536))
    return whole[:size]


def asset_url(path):
    return "pavlet-asset://localhost" + urllib.parse.quote(path, safe="/")


def check_page_basics(report):
    check(report["earlyInterface"] == "object", "page interface before the first script: %r"
          % report["earlyInterface"])
    check(report["interfaceKeys"] == ["invoke", "listen", "version", "window"],
          "page interface keys %r" % report["interfaceKeys"])
    check(report["window"] == "main" and report["version"] == "1.6.5",
          "window label and version %r %r" % (report["window"], report["version"]))
    check(report["origin"] == "pavlet-app://localhost", "origin %r" % report["origin"])
    check(report["path"] == "/", "first page at %r, not /" % report["path"])
    check(report["secure"] is True, "a secure context")
    ua = report["userAgent"]
    check("Mac OS X" not in ua and "Windows" not in ua, "user agent names another system: " + ua)


def case_window(probe_path, home, reports):
    probe = Probe(probe_path, home, reports, "window")
    report = reports.next_report("checked")
    print("page ready %.1fs after the start" % (time.monotonic() - probe.started), flush=True)
    check_page_basics(report)
    check(report["windowMade"] == "hidden, nothing loaded",
          "the window-made hook before the first show and load: %r" % report["windowMade"])

    wid = until("the window Pavlet", window_id)
    if wid:
        g = until("the window mapped at 1200 x 800",
                  lambda: (lambda v: v if v["viewable"] and v["width"] == 1200 else None)(
                      geometry(wid)))
        if g:
            sw, sh = screen_size()
            check((g["width"], g["height"]) == (1200, 800), "size %r" % g)
            check((g["x"], g["y"]) == ((sw - 1200) // 2, (sh - 800) // 2),
                  "centred on %dx%d: %r" % (sw, sh, g))
        props = xprop(wid, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "_NET_WM_ICON", "WM_NAME")
        check("program specified minimum size: 800 by 600" in props, "minimum size:\n" + props)
        motif = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
        fields = [int(x, 16) for x in motif.group(1).split(", ")] if motif else []
        check(len(fields) >= 3 and fields[0] & 0x2 and fields[2] == 0,
              "no decorations (_MOTIF_WM_HINTS): %r" % (motif.group(1) if motif else None))
        check("Icon (32 x 32)" in props, "a 32 x 32 icon")
        check(title_of(wid) == "Pavlet", "title %r" % title_of(wid))

    reports.actions.put("close")
    status = probe.wait_exit()
    check(status == 0, "status %r after the page's close command" % status)
    out = probe.output()
    data = os.path.join(home, "data", "zz.pavlet.desktop")
    log = os.path.join(home, "state", "zz.pavlet.desktop", "logs", "Pavlet.log")
    text = open(log, encoding="utf-8").read() if os.path.exists(log) else ""
    check(re.search(r"^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::office_runtime\]\[INFO\] "
                    r"Office \w+ open at ", text, re.M),
          "the office's opening in the log file:\n" + text)
    check(os.path.exists(os.path.join(data, "offices.json")), "the register in the data directory")
    check(os.path.exists(os.path.join(data, "office.json")), "the data directory as the office")
    check(lock_free(data), "the office's lock is still held after the exit")
    check(re.search(r"^Open http://[\d.]+:\d+/ in a browser on this network$", out, re.M),
          "the address to open on standard output:\n" + out)
    for dirpath, _, files in os.walk(data):
        for f in files:
            check(not f.endswith(".log") and "webview" not in dirpath,
                  "log or web view files inside the data directory: " + os.path.join(dirpath, f))
    if failures:
        print(out)


def case_bridge(probe_path, home, reports):
    probe = Probe(probe_path, home, reports, "first")
    r = reports.next_report("checked")
    print("page checked %.1fs after the start" % (time.monotonic() - probe.started), flush=True)
    check_page_basics(r)
    expected = {
        "echo": {"ok": True, "value": r["sentArgs"]},
        "defaultArgs": {"ok": True, "value": "{}"},
        "refused": {"ok": False, "isError": True,
                    "error": "The window may not call plugin:window|set_fullscreen."},
        "dialogMessage": {"ok": False, "isError": True,
                          "error": "The window may not call plugin:dialog|message."},
        "notSupported": {"ok": False, "isError": True,
                         "error": "plugin:menu|new is not supported by this program."},
        "unknown": {"ok": False, "isError": True, "error": "The host has no command list_offices."},
        "dropped": {"ok": False, "isError": True, "error": "The host did not answer this call."},
        "maximized": {"ok": True, "value": "false"},
        "otherWindow": {"ok": False, "isError": True, "error": "There is no window second."},
        "appVersion": {"ok": True, "value": '"1.6.5"'},
        "emit": {"ok": True, "value": "null"},
        "eventPayload": r["sentPayload"],
        "badEventName": {"ok": False, "isError": True,
                         "error": "Event name bad name may only hold letters, digits, -, _, / and :."},
        "title": {"ok": True, "value": "null"},
        "resize": {"ok": True, "value": "null"},
        "resizedPayload": '{"width":1000,"height":700}',
        "stored": "kept " + reports.url,
    }
    for key, want in expected.items():
        check(r.get(key) == want, "%s: %r, expected %r" % (key, r.get(key), want))
    check(r["badPayload"]["ok"] is False and "not JSON" in r["badPayload"]["error"],
          "an event payload that is not JSON: %r" % r["badPayload"])
    wid = until("the window Pavlet", window_id)
    if wid:
        until("the title set from another thread", lambda: title_of(wid) == "Pavlet: Probe")
    reports.actions.put("close")
    status = probe.wait_exit()
    check(status == 0, "status %r after the page's close command" % status)

    again = Probe(probe_path, home, reports, "second")
    r2 = reports.next_report("checked")
    print("restarted page checked %.1fs after the start" % (time.monotonic() - again.started),
          flush=True)
    check(r2["stored"] == "kept " + reports.url, "local storage over a restart: %r" % r2["stored"])
    reports.actions.put("leave")
    other = reports.next_report("other")
    check(other["desktop"] == "undefined", "the page interface on another origin")
    check(other["handler"] == "object" and other.get("ok") is False and
          other.get("error") == "Only the program's own pages may call the host.",
          "a call from another origin: %r" % other)
    again.stop()
    if failures:
        print(probe.output())
        print(again.output())


def case_page(probe_path, home, reports):
    # The system's opener, as the program finds it on PATH: records what it was handed.
    bin_dir = os.path.join(home, "bin")
    opened_log = os.path.join(home, "opened.txt")
    os.makedirs(bin_dir)
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write('#!/bin/sh\nprintf \'%%s\\n\' "$1" >> "%s"\n' % opened_log)
    os.chmod(opener, 0o755)

    # Local files a board may name: the asset scheme's scope, from the page.
    media = os.path.join(home, "media")
    outside = tempfile.mkdtemp(prefix="pavlet-outside-")
    os.makedirs(media)
    os.makedirs(os.path.join(home, ".hidden"))
    photo = png_bytes(6, 4)
    clip = pattern_bytes(64 << 20)
    files = {"photo": ("media/photo.png", photo), "clip": ("media/clip.mp4", clip),
             "notes": ("media/notes.txt", b"words"), "hidden": (".hidden/photo.png", photo),
             "drawing": ("media/drawing.svg", b"<svg xmlns='http://www.w3.org/2000/svg'/>")}
    for rel, data in files.values():
        with open(os.path.join(home, rel), "wb") as f:
            f.write(data)
    with open(os.path.join(outside, "photo.png"), "wb") as f:
        f.write(photo)
    os.symlink(os.path.join(outside, "photo.png"), os.path.join(media, "linked.png"))
    paths = {key: os.path.join(home, rel) for key, (rel, _) in files.items()}
    paths["linked"] = os.path.join(media, "linked.png")
    paths["missing"] = os.path.join(media, "missing.png")

    probe = Probe(probe_path, home, reports, "page",
                  {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
    try:
        check_page_basics(reports.next_report("checked"))
        main_wid = until("the window Pavlet", window_id)
        if main_wid:
            page_checks(probe, home, reports, main_wid, paths, len(clip), opened_log)
    finally:
        shutil.rmtree(outside, ignore_errors=True)
        # Also when a step gave up: nothing of the program may outlive its home.
        status = probe.stop()
    check(status == 0, "status %r after SIGTERM" % status)
    check(lock_free(os.path.join(home, "data", "zz.pavlet.desktop")),
          "the office's lock is still held after the exit")
    if failures:
        print(probe.output())


def second_launch(probe, args, cwd):
    done = subprocess.run([probe.proc.args[0]] + args, env=probe.env, cwd=cwd, timeout=DEADLINE,
                          capture_output=True)
    check(done.returncode == 0, "a second launch %r ended with %r" % (args, done.returncode))


def page_checks(probe, home, reports, main_wid, paths, clip_size, opened_log):
    # Second launches: the page hears of each office asked for, a relative one joined to the
    # second launch's own directory; a launch without arguments only raises the window.
    asked = os.path.join(home, "asked office")
    elsewhere = os.path.join(home, "elsewhere")
    for d in (asked, os.path.join(elsewhere, "club")):
        os.makedirs(d)
    for args, cwd in (([], home), ([asked], home), (["club"], elsewhere),
                      (["--office", "not/there"], elsewhere), (["-v", "nothing/here"], home)):
        second_launch(probe, args, cwd)
    expected = [asked, os.path.join(elsewhere, "club"), os.path.join(elsewhere, "not/there")]

    def events():
        reports.actions.put({"action": "events"})
        got = reports.next_report("events")["payloads"]
        return got if len(got) >= len(expected) else None
    got = until("the offices the second launches asked for", events)
    check(got == expected, "office-requested payloads %r, expected %r" % (got, expected))

    # The asset scheme: files the page may show, streamed whole; nothing else.
    urls = {key: asset_url(path) for key, path in paths.items()}
    reports.actions.put({"action": "assets", "urls": urls, "pattern": "clip",
                         "images": ["photo", "linked", "hidden"]})
    results = reports.next_report("assets")["results"]
    want = {
        "photo": {"ok": True, "status": 200, "type": "image/png", "length": os.path.getsize(
            paths["photo"]), "firstBad": -1, "image": True},
        "clip": {"ok": True, "status": 200, "type": "video/mp4", "length": clip_size,
                 "firstBad": -1},
    }
    for key in paths:
        got = results.get(key, {})
        if key in want:
            check(got == want[key], "asset %s: %r, expected %r" % (key, got, want[key]))
        else:
            check(got.get("ok") is False and got.get("image", False) is False,
                  "asset %s was not refused: %r" % (key, got))

    # Message boxes: native, answered from the keyboard, and while one is open the main loop
    # goes on with other work at its own level (a second launch is handled, not in a loop of the
    # box's).
    for action, keys, want_value, during in (
            ({"action": "confirm", "message": "Keep going?"}, ["Return"], True,
             lambda: second_launch(probe, [], home)),
            ({"action": "confirm", "message": "Keep going?"}, ["Escape"], False, None),
            ({"action": "alert", "message": "Saved."}, ["Return"], "closed", None)):
        reports.actions.put(action)
        answer_dialog(main_wid, *keys, while_open=during)
        got = reports.next_report(action["action"])["value"]
        check(got == want_value, "%s answered %r, expected %r" % (action, got, want_value))
    reports.actions.put({"action": "depths"})
    depths = reports.next_report("depths")["depths"]
    check(depths == [1] * 6, "the main loop's depth at each second launch: %r" % depths)

    # Open and save boxes: null when cancelled, the path when accepted.
    copy = os.path.join(home, "copy of notes.txt")
    for command, options, keys, want_value in (
            ("open", {"directory": True, "title": "Pick a folder"}, ["Escape"], "null"),
            ("open", {"title": "Pick a file", "multiple": True}, ["Escape"], "null"),
            ("save", {"title": "Save a copy", "defaultPath": copy}, ["Escape"], "null"),
            ("save", {"title": "Save a copy", "defaultPath": copy}, ["Return"], json.dumps(copy)),
            ("open", {"title": "Pick a file", "defaultPath": os.path.join(home, "media")},
             ["ctrl+l", ("type", paths["photo"]), "Return"], json.dumps(paths["photo"]))):
        reports.actions.put({"action": "dialog", "command": command, "options": options})
        answer_dialog(main_wid, *keys)
        got = reports.next_report("dialog")["outcome"]
        check(got == {"ok": True, "value": want_value},
              "%s %r: %r, expected %r" % (command, options, got, want_value))

    # Links that leave the program go to the system's opener; the page stays where it was.
    def opened():
        if not os.path.exists(opened_log):
            return []
        with open(opened_log) as f:
            return f.read().splitlines()
    handed = []
    for href, target, modifier in (("https://example.invalid/away?x=1&y=2", "_blank", None),
                                   ("https://example.invalid/held", None, "ctrl"),
                                   ("mailto:someone@example.invalid", "_blank", None)):
        reports.actions.put({"action": "link", "href": href, "target": target})
        box = reports.next_report("link")["box"]
        g = geometry(main_wid)
        x = g["x"] + int((box["left"] + box["width"] / 2) * box["ratio"])
        y = g["y"] + int((box["top"] + box["height"] / 2) * box["ratio"])
        xdotool("mousemove", "--sync", str(x), str(y))
        if modifier:
            xdotool("keydown", modifier)
        xdotool("click", "1")
        if modifier:
            xdotool("keyup", modifier)
        handed.append(href)
        until("%s handed to the opener" % href, lambda: len(opened()) >= len(handed))
    for url, want_outcome in (
            ("mailto:someone@example.invalid",
             {"ok": False, "isError": True, "error": "Not allowed to open mailto:someone@example.invalid."}),
            ("https://example.invalid/asked", {"ok": True, "value": "null"})):
        reports.actions.put({"action": "open_url", "url": url})
        got = reports.next_report("open_url")["outcome"]
        check(got == want_outcome, "open_url %s: %r, expected %r" % (url, got, want_outcome))
        if want_outcome["ok"]:
            handed.append(url)
    check(opened() == handed, "the opener was handed %r, expected %r" % (opened(), handed))
    reports.actions.put({"action": "where"})
    where = reports.next_report("where")["href"]
    check(where == "pavlet-app://localhost/", "the page moved to %r" % where)

    # Another page may not load local files through the scheme, not even an image, also not
    # one the program's page showed before.
    unseen = os.path.join(home, "media", "unseen.png")
    with open(unseen, "wb") as f:
        f.write(png_bytes(3, 3))
    reports.actions.put({"action": "leave", "page": "/other.html?" + urllib.parse.urlencode(
        [("asset", asset_url(paths["photo"])), ("asset", asset_url(unseen))])})
    other = reports.next_report("other")
    check(other.get("assets") == [{"image": False, "fetch": "failed"}] * 2,
          "another page reached a local file: %r" % other)


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * p / 100))]


def case_bench(probe_path, home, reports):
    for run in range(3):
        launched = time.time()
        probe = Probe(probe_path, home, reports, "bench")
        r = reports.next_report("checked")
        trips = sorted(us / 1000.0 for us in r["roundTripsUs"])
        print(json.dumps({
            "run": run + 1,
            "execToFirstScriptMs": round(r["firstScriptAt"] - launched * 1000, 1),
            "roundTrips": len(trips),
            "roundTripP50Ms": round(percentile(trips, 50), 3),
            "roundTripP99Ms": round(percentile(trips, 99), 3),
            "roundTripMaxMs": round(trips[-1], 3),
        }), flush=True)
        reports.actions.put("close")
        check(probe.wait_exit() == 0, "status 0 after the close")


def main():
    probe_path, case = os.path.abspath(sys.argv[1]), sys.argv[2]
    for tool in ("xwininfo", "xprop", "xdotool"):
        if not shutil.which(tool):
            raise SystemExit(tool + " is missing (scripts/install-deps.sh)")
    home = tempfile.mkdtemp(prefix="pavlet-gui-")
    reports = Reports()
    started = time.monotonic()
    try:
        {"window": case_window, "bridge": case_bridge, "page": case_page,
         "bench": case_bench}[case](probe_path, home, reports)
    finally:
        reports.server.shutdown()
        shutil.rmtree(home, ignore_errors=True)
    print("%s: %.1fs, %s" % (case, time.monotonic() - started,
                              "passed" if not failures else "%d failure(s)" % len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
