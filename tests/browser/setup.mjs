// What the browser tests and the benchmark share: a throwaway home with the token
// store, the origin policy and the host manifests; the HTTP server for examples/;
// the browsers launched with the unpacked extension.
//
// Inside run.sh's private mount namespace (ORDELIN_BROWSER_PRIVATE=1) the origin
// policy is the machine policy at its real path, /etc/ordelin/bridge.json, which
// there is a folder of the suite's own; elsewhere (bench.mjs run by hand) it is a
// file of the sandbox named by ORDELIN_BRIDGE_POLICY.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes, createCipheriv } from 'node:crypto';
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createTlsServer } from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BUILD = path.resolve(process.env.ORDELIN_BUILD_DIR ?? path.join(ROOT, 'build/release'));
export const BIN = path.join(BUILD, 'bin');
export const EXTENSION_DIR = path.join(ROOT, 'browser/extension');
export const EXTENSION_ID = readFileSync(path.join(EXTENSION_DIR, 'EXTENSION_ID'), 'utf8').trim();
export const GECKO_ID = JSON.parse(readFileSync(path.join(EXTENSION_DIR, 'manifest.json'), 'utf8'))
    .browser_specific_settings.gecko.id;
export const HOST_NAME = 'org.ordelin.bridge';
export const PROJECT_VERSION = /project\s*\(\s*Ordelin[^)]*VERSION\s+([0-9.]+)/i
    .exec(readFileSync(path.join(ROOT, 'CMakeLists.txt'), 'utf8'))[1];
// The program itself: the /usr/bin wrapper adds flags from /etc/chromium.d.
const CHROMIUM = '/usr/lib/chromium/chromium';
// Names the browsers resolve to 127.0.0.1, served over https by ExampleServer.startTls.
export const HOST_NAMES = ['bank.example', 'shop.example', 'other.example'];
export const PRIVATE_NAMESPACE = process.env.ORDELIN_BROWSER_PRIVATE === '1';
const MACHINE_POLICY = '/etc/ordelin/bridge.json';
const FIREFOX = '/usr/bin/firefox-esr';

export function tool(name) {
    const file = path.join(BIN, name);
    if (!existsSync(file)) throw new Error(`${file} is not built`);
    return file;
}

// The native program of the build, or the one ORDELIN_BRIDGE names.
export function bridgeProgram() {
    const file = path.resolve(process.env.ORDELIN_BRIDGE ?? path.join(BIN, 'ordelin-bridge'));
    if (!existsSync(file)) throw new Error(`${file} is not built`);
    return file;
}

export class Sandbox {
    constructor() {
        this.dir = mkdtempSync(path.join(tmpdir(), 'ordelin-browser-'));
        this.home = path.join(this.dir, 'home');
        this.store = path.join(this.dir, 'store');
        this.policy = PRIVATE_NAMESPACE ? MACHINE_POLICY : path.join(this.dir, 'bridge.json');
        this.chromiumProfile = path.join(this.dir, 'chromium');
        this.firefoxProfile = path.join(this.dir, 'firefox');
        this.hosts = path.join(this.dir, 'hosts');
        for (const d of [this.home, this.store, this.chromiumProfile, this.firefoxProfile, this.hosts]) {
            mkdirSync(d, { recursive: true });
        }
        this.bridge = bridgeProgram();
        this.nullHost = path.join(this.hosts, 'null-host');
        execFileSync('cc', ['-O2', `-DHOST_VERSION="${PROJECT_VERSION}"`, '-o', this.nullHost,
            path.join(ROOT, 'tests/browser/hosts/null-host.c')]);
        this.programs = {
            bridge: this.bridge,
            null: this.nullHost,
            silent: this.script('silent-host', `NULL_HOST_MODE=silent exec "${this.nullHost}" "$@"`),
            old: this.script('old-host', `NULL_HOST_MODE=old exec "${this.nullHost}" "$@"`),
            protocol1: this.script('protocol1-host', `NULL_HOST_MODE=protocol1 exec "${this.nullHost}" "$@"`),
            exitOnCall: this.script('exit-host', `NULL_HOST_MODE=exit-on-call exec "${this.nullHost}" "$@"`),
            unknownError: this.script('unknown-error-host', `NULL_HOST_MODE=unknown-error exec "${this.nullHost}" "$@"`),
            broken: this.script('broken-host', 'exit 3'),
        };
        // The bridge tests' pinentry stand-in, which the policy names; what it answers is
        // read at each start from a file that pinentry() writes, as the browsers' (and so
        // the native program's) environment is fixed at their launch.
        this.pinentryControl = path.join(this.dir, 'pinentry-control');
        this.pinentryLogFile = path.join(this.dir, 'pinentry.log');
        this.fakePinentry = this.script('fake-pinentry', `set -a; . "${this.pinentryControl}"; set +a\n` +
            '[ -z "$FAKE_DELAY" ] || sleep "$FAKE_DELAY"\n' +
            `exec sh "${path.join(ROOT, 'tests/bridge/fake-pinentry.sh')}"`);
        this.env = Object.assign({}, process.env, {
            HOME: this.home,
            XDG_CONFIG_HOME: path.join(this.home, '.config'),
            XDG_CACHE_HOME: path.join(this.home, '.cache'),
            VZ_STORE: this.store,
            ORDELIN_BRIDGE_POLICY: this.policy,
        });
        if (PRIVATE_NAMESPACE) delete this.env.ORDELIN_BRIDGE_POLICY;
        this.useHost('bridge');
    }

