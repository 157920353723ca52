// The control driven from script as a page drives it, one scenario per run:
//   cscript //nologo suite.js SCENARIO [SERIAL]
// The shell sets up the software token's store for the scenario (VZ_STORE).
// ASCII only: the script host reads scripts in the ANSI code page, so every
// Chinese text is written with \u escapes.
var passed = 0, failed = 0;
var PIN = "1234";

// The script host writes a redirected output in the ANSI code page through a
// buffer counted in characters, which double-byte characters overrun: the
// log gets every character outside printable ASCII as a \u escape.
function printable(s) {
    return String(s).replace(/[^\x20-\x7e]/g, function (ch) {
        return "\\u" + ("000" + ch.charCodeAt(0).toString(16)).slice(-4);
    });
}
function echo(s) { WScript.Echo(printable(s)); }
function report(name, r) {
    if (r === true) { passed++; echo("ok   " + name); }
    else { failed++; echo("FAIL " + name + ": " + r); }
}
// One case: fn returns true, or a text saying what went wrong.
function check(name, fn) {
    var r;
    try { r = fn(); } catch (e) {
        r = "exception 0x" + (e.number >>> 0).toString(16) + " " + e.description;
    }
    report(name, r);
}
function same(got, want) {
    return got === want ? true : "got [" + got + "] want [" + want + "]";
}
function all() {  // every argument true, or the first complaint
    for (var i = 0; i < arguments.length; i++) if (arguments[i] !== true) return arguments[i];
    return true;
}
function throws(fn) {
    try { fn(); } catch (e) { return true; }
    return "no exception";
}
function repeat(s, n) { var r = ""; for (var i = 0; i < n; i++) r += s; return r; }
function control(silent) {
    var c = new ActiveXObject("ORDELIN.OrdelinCtrl.1");
    if (silent) c.WebShowInternalMsg(false);
    return c;
}

// The six methods that reset the error code, each with its failure result.
var resetting = [
    ["WebRegisterKey", function (c) { return c.WebRegisterKey("user", PIN, true, ""); }, ""],
    ["WebVerifyPin", function (c) { return c.WebVerifyPin(PIN); }, 1],
    ["Web3DesCrypt", function (c) { return c.Web3DesCrypt("challenge", PIN); }, ""],
    ["WebGetUserName", function (c) { return c.WebGetUserName(PIN); }, ""],
    ["WebGetKeySn", function (c) { return c.WebGetKeySn(); }, ""],
    ["WebChangeUserPin", function (c) { return c.WebChangeUserPin(PIN, "5678"); }, 1]
];

// Token set-ups where every token method fails: how many tokens answer, the
// silent code of the six, and WebSaveUserData's own result.
var failing = {
    empty: { keys: 0, code: 1, save: 1 },   // no token
    two:   { keys: 2, code: 4, save: 2 },   // tokens in slots 0 and 1
    slot3: { keys: 1, code: 1, save: 1 },   // one token, but in slot 3: slot 0 does not connect
    nolib: { keys: -1, code: 2, save: -1 }  // key device library not found
};

function failingScenario(s) {
    check("control created without a message", function () { return same(control(true).WebGetErrorCode(), 0); });
    check("WebKeyExist", function () { return same(control(true).WebKeyExist(), s.keys); });
    for (var i = 0; i < resetting.length; i++) {
        (function (m) {
            check(m[0] + " fails silently with code " + s.code, function () {
                var c = control(true);
                return all(same(m[1](c), m[2]), same(c.WebGetErrorCode(), s.code));
            });
        })(resetting[i]);
    }
    check("WebSaveUserData result", function () {
        var c = control(true);
        return all(same(c.WebSaveUserData("data"), s.save), same(c.WebGetErrorCode(), 0));
    });
    check("WebGetUserData empty", function () { return same(control(true).WebGetUserData(), ""); });
}

