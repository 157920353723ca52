// A stand-in for the native program while it is not built: native-messaging framing
// in front of `ordelin --script` (ORDELIN_CLI), with the origin policy of
// ORDELIN_BRIDGE_POLICY checked on every request. For tests only.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { endianness } from 'node:os';
import { createInterface } from 'node:readline';

const VERSION = process.env.ORDELIN_VERSION ?? '1.0.0';
const LE = endianness() === 'LE';

function allowed(origin) {
    let list = [];
    try {
        list = JSON.parse(readFileSync(process.env.ORDELIN_BRIDGE_POLICY, 'utf8')).allowed_origins ?? [];
    } catch {
        return false;
    }
    return list.some((entry) => {
        if (entry === origin) return true;
        const m = /^https:\/\/\*\.(.+)$/.exec(entry);
        return m !== null && origin.startsWith('https://') && origin.endsWith('.' + m[1]);
    });
}

const cli = spawn(process.env.ORDELIN_CLI, ['--script'], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: cli.stdout });
const waiting = [];
lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));

function send(message) {
    const body = Buffer.from(JSON.stringify(message), 'utf8');
    const head = Buffer.alloc(4);
    if (LE) head.writeUInt32LE(body.length);
    else head.writeUInt32BE(body.length);
    process.stdout.write(Buffer.concat([head, body]));
}

let queue = Promise.resolve();
async function handle(request) {
    if (!allowed(request.origin)) {
        return send({ id: request.id, error: { code: 'origin_not_allowed', message: request.origin } });
    }
    if (request.type === 'hello') return send({ id: request.id, type: 'hello', version: VERSION, protocol: 1 });
    const reply = await new Promise((resolve) => {
        waiting.push(resolve);
        cli.stdin.write(JSON.stringify(request.call) + '\n');
    });
    if (reply.error) return send({ id: request.id, error: { code: 'bad_request', message: reply.error } });
    send(Object.assign({ id: request.id }, reply));
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
        const len = LE ? pending.readUInt32LE(0) : pending.readUInt32BE(0);
        if (pending.length < 4 + len) break;
        const request = JSON.parse(pending.subarray(4, 4 + len).toString('utf8'));
        pending = pending.subarray(4 + len);
        queue = queue.then(() => handle(request));
    }
});
process.stdin.on('end', () => queue.then(() => process.exit(0)));
