// End to end: the example page and the page library in Debian's Chromium and Firefox
// (headless), the unpacked extension, the native program and the software token in a
// throwaway store. Prints one line per case and ends with "N passed, M failed".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import {
    BUILD, EXTENSION_DIR, EXTENSION_ID, PRIVATE_NAMESPACE, PROJECT_VERSION, ROOT, ExampleServer, LoginService, Sandbox,
    chromiumIdOfKey, launchChromium, launchFirefox, relayAnswers, tool, tripleDes, waitForRelay,
} from './setup.mjs';
import { deployCases } from './deploy_cases.mjs';
import { Display } from './display.mjs';

const ARTIFACTS = path.join(BUILD, 'browser-artifacts');
// Where the browsers look for host manifests and policies of the machine: inside
// run.sh's namespace, empty folders of the suite's own.
const SYSTEM_FOLDERS = ['/etc/chromium', '/usr/lib/mozilla/native-messaging-hosts', '/etc/firefox', '/etc/ordelin'];
// The extension's caps, as its background states them.
const BACKGROUND = readFileSync(path.join(EXTENSION_DIR, 'background.js'), 'utf8');
const TAB_CAP = Number(/const MAX_PROGRAMS_PER_TAB = (\d+);/.exec(BACKGROUND)[1]);
const PROFILE_CAP = Number(/const MAX_PROGRAMS = (\d+);/.exec(BACKGROUND)[1]);
const only = process.argv.slice(2); // browser names or parts of case names
let passed = 0;
let failed = 0;

