#!/usr/bin/env python3
"""The bridge's dialog for the person under Wine, typed into with xdotool:
person_prompt_check.exe asks one dialog after another and checks the answers;
this script finds each window by its caption, types what the case needs and
checks what it can see from outside (the window is up, stays up after a
refused OK, goes away on a timeout). Then the same dialog through
ordelin-bridge.exe, spoken to over pipes as a browser does: PINs asked for the
page, a cancel, a PIN change, and the browser going away with the dialog up.
Screenshots of the PIN dialog, of the new-PIN dialog after a mismatch, of a
consent dialog with a long text and of the bridge's dialog go to ARTIFACT_DIR.
Usage: person_prompt_check.py WINE BIN_DIR WORK_DIR ARTIFACT_DIR
(WINEPREFIX and DISPLAY set by the caller: a display of this run's own).
Prints each case and "N passed, M failed"."""
import json
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import threading
import time

wine, bin_dir, work, artifacts = sys.argv[1:5]
program = os.path.join(bin_dir, "person_prompt_check.exe")
tag = "t%d" % os.getpid()
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok   " + name)
    else:
        failed += 1
        print("FAIL " + name + (": " + str(detail) if detail else ""))
    sys.stdout.flush()


def xdotool(*args):
    try:
        return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                              timeout=10).stdout.split()
    except subprocess.TimeoutExpired:
        return []


def window(title, seconds=20.0):
    """The visible window with exactly this caption, polled every 20 ms."""
    pattern = "^" + re.escape(title) + "$"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = xdotool("search", "--onlyvisible", "--name", pattern)
        if found:
            return found[0]
        time.sleep(0.02)
    return None


def gone(title, seconds=5.0):
    pattern = "^" + re.escape(title) + "$"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not xdotool("search", "--onlyvisible", "--name", pattern):
            return True
        time.sleep(0.05)
    return False


def type_text(text, delay=30):
    xdotool("type", "--delay", str(delay), "--", text)


def key(*names):
    xdotool("key", "--delay", "30", *names)


def screenshot(name):
    path = os.path.join(artifacts, name)
    r = subprocess.run(["import", "-window", "root", path], capture_output=True, timeout=20)
    check("screenshot " + name, r.returncode == 0 and os.path.getsize(path) > 0, r.stderr)


class Program:
    """person_prompt_check.exe with its output read line by line."""

    def __init__(self, *args, **env):
        self.p = subprocess.Popen([wine, program, tag] + list(args), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=errors,
                                  env=dict(os.environ, **env) if env else None)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def next_line(self, seconds=60.0):
        """The next line; the program's own case lines are counted on the way."""
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            return None
        if line is None:
            return None
        global passed, failed
        if line.startswith("ok   "):
            passed += 1
        elif line.startswith("FAIL "):
            failed += 1
        print(line if line.startswith(("ok   ", "FAIL ")) else "     " + line)
        sys.stdout.flush()
        return line

    def pending(self):
        return self.lines.empty() and self.p.poll() is None


def finish(program):
    """Its exit status; a program that hangs is killed and gets None."""
    try:
        return program.p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        program.p.kill()
        program.p.wait()
        return None


def drive(title_of, actions):
    """Runs the cases: for each "asking CASE TITLE" line, the case's action
    with the window's title; stops at the summary line or the end."""
    summary = None
    while True:
        line = prog.next_line()
        if line is None:
            return summary
        m = re.match(r"^asking (\S+) (.+)$", line)
        if m:
            title_of[m.group(1)] = m.group(2)
            action = actions.get(m.group(1))
            if action:
                action(m.group(2))
        elif re.match(r"^\d+ passed, \d+ failed$", line):
            summary = line


# ---- the cases, with the keys for each ---------------------------------------------
def pin(title):
    check("the PIN dialog is shown", window(title) is not None)
    key("Return")  # OK is off while the field is empty
    time.sleep(0.4)
    check("Return on an empty PIN leaves the dialog up", window(title, 1) and prog.pending())
    type_text("1234")
    key("Return")


def unicode_pin(title):
    if window(title) is None:
        return check("the dialog for the non-ASCII PIN is shown", False)
    # Keys outside the keyboard's layout are mapped one by one while typing;
    # Wine needs time to see each new mapping.
    type_text("äé€1", delay=150)
    time.sleep(0.2)
    screenshot("person-prompt-pin.png")
    key("Return")


def escape(title):
    if window(title) is not None:
        key("Escape")


def close(title):
    if window(title) is not None:
        type_text("4711")
        key("alt+F4")


def new_pin(title):
    if window(title) is None:
        return check("the new-PIN dialog is shown", False)
    type_text("1234")
    key("Tab")
    type_text("5678")
    key("Tab")
    type_text("5679")
    key("Return")
    time.sleep(0.4)
    check("new PINs that differ leave the dialog up", window(title, 1) and prog.pending())
    screenshot("person-prompt-new-pin-mismatch.png")
    # The focus is back in the new PIN's field, both new fields empty.
    type_text("5678")
    key("Tab")
    type_text("5678")
    key("Return")


def refuse(title):
    if window(title) is not None:
        key("Return")


def allow(title):
    if window(title) is not None:
        time.sleep(0.2)
        screenshot("person-prompt-consent.png")
        key("alt+a")


def timeout(title):
    # Typed into, never confirmed.
    check("the dialog nobody answers is shown", window(title) is not None)
    type_text("99")
    check("and goes away by itself", gone(title, 10))


def abort(title):
    check("the aborted dialog goes away", window(title) is not None and gone(title, 5))


def wine_reg(*args):
    subprocess.run([wine, "reg"] + list(args), capture_output=True, stdin=subprocess.DEVNULL)


