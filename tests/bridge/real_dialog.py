#!/usr/bin/env python3
"""ordelin-bridge with a real pinentry-gtk-2 on a private Xvfb display, typed
into with xdotool: the program driven over pipes as a browser drives it, on
this build's software token. Saves a screenshot of the dialog in
BUILD_DIR/artifacts/. Usage: real_dialog.py BUILD_DIR. Ends with
"N passed, M failed"."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
bridge_path = os.path.join(build, "bin", "ordelin-bridge")
vzkey_path = os.path.join(build, "bin", "vzkey")
pinentry = "/usr/bin/pinentry-gtk-2"
artifacts = os.path.join(build, "artifacts")
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "..", "..", "browser", "extension", "EXTENSION_ID")) as f:
    extension_id = f.read().split()[0]
origin = "https://bank.example"
pin = "4711"
title = "^Ordelin login$"
passed = failed = 0


def ok(name):
    global passed
    passed += 1
    print("ok   " + name, flush=True)


def fail(name, why=""):
    global failed
    failed += 1
    print("FAIL " + name + (": " + why if why else ""), flush=True)


def check(name, condition, why=""):
    ok(name) if condition else fail(name, why)


def finish():
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 else 1)


missing = [p for p in (bridge_path, vzkey_path, pinentry) if not os.access(p, os.X_OK)]
missing += [t for t in ("Xvfb", "xdotool", "import") if shutil.which(t) is None]
if missing:
    fail("real dialog", "cannot run without " + ", ".join(missing))
    finish()

work = tempfile.mkdtemp(prefix="ordelin-dialog-")
procs = []


def free_display():
    for n in range(140, 240):
        if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return n
    raise RuntimeError("no free X display")


def xdotool(*args, timeout=5):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def window(deadline_s=10):
    """The dialog's window id, polled every 20 ms; None when it never shows."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        r = xdotool("search", "--onlyvisible", "--name", title)
        if r.returncode == 0 and r.stdout.strip():
            return r.stdout.split()[0]
        time.sleep(0.02)
    return None


