// Round trips page -> extension -> native program -> page, in Chromium and Firefox:
// our native program side by side with a do-nothing host behind the same extension,
// and the time to the first reply after connect (the program's start).
// A benchmark, not a test:  node tests/browser/bench.mjs [ROUNDS]
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { ExampleServer, Sandbox, launchChromium, launchFirefox, tool, waitForRelay } from './setup.mjs';

const ROUNDS = Number(process.argv[2] ?? 1000);
const BLOCK = 50;
const CONNECTS = 20;

function median(xs) {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
}
function p99(xs) {
    const s = [...xs].sort((a, b) => a - b);
    return s[Math.min(s.length - 1, Math.floor(s.length * 0.99))];
}

// One call through `ordelin --script`, timed per line over a pipe.
async function cliCall(sandbox, call, rounds) {
    const child = spawn(tool('ordelin'), ['--script'], { env: sandbox.env, stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = createInterface({ input: child.stdout });
    const next = () => new Promise((resolve) => lines.once('line', resolve));
    const times = [];
    for (let i = 0; i < rounds + 20; i++) {
        const t0 = process.hrtime.bigint();
        const got = next();
        child.stdin.write(JSON.stringify(call) + '\n');
        await got;
        if (i >= 20) times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    child.stdin.end();
    return median(times);
}

// Connects one object per host (each connect starts its program), then times calls on
// them in alternating blocks so that both see the same state of the machine.
async function measure(browser, sandbox, server, hosts, call) {
    const page = await browser.newPage();
    await page.goto(`${server.origin}/login-browser.html`);
    await page.waitForFunction(() => typeof Ordelin === 'object');
    if (!await page.evaluate(() => self.crossOriginIsolated)) console.log('(the page is not cross-origin isolated: coarse timers)');
    const first = {};
    for (const host of hosts) {
        sandbox.useHost(host);
        first[host] = median(await page.evaluate(async (n) => {
            const times = [];
            for (let i = 0; i < n; i++) {
                const t0 = performance.now();
                const c = await Ordelin.connect();
                await c.WebGetErrorCode();
                times.push(performance.now() - t0);
                await c.close();
            }
            return times;
        }, CONNECTS));
        await page.evaluate(async (host) => {
            window.objects = window.objects ?? {};
            window.objects[host] = await Ordelin.connect();
        }, host);
    }
    sandbox.useHost('bridge');
    const rt = Object.fromEntries(hosts.map((h) => [h, []]));
    for (let done = 0; done < ROUNDS; done += BLOCK) {
        for (const host of hosts) {
            rt[host].push(...await page.evaluate(async (host, call, n) => {
                const c = window.objects[host];
                const times = [];
                for (let i = 0; i < n; i++) {
                    const t0 = performance.now();
                    await c[call]();
                    times.push(performance.now() - t0);
                }
                return times;
            }, host, call, BLOCK));
        }
    }
    await page.close();
    return { first, rt };
}

async function main() {
    const sandbox = new Sandbox();
    const server = await new ExampleServer({ isolated: true }).start();
    sandbox.allowOrigins([server.origin]);
    sandbox.tokens(0);
    const fmt = (x) => x.toFixed(3);
    console.log(`native program: ${sandbox.bridge}; ${ROUNDS} calls per host and method, medians in ms`);
    const cliKeyExist = await cliCall(sandbox, ['WebKeyExist'], 500);
    const cliErrorCode = await cliCall(sandbox, ['WebGetErrorCode'], 500);
    console.log(`ordelin --script over a pipe: WebKeyExist ${fmt(cliKeyExist)}, WebGetErrorCode ${fmt(cliErrorCode)}`);
    try {
        for (const [name, launch] of [['chromium', launchChromium], ['firefox', launchFirefox]]) {
            const browser = await launch(sandbox);
            try {
                await waitForRelay(browser, server.origin);
                const e = await measure(browser, sandbox, server, ['null', 'bridge'], 'WebGetErrorCode');
                const k = await measure(browser, sandbox, server, ['null', 'bridge'], 'WebKeyExist');
                const m = (r, h) => median(r.rt[h]);
                console.log(`${name}: WebGetErrorCode  do-nothing ${fmt(m(e, 'null'))} (p99 ${fmt(p99(e.rt.null))})` +
                    `  bridge ${fmt(m(e, 'bridge'))} (p99 ${fmt(p99(e.rt.bridge))})  difference ${fmt(m(e, 'bridge') - m(e, 'null'))}`);
                console.log(`${name}: WebKeyExist      do-nothing ${fmt(m(k, 'null'))}  bridge ${fmt(m(k, 'bridge'))}` +
                    `  bridge - (do-nothing + ordelin --script) ${fmt(m(k, 'bridge') - m(k, 'null') - cliKeyExist)}`);
                console.log(`${name}: first reply after connect  do-nothing ${fmt(e.first.null)}` +
                    `  bridge ${fmt(e.first.bridge)}  (median of ${CONNECTS} connects)`);
            } finally {
                await browser.close().catch(() => {});
            }
        }
    } finally {
        server.stop();
        sandbox.remove();
    }
}

main().catch((e) => {
    console.error(e);
    process.exit(1);
});