function flowScenario(serial) {
    var c = control(false);
    check("new control has no error", function () { return same(c.WebGetErrorCode(), 0); });
    c.WebShowInternalMsg(false);
    check("WebKeyExist finds one token", function () { return same(c.WebKeyExist(), 1); });
    check("method names match without case", function () { return same(c.webkeyexist(), 1); });
    check("WebGetKeySn", function () { return all(same(c.WebGetKeySn(), serial), same(c.WebGetErrorCode(), 0)); });

    // Known key planted on the token by the shell.
    var known = [
        ["ASCII challenge", "challenge-12345", "F66D8094AC3851428E92D3361EA32D5A"],
        ["Chinese challenge (GBK bytes)", "\u4e2d\u6587abc", "673D1629DECA69B6"]
    ];
    for (var i = 0; i < known.length; i++) {
        (function (k) {
            check("Web3DesCrypt known key, " + k[0], function () {
                return all(same(c.Web3DesCrypt(k[1], PIN), k[2]), same(c.WebGetErrorCode(), 0));
            });
        })(known[i]);
    }
    check("WebGetUserName of the planted name", function () { return same(c.WebGetUserName(PIN), "known-user"); });

    var pins = [["right PIN", PIN, 0, 0], ["wrong PIN", "9999", 1, 3]];
    for (var i = 0; i < pins.length; i++) {
        (function (p) {
            check("WebVerifyPin " + p[0], function () {
                return all(same(c.WebVerifyPin(p[1]), p[2]), same(c.WebGetErrorCode(), p[3]));
            });
        })(pins[i]);
    }
    // The code of the wrong PIN survives the methods that do not reset it.
    var keeping = [
        ["WebKeyExist", function () { return c.WebKeyExist(); }],
        ["WebSaveUserData", function () { return c.WebSaveUserData("kept"); }],
        ["WebGetUserData", function () { return c.WebGetUserData(); }],
        ["WebHashData", function () { return c.WebHashData("x"); }],
        ["WebGet_CPUID", function () { return c.WebGet_CPUID(); }],
        ["WebGetErrorCode", function () { return c.WebGetErrorCode(); }]
    ];
    for (var i = 0; i < keeping.length; i++) {
        (function (k) {
            check(k[0] + " leaves code 3", function () { k[1](); return same(c.WebGetErrorCode(), 3); });
        })(keeping[i]);
    }
    check("a successful WebGetKeySn clears the code", function () {
        return all(same(c.WebGetKeySn(), serial), same(c.WebGetErrorCode(), 0));
    });
    check("Web3DesCrypt with a wrong PIN", function () {
        return all(same(c.Web3DesCrypt("x", "0000"), ""), same(c.WebGetErrorCode(), 3));
    });

    // Enrolment: a fresh key each time; the shell checks the ciphertexts.
    var challenge = "server-challenge-0042";
    var names = ["\u5f20\u4e09", "user two"];
    var keys = [];
    for (var i = 0; i < names.length; i++) {
        (function (name, n) {
            check("enrolment " + n, function () {
                var key = c.WebRegisterKey(name, PIN, true, "ext");
                keys.push(key);
                if (!/^[0-9A-F]{48}$/.test(key)) return "key [" + key + "]";
                var ct = c.Web3DesCrypt(challenge, PIN);
                echo("DES3 " + key + " " + challenge + " " + ct);
                return all(same(c.WebGetErrorCode(), 0), same(c.WebGetUserName(PIN), name),
                           same(ct.length, 48));
            });
        })(names[i], i + 1);
    }
    check("a second enrolment replaces the key", function () {
        return keys.length == 2 && keys[0] != keys[1] ? true : "keys " + keys.join(",");
    });

    var longest = repeat("\u9f99", 128);  // 256 bytes in GBK
    check("user name of 128 Chinese characters", function () {
        var key = c.WebRegisterKey(longest, PIN, false, "");
        return all(same(key.length, 48), same(c.WebGetUserName(PIN), longest));
    });
    check("user name of 129 Chinese characters is refused", function () {
        return all(same(c.WebRegisterKey(longest + "\u9f99", PIN, false, ""), ""),
                   same(c.WebGetErrorCode(), 5), same(c.WebGetUserName(PIN), longest));
    });

    // [what, old PIN, new PIN, result, code, the PIN that works afterwards]
    var changes = [
        ["to a new PIN", PIN, "5678", 0, 0, "5678"],
        ["with a wrong old PIN", "0000", "1111", 1, 14, "5678"],
        ["back", "5678", PIN, 0, 0, PIN]
    ];
    for (var i = 0; i < changes.length; i++) {
        (function (p) {
            check("WebChangeUserPin " + p[0], function () {
                return all(same(c.WebChangeUserPin(p[1], p[2]), p[3]), same(c.WebGetErrorCode(), p[4]),
                           same(c.WebVerifyPin(p[5]), 0));
            });
        })(changes[i]);
    }
    check("the old PIN is refused after a change", function () {
        c.WebChangeUserPin(PIN, "5678");
        var old = c.WebVerifyPin(PIN);
        c.WebChangeUserPin("5678", PIN);
        return all(same(old, 1), same(c.WebVerifyPin(PIN), 0));
    });

    var blocks = [
        ["ASCII", "hello, token", 0, "hello, token"],
        ["Chinese", "\u4e2d\u6587 data", 0, "\u4e2d\u6587 data"],
        ["750 Chinese characters", repeat("\u6587", 750), 0, repeat("\u6587", 750)],
        ["751 Chinese characters", repeat("\u6587", 751), 6, repeat("\u6587", 750)],
        ["empty block removes it", "", 0, ""]
    ];
    for (var i = 0; i < blocks.length; i++) {
        (function (b) {
            check("user data " + b[0], function () {
                return all(same(c.WebSaveUserData(b[1]), b[2]), same(c.WebGetUserData(), b[3]));
            });
        })(blocks[i]);
    }

    check("WebHashData returns an empty string", function () {
        return all(same(c.WebHashData("abc"), ""), same(c.WebHashData(""), ""));
    });
    check("machine identifiers are strings", function () {
        return all(same(typeof c.WebGet_IDEID(), "string"), same(typeof c.WebGet_CPUID(), "string"));
    });
    check("wrong argument counts are refused", function () {
        return all(throws(function () { c.WebVerifyPin(); }),
                   throws(function () { c.WebVerifyPin(PIN, PIN); }),
                   throws(function () { c.NoSuchMethod(); }));
    });
    check("releasing another control leaves this one's library bound", function () {
        var d = control(true);
        var before = d.WebKeyExist();
        d = null;
        CollectGarbage();
        return all(same(before, 1), same(c.WebKeyExist(), 1), same(c.WebGetKeySn(), serial));
    });
    check("silent mode belongs to one control", function () {
        c.WebVerifyPin("9999");
        var d = control(false);
        return all(same(c.WebGetErrorCode(), 3), same(d.WebGetErrorCode(), 0));
    });
}

