#!/usr/bin/env python3
"""ordelin-bridge.exe under Wine, spoken to over pipes as a browser does:
framing in binary mode (lengths whose bytes look like line ends or the text
end marker), bad frames, calls on the software token with GBK text, the origin
policy from the registry and from a file, and install/uninstall/status with
the registry keys they write.
Usage: bridge_check.py WINE BIN_DIR WORK_DIR (WINEPREFIX set by the caller).
Prints each case and "N passed, M failed"."""
import json
import os
import struct
import subprocess
import sys
import time

wine, bin_dir, work = sys.argv[1:4]
bridge = os.path.join(bin_dir, "ordelin-bridge.exe")
PAGE = "http://127.0.0.1:8080"
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "browser",
                       "extension", "EXTENSION_ID")) as f:
    # What Chromium passes on Windows: the caller's origin and its window.
    CHROMIUM_ARGS = ["chrome-extension://%s/" % f.read().strip(), "--parent-window=65552"]
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok   " + name)
    else:
        failed += 1
        print("FAIL " + name + (": " + str(detail) if detail else ""))


def env(**changes):
    e = dict(os.environ, LC_ALL="zh_CN.UTF-8")
    for k, v in changes.items():
        if v is None:
            e.pop(k, None)
        else:
            e[k] = v
    return e


def winpath(path):
    return subprocess.run([wine, "winepath", "-w", path], capture_output=True, text=True,
                          env=env()).stdout.strip()


def frame(message):
    body = message if isinstance(message, bytes) else json.dumps(message).encode()
    return struct.pack("=I", len(body)) + body


class Bridge:
    def __init__(self, **changes):
        self.err = open(os.path.join(work, "bridge.err"), "wb")
        self.p = subprocess.Popen([wine, bridge] + CHROMIUM_ARGS, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=self.err, env=env(**changes))

    def send(self, data, split=False):
        if split:  # a byte at a time, with pauses: the reads come split
            for i in range(len(data)):
                self.p.stdin.write(data[i:i + 1])
                self.p.stdin.flush()
                if i % 3 == 0:
                    time.sleep(0.002)
        else:
            self.p.stdin.write(data)
            self.p.stdin.flush()

    def receive(self):
        head = self.p.stdout.read(4)
        if len(head) < 4:
            return None
        size = struct.unpack("=I", head)[0]
        body = self.p.stdout.read(size)
        return json.loads(body.decode("utf-8")), size

    def ask(self, message, split=False):
        self.send(frame(message), split)
        r = self.receive()
        return r[0] if r else None

    def finish(self):
        self.p.stdin.close()
        rest = self.p.stdout.read()
        code = self.p.wait(timeout=30)
        self.err.close()
        return rest, code


def call(b, i, *args, origin=PAGE):
    return b.ask({"id": i, "origin": origin, "type": "call", "call": list(args)})


policy = os.path.join(work, "bridge-policy.json")
with open(policy, "w") as f:
    json.dump({"allowed_origins": [{"origin": PAGE, "confirm": []}]}, f)
store = os.path.join(work, "bridge-store")
os.makedirs(store, exist_ok=True)
subprocess.run([wine, os.path.join(bin_dir, "vzkey.exe"), "--store", winpath(store), "init", "0",
                "--serial", "WINE-BRIDGE", "--pin", "1234"], capture_output=True, env=env(),
               stdin=subprocess.DEVNULL)
common = dict(ORDELIN_BRIDGE_POLICY=winpath(policy), VZ_STORE=winpath(store))

# ---- framing ----------------------------------------------------------------------
b = Bridge(**common)
hello = b.ask({"id": 1, "origin": PAGE, "type": "hello", "library": "1.0.0",
               "extension": "1.0.0"}, split=True)
check("hello over split writes", hello and hello.get("type") == "hello" and
      hello.get("protocol") == 2, hello)