async function check(name, fn) {
    if (only.length && !only.some((o) => name.includes(o))) return;
    const started = Date.now();
    try {
        await fn();
        passed++;
        console.log(`ok - ${name} (${Date.now() - started} ms)`);
    } catch (e) {
        failed++;
        console.log(`not ok - ${name}\n${String(e && e.stack || e).replace(/^/gm, '    ')}`);
    }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs calls on one object made by connect(), then closes it (a tab's native programs
// are few); the page's message boxes are collected.
function runCalls(page, calls, options = {}) {
    return page.evaluate(async (calls, options) => {
        const boxes = [];
        let c;
        try {
            c = await Ordelin.connect({ timeoutMs: options.timeoutMs, onMessageBox: (b) => { boxes.push(b); } });
        } catch (e) {
            return { stage: 'connect', error: e.code, message: e.message };
        }
        const results = [];
        try {
            for (const [name, ...args] of calls) {
                try {
                    const r = await c[name](...args);
                    results.push(r === undefined ? null : r);
                } catch (e) {
                    return { stage: name, error: e.code, message: e.message, results, boxes };
                }
            }
            return { results, boxes };
        } finally {
            await c.close().catch(() => {});
        }
    }, calls, options);
}

// Reference replies of `ordelin --script`, as a page would see them.
function referenceOf(sandbox, calls) {
    return sandbox.reference(calls).map((r) => ({
        result: r.result, // a page's undefined comes back from the page as null
        boxes: r.messages.map((m) => ({ caption: m.caption, text: m.text })),
    }));
}

// After the native program or the worker went away: a call already on its way when
// the browser noticed fails with HOST_EXITED (it may have run); the next one reconnects.
function callsAfterRestart(page) {
    return page.evaluate(async () => {
        let sn;
        try {
            sn = await window.kept.WebGetKeySn();
        } catch (e) {
            if (e.code !== 'HOST_EXITED') throw e;
            sn = await window.kept.WebGetKeySn();
        }
        return { sn, code: await window.kept.WebGetErrorCode(), boxes: window.boxCount };
    });
}

async function openPage(browser, url) {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => typeof Ordelin === 'object');
    return page;
}

// A new document in the page: the old one's native programs end with it.
async function fresh(page) {
    await page.reload();
    await page.waitForFunction(() => typeof Ordelin === 'object');
}

// The site-bound answer a server expects from the token with this key (48 hex digits).
function expectedSiteAnswer(keyHex, origin, challenge) {
    return createHmac('sha256', Buffer.from(keyHex, 'hex'))
        .update(Buffer.concat([Buffer.from('ordelin-site-answer-v1'), Buffer.from([0]), Buffer.from(origin),
            Buffer.from([0]), Buffer.from(challenge, 'utf8')]))
        .digest('hex');
}

// Posts count raw hello requests as a hostile page would and collects every reply
// (or nothing) for ms.
function postHellos(page, count, ms) {
    return page.evaluate((count, ms) => new Promise((resolve) => {
        const replies = [];
        addEventListener('message', (ev) => {
            if (ev.data && ev.data.dir === 'reply' && String(ev.data.object).startsWith('flood-')) replies.push(ev.data);
        });
        for (let i = 0; i < count; i++) {
            postMessage({ ordelin: 1, dir: 'request', id: 900000 + i, object: `flood-${i}`, type: 'hello', library: Ordelin.VERSION }, '*');
        }
        setTimeout(() => resolve(replies.map((r) => (r.error ? r.error.code : r.type))), ms);
    }), count, ms);
}

function tally(list) {
    const out = {};
    for (const x of list) out[x] = (out[x] ?? 0) + 1;
    return out;
}

async function waitFor(predicate, what, ms = 20000) {
    const until = Date.now() + ms;
    while (Date.now() < until) {
        if (await predicate()) return;
        await sleep(20);
    }
    throw new Error(`timed out waiting for ${what}`);
}

function staticChecks() {
    return check('static: ordelin.js, the extension and ordelin --help agree', async () => {
        const help = execFileSync(tool('ordelin'), ['--help'], { encoding: 'utf8' });
        const methods = help.split('\nMethods')[1].split('\n').slice(1)
            .map((l) => l.trim()).filter((l) => l !== '');
        const lib = readFileSync(path.join(ROOT, 'browser/ordelin.js'), 'utf8');
        const libMethods = /const METHODS = \[([\s\S]*?)\];/.exec(lib)[1]
            .split('\n').map((l) => l.trim().replace(/^'|',?$/g, '')).filter((l) => l !== '');
        assert.deepEqual(libMethods, methods);
        assert.equal(methods.length, 15);
        assert.equal(/const VERSION = '([^']+)'/.exec(lib)[1], PROJECT_VERSION);
        const manifest = JSON.parse(readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'));
        assert.equal(manifest.version, PROJECT_VERSION);
        assert.equal(chromiumIdOfKey(manifest.key), EXTENSION_ID);
    });
}

// The rules by which the content script serves a frame, as a table: the program's
// patterns name exact ports (none: the default one) and *.NAME spares NAME itself.
function patternChecks() {
    return check('static: the extension serves exactly the origins the program\'s patterns name', async () => {
        const context = { URL };
        context.globalThis = context;
        vm.runInNewContext(readFileSync(path.join(EXTENSION_DIR, 'patterns.js'), 'utf8'), context);
        const { parsePattern, registeredForm, originMatches } = context.OrdelinPatterns;
        const table = [
            ['https://bank.example/*', 'https://bank.example', true],
            ['https://bank.example/*', 'https://bank.example:8443', false],
            ['https://bank.example/*', 'http://bank.example', false],
            ['https://bank.example/*', 'https://bank.example.evil', false],
            ['https://bank.example:8443/*', 'https://bank.example:8443', true],
            ['https://bank.example:8443/*', 'https://bank.example', false],
            ['https://*.example.com/*', 'https://a.example.com', true],
            ['https://*.example.com/*', 'https://a.b.example.com', true],
            ['https://*.example.com/*', 'https://example.com', false],
            ['https://*.example.com/*', 'https://badexample.com', false],
            ['http://127.0.0.1:8080/*', 'http://127.0.0.1:8080', true],
            ['http://127.0.0.1:8080/*', 'http://127.0.0.1:8081', false],
            ['http://127.0.0.1:8080/*', 'http://localhost:8080', false],
        ];
        for (const [pattern, origin, want] of table) {
            assert.equal(originMatches(parsePattern(pattern), origin), want, `${pattern} for ${origin}`);
        }
        // What the browser is given: the host on any port (the origin check above does the rest).
        assert.equal(registeredForm(parsePattern('http://127.0.0.1:8080/*')), 'http://127.0.0.1/*');
        assert.equal(registeredForm(parsePattern('https://*.example.com/*')), 'https://*.example.com/*');
        for (const junk of ['<all_urls>', '*://*/*', 'https://*/*', 'file:///*', 'https://bank.example/path', 42, null]) {
            assert.equal(parsePattern(junk), null, String(junk));
        }
    });
}

async function browserCases(name, browser, sandbox, server, display) {
    const page = await openPage(browser, `${server.origin}/login-browser.html`);
    const tag = (c) => `${name}: ${c}`;

    await check(tag('the ES module gives the objects of the plain script'), async () => {
        const same = await page.evaluate(async () => {
            const m = await import('/ordelin.mjs');
            return m.default === window.Ordelin && m.Ordelin === window.Ordelin && m.OrdelinError === window.OrdelinError &&
                Ordelin.ASK_PIN === null && Ordelin.METHODS.length;
        });
        assert.equal(same, 15);
    });

    await check(tag('enrol with a one-time code and log in on the example page; answer is triple DES under the key'), async () => {
        sandbox.tokens(0);
        const user = '张三';
        const code = server.enrolmentCode(user);
        await fresh(page);
        await page.type('#enrolPin', '1234');
        await page.type('#enrolCode', code);
        await page.click('#enrolButton');
        await page.waitForFunction(() => document.getElementById('enrolOut').innerText.startsWith('Enrolled'));
        assert.equal(await page.$eval('#enrolOut', (e) => e.innerText), `Enrolled ${user} with token TEST-0`);
        assert.match(server.users.get(user).key, /^[0-9A-F]{48}$/);
        await page.type('#loginPin', '1234');
        await page.click('#loginButton');
        await page.waitForFunction(() => /Logged in|refused|failed/.test(document.getElementById('loginOut').innerText), { timeout: 30000 });
        const out = await page.$eval('#loginOut', (e) => e.innerText);
        assert.match(out, new RegExp(`Logged in as ${user}$`));
        const login = server.logins.at(-1);
        assert.equal(login.ok, true);
        assert.equal(login.answer, tripleDes(server.users.get(user).key, login.challenge));
        assert.ok(out.includes(`answer ${login.answer}`));
        mkdirSync(ARTIFACTS, { recursive: true });
        await page.bringToFront();
        await page.screenshot({ path: path.join(ARTIFACTS, `login-${name}.png`), fullPage: true });
    });

    await check(tag('the example page\'s token check with none, one and two tokens'), async () => {
        await fresh(page);
        await page.click('#silent');
        for (const [slots, want] of [[[], '0 tokens inserted: insert exactly one.'], [[0], 'Token TEST-0'],
            [[0, 1], '2 tokens inserted: insert exactly one.']]) {
            sandbox.tokens(...slots);
            await page.$eval('#tokenOut', (e) => { e.innerText = ''; });
            await page.click('#tokenButton');
            await page.waitForFunction(() => !['', '…'].includes(document.getElementById('tokenOut').innerText));
            assert.equal(await page.$eval('#tokenOut', (e) => e.innerText), want);
        }
        await fresh(page);
    });

    await check(tag('PIN change, user name and user data give the values ordelin --script gives'), async () => {
        const calls = [
            ['WebRegisterKey', 'alice', '1234', false, ''],
            ['WebChangeUserPin', '1234', '5678'],
            ['WebVerifyPin', '5678'],
            ['WebGetUserName', '5678'],
            ['WebSaveUserData', 'note: 世界'],
            ['WebGetUserData'],
            ['WebGetKeySn'],
            ['WebHashData', 'abc'],
            ['WebGetErrorCode'],
        ];
        sandbox.tokens(0);
        const got = await runCalls(page, calls);
        assert.equal(got.error, undefined, got.message);
        sandbox.tokens(0);
        const want = referenceOf(sandbox, calls);
        assert.match(got.results[0], /^[0-9A-F]{48}$/);
        assert.deepEqual(got.results.slice(1), want.slice(1).map((w) => w.result));
        assert.equal(got.results[3], 'alice');
        assert.equal(got.results[5], 'note: 世界');
    });

    await check(tag('silent mode: the codes with no token and with two tokens are those of ordelin --script'), async () => {
        const calls = [
            ['WebShowInternalMsg', false],
            ['WebKeyExist'],
            ['WebGetKeySn'],
            ['WebGetErrorCode'],
            ['WebVerifyPin', '1234'],
            ['WebGetErrorCode'],
        ];
        for (const slots of [[], [0, 2]]) {
            sandbox.tokens(...slots);
            const got = await runCalls(page, calls);
            const want = referenceOf(sandbox, calls);
            assert.deepEqual(got.results, want.map((w) => w.result), `tokens in ${slots}`);
            assert.deepEqual(got.boxes, []);
            assert.equal(got.results[1], slots.length);
            assert.notEqual(got.results[3], 0);
        }
    });

    await check(tag('message mode: the control\'s boxes reach onMessageBox, and alert() by default'), async () => {
        const calls = [['WebShowInternalMsg', true], ['WebVerifyPin', '0000'], ['WebGetKeySn']];
        sandbox.tokens();
        const want = referenceOf(sandbox, calls).flatMap((w) => w.boxes);
        assert.ok(want.length >= 2);
        const got = await runCalls(page, calls);
        assert.deepEqual(got.boxes, want);
        const alerts = [];
        const onDialog = (d) => { alerts.push([d.type(), d.message()]); d.accept().catch(() => {}); };
        page.on('dialog', onDialog);
        try {
            const settled = await page.evaluate(async (calls) => {
                const c = await Ordelin.connect();
                for (const [n, ...a] of calls) await c[n](...a);
                await c.close();
                return true;
            }, calls);
            assert.equal(settled, true);
        } finally {
            page.off('dialog', onDialog);
        }
        assert.deepEqual(alerts, want.map((b) => ['alert', b.text]));
    });

    await check(tag('two objects keep their own mode and error code; calls on one run in order'), async () => {
        sandbox.tokens();
        await fresh(page);
        const got = await page.evaluate(async () => {
            const boxes = { a: 0, b: 0 };
            const a = await Ordelin.connect({ onMessageBox: () => { boxes.a++; } });
            const b = await Ordelin.connect({ onMessageBox: () => { boxes.b++; } });
            await a.WebShowInternalMsg(false);
            await b.WebShowInternalMsg(true);
            await a.WebGetKeySn();
            await b.WebGetKeySn();
            const codeA = await a.WebGetErrorCode();
            await a.close();
            await b.close();
            return { boxes, codeA };
        });
        assert.deepEqual(got.boxes, { a: 0, b: 1 });
        assert.notEqual(got.codeA, 0);
        sandbox.tokens(0);
        const order = await page.evaluate(async () => {
            const c = await Ordelin.connect();
            const jobs = [];
            for (let i = 0; i < 12; i++) {
                jobs.push(c.WebSaveUserData(`data ${i}`), c.WebGetUserData());
            }
            const all = await Promise.all(jobs);
            await c.close();
            return all.filter((_, i) => i % 2 === 1);
        });
        assert.deepEqual(order, Array.from({ length: 12 }, (_, i) => `data ${i}`));
    });

    await check(tag('a call made without awaiting the one before waits until that one\'s message box is dismissed'), async () => {
        // Seen from the page's window: the library posts the second call only after the
        // first call's onMessageBox has settled.
        sandbox.tokens(0);
        const got = await page.evaluate(async () => {
            const posted = [];
            const record = (ev) => {
                if (ev.source === window && ev.data && ev.data.dir === 'request' && ev.data.type === 'call') posted.push(ev.data.call[0]);
            };
            addEventListener('message', record);
            let dismiss;
            const seenInBox = [];
            const c = await Ordelin.connect({
                onMessageBox: () => new Promise((resolve) => {
                    seenInBox.push(posted.slice());
                    dismiss = resolve;
                }),
            });
            await c.WebShowInternalMsg(true);
            const first = c.WebVerifyPin('0000');
            const second = c.WebSaveUserData('after the box');
            while (!dismiss) await new Promise((r) => setTimeout(r, 10));
            await new Promise((r) => setTimeout(r, 300));
            const whileShown = posted.slice();
            const d = dismiss;
            dismiss = null;
            d();
            await first;
            await second;
            const data = await c.WebGetUserData();
            removeEventListener('message', record);
            await c.close();
            return { seenInBox: seenInBox[0], whileShown, data };
        });
        assert.deepEqual(got.seenInBox, ['WebShowInternalMsg', 'WebVerifyPin']);
        assert.deepEqual(got.whileShown, ['WebShowInternalMsg', 'WebVerifyPin']);
        assert.equal(got.data, 'after the box');
    });

    await check(tag('a page outside the policy sees what it sees without the extension: same messages, same typed error, no program'), async () => {
        const plain = await (name === 'chromium' ? launchChromium : launchFirefox)(sandbox, { extension: false });
        // Everything the page's window hears from its load on, then connect()'s error.
        const observe = async (b, url) => {
            const p = await b.newPage();
            await p.evaluateOnNewDocument(() => {
                window.heard = [];
                addEventListener('message', (ev) => window.heard.push([ev.source === window, JSON.stringify(ev.data)]));
            });
            await p.goto(url);
            await p.waitForFunction(() => typeof Ordelin === 'object');
            await sleep(300);
            const seen = await p.evaluate(async (id) => {
                const out = {};
                try {
                    await Ordelin.connect();
                    out.error = 'none';
                } catch (e) {
                    out.error = [e.name, e.code, e.message];
                }
                out.heard = window.heard;
                if (id) {
                    out.resource = await fetch(`chrome-extension://${id}/manifest.json`).then(() => 'read', (e) => e.name);
                }
                return out;
            }, name === 'chromium' ? EXTENSION_ID : null);
            await p.close();
            return seen;
        };
        try {
            // Another name for the allowed server, another port of the allowed host, and
            // an https site beside allowed ones.
            const before = sandbox.hostPids().length;
            const origins = [server.localhostOrigin, server.origins.outside, server.origins['other.example']];
            const seen = await Promise.all(origins.flatMap((o) => [observe(browser, `${o}/login-browser.html`),
                observe(plain, `${o}/login-browser.html`)]));
            origins.forEach((origin, i) => {
                const [withExtension, without] = seen.slice(2 * i, 2 * i + 2);
                assert.deepEqual(withExtension, without, origin);
                assert.equal(without.error[1], 'EXTENSION_MISSING');
                assert.deepEqual(without.heard.map(([self, data]) => [self, JSON.parse(data).dir]), [[true, 'probe']]);
            });
            const floods = await Promise.all(origins.map(async (o) => {
                const flood = await openPage(browser, `${o}/login-browser.html`);
                try {
                    return await postHellos(flood, 500, 600);
                } finally {
                    await flood.close();
                }
            }));
            assert.deepEqual(floods, origins.map(() => []), 'replies to 500 hellos');
            assert.equal(sandbox.hostPids().length, before, 'programs started');
        } finally {
            await plain.close().catch(() => {});
        }
        // A frame of an origin outside the policy inside an allowed page: no extension
        // in the frame, and what it posts to its parent is not relayed.
        await page.evaluate(() => {
            window.forgedReplies = [];
            window.addEventListener('message', (ev) => {
                if (ev.data && ev.data.dir === 'reply' && ev.data.id === 424242) window.forgedReplies.push(ev.data);
            });
        });
        await page.evaluate((src) => new Promise((resolve) => {
            const f = document.createElement('iframe');
            f.id = 'foreign';
            f.src = src;
            f.onload = resolve;
            document.body.appendChild(f);
        }), `${server.localhostOrigin}/login-browser.html`);
        const frame = page.frames().find((f) => f.url().startsWith(server.localhostOrigin));
        await frame.waitForFunction(() => typeof Ordelin === 'object');
        const inFrame = await runCalls(frame, [['WebKeyExist']]);
        assert.equal(inFrame.error, 'EXTENSION_MISSING');
        await frame.evaluate(() => {
            window.parent.postMessage({ ordelin: 1, dir: 'request', id: 424242, object: 'forged', type: 'hello', library: '1.0.0' }, '*');
            window.parent.postMessage({ ordelin: 1, dir: 'request', id: 424242, object: 'forged', type: 'call', call: ['WebKeyExist'],
                session: { library: '1.0.0', replay: [] } }, '*');
        });
        await sleep(700);
        assert.deepEqual(await page.evaluate(() => window.forgedReplies), []);
        await page.evaluate(() => document.getElementById('foreign').remove());
    });

    await check(tag('only the page\'s own messages with the marker count: fakes from another frame, unmarked requests'), async () => {
        // The content script relays nothing without the marker and starts no program.
        await fresh(page);
        const before = sandbox.hostPids().length;
        const relayed = await page.evaluate((library) => new Promise((resolve) => {
            const got = {};
            addEventListener('message', (ev) => {
                if (ev.data && ev.data.dir === 'reply') got[ev.data.object] = ev.data.error ? ev.data.error.code : ev.data.type;
            });
            for (const [object, marker] of [['unmarked', undefined], ['marker-2', 2], ['marker-text', '1'], ['marked', 1]]) {
                const m = { dir: 'request', id: 5000, object, type: 'hello', library };
                if (marker !== undefined) m.ordelin = marker;
                postMessage(m, '*');
            }
            setTimeout(() => resolve(got), 600);
        }), PROJECT_VERSION);
        assert.deepEqual(relayed, { marked: 'hello' });
        await fresh(page);
        await waitFor(() => sandbox.hostPids().length === before, 'the marked hello\'s program to end');

        // A child frame's fake "ready" (a version that does not fit) and fake replies
        // change nothing in its parent, with and without the extension.
        sandbox.useHost('silent');
        try {
            for (const [origin, want] of [[server.origin, 'TIMEOUT'], [server.origins.outside, 'EXTENSION_MISSING']]) {
                const parent = await openPage(browser, `${origin}/login-browser.html`);
                try {
                    await parent.evaluate((src) => new Promise((resolve) => {
                        const f = document.createElement('iframe');
                        f.src = src;
                        f.onload = resolve;
                        document.body.appendChild(f);
                    }), `${server.localhostOrigin}/login-browser.html`);
                    const child = parent.frames().find((f) => f.url().startsWith(server.localhostOrigin));
                    await child.waitForFunction(() => typeof Ordelin === 'object');
                    // The parent's requests, as a spy in the parent sees them, so that the
                    // fakes name the right id and object.
                    await parent.evaluate(() => {
                        window.requests = [];
                        addEventListener('message', (ev) => {
                            if (ev.source === window && ev.data && ev.data.dir === 'request') window.requests.push(ev.data);
                        });
                    });
                    await child.evaluate(() => window.parent.postMessage({ ordelin: 1, dir: 'ready', extension: '9.0.0' }, '*'));
                    const outcome = parent.evaluate(() => Ordelin.connect({ timeoutMs: 1000 }).then(() => 'connected', (e) => e.code));
                    if (want === 'TIMEOUT') {
                        await waitFor(() => parent.evaluate(() => window.requests.some((r) => r.type === 'hello')), 'the hello');
                        const hello = await parent.evaluate(() => window.requests.find((r) => r.type === 'hello'));
                        await child.evaluate((hello, version) => {
                            window.parent.postMessage({ ordelin: 1, dir: 'reply', id: hello.id, object: hello.object, type: 'hello',
                                version, protocol: 2 }, '*');
                        }, hello, PROJECT_VERSION);
                    }
                    assert.equal(await outcome, want, origin);
                } finally {
                    await parent.close();
                }
            }
        } finally {
            sandbox.useHost('bridge');
        }
    });

    await check(tag('typed errors: extension missing, native program missing or failing, versions, protocol, unknown code, timeout, exit'), async () => {
        const texts = {};
        const outside = await openPage(browser, `${server.origins.outside}/login-browser.html`);
        try {
            const got = await runCalls(outside, [['WebKeyExist']]);
            assert.equal(got.error, 'EXTENSION_MISSING');
            texts.EXTENSION_MISSING = got.message;
        } finally {
            await outside.close();
        }
        await fresh(page);
        const cases = [
            [null, {}, 'connect', 'HOST_MISSING'],
            ['broken', {}, 'connect', 'HOST_MISSING'],
            ['old', {}, 'connect', 'VERSION_MISMATCH'],
            ['protocol1', {}, 'connect', 'VERSION_MISMATCH'],
            ['silent', { timeoutMs: 400 }, 'connect', 'TIMEOUT'],
            ['exitOnCall', {}, 'WebKeyExist', 'HOST_EXITED'],
            ['unknownError', {}, 'WebKeyExist', 'INTERNAL'],
        ];
        try {
            for (const [host, options, stage, code] of cases) {
                sandbox.useHost(host);
                const got = await runCalls(page, [['WebKeyExist']], options);
                assert.deepEqual([got.stage, got.error], [stage, code], `host ${host}`);
                texts[code] = got.message;
            }
        } finally {
            sandbox.useHost('bridge');
        }
        sandbox.tokens(0);
        // The program takes a request of up to 64 KiB: one just under is carried (the
        // control's digest is that of ordelin --script), one just over is refused, and so
        // are far larger ones. Built in the page: sending 80 MiB into it from here would take seconds.
        const frameOf = (size) => JSON.stringify({ id: 2, origin: server.origin, type: 'call', call: ['WebHashData', 'x'.repeat(size)] }).length;
        const fits = 64 * 1024 - frameOf(0) - 8;
        const sizes = [[fits, 'carried'], [fits + 16, 'REQUEST_TOO_LARGE'], [70 * 1024, 'REQUEST_TOO_LARGE'],
            [80 * 1024 * 1024, 'REQUEST_TOO_LARGE']];
        for (const [size, want] of sizes) {
            const got = await page.evaluate(async (size) => {
                const c = await Ordelin.connect();
                try {
                    return await c.WebHashData('x'.repeat(size)).then((digest) => ['carried', digest], (e) => [e.code]);
                } finally {
                    await c.close();
                }
            }, size);
            assert.equal(got[0], want, `${size} bytes`);
            if (want === 'carried') assert.equal(got[1], referenceOf(sandbox, [['WebHashData', 'x'.repeat(size)]])[0].result);
        }
        assert.notEqual(texts.EXTENSION_MISSING, texts.HOST_MISSING);
        for (const t of Object.values(texts)) assert.ok(t.length > 20);
    });

    await check(tag('a refused origin: its program exits at once and no other starts for it; the relay leaves it'), async () => {
        // The policy loses an origin after the extension learnt it: the content script
        // still runs there until the program refuses it.
        const stale = server.origins.stale;
        const policy = readFileSync(sandbox.policy, 'utf8');
        const without = JSON.parse(policy);
        without.allowed_origins = without.allowed_origins.filter((e) => e !== stale);
        writeFileSync(sandbox.policy, JSON.stringify(without));
        const other = await openPage(browser, `${stale}/login-browser.html`);
        try {
            assert.equal(await relayAnswers(other), true, 'the content script before the refusal');
            const before = sandbox.hostPids().length;
            const got = await runCalls(other, [['WebKeyExist']]);
            assert.equal(got.error, 'ORIGIN_NOT_ALLOWED');
            await waitFor(() => sandbox.hostPids().length === before, 'the refused program to exit', 2000);
            // An origin the page names itself changes nothing.
            const claimed = await other.evaluate((origin) => new Promise((resolve) => {
                addEventListener('message', (ev) => {
                    if (ev.data && ev.data.dir === 'reply' && ev.data.id === 77) resolve(ev.data.error && ev.data.error.code);
                });
                postMessage({ ordelin: 1, dir: 'request', id: 77, object: 'claimed', type: 'hello', library: Ordelin.VERSION, origin }, '*');
            }), server.origin);
            assert.equal(claimed, 'origin_not_allowed');
            // The refusal had the extension ask the program for the patterns again: that
            // program ends once it has answered.
            await sleep(300);
            await waitFor(() => sandbox.hostPids().length === before, 'the patterns question to end', 2000);
            const flood = postHellos(other, 500, 1500);
            let most = 0;
            for (let i = 0; i < 10; i++) {
                most = Math.max(most, sandbox.hostPids().length - before);
                await sleep(100);
            }
            assert.deepEqual(tally(await flood), { origin_not_allowed: 500 });
            assert.equal(most, 0, 'programs started after the refusal');
            await fresh(other);
            assert.equal(await relayAnswers(other, 500), false, 'the content script after the refusal');
        } finally {
            await other.close();
            writeFileSync(sandbox.policy, policy);
        }
    });

    await check(tag(`at most ${TAB_CAP} native programs per tab and ${PROFILE_CAP} per profile; beyond, TOO_MANY_OBJECTS`), async () => {
        await fresh(page);
        await waitFor(() => sandbox.hostPids().length === 0, 'the programs of earlier cases to end');
        // The hostile page: 500 hello requests at once from an allowed page.
        const replies = await postHellos(page, 500, 3000);
        await sleep(500);
        const pids = sandbox.hostPids();
        const kib = Sandbox.residentKiB(pids);
        const pss = Sandbox.residentKiB(pids, { proportional: true });
        console.log(`    ${name}: after 500 hellos from one page: ${pids.length} native programs, ` +
            `${(kib / 1024).toFixed(1)} MiB resident (${(pss / 1024).toFixed(1)} MiB proportional)`);
        assert.deepEqual(tally(replies), { hello: TAB_CAP, too_many_objects: 500 - TAB_CAP });
        assert.equal(pids.length, TAB_CAP);
        assert.ok(kib < 100 * 1024, `${kib} KiB`);
        // The library's error, and the profile's cap over several tabs.
        const tabs = [];
        try {
            const results = [];
            for (let t = 0; t * TAB_CAP < PROFILE_CAP; t++) {
                const tab = await openPage(browser, `${server.origin}/login-browser.html`);
                tabs.push(tab);
                results.push(await tab.evaluate(async (n) => {
                    const got = await Promise.allSettled(Array.from({ length: n }, () => Ordelin.connect()));
                    window.kept = got.filter((g) => g.status === 'fulfilled').map((g) => g.value);
                    return got.map((g) => (g.status === 'fulfilled' ? 'connected' : g.reason.code));
                }, TAB_CAP + 1));
            }
            const flat = results.flat();
            assert.equal(flat.filter((r) => r === 'connected').length, PROFILE_CAP - TAB_CAP);
            assert.deepEqual(new Set(flat.filter((r) => r !== 'connected')), new Set(['TOO_MANY_OBJECTS']));
            assert.deepEqual(results[0].filter((r) => r === 'connected').length, TAB_CAP);
            assert.equal(sandbox.hostPids().length, PROFILE_CAP);
            const message = await tabs[0].evaluate(() => Ordelin.connect().catch((e) => e.message));
            assert.match(message, /too many/i);
            // A closed object gives its place back.
            assert.equal(await tabs[0].evaluate(async () => {
                await window.kept[0].close();
                return (await Ordelin.connect()).WebKeyExist().then(() => 'connected', (e) => e.code);
            }), 'connected');
        } finally {
            for (const tab of tabs) await tab.close();
        }
        await fresh(page);
        await waitFor(() => sandbox.hostPids().length === 0, 'the programs to end');
    });

    await check(tag('the shop\'s bound answer is not the bank\'s: each is the HMAC of its own origin'), async () => {
        sandbox.tokens(0);
        const key = sandbox.reference([['WebRegisterKey', 'alice', '1234', false, '']])[0].result;
        assert.match(key, /^[0-9A-F]{48}$/);
        const challenge = 'c0ffee-挑战-0001';
        const answerAt = async (origin, calls) => {
            const p = await openPage(browser, `${origin}/login-browser.html`);
            try {
                return await p.evaluate(async (challenge) => {
                    const c = await Ordelin.connect({ onMessageBox: () => {} });
                    try {
                        await c.WebShowInternalMsg(false);
                        return [await c.siteAnswer(challenge, '1234'), await c.siteAnswer(challenge, '0000'), await c.WebGetErrorCode()];
                    } finally {
                        await c.close();
                    }
                }, challenge);
            } finally {
                await p.close();
            }
        };
        const bank = server.origins['bank.example'];
        const shop = server.origins['shop.example'];
        const [atBank, wrongPin, code] = await answerAt(bank);
        const [atShop] = await answerAt(shop);
        assert.equal(atBank, expectedSiteAnswer(key, bank, challenge));
        assert.equal(atShop, expectedSiteAnswer(key, shop, challenge));
        assert.notEqual(atShop, expectedSiteAnswer(key, bank, challenge), 'the shop\'s answer passes the bank\'s check');
        assert.equal(wrongPin, '');
        assert.notEqual(code, 0);
        assert.notEqual(atBank.toUpperCase(), tripleDes(key, challenge).slice(0, 64));
    });

    await check(tag('"pin": "dialog": the page cannot try a PIN; the dialog asks with the origin; cancel, no dialog, a wrong PIN'), async () => {
        sandbox.tokens(0);
        sandbox.pinentry({ action: 'ok', pin: '1234' });
        const origin = server.origins.dialog;
        const p = await openPage(browser, `${origin}/login-browser.html`);
        try {
            const tries = await p.evaluate(async () => {
                const c = await Ordelin.connect({ onMessageBox: () => {} });
                const out = [];
                for (let i = 0; i < 8; i++) out.push(await c.WebVerifyPin('0000').then(() => 'ran', (e) => e.code));
                out.push(await c.Web3DesCrypt('challenge', '1234').then(() => 'ran', (e) => e.code));
                out.push(await c.siteAnswer('challenge', '1234').then(() => 'ran', (e) => e.code));
                out.push(await c.WebChangeUserPin('1234', '5678').then(() => 'ran', (e) => e.code));
                await c.close();
                return out;
            });
            assert.deepEqual(new Set(tries), new Set(['PIN_DIALOG_REQUIRED']));
            // Not one try was spent: the right PIN still works where the page may pass it.
            assert.equal(sandbox.reference([['WebVerifyPin', '1234']])[0].result, 0);

            const ask = (action, pin, call = ['WebVerifyPin', null], { delay, timeoutMs } = {}) => {
                sandbox.pinentry({ action, pin, delay });
                return p.evaluate(async (call, timeoutMs) => {
                    const c = await Ordelin.connect({ onMessageBox: () => {}, timeoutMs });
                    try {
                        const r = await c[call[0]](...call.slice(1));
                        return ['ran', r, await c.WebGetErrorCode()];
                    } catch (e) {
                        return [e.code, e.message];
                    } finally {
                        await c.close();
                    }
                }, call, timeoutMs);
            };
            assert.deepEqual((await ask('ok', '1234')).slice(0, 2), ['ran', 0]);
            assert.ok(sandbox.pinentryLog().some((l) => l.startsWith('SETDESC') && l.includes(origin)), 'the dialog names the origin');
            // The person takes longer than the page's timeout: a call that asks waits for them.
            assert.deepEqual((await ask('ok', '1234', ['WebVerifyPin', null], { delay: 1, timeoutMs: 300 })).slice(0, 2), ['ran', 0]);
            assert.equal((await ask('cancel', '1234'))[0], 'USER_CANCELLED');
            assert.equal((await ask('notty', '1234'))[0], 'DIALOG_UNAVAILABLE');
            const wrong = await ask('ok', '0000');
            assert.equal(wrong[0], 'ran');
            assert.notEqual(wrong[1], 0, 'a wrong PIN typed in the dialog is the call\'s own failure');
            assert.equal(sandbox.reference([['WebVerifyPin', '1234']])[0].result, 0);
            sandbox.reference([['WebRegisterKey', 'alice', '1234', false, '']]);
            const answered = await ask('ok', '1234', ['siteAnswer', 'challenge']);
            assert.equal(answered[0], 'ran');
            assert.match(answered[1], /^[0-9a-f]{64}$/);
            for (const text of Object.values(await p.evaluate(() => Promise.all(
                ['USER_CANCELLED', 'DIALOG_UNAVAILABLE', 'PIN_DIALOG_REQUIRED', 'TOO_MANY_OBJECTS']
                    .map((code) => new OrdelinError(code).message))))) {
                assert.ok(text.length > 40);
            }
        } finally {
            await p.close();
            sandbox.pinentry({ action: 'ok', pin: '1234' });
        }
    });

    await check(tag('consent by default: enrolment and the identifier reads ask the person; a refusal is USER_CANCELLED'), async () => {
        sandbox.tokens(0);
        const calls = [['WebGet_CPUID'], ['WebGet_IDEID'], ['WebRegisterKey', 'bob', '1234', false, '']];
        const run = (action) => {
            sandbox.pinentry({ action, pin: '1234' });
            return page.evaluate(async (calls) => {
                const c = await Ordelin.connect({ onMessageBox: () => {} });
                const out = [];
                for (const [n, ...a] of calls) out.push(await c[n](...a).then((r) => typeof r, (e) => e.code));
                out.push(await c.WebGetKeySn().then((r) => typeof r, (e) => e.code)); // asks nobody
                await c.close();
                return out;
            }, calls);
        };
        try {
            assert.deepEqual(await run('cancel'), ['USER_CANCELLED', 'USER_CANCELLED', 'USER_CANCELLED', 'string']);
            assert.equal(sandbox.pinentryLog().filter((l) => l.startsWith('CONFIRM') || l.startsWith('GETPIN')).length, 3);
            assert.deepEqual(await run('ok'), ['string', 'string', 'string', 'string']);
        } finally {
            sandbox.pinentry({ action: 'ok', pin: '1234' });
        }
    });

    await check(tag('a real pinentry-gtk-2 under Xvfb: the person types the PIN and the login goes through'), async () => {
        if (!display) throw new Error('no X display for the dialog');
        sandbox.tokens(0);
        const user = `dialog-${name}`;
        const code = server.enrolmentCode(user);
        const policy = readFileSync(sandbox.policy, 'utf8');
        const real = JSON.parse(policy);
        real.pinentry = '/usr/bin/pinentry-gtk-2';
        writeFileSync(sandbox.policy, JSON.stringify(real));
        const p = await openPage(browser, `${server.origins.dialog}/login-browser.html`);
        try {
            const flow = p.evaluate(async (user, code) => {
                const post = (path, body) => fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify(body) }).then((r) => r.json());
                const c = await Ordelin.connect();
                try {
                    await c.WebShowInternalMsg(false);
                    const key = await c.WebRegisterKey(user, Ordelin.ASK_PIN, false, '');
                    if (!key) return { stage: 'enrol', code: await c.WebGetErrorCode() };
                    await post('/api/enrol', { user, code, serial: await c.WebGetKeySn(), key });
                    const { challenge } = await post('/api/challenge', { user });
                    const answer = await c.Web3DesCrypt(challenge, Ordelin.ASK_PIN);
                    return { stage: 'login', login: await post('/api/login', { user, challenge, answer }) };
                } catch (e) {
                    return { stage: 'error', code: e.code, detail: e.detail };
                } finally {
                    await c.close();
                }
            }, user, code);
            mkdirSync(ARTIFACTS, { recursive: true });
            // Enrolment: the PIN dialog (which is the consent too), then the login's.
            for (const shot of ['enrol', 'login']) {
                const [win] = await display.waitForWindow('pinentry-gtk-2');
                await sleep(150);
                await display.screenshot(path.join(ARTIFACTS, `pin-dialog-${name}-${shot}.png`));
                await display.type('1234');
                await waitFor(async () => {
                    try {
                        return !(await display.xdotool(['search', '--onlyvisible', '--class', '^pinentry-gtk-2$'])).stdout.includes(win);
                    } catch {
                        return true;
                    }
                }, 'the dialog to close', 10000);
            }
            const got = await flow;
            assert.deepEqual(got, { stage: 'login', login: { ok: true, result: 'accepted', user } });
        } finally {
            await p.close();
            writeFileSync(sandbox.policy, policy);
        }
    });

    await check(tag('the native program killed between calls: the next call starts a new one in the object\'s mode'), async () => {
        sandbox.tokens(0);
        await fresh(page);
        await page.evaluate(async () => {
            window.boxCount = 0;
            window.kept = await Ordelin.connect({ onMessageBox: () => { window.boxCount++; } });
            await window.kept.WebShowInternalMsg(false);
            return window.kept.WebKeyExist();
        });
        const pids = sandbox.hostPids();
        assert.ok(pids.length >= 1, 'no native program found');
        for (const pid of pids) process.kill(pid, 'SIGKILL');
        await waitFor(() => sandbox.hostPids().length === 0, 'the programs to end');
        sandbox.tokens();
        const after = await callsAfterRestart(page);
        const want = referenceOf(sandbox, [['WebShowInternalMsg', false], ['WebGetKeySn'], ['WebGetErrorCode']]);
        assert.deepEqual(after, { sn: want[1].result, code: want[2].result, boxes: 0 });
    });

    await check(tag('closing a page ends its native programs'), async () => {
        const before = new Set(sandbox.hostPids());
        const other = await openPage(browser, `${server.origin}/login-browser.html`);
        await other.evaluate(async () => {
            window.objects = [await Ordelin.connect(), await Ordelin.connect()];
            return window.objects[1].WebKeyExist();
        });
        const started = sandbox.hostPids().filter((p) => !before.has(p));
        assert.equal(started.length, 2);
        await other.close();
        await waitFor(() => !sandbox.hostPids().some((p) => started.includes(p)), 'the page\'s native programs to end');
    });

    if (name === 'chromium') {
        await check(tag('an object the page dropped ends its native program once collected'), async () => {
            await fresh(page);
            const before = new Set(sandbox.hostPids());
            await page.evaluate(async () => {
                for (let i = 0; i < 3; i++) await (await Ordelin.connect()).WebKeyExist();
            });
            const started = sandbox.hostPids().filter((p) => !before.has(p));
            assert.equal(started.length, 3);
            const cdp = await page.createCDPSession();
            await waitFor(async () => {
                await cdp.send('HeapProfiler.collectGarbage');
                return !sandbox.hostPids().some((p) => started.includes(p));
            }, 'the dropped objects\' native programs to end');
            await cdp.detach();
        });

        await check(tag('the background worker stopped and started again: it registers the content script again, an object goes on in its mode'), async () => {
            sandbox.tokens(0);
            await fresh(page);
            await page.evaluate(async () => {
                window.boxCount = 0;
                window.kept = await Ordelin.connect({ onMessageBox: () => { window.boxCount++; } });
                await window.kept.WebShowInternalMsg(false);
                return window.kept.WebKeyExist();
            });
            const target = await browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().includes(EXTENSION_ID));
            await (await target.worker()).close();
            await waitFor(() => sandbox.hostPids().length === 0, 'the worker\'s native programs to end');
            sandbox.tokens();
            const after = await callsAfterRestart(page);
            const want = referenceOf(sandbox, [['WebShowInternalMsg', false], ['WebGetKeySn'], ['WebGetErrorCode']]);
            assert.deepEqual(after, { sn: want[1].result, code: want[2].result, boxes: 0 });
            const worker = await (await browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().includes(EXTENSION_ID))).worker();
            const scripts = await worker.evaluate(() => chrome.scripting.getRegisteredContentScripts());
            assert.deepEqual(scripts.map((s) => [s.id, s.matches.sort(), s.persistAcrossSessions]),
                [['ordelin-relay', ['http://127.0.0.1/*', 'https://bank.example/*', 'https://shop.example/*'], false]]);
        });
    }
    await page.close();
}

