// Deployment cases: the example page refuses a wrong enrolment code before it
// touches the token; the examples work as installed (from `cmake --install`
// into a temporary prefix, served by ordelin-server); and the extension,
// packed as a signed CRX and as an XPI, force-installed by browser policy from
// a local server, works on the page. The policy files sit at the browsers'
// real system paths inside a private mount namespace, so no browser but the
// test's sees them.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import {
    BUILD, EXTENSION_DIR, ExampleServer, GECKO_ID, LoginService, ROOT, Sandbox, isRoot, launchChromium, tripleDes,
} from './setup.mjs';

const ARTIFACTS = path.join(BUILD, 'browser-artifacts');
const PACK = path.join(ROOT, 'packaging/extension/pack.py');
const POLICY = path.join(ROOT, 'packaging/extension/policy.py');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openExample(browser, url) {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => typeof Ordelin === 'object' && typeof OrdelinLogin === 'object');
    return page;
}

// Enrols with a code on the example page; resolves with the page's answer.
async function enrolOnPage(page, user, pin, code) {
    await page.$eval('#userName', (e, u) => { e.value = u; }, user);
    await page.$eval('#enrolPin', (e) => { e.value = ''; });
    await page.$eval('#enrolCode', (e) => { e.value = ''; });
    await page.$eval('#enrolOut', (e) => { e.innerText = ''; });
    await page.type('#enrolPin', pin);
    await page.type('#enrolCode', code);
    await page.click('#enrolButton');
    await page.waitForFunction(() => /Enrolled|refused|failed/.test(document.getElementById('enrolOut').innerText)
        || document.getElementById('bridgeOut').innerText !== '', { timeout: 30000 });
    return page.$eval('#enrolOut', (e) => e.innerText || document.getElementById('bridgeOut').innerText);
}

async function loginOnPage(page, pin) {
    await page.$eval('#loginPin', (e) => { e.value = ''; });
    await page.$eval('#loginOut', (e) => { e.innerText = ''; });
    await page.type('#loginPin', pin);
    await page.click('#loginButton');
    await page.waitForFunction(() => /Logged in|refused|failed/.test(document.getElementById('loginOut').innerText)
        || document.getElementById('bridgeOut').innerText !== '', { timeout: 30000 });
    return page.$eval('#loginOut', (e) => e.innerText || document.getElementById('bridgeOut').innerText);
}

// The key file (21) of the token in slot 0, as hex.
function tokenKey(sandbox) {
    return sandbox.vzkey('read', '0', '21').trim();
}

// A wrong code on the example page served by ordelin-server: refused before
// the token is written, the enrolled key stays, its login still works.
async function wrongCodeCase(check, browser, name, sandbox, service) {
    await check(`${name}: deploy: a wrong enrolment code leaves the token's key as it was`, async () => {
        sandbox.tokens(0);
        const user = `bob-${name}`;
        const page = await openExample(browser, `${service.origin}/login-browser.html`);
        try {
            const good = service.admin('create-code', user).trim();
            assert.equal(await enrolOnPage(page, user, '1234', good), `Enrolled ${user} with token TEST-0`);
            const before = tokenKey(sandbox);
            const asked = () => sandbox.pinentryLog().some((l) => l.startsWith('CONFIRM'));
            assert.ok(asked(), 'the enrolment did not ask the person first');
            sandbox.pinentry({ action: 'ok', pin: '1234' }); // its log starts anew
            const other = service.admin('create-code', user).trim(); // a live code, but not this one
            const wrong = other.slice(0, -1) + (other.endsWith('0') ? '1' : '0');
            const out = await enrolOnPage(page, user, '1234', wrong);
            assert.match(out, /^The server refused the enrolment code: .*\(the token was not changed\)$/);
            assert.equal(tokenKey(sandbox), before, 'the key on the token changed');
            assert.ok(!asked(), 'the person was asked about an enrolment the server refused');
            assert.match(await loginOnPage(page, '1234'), new RegExp(`Logged in as ${user}$`));
        } finally {
            await page.close();
        }
    });
}

// The examples as `cmake --install` puts them, served from the installed copy.
async function installedExamplesCase(check, browser, name, sandbox, installed) {
    await check(`${name}: deploy: the installed examples, served by ordelin-server, enrol and log in`, async () => {
        sandbox.tokens(0);
        const user = `carol-${name}`;
        const index = await browser.newPage();
        try {
            const r = await index.goto(`${installed.origin}/`);
            assert.equal(r.status(), 200);
            const links = await index.$$eval('a', (as) => as.map((a) => a.getAttribute('href')));
            assert.deepEqual(links, ['login-browser.html', 'login.html']);
        } finally {
            await index.close();
        }
        const page = await openExample(browser, `${installed.origin}/login-browser.html`);
        try {
            const code = installed.admin('create-code', user).trim();
            assert.equal(await enrolOnPage(page, user, '1234', code), `Enrolled ${user} with token TEST-0`);
            assert.match(await loginOnPage(page, '1234'), new RegExp(`Logged in as ${user}$`));
        } finally {
            await page.close();
        }
    });
}