    script(name, body) {
        const file = path.join(this.hosts, name);
        writeFileSync(file, `#!/bin/sh\n${body}\n`);
        chmodSync(file, 0o755);
        return file;
    }

    // The native program's own install and uninstall, into this sandbox's profile and home.
    installBridge(verb) {
        for (const where of [['--browser', 'chromium', '--user-data-dir', this.chromiumProfile], ['--browser', 'firefox', '--user']]) {
            execFileSync(this.bridge, [verb, ...where], { env: this.env, stdio: 'ignore' });
        }
    }

    // Points both browsers' host manifests at one of the programs; null removes them.
    // The browsers read the manifest again at every connect.
    useHost(which) {
        const chromium = path.join(this.chromiumProfile, 'NativeMessagingHosts', `${HOST_NAME}.json`);
        const firefox = path.join(this.home, '.mozilla/native-messaging-hosts', `${HOST_NAME}.json`);
        if (which === null || which === 'bridge') {
            this.installBridge(which === null ? 'uninstall' : 'install');
            if (which === null && (existsSync(chromium) || existsSync(firefox))) throw new Error('uninstall left a manifest');
            return;
        }
        const common = { name: HOST_NAME, description: 'Ordelin bridge (test)', path: this.programs[which], type: 'stdio' };
        mkdirSync(path.dirname(chromium), { recursive: true });
        mkdirSync(path.dirname(firefox), { recursive: true });
        writeFileSync(chromium, JSON.stringify(Object.assign({}, common, { allowed_origins: [`chrome-extension://${EXTENSION_ID}/`] })));
        writeFileSync(firefox, JSON.stringify(Object.assign({}, common, { allowed_extensions: [GECKO_ID] })));
    }

    // entries: origins, or {origin, pin, confirm} objects; more: other fields of the policy.
    // The null host answers the extension's patterns question with the same origins,
    // as of the browser's launch.
    allowOrigins(entries, more = {}) {
        writeFileSync(this.policy, JSON.stringify(Object.assign({ allowed_origins: entries }, more)));
        const origins = entries.map((e) => (typeof e === 'string' ? e : e.origin));
        this.env.NULL_HOST_PATTERNS = JSON.stringify(origins.map((o) => `${o}/*`));
    }

    // What the fake pinentry answers from now on: {action, pin, newPin}, after delay
    // seconds (the person reading); its log starts anew.
    pinentry({ action, pin, newPin = '5678', delay = '' }) {
        const quote = (v) => `'${String(v).replace(/'/g, "'\\''")}'`;
        writeFileSync(this.pinentryControl, `FAKE_ACTION=${quote(action)}\nFAKE_PIN=${quote(pin)}\n` +
            `FAKE_NEW_PIN=${quote(newPin)}\nFAKE_DELAY=${quote(delay)}\nFAKE_LOG=${quote(this.pinentryLogFile)}\n`);
        rmSync(this.pinentryLogFile, { force: true });
    }

    pinentryLog() {
        return existsSync(this.pinentryLogFile) ? readFileSync(this.pinentryLogFile, 'utf8').split('\n') : [];
    }

