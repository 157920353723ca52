// Clients of the deployment that run.sh started (nginx at DEPLOY_ORIGIN, its certificate
// DEPLOY_CA, the instances' settings DEPLOY_SETTINGS for the admin commands):
//   - the example page in Chromium with the extension, enrolling and logging in through nginx;
//   - the challenge race: each challenge's right answer posted eight times at once through
//     nginx, which spreads them over both instances: exactly one is accepted;
//   - slow clients: DEPLOY_DRIPPERS sockets (1000; drippers.mjs, in a thread of their own)
//     send a request head a byte every 2 s, from one address and from many, while real
//     logins go on and must stay fast.
// Prints one line per case and "N passed, M failed".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { Worker } from 'node:worker_threads';
import { BIN, BUILD, Sandbox, launchChromium, tripleDes } from '../browser/setup.mjs';

const ORIGIN = process.env.DEPLOY_ORIGIN;
const CA = readFileSync(process.env.DEPLOY_CA);
const { hostname: HOST, port: PORT } = new URL(ORIGIN);
const RACE_ROUNDS = Number(process.env.DEPLOY_RACE_ROUNDS ?? 100);
const DRIPPERS = Number(process.env.DEPLOY_DRIPPERS ?? 1000);
const TRIAL_SECONDS = Number(process.env.DEPLOY_TRIAL_SECONDS ?? 13);
// A whole login (new TLS connection, challenge, answer) while the drippers hold nginx.
const LOGIN_P99_LIMIT_MS = Number(process.env.DEPLOY_LOGIN_P99_MS ?? 250);
const ARTIFACTS = path.join(BUILD, 'deploy-artifacts');
let passed = 0;
let failed = 0;

