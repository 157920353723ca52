// Keeps one native program per (tab, frame, page object) and forwards each request
// with the page's origin as the browser reports it, never a value the page sent.
// Runs as Chromium's service worker and as Firefox's background script; either may
// be stopped at any time, so nothing here outlives a page's port.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const HOST_NAME = 'org.ordelin.bridge';
const EXTENSION_VERSION = api.runtime.getManifest().version;
const MAX_REQUEST_BYTES = 64 * 1024;

// Chromium reports why a native port closed in runtime.lastError, Firefox in port.error.
// Before any reply the program is missing or could not start; after one it stopped.
const MISSING_HOST_ERRORS = [/native messaging host not found/i, /forbidden/i, /no such native application/i];

function disconnectCode(detail, hadReply) {
    if (MISSING_HOST_ERRORS.some((re) => re.test(detail))) return 'host_missing';
    return hadReply ? 'host_exited' : 'host_missing';
}

// The frame's own URL, never the tab's for a child frame: that would be the parent's origin.
function senderOrigin(sender) {
    if (typeof sender.origin === 'string' && sender.origin !== '') return sender.origin;
    const url = sender.url ?? (sender.frameId === 0 ? sender.tab?.url : undefined);
    try {
        return new URL(url).origin;
    } catch {
        return 'null';
    }
}

function byteLength(message) {
    return new TextEncoder().encode(JSON.stringify(message)).length;
}

// One page object's native program.
class NativeSession {
    constructor(object, origin, toPage) {
        this.object = object;
        this.origin = origin;
        this.toPage = toPage;
        this.pending = new Map(); // native id -> page id, or null for our own requests
        this.nextId = 1;
        this.hadReply = false;
        this.closed = false;
        this.port = api.runtime.connectNative(HOST_NAME);
        this.port.onMessage.addListener((reply) => this.onReply(reply));
        this.port.onDisconnect.addListener((p) => {
            const error = api.runtime.lastError?.message ?? p?.error?.message ?? '';
            this.onGone(disconnectCode(error, this.hadReply), error || 'the native program ended');
        });
    }

    // pageId null: a request of our own whose reply the page does not wait for.
    send(pageId, fields) {
        const id = this.nextId++;
        const message = Object.assign({ id, origin: this.origin }, fields);
        if (byteLength(message) > MAX_REQUEST_BYTES) {
            if (pageId !== null) this.reply(pageId, { error: { code: 'request_too_large', message: 'over 64 KiB' } });
            return;
        }
        this.pending.set(id, pageId);
        this.port.postMessage(message);
    }

    hello(pageId, library) {
        this.send(pageId, { type: 'hello', library, extension: EXTENSION_VERSION });
    }

    reply(pageId, fields) {
        this.toPage(Object.assign({ id: pageId, object: this.object }, fields));
    }

    onReply(reply) {
        this.hadReply = true;
        if (!reply || !this.pending.has(reply.id)) return;
        const pageId = this.pending.get(reply.id);
        this.pending.delete(reply.id);
        if (pageId === null) return;
        const fields = Object.assign({}, reply);
        delete fields.id;
        this.reply(pageId, fields);
    }

    onGone(code, detail) {
        if (this.closed) return;
        this.closed = true;
        for (const pageId of this.pending.values()) {
            if (pageId !== null) this.reply(pageId, { error: { code, message: detail } });
        }
        this.pending.clear();
        this.onClosed?.();
    }

    close() {
        if (this.closed) return;
        this.closed = true;
        this.pending.clear();
        this.port.disconnect();
        this.onClosed?.();
    }
}

api.runtime.onConnect.addListener((page) => {
    if (page.name !== 'ordelin' || !page.sender?.tab) {
        page.disconnect();
        return;
    }
    const origin = senderOrigin(page.sender);
    const sessions = new Map(); // page object -> NativeSession
    let pageGone = false;
    const toPage = (message) => {
        if (!pageGone) page.postMessage(message);
    };

    function open(object) {
        const session = new NativeSession(object, origin, toPage);
        session.onClosed = () => {
            if (sessions.get(object) === session) sessions.delete(object);
        };
        sessions.set(object, session);
        return session;
    }

    page.onMessage.addListener((m) => {
        if (!m || m.dir !== 'request' || !Number.isSafeInteger(m.id) || typeof m.object !== 'string') return;
        const fail = (code, message) => toPage({ id: m.id, object: m.object, error: { code, message } });
        try {
            let session = sessions.get(m.object);
            if (m.type === 'hello') {
                session?.close();
                open(m.object).hello(m.id, m.library);
            } else if (m.type === 'call') {
                if (!session) {
                    // A new background (the old one was stopped) or a program that
                    // exited: start one and give it the object's modes again.
                    if (!m.session) return fail('bad_request', 'a call before hello');
                    session = open(m.object);
                    session.hello(null, m.session.library);
                    for (const call of m.session.replay) session.send(null, { type: 'call', call });
                }
                session.send(m.id, { type: 'call', call: m.call });
            } else if (m.type === 'close') {
                session?.close();
                toPage({ id: m.id, object: m.object, closed: true });
            }
        } catch (e) {
            fail('internal', String(e && e.message));
        }
    });

    page.onDisconnect.addListener(() => {
        pageGone = true;
        for (const session of Array.from(sessions.values())) session.close();
    });
});