    vzkey(...args) {
        return execFileSync(tool('vzkey'), ['--store', this.store, ...args], { encoding: 'utf8' });
    }

    // A fresh store with tokens in the given slots, each with PIN 1234.
    tokens(...slots) {
        rmSync(this.store, { recursive: true, force: true });
        mkdirSync(this.store);
        for (const s of slots) this.vzkey('init', String(s), '--serial', `TEST-${s}`, '--pin', '1234');
    }

    // The same calls through `ordelin --script`, the reference the browser must match.
    reference(calls) {
        const r = spawnSync(tool('ordelin'), ['--script'], {
            input: calls.map((c) => JSON.stringify(c)).join('\n') + '\n', env: this.env, encoding: 'utf8',
        });
        return r.stdout.trim().split('\n').map((l) => JSON.parse(l));
    }

    // Processes of the native program that this sandbox's browsers started.
    hostPids() {
        const out = [];
        for (const pid of readdirNumbers('/proc')) {
            try {
                const environ = readFileSync(`/proc/${pid}/environ`, 'latin1');
                const argv = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
                if (environ.includes(`VZ_STORE=${this.store}\0`) && argv[0] === this.bridge) out.push(pid);
            } catch {
                // gone meanwhile, or not ours
            }
        }
        return out;
    }

    // The resident memory of processes in KiB: all their pages (shared ones counted in
    // each), or their proportional share.
    static residentKiB(pids, { proportional = false } = {}) {
        let total = 0;
        for (const pid of pids) {
            try {
                total += proportional
                    ? Number(/^Pss:\s*(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1])
                    : Number(/VmRSS:\s*(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
            } catch {
                // gone meanwhile
            }
        }
        return total;
    }

    remove() {
        if (PRIVATE_NAMESPACE) rmSync(this.policy, { force: true });
        rmSync(this.dir, { recursive: true, force: true });
    }
}

function readdirNumbers(dir) {
    return execFileSync('ls', [dir], { encoding: 'utf8' }).split('\n').filter((n) => /^\d+$/.test(n)).map(Number);
}

export function tripleDes(keyHex, text) {
    const c = createCipheriv('des-ede3', Buffer.from(keyHex, 'hex'), null);
    return Buffer.concat([c.update(Buffer.from(text, 'utf8')), c.final()]).toString('hex').toUpperCase();
}

// Serves examples/ (the page library beside them) and, unless a real service runs,
// a stand-in for the login service's endpoints that checks answers with OpenSSL's
// triple DES: enrolment guarded by a one-time code, single-use challenges.
export class ExampleServer {
    // isolated: cross-origin isolation headers, which give the page finer timers.
    constructor({ isolated = false } = {}) {
        this.isolated = isolated;
        this.users = new Map(); // user -> { key, serial }
        this.codes = new Map(); // code -> user
        this.challenges = new Map(); // challenge -> user
        this.logins = [];
        this.servers = [];
    }

    enrolmentCode(user) {
        const code = randomBytes(8).toString('hex');
        this.codes.set(code, user);
        return code;
    }

    async handle(req, res) {
        const url = new URL(req.url, 'http://x');
        const send = (status, body, type = 'application/json') => {
            const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
            if (this.isolated) {
                headers['Cross-Origin-Opener-Policy'] = 'same-origin';
                headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
            }
            res.writeHead(status, headers);
            res.end(type === 'application/json' ? JSON.stringify(body) : body);
        };
        if (url.pathname.startsWith('/api/')) {
            let body = {};
            if (req.method === 'POST') {
                let text = '';
                for await (const chunk of req) text += chunk;
                try { body = JSON.parse(text); } catch { return send(400, { error: 'bad_request' }); }
            }
            switch (url.pathname) {
            case '/api/health': return send(200, { ok: true });
            case '/api/enrol/check':
                if (this.codes.get(body.code) !== body.user) return send(403, { error: 'bad_code', message: 'no live enrolment code for this user' });
                return send(200, { ok: true });
            case '/api/enrol':
                if (this.codes.get(body.code) !== body.user) return send(403, { error: 'bad_code', message: 'no live enrolment code for this user' });
                this.codes.delete(body.code);
                this.users.set(body.user, { key: body.key, serial: body.serial });
                return send(200, { ok: true, user: body.user });
            case '/api/challenge': {
                const challenge = randomBytes(16).toString('hex');
                this.challenges.set(challenge, body.user);
                return send(200, { challenge, expiresIn: 120 });
            }
            case '/api/login': {
                const user = this.users.get(body.user);
                const owner = this.challenges.get(body.challenge);
                this.challenges.delete(body.challenge);
                const ok = user && owner === body.user && tripleDes(user.key, body.challenge) === String(body.answer).toUpperCase();
                this.logins.push({ user: body.user, challenge: body.challenge, answer: body.answer, ok: Boolean(ok) });
                return ok ? send(200, { ok: true, result: 'accepted', user: body.user }) : send(403, { error: 'wrong_answer', message: 'login refused' });
            }
            default: return send(404, { error: 'not_found' });
            }
        }
        const rel = url.pathname === '/' ? 'login-browser.html' : url.pathname.slice(1);
        const file = path.join(ROOT, 'examples', path.normalize(rel));
        if (!file.startsWith(path.join(ROOT, 'examples') + path.sep) || !existsSync(file)) return send(404, 'not found', 'text/plain');
        const type = file.endsWith('.html') ? 'text/html; charset=utf-8' : file.endsWith('.js') || file.endsWith('.mjs') ? 'text/javascript' : 'application/octet-stream';
        send(200, readFileSync(file), type);
    }

    // Listens on one port of 127.0.0.1 per name; `origin` is the first, the page's.
    // The same port under the name localhost is another origin.
    async start(names = ['main', 'outside']) {
        this.origins = {};
        for (const name of names) {
            const server = createServer((req, res) => {
                this.handle(req, res).catch(() => { res.writeHead(500); res.end(); });
            });
            await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
            this.servers.push(server);
            this.origins[name] = `http://127.0.0.1:${server.address().port}`;
        }
        this.port = this.servers[0].address().port;
        this.origin = this.origins[names[0]];
        this.localhostOrigin = `http://localhost:${this.port}`;
        return this;
    }

    // The same pages over https on one port of 127.0.0.1 under each host name, with a
    // throwaway certificate; the browsers map the names to 127.0.0.1 (HOST_NAMES).
    async startTls(dir, hostNames) {
        const key = path.join(dir, 'tls.key');
        const cert = path.join(dir, 'tls.pem');
        execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
            '-subj', `/CN=${hostNames[0]}`, '-addext', `subjectAltName=${hostNames.map((n) => `DNS:${n}`).join(',')}`],
        { stdio: 'ignore' });
        const server = createTlsServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
            this.handle(req, res).catch(() => { res.writeHead(500); res.end(); });
        });
        await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
        this.servers.push(server);
        for (const n of hostNames) this.origins[n] = `https://${n}:${server.address().port}`;
        return this;
    }

    stop() {
        for (const s of this.servers) {
            s.closeAllConnections?.();
            s.close();
        }
    }
}