// The library's texts follow the page's language, or the one connect() is given.
async function languageCase(check, browser, name, server) {
    await check(`${name}: deploy: the page library's texts in the page's language or the one asked for`, async () => {
        // The policy leaves this origin out, so the extension does not serve it: every
        // connect fails with EXTENSION_MISSING.
        const page = await openExample(browser, `${server.origins.outside}/login-browser.html`);
        try {
            const texts = await page.evaluate(async () => {
                const message = (options) => Ordelin.connect(options).then(() => null, (e) => `${e.code}: ${e.message}`);
                document.documentElement.lang = 'zh-CN';
                const zh = await message({});
                const asked = await message({ language: 'en' });
                document.documentElement.lang = 'en';
                const en = await message({});
                return { zh, asked, en, code: Ordelin.describeCode(Ordelin.CODES.BAD_PIN, 'zh') };
            });
            assert.match(texts.zh, /^EXTENSION_MISSING: 本页无法在此浏览器中使用 USB 钥匙盘/);
            assert.match(texts.en, /^EXTENSION_MISSING: This page cannot reach a USB key token in this browser/);
            assert.equal(texts.asked, texts.en);
            assert.equal(texts.code, '输入钥匙盘密码错误');
        } finally {
            await page.close();
        }
    });
}

// Serves a folder's files on a free loopback port.
async function fileServer(dir) {
    const requests = [];
    const server = createServer((req, res) => {
        const file = path.join(dir, path.basename(new URL(req.url, 'http://x').pathname));
        requests.push(req.url);
        if (!existsSync(file)) { res.writeHead(404); res.end(); return; }
        const type = file.endsWith('.xml') ? 'text/xml' : file.endsWith('.crx') ? 'application/x-chrome-extension'
            : 'application/x-xpinstall';
        res.writeHead(200, { 'Content-Type': type });
        res.end(readFileSync(file));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { server, requests, url: `http://127.0.0.1:${server.address().port}` };
}

// A program that runs the browser in a private mount namespace where `over`
// (a copy of a system folder with the policy added) is bind-mounted on `target`.
function namespaceWrapper(dir, name, browser, over, target) {
    const file = path.join(dir, name);
    const unshare = isRoot() ? 'unshare --mount' : 'unshare --map-root-user --mount';
    writeFileSync(file, `#!/bin/sh\nexec ${unshare} sh -c 'mount --make-rprivate / && mount --bind "$0" "$1" && shift && exec "$@"' ` +
        `"${over}" "${target}" "${browser}" "$@"\n`, { mode: 0o755 });
    return file;
}

function namespacesWork() {
    const unshare = isRoot() ? ['--mount'] : ['--map-root-user', '--mount'];
    return spawnSync('unshare', [...unshare, 'true']).status === 0;
}

// Waits until the page sees the extension: a force-installed one arrives a
// moment after the browser starts.
async function waitForExtension(page, url, ms = 30000) {
    const until = Date.now() + ms;
    for (;;) {
        await page.goto(url);
        await page.waitForFunction(() => typeof Ordelin === 'object');
        const found = await page.evaluate(() => Ordelin.connect({ timeoutMs: 3000 }).then((c) => c.close().then(() => true),
            (e) => e.code));
        if (found === true) return;
        if (found !== 'EXTENSION_MISSING' || Date.now() > until) throw new Error(`no extension on the page: ${found}`);
        await sleep(250);
    }
}

// The example page with the stand-in server: enrol a fresh token, log in, check
// the answer, keep a screenshot.
async function enrolAndLogIn(page, sandbox, server, user, screenshot) {
    sandbox.tokens(0);
    await page.reload();
    await page.waitForFunction(() => typeof OrdelinLogin === 'object');
    assert.equal(await enrolOnPage(page, user, '1234', server.enrolmentCode(user)), `Enrolled ${user} with token TEST-0`);
    assert.match(await loginOnPage(page, '1234'), new RegExp(`Logged in as ${user}$`));
    const login = server.logins.at(-1);
    assert.equal(login.answer, tripleDes(server.users.get(user).key, login.challenge));
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.bringToFront();
    await page.screenshot({ path: path.join(ARTIFACTS, screenshot), fullPage: true });
}

async function managedChromiumCase(check, sandbox, server, work) {
    await check('chromium: deploy: a signed CRX force-installed by policy from a local update URL works on the page', async () => {
        const files = path.join(work, 'crx');
        const key = path.join(work, 'crx-test-key.pem');
        execFileSync('openssl', ['genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048', '-out', key], { stdio: 'ignore' });
        const host = await fileServer(files);
        try {
            const version = JSON.parse(readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8')).version;
            const crxName = `ordelin-extension-${version}.crx`;
            const id = execFileSync('python3', [PACK, '--source', EXTENSION_DIR, '--out', files, '--crx-key', key,
                '--codebase', `${host.url}/${crxName}`], { encoding: 'utf8' }).trim();
            assert.match(id, /^[a-p]{32}$/);
            // This copy's ID is its key's: the host manifest must name it.
            const profile = path.join(work, 'managed-profile');
            mkdirSync(profile, { recursive: true });
            execFileSync(sandbox.bridge, ['install', '--user-data-dir', profile, '--extension-id', id], { env: sandbox.env, stdio: 'ignore' });
            const etc = path.join(work, 'etc-chromium');
            cpSync('/etc/chromium', etc, { recursive: true });
            const managed = path.join(etc, 'policies/managed');
            mkdirSync(managed, { recursive: true });
            execFileSync('python3', [POLICY, '--out', managed, '--extension-id', id,
                '--update-url', `${host.url}/ordelin-extension-${version}.xml`]);
            const chromium = namespaceWrapper(work, 'chromium-managed', '/usr/lib/chromium/chromium', etc, '/etc/chromium');
            const browser = await puppeteer.launch({
                executablePath: chromium,
                headless: true,
                userDataDir: profile,
                env: sandbox.env,
                args: isRoot() ? ['--no-sandbox'] : [],
                ignoreDefaultArgs: ['--disable-extensions', '--disable-background-networking'],
            });
            try {
                const page = await browser.newPage();
                await waitForExtension(page, `${server.origin}/login-browser.html`);
                assert.ok(host.requests.some((r) => r.endsWith('.crx')), `the CRX was not fetched: ${host.requests}`);
                await enrolAndLogIn(page, sandbox, server, 'dave', 'login-chromium-managed.png');
            } finally {
                await browser.close().catch(() => {});
            }
        } finally {
            host.server.close();
        }
    });
}

async function managedFirefoxCase(check, sandbox, server, work) {
    await check('firefox: deploy: the XPI force-installed by policy works on the page', async () => {
        const version = JSON.parse(readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8')).version;
        const xpi = path.join(BUILD, 'extension', `ordelin-extension-${version}.xpi`);
        assert.ok(existsSync(xpi), `${xpi} is not built`);
        const distribution = path.join(work, 'distribution');
        cpSync('/usr/share/firefox-esr/distribution', distribution, { recursive: true });
        // The test's XPI is unsigned; a release one is signed by Mozilla and
        // needs no such preference.
        execFileSync('python3', [POLICY, '--out', distribution, '--firefox-id', GECKO_ID,
            '--xpi-url', `file://${xpi}`, '--firefox-unsigned']);
        const firefox = namespaceWrapper(work, 'firefox-managed', '/usr/bin/firefox-esr', distribution,
            '/usr/share/firefox-esr/distribution');
        const profile = path.join(work, 'managed-firefox');
        mkdirSync(profile, { recursive: true });
        const browser = await puppeteer.launch({
            browser: 'firefox', executablePath: firefox, headless: true, userDataDir: profile, env: sandbox.env,
        });
        try {
            const page = await browser.newPage();
            await waitForExtension(page, `${server.origin}/login-browser.html`);
            await enrolAndLogIn(page, sandbox, server, 'erin', 'login-firefox-managed.png');
        } finally {
            await browser.close().catch(() => {});
        }
    });
}

// `cmake --install` of the build into a temporary prefix, and ordelin-server
// serving the examples from there.
async function installedService(sandbox, work) {
    const prefix = path.join(work, 'prefix');
    execFileSync('cmake', ['--install', BUILD, '--prefix', prefix], { stdio: 'ignore' });
    const examples = path.join(prefix, 'share/ordelin/examples');
    const service = new LoginService(sandbox, { examples, name: 'installed' });
    return service.start();
}

// display: the suite's X display, which the native program needs to show its dialog.
export async function deployCases(check, { only = [], display = null } = {}) {
    const wants = (browser) => !only.length || only.some((o) => o === browser || !['chromium', 'firefox'].includes(o));
    const sandbox = new Sandbox();
    if (display) Object.assign(sandbox.env, display.env());
    const work = mkdtempSync(path.join(tmpdir(), 'ordelin-deploy-'));
    const server = await new ExampleServer().start();
    const services = [];
    try {
        let service = null;
        let installed = null;
        if (LoginService.program()) {
            service = await new LoginService(sandbox).start();
            services.push(service);
            installed = await installedService(sandbox, work);
            services.push(installed);
        }
        // Enrolment asks the person first, as by default; the suite's pinentry allows it.
        sandbox.pinentry({ action: 'ok', pin: '1234' });
        sandbox.allowOrigins([server.origin, ...services.map((s) => s.origin)], { pinentry: sandbox.fakePinentry });
        if (wants('chromium')) {
            const browser = await launchChromium(sandbox);
            try {
                await languageCase(check, browser, 'chromium', server);
                if (service) await wrongCodeCase(check, browser, 'chromium', sandbox, service);
                if (installed) await installedExamplesCase(check, browser, 'chromium', sandbox, installed);
            } finally {
                await browser.close().catch(() => {});
            }
        }
        if (!namespacesWork()) {
            await check('deploy: force-install by policy', () => { throw new Error('no private mount namespace (unshare --mount) here'); });
            return;
        }
        if (wants('chromium')) await managedChromiumCase(check, sandbox, server, work);
        if (wants('firefox')) await managedFirefoxCase(check, sandbox, server, work);
    } finally {
        for (const s of services) s.stop();
        server.stop();
        sandbox.remove();
        rmSync(work, { recursive: true, force: true });
    }
}