# Requests and replies of 300 consecutive sizes: some have 0x0A, 0x0D or 0x1A
# in a length byte, which a text-mode stream would change or stop at.
sizes_ok = True
seen_low = set()
for n in range(300):
    name = "X" * (200 + n)
    b.send(frame({"id": 100 + n, "origin": PAGE, "type": "call", "call": [name]}))
    r = b.receive()
    if not r or r[0].get("id") != 100 + n or r[0]["error"]["code"] != "bad_request":
        sizes_ok = False
        break
    seen_low.add(r[1] & 0xFF)
check("300 sizes of request and reply pass unchanged", sizes_ok and
      {0x0A, 0x0D, 0x1A} <= seen_low, sorted(seen_low)[:8])
r = b.ask(b"\r\n\x1a" + b"x" * 10)
check("malformed JSON gets an error reply", r and r["id"] is None and
      r["error"]["code"] == "bad_request", r)
b.send(frame(b""))
r = b.receive()
check("zero length gets an error reply", r and r[0]["error"]["code"] == "bad_request", r)
b.send(frame(b"y" * 70000))
r = b.receive()
check("oversize request gets request_too_large",
      r and r[0]["error"]["code"] == "request_too_large", r)
r = call(b, 7, "WebKeyExist")
check("the host goes on after bad frames", r and r.get("result") == 1, r)
b.send(frame({"id": 8})[:6])
rest, code = b.finish()
check("a frame cut short by EOF ends the host cleanly", rest == b"" and code == 0, (rest, code))

# ---- calls and text ---------------------------------------------------------------
b = Bridge(**common)
key = call(b, 1, "WebRegisterKey", "张三", "1234", False, "")
check("enrolment returns a 48-digit key", key and len(key.get("result", "")) == 48, key)
r = call(b, 2, "WebGetUserName", "1234")
check("the user name comes back as UTF-8 through GBK", r and r.get("result") == "张三", r)
subprocess.run([wine, os.path.join(bin_dir, "vzkey.exe"), "--store", winpath(store), "remove",
                "0"], capture_output=True, env=env(), stdin=subprocess.DEVNULL)
r = call(b, 4, "WebGetKeySn")
check("message mode boxes come with the reply",
      r and [m["text"] for m in r.get("messages", [])] == ["未检测到电子钥匙盘"], r)
rest, code = b.finish()
check("EOF ends the host", code == 0, code)
with open(os.path.join(work, "bridge.err"), "rb") as f:
    log = f.read()
check("the log holds no PIN", b"1234" not in log, log)

# A refused origin is told so, and the program ends at once.
b = Bridge(**common)
r = call(b, 1, "WebVerifyPin", "1234", origin="https://evil.example")
check("a refused origin gets origin_not_allowed",
      r and r["error"]["code"] == "origin_not_allowed", r)
try:
    b.p.wait(timeout=10)
    ended = True
except subprocess.TimeoutExpired:
    ended = False
b.finish()
check("the program ends after refusing an origin, with its input still open", ended)

# ---- the machine's policy ---------------------------------------------------------
def reg(*args):
    return subprocess.run([wine, "reg"] + list(args), capture_output=True, env=env(),
                          stdin=subprocess.DEVNULL)


POLICY_KEY = r"HKLM\SOFTWARE\Policies\Ordelin\Bridge"
reg("add", POLICY_KEY, "/v", "Policy", "/t", "REG_SZ", "/d",
    '{"allowed_origins": ["https://bank.example"]}', "/f")
b = Bridge(ORDELIN_BRIDGE_POLICY=None, VZ_STORE=winpath(store))
r1 = call(b, 1, "WebGetErrorCode", origin="https://bank.example")
r2 = call(b, 2, "WebGetErrorCode", origin=PAGE)
b.finish()
check("the registry policy allows its origin and no other",
      r1 and r1.get("result") == 0 and r2 and r2["error"]["code"] == "origin_not_allowed", (r1, r2))
reg("delete", POLICY_KEY, "/f")
program_data = subprocess.run([wine, "cmd", "/c", "echo", "%ProgramData%"], capture_output=True,
                              text=True, env=env(), stdin=subprocess.DEVNULL).stdout.strip()
