// Keeps one native program per (tab, frame, page object) and forwards each request
// with the page's origin as the browser reports it, never a value the page sent.
// Runs as Chromium's service worker and as Firefox's background script; either may
// be stopped at any time, so nothing here outlives a page's port.
//
// The content script runs only where the native program's policy allows: at every
// start the background asks the program for the allowed match patterns and registers
// the content script for those alone, so a page outside the policy sees no trace of
// the extension.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const HOST_NAME = 'org.ordelin.bridge';
const EXTENSION_VERSION = api.runtime.getManifest().version;
const MAX_REQUEST_BYTES = 64 * 1024;
const CONTENT_SCRIPT_ID = 'ordelin-relay';
// A program that does not answer the patterns question in this time counts as missing.
const PATTERNS_WAIT_MS = 5000;

// Each native program holds about 4 MiB. A login page needs one object; a few cover
// a page that keeps one per task and its allowed frames, which share their tab's
// count. The profile's cap bounds what several such tabs (or one misbehaving
// extension page) can start: 16 programs, well under 100 MiB.
const MAX_PROGRAMS_PER_TAB = 4;
const MAX_PROGRAMS = 16;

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

// ---- Where the content script runs ----------------------------------------------

// Chromium's service worker loads the pattern rules itself; Firefox's background
// scripts list them first.
if (typeof importScripts === 'function' && !globalThis.OrdelinPatterns) importScripts('patterns.js');
const { parsePattern, registeredForm, originMatches } = globalThis.OrdelinPatterns;

const policy = {
    patterns: [], // parsed patterns of the program's last answer
    refused: new Set(), // origins the program refused while this background runs
    syncing: Promise.resolve(),
};

// The program's answer to {"type": "patterns"}; null when it is missing or says
// something else.
function askPatterns() {
    return new Promise((resolve) => {
        let port;
        const done = (value) => {
            clearTimeout(timer);
            try {
                port?.disconnect();
            } catch {
                // already gone
            }
            resolve(value);
        };
        const timer = setTimeout(() => done(null), PATTERNS_WAIT_MS);
        try {
            port = api.runtime.connectNative(HOST_NAME);
        } catch {
            done(null);
            return;
        }
        port.onMessage.addListener((reply) => {
            const ok = reply && reply.id === 1 && reply.type === 'patterns' && Array.isArray(reply.matches);
            done(ok ? reply.matches : null);
        });
        port.onDisconnect.addListener(() => done(null));
        port.postMessage({ id: 1, type: 'patterns' });
    });
}

async function registerContentScript(patterns) {
    const matches = Array.from(new Set(patterns.map(registeredForm))).sort();
    const existing = await api.scripting.getRegisteredContentScripts({ ids: [CONTENT_SCRIPT_ID] });
    if (matches.length === 0) {
        if (existing.length) await api.scripting.unregisterContentScripts({ ids: [CONTENT_SCRIPT_ID] });
        return;
    }
    const script = {
        id: CONTENT_SCRIPT_ID,
        matches,
        js: ['content.js'],
        runAt: 'document_start',
        allFrames: true,
        // Asked again at every start: a registration never outlives the browser.
        persistAcrossSessions: false,
    };
    if (existing.length === 0) {
        await api.scripting.registerContentScripts([script]);
    } else if (JSON.stringify([...existing[0].matches].sort()) !== JSON.stringify(matches)) {
        await api.scripting.updateContentScripts([script]);
    }
}

// Asks the program and registers the content script for what it allows; a program
// that is missing or answers nonsense allows nothing.
function syncPolicy() {
    policy.syncing = policy.syncing.then(async () => {
        const answer = await askPatterns();
        const patterns = (answer ?? []).map(parsePattern).filter(Boolean);
        const before = new Set(policy.patterns.map((p) => p.text));
        policy.patterns = patterns;
        // A policy that allows more may allow what the old one refused.
        if (patterns.some((p) => !before.has(p.text))) policy.refused.clear();
        try {
            await registerContentScript(patterns);
        } catch (e) {
            console.error(`ordelin: cannot register the content script: ${e && e.message}`);
            policy.patterns = [];
        }
    });
    return policy.syncing;
}

