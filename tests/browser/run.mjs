// End to end: the example page and the page library in Debian's Chromium and Firefox
// (headless), the unpacked extension, the native program and the software token in a
// throwaway store. Prints one line per case and ends with "N passed, M failed".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import {
    BUILD, EXTENSION_DIR, EXTENSION_ID, PROJECT_VERSION, ROOT, ExampleServer, LoginService, Sandbox, chromiumIdOfKey,
    launchChromium, launchFirefox, tool, tripleDes,
} from './setup.mjs';
import { deployCases } from './deploy_cases.mjs';

const ARTIFACTS = path.join(BUILD, 'browser-artifacts');
// Where the browsers look when the profile's or the home's manifest is missing.
const SYSTEM_MANIFESTS = {
    chromium: '/etc/chromium/native-messaging-hosts/org.ordelin.bridge.json',
    firefox: '/usr/lib/mozilla/native-messaging-hosts/org.ordelin.bridge.json',
};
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

// Runs calls on one object made by connect(); the page's message boxes are collected.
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
        for (const [name, ...args] of calls) {
            try {
                const r = await c[name](...args);
                results.push(r === undefined ? null : r);
            } catch (e) {
                return { stage: name, error: e.code, message: e.message, results, boxes };
            }
        }
        return { results, boxes };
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