// Message mode: each failure shows a box (watched and dismissed by the shell)
// and the call returns after it with no code recorded.
function messageScenario() {
    var c = control(false);
    check("WebVerifyPin returns after its box", function () {
        var r = c.WebVerifyPin(PIN);
        echo("returned WebVerifyPin");
        return all(same(r, 1), same(c.WebGetErrorCode(), 0));
    });
    check("a nonzero mode with zero low bits is message mode", function () {
        c.WebShowInternalMsg(65536);
        var r = c.WebGetKeySn();
        echo("returned WebGetKeySn");
        return all(same(r, ""), same(c.WebGetErrorCode(), 0));
    });
    check("AboutBox returns after its box", function () {
        c.AboutBox();
        echo("returned AboutBox");
        return true;
    });
}

// A library whose entry points fault (tests/wine/faulty_library.cpp, beside
// the control): a fault inside an entry point is that call's failure, the
// same answer and code as when the entry point returns a failure, and the
// script host lives on. A fault in the slot scan's own calls fails the scan:
// the answers of a missing library, where a refused slot is only no token.
var scanEntryPoints = { VZConnectDev: true, VZDisconnectDev: true };
var entryPoints = ["VZConnectDev", "VZDisconnectDev", "VZErase", "VZCheckStructure",
    "VZCreateFile", "VZWriteFile", "VZReadFile", "VZDeleteFile", "VZHasFileExist",
    "VZVerifyUserPin", "VZChangeUserPin", "VZReWriteUserPin", "VZVerifySOPin", "VZChangeSOPin",
    "VZGetSerial", "VZGetTotalSize", "VZGetFreeSize", "VZSetLogType"];