async function mayServe(origin) {
    await policy.syncing;
    return policy.patterns.some((p) => originMatches(p, origin));
}

// ---- Native programs -------------------------------------------------------------

// How many native programs run, per tab and in all.
const running = {
    total: 0,
    perTab: new Map(),
    take(tabId) {
        const inTab = this.perTab.get(tabId) ?? 0;
        if (inTab >= MAX_PROGRAMS_PER_TAB || this.total >= MAX_PROGRAMS) return false;
        this.perTab.set(tabId, inTab + 1);
        this.total++;
        return true;
    },
    give(tabId) {
        const inTab = (this.perTab.get(tabId) ?? 1) - 1;
        if (inTab > 0) this.perTab.set(tabId, inTab);
        else this.perTab.delete(tabId);
        this.total--;
    },
};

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
        if (reply?.error?.code === 'origin_not_allowed') {
            // The program exits now; no other program starts for this origin, and
            // the content script's registration follows the policy as it stands.
            policy.refused.add(this.origin);
            syncPolicy();
        }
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

// A content script asks once whether its frame may be served at all.
api.runtime.onMessage.addListener((m, sender, sendResponse) => {
    if (!m || m.ordelin !== 'may-serve') return false;
    mayServe(senderOrigin(sender)).then((yes) => sendResponse({ serve: yes }), () => sendResponse({ serve: false }));
    return true;
});

api.runtime.onConnect.addListener((page) => {
    if (page.name !== 'ordelin' || !page.sender?.tab) {
        page.disconnect();
        return;
    }
    const origin = senderOrigin(page.sender);
    const tabId = page.sender.tab.id;
    const sessions = new Map(); // page object -> NativeSession
    let pageGone = false;
    const toPage = (message) => {
        if (!pageGone) page.postMessage(message);
    };

    // A NativeSession, or the error code that stopped it from starting.
    function open(object) {
        if (policy.refused.has(origin)) return 'origin_not_allowed';
        if (!running.take(tabId)) return 'too_many_objects';
        let session;
        try {
            session = new NativeSession(object, origin, toPage);
        } catch (e) {
            running.give(tabId);
            throw e;
        }
        session.onClosed = () => {
            running.give(tabId);
            if (sessions.get(object) === session) sessions.delete(object);
        };
        sessions.set(object, session);
        return session;
    }

    const REFUSALS = {
        origin_not_allowed: 'this site may not use the login token here',
        too_many_objects: `this page already runs ${MAX_PROGRAMS_PER_TAB} login programs, or the browser ${MAX_PROGRAMS}`,
    };

    page.onMessage.addListener((m) => {
        if (!m || m.dir !== 'request' || !Number.isSafeInteger(m.id) || typeof m.object !== 'string') return;
        const fail = (code, message) => toPage({ id: m.id, object: m.object, error: { code, message } });
        try {
            let session = sessions.get(m.object);
            if (m.type === 'hello') {
                session?.close();
                session = open(m.object);
                if (typeof session === 'string') return fail(session, REFUSALS[session]);
                session.hello(m.id, m.library);
            } else if (m.type === 'call' || m.type === 'site_answer') {
                if (!session) {
                    // A new background (the old one was stopped) or a program that
                    // exited: start one and give it the object's modes again.
                    if (!m.session) return fail('bad_request', 'a call before hello');
                    session = open(m.object);
                    if (typeof session === 'string') return fail(session, REFUSALS[session]);
                    session.hello(null, m.session.library);
                    for (const call of m.session.replay) session.send(null, { type: 'call', call });
                }
                if (m.type === 'call') session.send(m.id, { type: 'call', call: m.call });
                else session.send(m.id, { type: 'site_answer', challenge: m.challenge, pin: m.pin });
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

syncPolicy();