// Against the project's login service: the example page enrols with an administrator's
// one-time code and logs in; the service refuses a replayed answer and, told to
// (--lock-after 3, as main starts it), locks a user after three wrong answers in a row.
async function serviceCases(name, browser, sandbox, service) {
    const tag = (c) => `${name}: ordelin-server: ${c}`;
    const user = `user-${name}`;
    const page = await openPage(browser, `${service.origin}/login-browser.html`);
    try {
        await check(tag('enrol with a one-time code, log in, a session cookie'), async () => {
            sandbox.tokens(0);
            const code = service.admin('create-code', user).trim();
            await page.$eval('#userName', (e, u) => { e.value = u; }, user);
            await page.type('#enrolPin', '1234');
            await page.type('#enrolCode', code);
            await page.click('#enrolButton');
            await page.waitForFunction(() => /Enrolled|refused|failed/.test(document.getElementById('enrolOut').innerText)
                || document.getElementById('bridgeOut').innerText !== '');
            assert.equal(await page.$eval('#enrolOut', (e) => e.innerText), `Enrolled ${user} with token TEST-0`);
            // The code was used up: a second enrolment with it is refused.
            const again = await page.evaluate((user, code) => fetch('/api/enrol', {
                method: 'POST', headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ user, code, serial: 'TEST-0', key: '0'.repeat(48) }),
            }).then((r) => r.status), user, code);
            assert.equal(again, 403);
            await page.type('#loginPin', '1234');
            await page.click('#loginButton');
            await page.waitForFunction(() => /Logged in|refused|failed/.test(document.getElementById('loginOut').innerText),
                { timeout: 30000 });
            assert.match(await page.$eval('#loginOut', (e) => e.innerText), new RegExp(`Logged in as ${user}$`));
            const session = await page.evaluate(() => fetch('/api/session').then((r) => r.json()));
            assert.deepEqual(session, { user });
            await page.bringToFront();
            await page.screenshot({ path: path.join(ARTIFACTS, `login-${name}-ordelin-server.png`), fullPage: true });
        });

        // One login round in the page: a challenge, the token's answer (or a given one), the check.
        const attempt = (answerOverride) => page.evaluate(async (user, answerOverride) => {
            const post = (p, b) => fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify(b) }).then(async (r) => ({ status: r.status, body: await r.json() }));
            const c = await Ordelin.connect();
            const { body: { challenge } } = await post('/api/challenge', { user });
            const answer = answerOverride ?? await c.Web3DesCrypt(challenge, '1234');
            await c.close();
            const first = await post('/api/login', { user, challenge, answer });
            const again = await post('/api/login', { user, challenge, answer });
            return { first, again };
        }, user, answerOverride ?? null);

        await check(tag('a replayed answer is refused'), async () => {
            const { first, again } = await attempt();
            assert.equal(first.status, 200);
            assert.equal(again.status, 401);
            assert.equal(again.body.error, 'unknown_challenge');
        });

        // Three, as the service throttles the fifth wrong answer from one address.
        await check(tag('three wrong answers lock the user, the right one is then refused'), async () => {
            for (let i = 0; i < 3; i++) {
                const { first } = await attempt('00'.repeat(16));
                assert.deepEqual([first.status, first.body.error], [401, 'login_failed'], `attempt ${i + 1}`);
            }
            const { first } = await attempt();
            assert.equal(first.status, 423);
            assert.equal(first.body.error, 'locked');
            assert.match(service.admin('list'), new RegExp(`^${user}\\tTEST-0\\t.*\\tlocked$`, 'm'));
            service.admin('unlock', user);
            assert.equal((await attempt()).first.status, 200);
        });
    } finally {
        await page.close();
    }
}