unix_pd = subprocess.run([wine, "winepath", "-u", program_data], capture_output=True, text=True,
                         env=env()).stdout.strip()
os.makedirs(os.path.join(unix_pd, "Ordelin"), exist_ok=True)
with open(os.path.join(unix_pd, "Ordelin", "bridge.json"), "w") as f:
    f.write('{"allowed_origins": ["https://login.example.com", "https://*.example.org"]}')
b = Bridge(ORDELIN_BRIDGE_POLICY=None, VZ_STORE=winpath(store))
r1 = call(b, 1, "WebGetErrorCode", origin="https://login.example.com")
b.finish()
check("the ProgramData policy file allows its origins", r1 and r1.get("result") == 0, r1)
# Without a public suffix list a wildcard cannot be told safe: dropped.
b = Bridge(ORDELIN_BRIDGE_POLICY=None, VZ_STORE=winpath(store))
r1 = call(b, 1, "WebGetErrorCode", origin="https://www.example.org")
b.finish()
check("a wildcard entry is dropped on Windows",
      r1 and r1["error"]["code"] == "origin_not_allowed", r1)
os.remove(os.path.join(unix_pd, "Ordelin", "bridge.json"))

# ---- install, status, uninstall ---------------------------------------------------
def run(*args):
    return subprocess.run([wine, bridge] + list(args), capture_output=True, env=env(),
                          stdin=subprocess.DEVNULL)


KEYS = {"chromium": r"Software\Chromium", "chrome": r"Software\Google\Chrome",
        "edge": r"Software\Microsoft\Edge", "firefox": r"Software\Mozilla"}
for scope, root in (("--user", "HKCU"), ("--system", "HKLM")):
    r = run("install", scope)
    check("install " + scope, r.returncode == 0, r.stdout.decode(errors="replace"))
    files = set()
    for browser, key in KEYS.items():
        q = reg("query", root + "\\" + key + r"\NativeMessagingHosts\org.ordelin.bridge", "/ve")
        value = q.stdout.decode(errors="replace").split("REG_SZ")[-1].strip()
        ok = q.returncode == 0 and value.endswith(
            "org.ordelin.bridge.%s.json" % ("firefox" if browser == "firefox" else "chromium"))
        check("%s %s key names its manifest" % (scope, browser), ok, value)
        if ok:
            files.add(value)
    manifests_ok = len(files) == 2
    for f in files:
        unix = subprocess.run([wine, "winepath", "-u", f], capture_output=True, text=True,
                              env=env()).stdout.strip()
        try:
            m = json.load(open(unix))
            manifests_ok = manifests_ok and m["name"] == "org.ordelin.bridge" and \
                m["path"].lower().endswith("ordelin-bridge.exe") and m["type"] == "stdio"
        except (OSError, ValueError, KeyError) as e:
            manifests_ok = False
    check(scope + " manifests name this program", manifests_ok, files)
    r = run("status", scope)
    check("status " + scope + " says installed", r.returncode == 0 and
          r.stdout.count(b": installed: ") == 4, r.stdout.decode(errors="replace"))
    r = run("uninstall", scope)
    gone = all(reg("query", root + "\\" + key + r"\NativeMessagingHosts\org.ordelin.bridge")
               .returncode != 0 for key in KEYS.values())
    check("uninstall " + scope + " removes every key", r.returncode == 0 and gone,
          r.stdout.decode(errors="replace"))
    left = [f for f in files if os.path.exists(subprocess.run(
        [wine, "winepath", "-u", f], capture_output=True, text=True, env=env()).stdout.strip())]
    check("uninstall " + scope + " removes the manifests", not left, left)
r = run("--version")
check("--version", r.returncode == 0 and r.stdout.decode().startswith("ordelin-bridge "), r.stdout)
r = run("instal", "--user")
check("a mistyped command is a usage error", r.returncode == 2 and
      b"unknown command 'instal'" in r.stderr and b"ordelin-bridge install" in r.stderr,
      (r.returncode, r.stderr))

print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