def gone(deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if xdotool("search", "--onlyvisible", "--name", title).returncode != 0:
            return True
        time.sleep(0.05)
    return False


class Bridge:
    def __init__(self):
        # No machine policy, whatever this machine has (with-machine-policy.sh).
        self.p = subprocess.Popen(["/bin/sh", os.path.join(here, "with-machine-policy.sh"), "-",
                                   bridge_path, f"chrome-extension://{extension_id}/"],
                                  stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=open(os.path.join(work, "err"), "ab"),
                                  env=env)
        procs.append(self.p)
        self.id = 0

    def send(self, request):
        self.id += 1
        request = dict(id=self.id, origin=origin, **request)
        body = json.dumps(request).encode()
        self.p.stdin.write(struct.pack("=I", len(body)) + body)
        self.p.stdin.flush()

    def receive(self):
        head = self.p.stdout.read(4)
        if len(head) < 4:
            return None
        return json.loads(self.p.stdout.read(struct.unpack("=I", head)[0]))


try:
    display = free_display()
    env = dict(os.environ, DISPLAY=f":{display}", VZ_STORE=os.path.join(work, "store"),
               ORDELIN_BRIDGE_POLICY=os.path.join(work, "bridge.json"))
    env.pop("XAUTHORITY", None)
    xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1024x640x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(xvfb)
    for _ in range(250):
        if xdotool("getdisplaygeometry").returncode == 0:
            break
        time.sleep(0.02)
    with open(env["ORDELIN_BRIDGE_POLICY"], "w") as f:
        json.dump({"pinentry": pinentry,
                   "allowed_origins": [{"origin": origin, "pin": "dialog", "confirm": ["machine_id"]}]},
                  f)
    os.makedirs(env["VZ_STORE"])
    subprocess.run([vzkey_path, "init", "0", "--serial", "DIALOG-1", "--pin", pin], env=env,
                   check=True, capture_output=True)

    # The PIN typed into the dialog answers the call; the page never had it.
    b = Bridge()
    b.send({"type": "call", "call": ["WebVerifyPin", None]})
    w = window()
    check("the dialog shows", w is not None)
    if w:
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "bridge-pin-dialog.png")
        subprocess.run(["import", "-window", "root", shot], env=env, timeout=10)
        check("screenshot saved", os.path.getsize(shot) > 0, shot)
        xdotool("type", "--delay", "30", "--", pin)
        xdotool("key", "Return")
    reply = b.receive()
    check("the typed PIN answers WebVerifyPin", reply and reply.get("result") == 0, str(reply))

    # The same PIN into an enrolment and a site-bound answer.
    b.send({"type": "call", "call": ["WebRegisterKey", "alice", None, False, ""]})
    if window():
        xdotool("type", "--delay", "30", "--", pin)
        xdotool("key", "Return")
    reply = b.receive() or {}
    check("enrolment with the typed PIN", len(reply.get("result", "")) == 48, str(reply))
    b.send({"type": "site_answer", "challenge": "c0ffee", "pin": None})
    if window():
        xdotool("type", "--delay", "30", "--", pin)
        xdotool("key", "Return")
    reply = b.receive() or {}
    check("site-bound answer with the typed PIN", len(reply.get("result", "")) == 64, str(reply))

    # The PIN change: the current PIN, then the new one twice (Return moves
    # to the repeat field).
    b.send({"type": "call", "call": ["WebChangeUserPin", None, None]})
    if window():
        xdotool("type", "--delay", "30", "--", pin)
        xdotool("key", "Return")
        gone(2)
    if window():
        for _ in range(2):
            xdotool("type", "--delay", "30", "--", "8642")
            xdotool("key", "Return")
    reply = b.receive() or {}
    check("PIN change typed in the dialog", reply.get("result") == 0, str(reply))
    b.send({"type": "call", "call": ["WebChangeUserPin", None, None]})
    if window():
        xdotool("type", "--delay", "30", "--", "8642")
        xdotool("key", "Return")
        gone(2)
    if window():
        for _ in range(2):
            xdotool("type", "--delay", "30", "--", pin)
            xdotool("key", "Return")
    reply = b.receive() or {}
    check("and back", reply.get("result") == 0, str(reply))

    # Consent: Refuse has the focus, so Return refuses; Tab Return allows.
    b.send({"type": "call", "call": ["WebGet_CPUID"]})
    if window():
        xdotool("key", "Return")
    reply = b.receive() or {}
    check("Return refuses the identifier read",
          reply.get("error", {}).get("code") == "user_cancelled", str(reply))
    b.send({"type": "call", "call": ["WebGet_CPUID"]})
    if window():
        xdotool("key", "Tab")
        xdotool("key", "Return")
    reply = b.receive() or {}
    check("Allow lets it run", reply.get("call") == "WebGet_CPUID" and "error" not in reply,
          str(reply)[:200])

    # Escape cancels: no library call, a typed error.
    b.send({"type": "call", "call": ["WebVerifyPin", None]})
    if window():
        xdotool("key", "Escape")
    reply = b.receive() or {}
    check("Escape is user_cancelled", reply.get("error", {}).get("code") == "user_cancelled",
          str(reply))

    # The browser goes away with the dialog up: dialog and program end at once.
    b.send({"type": "call", "call": ["Web3DesCrypt", "c", None]})
    check("a dialog is up", window() is not None)
    started = time.monotonic()
    b.p.stdin.close()
    try:
        code = b.p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        code = None
    check("the program ends when its input closes", code == 0, f"exit {code}")
    check("its dialog closes with it", gone(2), "window still visible")
    check("within two seconds", time.monotonic() - started < 2,
          f"{time.monotonic() - started:.2f} s")
except Exception as e:  # a case that cannot run fails, never ends silently
    fail("real dialog", repr(e))
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
    shutil.rmtree(work, ignore_errors=True)
finish()