export function isRoot() {
    return typeof process.geteuid === 'function' && process.geteuid() === 0;
}

// extension: false gives the same browser without the extension, in a profile of its own.
export async function launchChromium(sandbox, { extension = true } = {}) {
    const browser = await puppeteer.launch({
        executablePath: CHROMIUM,
        headless: true,
        protocolTimeout: 60000,
        pipe: true,
        enableExtensions: extension ? [EXTENSION_DIR] : false,
        userDataDir: extension ? sandbox.chromiumProfile : mkdtempSync(path.join(sandbox.dir, 'chromium-plain-')),
        env: sandbox.env,
        args: [`--host-resolver-rules=${HOST_NAMES.map((n) => `MAP ${n} 127.0.0.1`).join(', ')}`, '--ignore-certificate-errors',
            ...(isRoot() ? ['--no-sandbox'] : [])],
    });
    if (extension) {
        await browser.waitForTarget((t) => t.type() === 'service_worker' && t.url().startsWith(`chrome-extension://${EXTENSION_ID}/`), { timeout: 30000 });
    }
    return browser;
}

export async function launchFirefox(sandbox, { extension = true, prefs = {} } = {}) {
    const browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: FIREFOX,
        headless: true,
        protocolTimeout: 60000,
        userDataDir: extension ? sandbox.firefoxProfile : mkdtempSync(path.join(sandbox.dir, 'firefox-plain-')),
        env: sandbox.env,
        acceptInsecureCerts: true,
        extraPrefsFirefox: Object.assign({ 'privacy.reduceTimerPrecision': false, 'network.dns.localDomains': HOST_NAMES.join(',') },
            prefs),
    });
    if (extension) await browser.installExtension(EXTENSION_DIR);
    return browser;
}