var tokenMethods = resetting.concat([
    ["WebSaveUserData", function (c) { return c.WebSaveUserData("data"); }, failing.nolib.save],
    ["WebGetUserData", function (c) { return c.WebGetUserData(); }, ""],
    ["WebKeyExist", function (c) { return c.WebKeyExist(); }, failing.nolib.keys]
]);
// An answer as text: "[result] code N". Built with join, not +: Wine's script
// engine can find two different strings that + built of several pieces equal.
function answer(result, code) { return ["[", result, "] code ", code].join(""); }
// What a method answers when the scan fails.
function scanFailedAnswer(m) {
    var resets = m[0] != "WebSaveUserData" && m[0] != "WebGetUserData" && m[0] != "WebKeyExist";
    return answer(m[2], resets ? failing.nolib.code : 0);
}

function faultScenario(orderFile) {
    var fso = new ActiveXObject("Scripting.FileSystemObject");
    function order(text) {
        var f = fso.CreateTextFile(orderFile, true);
        f.Write(text);
        f.Close();
    }
    function outcome(m, action, entry) {
        order(action + " " + entry);
        var c = control(true);
        var r = m[1](c);
        var code = c.WebGetErrorCode();
        order("");
        // An enrolment's key is new each time: only its length is compared.
        if (m[0] == "WebRegisterKey" && r !== "") r = r.length + " hex digits";
        return answer(r, code);
    }
    check("the library answers when nothing faults", function () {
        var c = control(true);
        return all(same(c.WebKeyExist(), 1), same(c.WebGetKeySn(), "FAULTY-SN-01"),
                   same(c.WebGetUserName(PIN), "faulty-user"), same(c.WebGetErrorCode(), 0));
    });
    for (var i = 0; i < entryPoints.length; i++) {
        (function (entry) {
            var inScan = scanEntryPoints[entry] === true;
            check("a fault in " + entry + (inScan ? " fails the scan" : " answers as its failure"),
                  function () {
                for (var j = 0; j < tokenMethods.length; j++) {
                    var m = tokenMethods[j];
                    var failedAnswer = outcome(m, "fail", entry);
                    var want = inScan ? scanFailedAnswer(m) : failedAnswer;
                    var faultedAnswer = outcome(m, "fault", entry);
                    if (faultedAnswer !== want)
                        return m[0] + ": faulted " + faultedAnswer + ", want " + want +
                               " (failed " + failedAnswer + ")";
                }
                return true;
            });
        })(entryPoints[i]);
    }
    check("an illegal instruction is contained too", function () {
        return same(outcome(resetting[4], "trap", "VZGetSerial"),
                    outcome(resetting[4], "fail", "VZGetSerial"));
    });
    check("many faults in a row leave the control working", function () {
        order("fault VZReadFile");
        var c = control(true);
        for (var k = 0; k < 200; k++) c.WebGetUserName(PIN);
        order("");
        return all(same(c.WebGetUserName(PIN), "faulty-user"), same(c.WebGetErrorCode(), 0));
    });
}

var scenario = WScript.Arguments.length > 0 ? WScript.Arguments(0) : "";
check("scenario " + scenario, function () {
    if (scenario == "flow") flowScenario(WScript.Arguments(1));
    else if (scenario == "message") messageScenario();
    else if (scenario == "fault") faultScenario(WScript.Arguments(1));
    else if (failing[scenario]) failingScenario(failing[scenario]);
    else return "unknown scenario";
    return true;
});
echo(passed + " passed, " + failed + " failed");
WScript.Quit(failed == 0 ? 0 : 1);