async function check(name, fn) {
    const started = Date.now();
    try {
        const note = await fn();
        passed++;
        console.log(`ok - ${name} (${Date.now() - started} ms)${note ? `: ${note}` : ''}`);
    } catch (e) {
        failed++;
        console.log(`not ok - ${name}\n${String(e && e.stack || e).replace(/^/gm, '    ')}`);
    }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The instances' admin commands, with their settings file as the environment.
function admin(...args) {
    const env = { PATH: '/usr/bin:/bin' };
    for (const line of readFileSync(process.env.DEPLOY_SETTINGS, 'utf8').split('\n')) {
        const m = /^([A-Z_][A-Z0-9_]*)=(.*)$/.exec(line);
        if (m) env[m[1]] = m[2].replace(/^"(.*)"$/, '$1');
    }
    return execFileSync(path.join(BIN, 'ordelin-server'), args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// One JSON request through nginx, from a chosen loopback address (the client's address
// as nginx sees it, and so as the service's throttling does).
function request(agent, localAddress, method, pathname, body) {
    return new Promise((resolve, reject) => {
        const data = body === undefined ? '' : JSON.stringify(body);
        const headers = body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) };
        const req = https.request({ host: HOST, port: PORT, path: pathname, method, agent, localAddress, ca: CA, headers }, (res) => {
            let text = '';
            res.on('data', (d) => { text += d; });
            res.on('end', () => {
                let json = null;
                try { json = JSON.parse(text); } catch { /* an answer of nginx's own */ }
                resolve({ status: res.statusCode, body: json });
            });
        });
        req.setTimeout(10000, () => req.destroy(new Error(`${pathname}: no answer in 10 s`)));
        req.on('error', reject);
        req.end(data);
    });
}

const post = (agent, localAddress, pathname, body) => request(agent, localAddress, 'POST', pathname, body);

// Enrols USER through nginx with a fresh key; returns the key.
async function enrol(user) {
    const key = randomBytes(24).toString('hex').toUpperCase();
    const code = admin('create-code', user);
    const agent = new https.Agent({ keepAlive: false });
    const r = await post(agent, '127.0.0.1', '/api/enrol', { user, code, serial: `SN-${user}`, key });
    assert.equal(r.status, 200, JSON.stringify(r.body));
    return key;
}

async function login(agent, localAddress, user, key) {
    const c = await post(agent, localAddress, '/api/challenge', { user });
    assert.equal(c.status, 200, JSON.stringify(c.body));
    return post(agent, localAddress, '/api/login', { user, challenge: c.body.challenge, answer: tripleDes(key, c.body.challenge) });
}

async function browserLogin() {
    const sandbox = new Sandbox();
    let browser;
    try {
        sandbox.tokens(0);
        // Consent to enrol is the browser suite's; here no dialog is asked for.
        sandbox.allowOrigins([{ origin: ORIGIN, confirm: [] }]);
        browser = await launchChromium(sandbox);
        // The throwaway certificate is the test's own.
        const cdp = await browser.target().createCDPSession();
        await cdp.send('Security.setIgnoreCertificateErrors', { ignore: true });
        const page = await browser.newPage();
        await page.goto(`${ORIGIN}/login-browser.html`);
        await page.waitForFunction(() => typeof Ordelin === 'object');
        const user = 'browser-user';
        await page.$eval('#userName', (e, u) => { e.value = u; }, user);
        await page.type('#enrolPin', '1234');
        await page.type('#enrolCode', admin('create-code', user));
        await page.click('#enrolButton');
        await page.waitForFunction(() => /Enrolled|refused|failed/.test(document.getElementById('enrolOut').innerText)
            || document.getElementById('bridgeOut').innerText !== '', { timeout: 30000 });
        assert.equal(await page.$eval('#enrolOut', (e) => e.innerText), `Enrolled ${user} with token TEST-0`);
        await page.type('#loginPin', '1234');
        await page.click('#loginButton');
        await page.waitForFunction(() => /Logged in|refused|failed/.test(document.getElementById('loginOut').innerText),
            { timeout: 30000 });
        assert.match(await page.$eval('#loginOut', (e) => e.innerText), new RegExp(`Logged in as ${user}$`));
        const session = await page.evaluate(() => fetch('/api/session').then((r) => r.json()));
        assert.deepEqual(session, { user });
        mkdirSync(ARTIFACTS, { recursive: true });
        await page.screenshot({ path: path.join(ARTIFACTS, 'login-through-nginx.png'), fullPage: true });
    } finally {
        await browser?.close().catch(() => {});
        sandbox.remove();
    }
}

// Each round from an address of its own, so that throttling (per client address, which
// nginx passes on) never answers instead of the check.
async function race() {
    const user = 'racer';
    const key = await enrol(user);
    const racers = 8;
    const outcomes = new Map();
    for (let round = 0; round < RACE_ROUNDS; round++) {
        const from = `127.0.1.${1 + (round % 250)}`;
        const agent = new https.Agent({ keepAlive: true, maxSockets: racers + 1 });
        const c = await post(agent, from, '/api/challenge', { user });
        assert.equal(c.status, 200, `round ${round}: challenge ${JSON.stringify(c.body)}`);
        const answer = tripleDes(key, c.body.challenge);
        // The connections first, so that the answers leave together.
        await Promise.all(Array.from({ length: racers }, () => request(agent, from, 'GET', '/api/health').catch(() => null)));
        const results = await Promise.all(Array.from({ length: racers },
            () => post(agent, from, '/api/login', { user, challenge: c.body.challenge, answer })));
        agent.destroy();
        const statuses = results.map((r) => r.status).sort();
        outcomes.set(statuses.join(','), (outcomes.get(statuses.join(',')) ?? 0) + 1);
        assert.equal(statuses.filter((s) => s === 200).length, 1, `round ${round}: ${statuses}`);
        assert.deepEqual(statuses.filter((s) => s !== 200), Array(racers - 1).fill(401), `round ${round}: ${statuses}`);
    }
    return `${RACE_ROUNDS} rounds of ${racers} answers: ${[...outcomes].map(([k, v]) => `${v}×[${k}]`).join(' ')}`;
}

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

async function slowClients() {
    const user = 'prober';
    const key = await enrol(user);
    const drippers = new Worker(new URL('./drippers.mjs', import.meta.url),
        { workerData: { host: HOST, port: Number(PORT), ca: CA.toString(), count: DRIPPERS } });
    const state = { open: 0, cuts: 0 };
    drippers.on('message', (m) => Object.assign(state, m));
    const stopped = new Promise((resolve) => drippers.on('message', (m) => m.done && resolve()));
    const rampUntil = Date.now() + 5000;
    while (state.open < DRIPPERS * 0.95 && Date.now() < rampUntil) await sleep(50);
    const openAtStart = state.open;
    const times = [];
    const failures = [];
    const until = Date.now() + TRIAL_SECONDS * 1000;
    while (Date.now() < until) {
        const started = process.hrtime.bigint();
        try {
            // A fresh connection each time, as a new visitor's browser would open.
            const agent = new https.Agent({ keepAlive: true });
            const r = await login(agent, '127.0.0.60', user, key);
            agent.destroy();
            if (r.status !== 200) failures.push(r.status);
        } catch (e) {
            failures.push(e.message);
        }
        times.push(Number(process.hrtime.bigint() - started) / 1e6);
        await sleep(200);
    }
    drippers.postMessage('stop');
    await stopped;
    await drippers.terminate();
    const openAtEnd = state.open;
    times.sort((a, b) => a - b);
    const figures = `${openAtStart} drippers open at the start, ${openAtEnd} at the end, ${state.cuts} cut by nginx; ` +
        `${times.length} logins, p50 ${percentile(times, 0.5).toFixed(1)} ms, p90 ${percentile(times, 0.9).toFixed(1)} ms, p99 ${percentile(times, 0.99).toFixed(1)} ms, ` +
        `max ${times.at(-1).toFixed(1)} ms`;
    assert.ok(openAtStart >= DRIPPERS * 0.9, `only ${openAtStart} of ${DRIPPERS} drippers connected: ${figures}`);
    assert.deepEqual(failures, [], figures);
    assert.ok(percentile(times, 0.99) < LOGIN_P99_LIMIT_MS, `p99 over ${LOGIN_P99_LIMIT_MS} ms: ${figures}`);
    // nginx ends a request head that is still coming after client_header_timeout.
    assert.ok(state.cuts >= openAtStart * 0.5, `the drippers were not cut: ${figures}`);
    return figures;
}

async function main() {
    await check('a browser enrols and logs in through nginx (Chromium, the extension, the software token)', browserLogin);
    await check('the challenge race through nginx: exactly one answer accepted per round', race);
    await check(`slow clients: ${DRIPPERS} sockets dripping request heads at nginx, real logins stay fast`, slowClients);
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
}

main().catch((e) => {
    console.error(e);
    console.log(`${passed} passed, ${failed + 1} failed`);
    process.exit(1);
});