// Whether the content script answers a probe in this page within ms.
export function relayAnswers(page, ms = 300) {
    return page.evaluate((ms) => new Promise((resolve) => {
        const timer = setTimeout(() => { removeEventListener('message', on); resolve(false); }, ms);
        function on(ev) {
            if (ev.source === window && ev.data && ev.data.ordelin === 1 && ev.data.dir === 'ready') {
                clearTimeout(timer);
                removeEventListener('message', on);
                resolve(true);
            }
        }
        addEventListener('message', on);
        postMessage({ ordelin: 1, dir: 'probe' }, '*');
    }), ms);
}

// Waits until the extension has learnt the policy and serves the allowed origin:
// the background registers its content script when it starts, after the launch.
export async function waitForRelay(browser, origin, ms = 20000) {
    const page = await browser.newPage();
    try {
        const until = Date.now() + ms;
        for (;;) {
            await page.goto(`${origin}/login-browser.html`);
            if (await relayAnswers(page)) return;
            if (Date.now() > until) throw new Error(`the extension did not serve ${origin} within ${ms} ms`);
        }
    } finally {
        await page.close();
    }
}

export function chromiumIdOfKey(keyBase64) {
    const hex = createHash('sha256').update(Buffer.from(keyBase64, 'base64')).digest('hex').slice(0, 32);
    return Array.from(hex, (d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

// The project's login service (ordelin-server) on a free loopback port, with a fresh
// master key and an initialised SQLite file in the sandbox. ORDELIN_SERVER names another build of it.
export class LoginService {
    static program() {
        const file = process.env.ORDELIN_SERVER ?? path.join(BIN, 'ordelin-server');
        return existsSync(file) ? path.resolve(file) : null;
    }

    // examples: the folder it serves (by default a copy of examples/ with the page
    // library's files in place of the links, which the service does not follow out of
    // its folder); name: its own key and database files, for a second service in the
    // same sandbox; options: more of the service's options, such as ['--lock-after', '3'].
    constructor(sandbox, { examples = null, name = '', options = [] } = {}) {
        this.file = LoginService.program();
        this.options = options;
        this.examples = examples ?? path.join(sandbox.dir, 'examples');
        if (!examples && !existsSync(this.examples)) {
            cpSync(path.join(ROOT, 'examples'), this.examples, { recursive: true, dereference: true });
        }
        this.env = Object.assign({}, sandbox.env, {
            ORDELIN_MASTER_KEY: path.join(sandbox.dir, `${name ? `${name}-` : ''}master.key`),
            ORDELIN_DB: `sqlite:${path.join(sandbox.dir, `${name ? `${name}-` : ''}login.db`)}`,
        });
        execFileSync(this.file, ['new-master-key', this.env.ORDELIN_MASTER_KEY], { env: this.env });
        // serve needs the database made first.
        execFileSync(this.file, ['init'], { env: this.env, stdio: 'ignore' });
    }

    async start() {
        this.child = spawn(this.file, [...this.options, 'serve', '--port', '0', '--examples', this.examples],
            { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
        // Its log, kept to be shown if it ends early.
        this.log = '';
        this.child.stderr.on('data', (d) => { this.log = (this.log + d).slice(-4000); });
        const first = await new Promise((resolve, reject) => {
            let out = '';
            this.child.stdout.on('data', (d) => {
                out += d;
                if (out.includes('\n')) resolve(out.split('\n')[0]);
            });
            this.child.once('close', (code) => reject(new Error(`ordelin-server exited with ${code}: ${this.log.trim()}`)));
        });
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(first);
        if (!m) throw new Error(`ordelin-server said: ${first}`);
        this.origin = m[1];
        this.child.once('exit', (code, signal) => {
            if (!this.stopping) console.log(`    ordelin-server ended early: exit ${code}, signal ${signal}\n${this.log}`);
        });
        return this;
    }

    admin(...args) {
        // Its audit line on stderr is left out; a failure's message is in the error thrown.
        return execFileSync(this.file, args, { env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    }

    stop() {
        this.stopping = true;
        this.child?.kill('SIGTERM');
    }
}
