#!/usr/bin/env python3
"""Runs host_launcher as the browser tests do: waits for its "ready" line, asks the HTTP server
for its health and the web root, switches to a second office through standard input, stops it
with SIGTERM and checks that it ended with status 0 and released the office.

    run_host_launcher.py PATH-TO-host_launcher
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.request

DEADLINE = 60  # seconds for every wait; the machine may be busy


def read_event(proc):
    """The next JSON line of the launcher, waiting at most DEADLINE seconds."""
    result = {}

    def read():
        result["line"] = proc.stdout.readline()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    reader.join(DEADLINE)
    line = result.get("line")
    if not line:
        raise AssertionError("no line from the launcher")
    return json.loads(line)


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=DEADLINE) as r:
        return r.status, r.read().decode()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def main(launcher):
    with tempfile.TemporaryDirectory() as tmp:
        web = os.path.join(tmp, "web")
        os.makedirs(web)
        with open(os.path.join(web, "index.html"), "w") as f:
            f.write("<!doctype html><title>launcher test</title>")
        second = os.path.join(tmp, "second")
        log = open(os.path.join(tmp, "launcher.log"), "w+")
        proc = subprocess.Popen([launcher, "--web-root", web], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            ready = read_event(proc)
            check(ready["event"] == "ready", f"first line: {ready}")
            check(ready["httpPort"] > 0 and ready["wsPort"] > 0, f"ports: {ready}")
            status, body = get(ready["httpPort"], "/api/health")
            health = json.loads(body)
            check(status == 200 and health["ok"] is True, f"health: {body}")
            check(health["wsPort"] == ready["wsPort"], f"health names the board port: {body}")
            status, body = get(ready["httpPort"], "/")
            check(status == 200 and "launcher test" in body, f"web root: {status} {body}")

            proc.stdin.write(f"switch {second}\n")
            proc.stdin.flush()
            switched = read_event(proc)
            check(switched["event"] == "switched", f"switch: {switched}")
            check(os.path.realpath(switched["officeDir"]) == os.path.realpath(second),
                  f"switched office: {switched}")
            check(switched["officeId"] != ready["officeId"], "a new office id")
            status, _ = get(switched["httpPort"], "/api/health")
            check(status == 200, "the second office answers")

            proc.send_signal(signal.SIGTERM)
            stopped = read_event(proc)
            check(stopped["event"] == "stopped", f"stop: {stopped}")
            check(proc.wait(timeout=DEADLINE) == 0, "exit status")
            with open(os.path.join(second, "office.lock"), "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)  # raises while still held
        except Exception:
            proc.kill()
            proc.wait()
            log.seek(0)
            sys.stderr.write(log.read())
            raise
    print("host_launcher: ready, health, switch and stop all fine")


if __name__ == "__main__":
    main(sys.argv[1])