async function browserCases(name, browser, sandbox, server) {
    const page = await openPage(browser, `${server.origin}/login-browser.html`);
    const tag = (c) => `${name}: ${c}`;

    await check(tag('the ES module gives the objects of the plain script'), async () => {
        const same = await page.evaluate(async () => {
            const m = await import('/ordelin.mjs');
            return m.default === window.Ordelin && m.Ordelin === window.Ordelin && m.OrdelinError === window.OrdelinError &&
                Ordelin.METHODS.length;
        });
        assert.equal(same, 15);
    });

    await check(tag('enrol with a one-time code and log in on the example page; answer is triple DES under the key'), async () => {
        sandbox.tokens(0);
        const user = '张三';
        const code = server.enrolmentCode(user);
        await page.reload();
        await page.waitForFunction(() => typeof Ordelin === 'object');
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
        await page.reload();
        await page.waitForFunction(() => typeof Ordelin === 'object');
        await page.click('#silent');
        for (const [slots, want] of [[[], '0 tokens inserted: insert exactly one.'], [[0], 'Token TEST-0'],
            [[0, 1], '2 tokens inserted: insert exactly one.']]) {
            sandbox.tokens(...slots);
            await page.$eval('#tokenOut', (e) => { e.innerText = ''; });
            await page.click('#tokenButton');
            await page.waitForFunction(() => !['', '…'].includes(document.getElementById('tokenOut').innerText));
            assert.equal(await page.$eval('#tokenOut', (e) => e.innerText), want);
        }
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
        const got = await page.evaluate(async () => {
            const boxes = { a: 0, b: 0 };
            const a = await Ordelin.connect({ onMessageBox: () => { boxes.a++; } });
            const b = await Ordelin.connect({ onMessageBox: () => { boxes.b++; } });
            await a.WebShowInternalMsg(false);
            await b.WebShowInternalMsg(true);
            await a.WebGetKeySn();
            await b.WebGetKeySn();
            return { boxes, codeA: await a.WebGetErrorCode() };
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
            return (await Promise.all(jobs)).filter((_, i) => i % 2 === 1);
        });
        assert.deepEqual(order, Array.from({ length: 12 }, (_, i) => `data ${i}`));
    });

    await check(tag('an origin not in the policy is refused, in a page and in a frame of another origin'), async () => {
        const other = await openPage(browser, `${server.localhostOrigin}/login-browser.html`);
        try {
            const got = await runCalls(other, [['WebKeyExist']]);
            assert.equal(got.error, 'ORIGIN_NOT_ALLOWED');
            // An origin the page names itself changes nothing.
            const claimed = await other.evaluate((origin) => new Promise((resolve) => {
                addEventListener('message', (ev) => {
                    if (ev.data && ev.data.dir === 'reply' && ev.data.id === 77) resolve(ev.data.error && ev.data.error.code);
                });
                postMessage({ ordelin: 1, dir: 'request', id: 77, object: 'claimed', type: 'hello', library: Ordelin.VERSION, origin }, '*');
            }), server.origin);
            assert.equal(claimed, 'origin_not_allowed');
        } finally {
            await other.close();
        }
        // A frame of the refused origin inside the allowed page: connect runs under the
        // frame's own origin, and what the frame posts to its parent is not relayed.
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
        assert.equal(inFrame.error, 'ORIGIN_NOT_ALLOWED');
        await frame.evaluate(() => {
            window.parent.postMessage({ ordelin: 1, dir: 'request', id: 424242, object: 'forged', type: 'hello', library: '1.0.0' }, '*');
            window.parent.postMessage({ ordelin: 1, dir: 'request', id: 424242, object: 'forged', type: 'call', call: ['WebKeyExist'],
                session: { library: '1.0.0', replay: [] } }, '*');
        });
        await sleep(700);
        assert.deepEqual(await page.evaluate(() => window.forgedReplies), []);
        await page.evaluate(() => document.getElementById('foreign').remove());
    });

    await check(tag('typed errors: extension missing, native program missing or failing, versions, timeout, exit'), async () => {
        const texts = {};
        const noExtension = await openPage(browser, `${server.noExtensionOrigin}/login-browser.html`);
        try {
            const got = await runCalls(noExtension, [['WebKeyExist']]);
            assert.equal(got.error, 'EXTENSION_MISSING');
            texts.EXTENSION_MISSING = got.message;
        } finally {
            await noExtension.close();
        }
        const cases = [
            [null, {}, 'connect', 'HOST_MISSING'],
            ['broken', {}, 'connect', 'HOST_MISSING'],
            ['old', {}, 'connect', 'VERSION_MISMATCH'],
            ['silent', { timeoutMs: 400 }, 'connect', 'TIMEOUT'],
            ['exitOnCall', {}, 'WebKeyExist', 'HOST_EXITED'],
        ];
        try {
            for (const [host, options, stage, code] of cases) {
                if (host === null && existsSync(SYSTEM_MANIFESTS[name])) {
                    throw new Error(`${SYSTEM_MANIFESTS[name]} is installed: ${name} finds the native program through it`);
                }
                sandbox.useHost(host);
                const got = await runCalls(page, [['WebKeyExist']], options);
                assert.deepEqual([got.stage, got.error], [stage, code], `host ${host}`);
                texts[code] = got.message;
            }
        } finally {
            sandbox.useHost('bridge');
        }
        sandbox.tokens(0);
        // Built in the page: sending 80 MiB into it from here would take seconds.
        for (const size of [70 * 1024, 80 * 1024 * 1024]) {
            const code = await page.evaluate(async (size) => {
                const c = await Ordelin.connect();
                return c.WebSaveUserData('x'.repeat(size)).then(() => 'saved', (e) => e.code);
            }, size);
            assert.equal(code, 'REQUEST_TOO_LARGE', `${size} bytes`);
        }
        assert.notEqual(texts.EXTENSION_MISSING, texts.HOST_MISSING);
        for (const t of Object.values(texts)) assert.ok(t.length > 20);
    });

    await check(tag('the native program killed between calls: the next call starts a new one in the object\'s mode'), async () => {
        sandbox.tokens(0);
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

        await check(tag('the background worker stopped and started again: an object goes on in its mode'), async () => {
            sandbox.tokens(0);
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
        });
    }
    await page.close();
}

// Against the project's login service: the example page enrols with an administrator's
// one-time code and logs in; the service refuses a replayed answer and locks a user
// after five wrong answers.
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

        await check(tag('five wrong answers lock the user, the right one is then refused'), async () => {
            for (let i = 0; i < 5; i++) {
                const { first } = await attempt('00'.repeat(16));
                assert.equal(first.body.error, i < 4 ? 'wrong_answer' : first.body.error, `attempt ${i + 1}`);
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

async function main() {
    const sandbox = new Sandbox();
    const server = await new ExampleServer().start();
    let service = null;
    try {
        if (LoginService.program()) service = await new LoginService(sandbox).start();
        sandbox.allowOrigins(service ? [server.origin, service.origin] : [server.origin]);
        console.log(`native program: ${sandbox.bridge}; page origin ${server.origin}` +
            (service ? `; ordelin-server at ${service.origin}` : '; ordelin-server not built: its cases are left out'));
        await staticChecks();
        for (const [name, launch] of [['chromium', launchChromium], ['firefox', launchFirefox]]) {
            if (only.length && !only.some((o) => o === name || !['chromium', 'firefox'].includes(o))) continue;
            let browser;
            try {
                browser = await launch(sandbox);
            } catch (e) {
                await check(`${name}: launch with the unpacked extension`, () => { throw e; });
                continue;
            }
            try {
                await browserCases(name, browser, sandbox, server);
                if (service) await serviceCases(name, browser, sandbox, service);
            } finally {
                await browser.close().catch(() => {});
            }
        }
        await deployCases(check, { only });
    } finally {
        service?.stop();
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