# No window manager runs here, and Wine waits 2 s for one whenever it withdraws
# a window it leaves to the manager; windows it places itself skip that wait.
X11_KEY = r"HKCU\Software\Wine\X11 Driver"
wine_reg("add", X11_KEY, "/v", "Managed", "/t", "REG_SZ", "/d", "N", "/f")

os.makedirs(artifacts, exist_ok=True)
titles = {}
started = time.monotonic()
errors = open(os.path.join(work, "person-prompt.err"), "wb")
prog = Program()
summary = drive(titles, {"pin": pin, "unicode": unicode_pin, "escape": escape, "close": close,
                         "newpin": new_pin, "refuse": refuse, "allow": allow, "timeout": timeout,
                         "abort": abort})
code = finish(prog)
check("the dialog program ended with its summary (exit %d, %.1f s)"
      % (code, time.monotonic() - started), summary is not None and
      code == (0 if summary.endswith(" 0 failed") else 1), summary)
check("every case asked", set(titles) == {"pin", "unicode", "escape", "close", "newpin", "refuse",
                                          "allow", "timeout", "abort", "later", "opening"},
      sorted(titles))

# Without a display the dialog cannot be made: Ask says so.
prog = Program("alone", DISPLAY="")
summary = drive({}, {})
code = finish(prog)
check("the program without a display ended with its summary", summary is not None and
      code == (0 if summary.endswith(" 0 failed") else 1), (summary, code))

# ---- through ordelin-bridge.exe: frames over pipes, as a browser sends them --------
bridge = os.path.join(bin_dir, "ordelin-bridge.exe")
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "browser",
                       "extension", "EXTENSION_ID")) as f:
    CHROMIUM_ARGS = ["chrome-extension://%s/" % f.read().strip(), "--parent-window=65552"]
ORIGIN = "https://bank.%s.example" % tag
TITLE = "Ordelin: " + ORIGIN


def winpath(path):
    return subprocess.run([wine, "winepath", "-w", path], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL).stdout.strip()


class Bridge:
    def __init__(self, environment):
        self.p = subprocess.Popen([wine, bridge] + CHROMIUM_ARGS, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=errors, env=environment)
        self.replies = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            head = self.p.stdout.read(4)
            if len(head) < 4:
                break
            body = self.p.stdout.read(struct.unpack("=I", head)[0])
            self.replies.put(json.loads(body.decode("utf-8")))
        self.replies.put(None)

    def send(self, message):
        body = json.dumps(message).encode()
        self.p.stdin.write(struct.pack("=I", len(body)) + body)
        self.p.stdin.flush()

    def call(self, i, *args):
        self.send({"id": i, "origin": ORIGIN, "type": "call", "call": list(args)})

    def reply(self, seconds=30.0):
        try:
            return self.replies.get(timeout=seconds)
        except queue.Empty:
            return None


def code_of(reply):
    return (reply or {}).get("error", {}).get("code")


store = os.path.join(work, "prompt-store")
policy = os.path.join(work, "prompt-policy.json")
shutil.rmtree(store, ignore_errors=True)
os.makedirs(store)
with open(policy, "w") as f:
    json.dump({"allowed_origins": [ORIGIN]}, f)
subprocess.run([wine, os.path.join(bin_dir, "vzkey.exe"), "--store", winpath(store), "init", "0",
                "--serial", "WINE-PROMPT", "--pin", "1234"], capture_output=True,
               stdin=subprocess.DEVNULL)
bridge_env = dict(os.environ, ORDELIN_BRIDGE_POLICY=winpath(policy), VZ_STORE=winpath(store))
b = Bridge(bridge_env)
b.send({"id": 1, "origin": ORIGIN, "type": "hello", "library": "1.0.0", "extension": "1.0.0"})
hello = b.reply()
if not hello or hello.get("protocol", 0) < 2:
    print("skipped: the bridge does not ask the person (hello %s)" % hello)
    b.p.stdin.close()
    b.p.wait(timeout=30)
else:
    b.call(2, "WebVerifyPin", None)
    shown = window(TITLE)
    check("a null PIN opens the bridge's dialog for the page's origin", shown is not None)
    if shown:
        type_text("1234")
        time.sleep(0.2)  # the buttons painted
        screenshot("person-prompt-bridge.png")
        key("Return")
    r = b.reply()
    check("the PIN typed in the dialog verifies", r and r.get("result") == 0, r)

    b.call(3, "WebVerifyPin", None)
    if window(TITLE):
        key("Escape")
    r = b.reply()
    check("Escape in the dialog: user_cancelled", code_of(r) == "user_cancelled", r)

    b.call(4, "WebChangeUserPin", None, None)
    if window(TITLE):
        type_text("1234")
        key("Tab")
        type_text("4321")
        key("Tab")
        type_text("4321")
        key("Return")
    r = b.reply()
    check("the PIN change typed in the dialog", r and r.get("result") == 0, r)
    b.call(5, "WebVerifyPin", "4321")
    r = b.reply()
    check("the new PIN is the token's", r and r.get("result") == 0, r)

    # The browser goes away with the dialog up: it closes at once.
    b.call(6, "WebVerifyPin", None)
    up = window(TITLE) is not None
    closed = time.monotonic()
    b.p.stdin.close()
    closes = up and gone(TITLE, 5.0)
    took = time.monotonic() - closed
    check("the dialog closes when the browser goes away (%.2f s)" % took, closes and took < 1.0)
    try:
        code = b.p.wait(timeout=15)
    except subprocess.TimeoutExpired:
        b.p.kill()
        code = None
    check("and the bridge ends (exit %s)" % code, code is not None)

wine_reg("delete", X11_KEY, "/v", "Managed", "/f")
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
