// The slow clients of the deployment's trial, in a thread of their own so that their TLS
// work does not delay the measured logins in the main thread: workerData.count sockets to
// host:port, each sending a request head one byte every 2 s and coming back when cut,
// half from one loopback address and half spread over fifty. Posts {open, cuts} every
// 100 ms; on the message 'stop' closes them all and posts {done: true}.
import tls from 'node:tls';
import { parentPort, workerData } from 'node:worker_threads';

const { host, port, ca, count } = workerData;
const state = { open: 0, cuts: 0, stop: false, sockets: new Set() };

function dripper(localAddress) {
    if (state.stop) return;
    const socket = tls.connect({ host, port, localAddress, ca, servername: 'localhost' });
    let timer = null;
    state.sockets.add(socket);
    socket.on('secureConnect', () => {
        state.open++;
        socket.write('GET /api/health HTTP/1.1\r\nHost: localhost\r\n');
        timer = setInterval(() => socket.write('X'), 2000);
    });
    socket.on('error', () => {});
    socket.on('close', () => {
        state.sockets.delete(socket);
        clearInterval(timer);
        if (timer !== null) state.open--;
        if (state.stop) return;
        state.cuts++;
        setTimeout(() => dripper(localAddress), 50);
    });
}

const report = setInterval(() => parentPort.postMessage({ open: state.open, cuts: state.cuts }), 100);
parentPort.on('message', (message) => {
    if (message !== 'stop') return;
    state.stop = true;
    clearInterval(report);
    parentPort.postMessage({ open: state.open, cuts: state.cuts, done: true });
    for (const s of state.sockets) s.destroy();
    parentPort.close();
});

for (let i = 0; i < count; i++) {
    dripper(i % 2 === 0 ? '127.0.3.1' : `127.0.4.${1 + (i % 50)}`);
    if (i % 100 === 99) await new Promise((r) => setTimeout(r, 20));
}