// Every folder where the machine could hold a host manifest or a policy is empty.
function systemFoldersChecks() {
    return check('the machine\'s host manifests and policies are out of the suite\'s sight', async () => {
        assert.ok(PRIVATE_NAMESPACE, 'run the suite through tests/browser/run.sh (a private mount namespace)');
        for (const d of SYSTEM_FOLDERS) assert.deepEqual(existsSync(d) ? readdirSync(d) : [], [], d);
    });
}

async function main() {
    const sandbox = new Sandbox();
    // The page's origin, one outside the policy, one the policy will lose, one whose policy
    // has the PIN typed in the dialog; and over https a bank, a shop beside it and a site
    // outside the policy.
    const server = await new ExampleServer().start(['main', 'outside', 'stale', 'dialog']);
    await server.startTls(sandbox.dir, ['bank.example', 'shop.example', 'other.example']);
    let display = null;
    try {
        await systemFoldersChecks();
        try {
            display = await Display.start();
            Object.assign(sandbox.env, display.env());
        } catch (e) {
            console.log(`    no X display: ${e.message}`);
        }
        const allowed = [server.origin, server.origins.stale, server.origins['bank.example'], server.origins['shop.example'],
            { origin: server.origins.dialog, pin: 'dialog' }];
        sandbox.pinentry({ action: 'ok', pin: '1234' });
        console.log(`native program: ${sandbox.bridge}; page origin ${server.origin}` +
            (LoginService.program() ? '' : '; ordelin-server not built: its cases are left out'));
        await staticChecks();
        await patternChecks();
        for (const [name, launch] of [['chromium', launchChromium], ['firefox', launchFirefox]]) {
            if (only.length && !only.some((o) => o === name || !['chromium', 'firefox'].includes(o))) continue;
            // Each browser its own login service (and database), allowed before the
            // extension learns the policy at its start.
            const service = LoginService.program() ? await new LoginService(sandbox, { name, options: ['--lock-after', '3'] }).start() : null;
            sandbox.allowOrigins(service ? [...allowed, service.origin] : allowed, { pinentry: sandbox.fakePinentry });
            let browser;
            try {
                browser = await launch(sandbox);
                await waitForRelay(browser, server.origin);
            } catch (e) {
                await check(`${name}: launch with the unpacked extension, which serves the allowed origin`, () => { throw e; });
                await browser?.close().catch(() => {});
                service?.stop();
                continue;
            }
            try {
                await browserCases(name, browser, sandbox, server, display);
                if (service) await serviceCases(name, browser, sandbox, service);
            } finally {
                await browser.close().catch(() => {});
                service?.stop();
            }
        }
        await deployCases(check, { only, display });
    } finally {
        display?.stop();
        server.stop();
        sandbox.remove();
    }
    console.log(`browser: ${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
    console.error(e);
    console.log(`browser: ${passed} passed, ${failed + 1} failed`);
    process.exit(1);
});
